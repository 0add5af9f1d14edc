// The host editor's fields, checks, protocol switch and save.
#include "quarrin/app/host_editor/model.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/host_editor/host_editor_sections.hpp"
#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/port_forward.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/assets.hpp"
#include "store/open_support.hpp"
#include "editor_text.hpp"

namespace quarrin::app {

// An id that is not in the store leaves host_editor_target as it was, so an editor that is already
// open stays. The external editor session is cleared before that lookup, so it is gone even then.
// folder_id is used only when a host is being created; an edited host brings its own folder.
void open_host_editor(WorkspaceUIState& ui, const AppStore& store, std::optional<std::string> host_id,
                      std::optional<std::string> folder_id) {
  // The main window presents it.
  ui.external_host_editor_session_id.set(std::nullopt);
  if (!host_id) {
    ui.host_editor_target.set(HostEditorMode{HostEditorMode::Create{std::move(folder_id)}});
    return;
  }
  const auto it = store.hosts_by_id().find(*host_id);
  if (it == store.hosts_by_id().end()) return;
  ui.host_editor_target.set(HostEditorMode{HostEditorMode::Edit{it->second}});
}

namespace host_editor {

namespace {

namespace asio = boost::asio;

using field_text::is_space;
using field_text::trim_view;
std::string trim(std::string_view s) { return std::string(trim_view(s)); }
// Turns blank or whitespace-only form text into nullopt, so an optional setting is stored as
// absent and not as an empty string.
std::optional<std::string> trimmed_or_none(std::string_view s) {
  auto t = trim(s);
  if (t.empty()) return std::nullopt;
  return t;
}
// A string shorter than the prefix is fine: substr from 0 just returns the shorter piece, which
// then compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Only the current user's home is expanded. With HOME=/home/u, "~" gives "/home/u" and "~/share"
// gives "/home/u/share", while "~other/share" and paths without a leading tilde come back
// unchanged. They also come back unchanged when HOME is not set.
std::string home_expanded(std::string path) {
  if (path.empty() || path.front() != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;
  const char* home = std::getenv("HOME");
  if (!home) return path;
  return std::string(home) + path.substr(1);
}

std::string str(int n) { return std::to_string(n); }

}  // namespace

// ---- free helpers ----------------------------------------------------------------------------

std::vector<std::string> parse_tags(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is <= so that text ending in a comma gets one more pass over an empty tail, which is
  // then dropped. For "db, ,prod," the pieces are "db", " ", "prod" and "", and the result is db
  // and prod. Order and duplicates are kept.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string entry = trim(text.substr(start, end - start));
    if (!entry.empty()) out.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Accepts 1 to 65535 with blanks around it. is_valid() and plan_save() both rely on this function,
// so the Save check and the saved value agree on what a port is.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const std::string_view t = trim_view(text);
  // Five characters cap the value at 99999, so the parse below cannot overflow. It also means
  // "00022" reads as 22 while "000022" is refused.
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Comparing end with the end of the text refuses trailing characters: "22x" parses as 22 but
  // stops one character early. from_chars takes no leading plus sign, and an unsigned target takes
  // no minus sign.
  if (ec != std::errc() || end != t.data() + t.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string keepalive_label(int seconds, const LanguageStore& l) {
  if (seconds <= 0) return l.t("Default (15s)", "默认 (15s)");
  if (seconds > kKeepaliveMax) return l.t("120s (max)", "120s (最大)");
  return str(seconds) + "s";
}

// steps may be negative. The start value is clamped first because a stored host can hold more than
// the maximum; one step down from such a value lands at kKeepaliveMax - kKeepaliveStep and not
// somewhere still above the limit. Zero is the lowest result, and keepalive_label() shows it as
// the default.
int step_keepalive(int seconds, int steps) {
  const int from = std::clamp(seconds, 0, kKeepaliveMax);
  return std::clamp(from + steps * kKeepaliveStep, 0, kKeepaliveMax);
}

namespace {

// SSH wire strings inside a key blob.
struct Reader {
  QByteArray data;
  int at = 0;
  std::optional<QByteArray> string() {
    if (at + 4 > data.size()) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData() + at);
    // The length is big-endian: bytes 00 00 00 07 followed by "ssh-rsa" give n = 7, and at ends 11
    // bytes further on.
    const quint32 n = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    at += 4;
    // Compared as unsigned before the cast to int below. A length such as 0xFFFFFFFF is refused
    // here; cast first, it would become -1, and mid() takes a negative length as everything up to
    // the end.
    if (n > quint32(data.size() - at)) return std::nullopt;
    QByteArray out = data.mid(at, int(n));
    at += int(n);
    return out;
  }
  std::optional<quint32> u32() {
    if (at + 4 > data.size()) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData() + at);
    at += 4;
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
  }
};

// Hashes the whole public key blob and writes it the way OpenSSH prints it, without base64
// padding. A SHA-256 digest has 32 bytes, which make 44 base64 characters with one "=" at the end,
// so 43 remain after the prefix.
std::string ssh_fingerprint(const QByteArray& blob) {
  QByteArray b64 = QCryptographicHash::hash(blob, QCryptographicHash::Sha256).toBase64();
  while (b64.endsWith('=')) b64.chop(1);
  return "SHA256:" + b64.toStdString();
}

// The type of a public key blob, when it reads as one.
std::optional<std::string> blob_type(const QByteArray& blob) {
  // Only the first string of the blob is read, since an SSH public key blob starts with its
  // algorithm name. The limits of 64 bytes and visible ASCII without spaces keep arbitrary decoded
  // bytes from being shown as a key type.
  Reader r{blob};
  auto type = r.string();
  if (!type || type->isEmpty() || type->size() > 64) return std::nullopt;
  for (char c : *type)
    if (c < '!' || c > '~') return std::nullopt;
  return type->toStdString();
}

// The base64 body between a BEGIN and an END line.
std::optional<QByteArray> armored_body(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const auto b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  // The END marker is searched only after the BEGIN marker, so a stray END line earlier in the
  // text cannot produce a negative length for the substr below.
  const auto e = text.find(end, b + begin.size());
  if (e == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : text.substr(b + begin.size(), e - b - begin.size()))
    if (!is_space(c)) body.push_back(c);
  // With this option one bad character makes the whole decode fail and return an empty array, so a
  // damaged block counts as no block and is not accepted in part.
  QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(body), QByteArray::AbortOnBase64DecodingErrors);
  secure_wipe(body);
  if (raw.isEmpty()) return std::nullopt;
  return raw;
}

// data() on a QByteArray that shares its buffer makes a private copy first, and the wipe would
// then hit only that copy. Call this when no other QByteArray still shares the bytes.
void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) secure_wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
  bytes.clear();
}

}  // namespace

// Recognises a key by its container and never asks for a passphrase. The formats are tried in
// order: OpenSSH, PEM, PuTTY. When none matches, or the matching one does not read properly, the
// summary comes back with is_private_key not set.
KeySummary describe_private_key(std::string_view text) {
  KeySummary out;
  text = trim_view(text);
  if (auto raw = armored_body(text, "OPENSSH PRIVATE KEY")) {
    // The explicit length 15 takes in the terminating NUL, which belongs to the magic in the file.
    // Without it the reader would start one byte early and take a wrong length for the cipher
    // name.
    static const QByteArray magic("openssh-key-v1", 15);  // with its NUL
    if (raw->startsWith(magic)) {
      // The reads below must stay in this order, because each one starts where the last one
      // stopped. The public key lies outside the encrypted part, so type and fingerprint are known
      // even for a key with a passphrase. Only the first public key is read when count is above 1.
      Reader r{*raw, static_cast<int>(magic.size())};
      auto cipher = r.string();
      auto kdf = r.string();
      auto options = r.string();
      auto count = r.u32();
      auto pub = r.string();
      if (cipher && kdf && options && count && *count >= 1 && pub) {
        if (auto type = blob_type(*pub)) {
          out.is_private_key = true;
          out.type = *type;
          out.fingerprint = ssh_fingerprint(*pub);
          out.encrypted = *cipher != "none";
        }
      }
    }
    // Placed after the block that holds the Reader on purpose. The Reader's copy shares this
    // buffer, and while it lived the wipe would detach and clear a copy instead.
    wipe(*raw);
    // Text with an OpenSSH block ends here even if its contents could not be read; the PEM and
    // PuTTY forms are not tried for it.
    return out;
  }
  struct Pem {
    std::string_view label, type;
  };
  static constexpr Pem kPem[] = {{"RSA PRIVATE KEY", "RSA (PEM)"},
                                 {"EC PRIVATE KEY", "ECDSA (PEM)"},
                                 {"DSA PRIVATE KEY", "DSA (PEM)"},
                                 {"ENCRYPTED PRIVATE KEY", "PKCS#8"},
                                 {"PRIVATE KEY", "PKCS#8"}};
  // The marker is built from the full label, so "PRIVATE KEY" does not match inside "BEGIN RSA
  // PRIVATE KEY". The fingerprint is left unset for these formats because no public blob is taken
  // from them.
  for (const Pem& pem : kPem) {
    if (auto raw = armored_body(text, pem.label)) {
      out.is_private_key = true;
      out.type = std::string(pem.type);
      out.encrypted =
          pem.label == "ENCRYPTED PRIVATE KEY" || text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
      wipe(*raw);
      return out;
    }
  }
  // PuTTY's format carries its public blob in the clear.
  if (starts_with(text, "PuTTY-User-Key-File-")) {
    const auto lines_at = text.find("Public-Lines:");
    if (lines_at != std::string_view::npos) {
      // 13 is the length of "Public-Lines:"; what follows on that line is the number of base64
      // lines.
      std::string_view rest = text.substr(lines_at + 13);
      const auto eol = rest.find('\n');
      int lines = 0;
      const std::string_view n = trim_view(rest.substr(0, eol));
      // lines stays 0 when the number cannot be parsed. The body is then empty, blob_type() finds
      // no name in it, and the text is not reported as a private key.
      std::from_chars(n.data(), n.data() + n.size(), lines);
      std::string body;
      std::size_t at = eol == std::string_view::npos ? rest.size() : eol + 1;
      // Bounded by the text as well as by the stated count, so a count larger than the file stops
      // at its end. trim() also removes the carriage return of files with CRLF line ends.
      for (int i = 0; i < lines && at < rest.size(); ++i) {
        const auto next = rest.find('\n', at);
        body += trim(rest.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        at = next == std::string_view::npos ? rest.size() : next + 1;
      }
      const QByteArray pub =
          QByteArray::fromBase64(QByteArray::fromStdString(body), QByteArray::AbortOnBase64DecodingErrors);
      if (auto type = blob_type(pub)) {
        out.is_private_key = true;
        out.type = *type;
        out.fingerprint = ssh_fingerprint(pub);
        out.encrypted = text.find("Encryption: none") == std::string_view::npos;
      }
    }
  }
  return out;
}

// Tells save_task() whether anything typed matters for the chosen protocol and login. On false the
// keyring is not read and no secret is handed to the store. A password typed before switching to
// key login, for example, does not count.
bool secret_counts(const SavePlan& plan) {
  const auto& s = plan.secrets;
  // Checked before the protocol because SSH and RDP hosts can carry a passcode too: plan_save()
  // fills it from the proxy draft when the host goes through a Brisle device ID.
  if (!s.passcode.empty()) return true;
  switch (plan.input.protocol) {
    case HostProtocol::Brisle: return false;
    case HostProtocol::Rdp: return !s.password.empty() || !s.gateway_password.empty();
    case HostProtocol::Ssh: break;
  }
  switch (plan.auth_type) {
    case AuthType::Password:
    case AuthType::KeyboardInteractive: return !s.password.empty();
    case AuthType::KeyFile: return !s.passphrase.empty();
    case AuthType::KeyManaged: return !s.private_key_pem.empty() || !s.passphrase.empty();
    case AuthType::Agent: return false;
  }
  return false;
}

// Starts from the stored secret and lays the typed fields over it, so a blank draft means "keep
// what is stored". If only the RDP gateway password was typed, the stored login password survives.
// Without a stored secret the result holds just the typed fields.
CredentialSecret merge_secret(const SavePlan& plan, const std::optional<CredentialSecret>& stored) {
  CredentialSecret out;
  if (stored) out = *stored;
  // The access key is dropped on each merge, whatever the protocol and whatever was stored.
  out.access_key_hex.reset();
  const auto& s = plan.secrets;
  const HostProtocol p = plan.input.protocol;
  const AuthType a = plan.auth_type;
  if (p == HostProtocol::Ssh) {
    if ((a == AuthType::Password || a == AuthType::KeyboardInteractive) && !s.password.empty())
      out.password = s.password;
    if (a == AuthType::KeyManaged && !s.private_key_pem.empty()) out.private_key_pem = s.private_key_pem;
    if ((a == AuthType::KeyFile || a == AuthType::KeyManaged) && !s.passphrase.empty()) out.passphrase = s.passphrase;
  } else if (p == HostProtocol::Rdp) {
    if (!s.password.empty()) out.password = s.password;
    if (!s.gateway_password.empty()) out.gateway_password = s.gateway_password;
  }
  if (p == HostProtocol::Brisle) {
    out.brisle_passcode = s.passcode.empty() ? std::nullopt : std::optional<SecretString>(s.passcode);
  } else if (!s.passcode.empty()) {
    out.brisle_passcode = s.passcode;
  }
  return out;
}

// ---- the model -------------------------------------------------------------------------------

HostEditorModel::HostEditorModel(AppStore& store, HostEditorMode mode, ToastPresenter* toasts, LanguageStore& language,
                                 ThemeSource* themes)
    : store_(store),
      mode_(std::move(mode)),
      toasts_(toasts),
      language_(language),
      themes_(themes),
      context_(std::make_unique<QObject>()),
      self_(std::make_shared<HostEditorModel*>(this)) {}

HostEditorModel::~HostEditorModel() {
  *self_ = nullptr;
  clear_drafts();
}

bool HostEditorModel::is_editing() const noexcept { return std::holds_alternative<HostEditorMode::Edit>(mode_.value); }

// Points into mode_, so it is valid only as long as this model. It is null in both create modes,
// and callers use that to mean there is no host to leave out or to count.
const HostItem* HostEditorModel::edited_host() const noexcept {
  if (const auto* e = std::get_if<HostEditorMode::Edit>(&mode_.value)) return &e->host;
  return nullptr;
}

void HostEditorModel::changed() const {
  if (on_changed) on_changed();
}

void HostEditorModel::clear_drafts() {
  f.password_draft.clear();
  f.passphrase_draft.clear();
  f.managed_private_key_pem.clear();
  f.brisle_passcode_draft.clear();
  f.brisle_proxy_passcode_draft.clear();
  f.rdp_gateway_password_draft.clear();
}

// The host being edited is left out so that it cannot become its own jump host.
std::vector<HostItem> HostEditorModel::available_jump_hosts() const {
  const HostItem* self = edited_host();
  std::vector<HostItem> out;
  for (const HostItem& h : *store_.hosts)
    if (h.protocol == HostProtocol::Ssh && (!self || h.id != self->id)) out.push_back(h);
  return out;
}

std::vector<HostItem> HostEditorModel::available_brisle_bastions() const {
  const HostItem* self = edited_host();
  std::vector<HostItem> out;
  for (const HostItem& h : *store_.hosts)
    if (h.protocol == HostProtocol::Brisle && (!self || h.id != self->id)) out.push_back(h);
  return out;
}

int HostEditorModel::dependent_jump_host_count() const {
  const HostItem* self = edited_host();
  // A host that is still being created has no id that others could refer to, so the count is 0.
  if (!self) return 0;
  return static_cast<int>(std::count_if(store_.hosts->begin(), store_.hosts->end(),
                                        [&](const HostItem& h) { return h.jump_host_id == self->id; }));
}

int HostEditorModel::dependent_port_forward_count() const {
  const HostItem* self = edited_host();
  if (!self) return 0;
  return static_cast<int>(std::count_if(store_.port_forwards->begin(), store_.port_forwards->end(),
                                        [&](const PortForwardItem& r) { return r.host_id == self->id; }));
}

int HostEditorModel::dependent_brisle_proxy_count() const {
  const HostItem* self = edited_host();
  if (!self) return 0;
  // This has to match the text plan_save() writes for a proxy that is a saved host. If one of the
  // two changes alone, the count falls to 0 and the protocol switch is no longer blocked.
  const std::string addr = "host:" + self->id;
  return static_cast<int>(std::count_if(store_.hosts->begin(), store_.hosts->end(), [&](const HostItem& h) {
    return h.proxy_type == ProxyType::Brisle && h.proxy_addr == addr;
  }));
}

// Judges f.host_protocol, the protocol being left, so ask before set_protocol() changes it;
// set_protocol() does not ask by itself. An SSH host is held by jump host users and port forwards,
// a Brisle host by the hosts that use it as a bastion. Nothing blocks leaving RDP or changing a
// host not yet created.
std::optional<std::string> HostEditorModel::protocol_switch_block_reason() const {
  if (!is_editing()) return std::nullopt;
  const auto& l = language_;
  if (f.host_protocol == HostProtocol::Ssh) {
    const int j = dependent_jump_host_count(), p = dependent_port_forward_count();
    if (j > 0 && p > 0)
      return l.t("Cannot switch protocol while used as a Jump Host (" + str(j) + ") and with " + str(p) +
                     " SSH port forward(s).",
                 "该主机被用作跳板机（" + str(j) + "）且有 " + str(p) + " 条 SSH 端口转发，无法切换协议。");
    if (j > 0)
      return l.t("Cannot switch protocol while " + str(j) + " host(s) use this host as an SSH Jump Host.",
                 "有 " + str(j) + " 台主机将此主机用作 SSH 跳板机，无法切换协议。");
    if (p > 0)
      return l.t("Cannot switch protocol while " + str(p) + " port forward rule(s) belong to this host.",
                 "此主机有 " + str(p) + " 条端口转发规则，无法切换协议。");
  }
  if (f.host_protocol == HostProtocol::Brisle) {
    if (const int b = dependent_brisle_proxy_count(); b > 0)
      return l.t("Cannot switch protocol while " + str(b) + " host(s) reference this Brisle bastion.",
                 "有 " + str(b) + " 台主机引用此 Brisle 堡垒，无法切换协议。");
  }
  return std::nullopt;
}

// Gives only yes or no, and save() silently does nothing on no. plan_save() repeats several of
// these checks in order to return a message. When a rule changes, change it in both, or save() may
// refuse without telling why.
bool HostEditorModel::is_valid() const {
  if (trim_view(f.name).empty()) return false;
  if (f.host_protocol == HostProtocol::Brisle) {
    if (!brisle_ui::is_valid_optional_hex64_fingerprint(f.brisle_pinned_fingerprint)) return false;
    // Any target kind other than DirectAddr is judged by its nine-digit device ID, the same split
    // as in plan_save().
    if (f.brisle_target_kind == BrisleTargetKind::DirectAddr)
      return brisle_ui::validate_direct_endpoint(f.brisle_direct_addr_text, kBrisleDefaultPort).has_value();
    return brisle_ui::normalized_9digit_device_id(f.brisle_device_id_text).has_value();
  }
  if (trim_view(f.hostname).empty() || trim_view(f.username).empty()) return false;
  if (!parse_port(f.port_text)) return false;
  const bool rdp = f.host_protocol == HostProtocol::Rdp;
  // An RDP host with a jump host is saved without a proxy, so leftovers in the proxy fields must
  // not make the form invalid.
  if (!(rdp && f.jump_host_id) && f.proxy_type == ProxyType::Brisle) {
    if (f.brisle_proxy_sub_mode == BrisleProxySubMode::DeviceId) {
      if (!brisle_ui::normalized_9digit_device_id(f.brisle_proxy_device_id_text)) return false;
    } else {
      if (f.brisle_proxy_host_id.empty()) return false;
      const auto bastions = available_brisle_bastions();
      // The bastion may have been deleted or changed to another protocol since it was picked.
      // plan_save() tests only for an empty id, so this is where a stale one is caught.
      if (std::none_of(bastions.begin(), bastions.end(),
                       [&](const HostItem& h) { return h.id == f.brisle_proxy_host_id; }))
        return false;
    }
  }
  // The gateway port matters only when a gateway is named. A blank port passes because plan_save()
  // fills in 443.
  if (rdp && !trim_view(f.rdp_gateway_hostname).empty() && !trim_view(f.rdp_gateway_port_text).empty() &&
      !parse_port(f.rdp_gateway_port_text))
    return false;
  return true;
}

// Replaces port and username only when they are blank or still a default of another protocol.
// Going from RDP to SSH turns 3389 into 22 and Administrator into root, but port 2222 or a name
// the person typed stays.
void HostEditorModel::handle_protocol_switch(HostProtocol to) {
  const std::string t = trim(f.port_text), u = trim(f.username);
  switch (to) {
    case HostProtocol::Ssh:
      if (t == "3389" || t == "28418" || t.empty()) f.port_text = "22";
      if (u == "Administrator" || u == "brisle" || u.empty()) f.username = "root";
      break;
    case HostProtocol::Rdp:
      if (t == "22" || t == "28418" || t.empty()) f.port_text = "3389";
      if (u == "root" || u == "brisle" || u.empty()) f.username = "Administrator";
      // RDP is saved with password login and without MCP, so the form is brought in line at once.
      // Switching back to SSH does not restore the earlier choices.
      f.auth_type = AuthType::Password;
      f.mcp_enabled = false;
      f.use_policy_override = false;
      break;
    case HostProtocol::Brisle:
      if (f.brisle_target_kind == BrisleTargetKind::EphemeralCode) f.brisle_target_kind = BrisleTargetKind::DeviceId;
      // Someone may have typed the device ID into the hostname field before choosing Brisle. It is
      // taken over only if it reads as a nine-digit ID and the ID field is still empty.
      if (f.brisle_device_id_text.empty())
        if (auto id = brisle_ui::normalized_9digit_device_id(f.hostname))
          f.brisle_device_id_text = brisle_ui::formatted_device_id(*id);
      f.auth_type = AuthType::Password;
      break;
  }
}

void HostEditorModel::set_protocol(HostProtocol protocol) {
  const HostProtocol from = f.host_protocol;
  if (from == protocol) return;
  f.host_protocol = protocol;
  // During population the new value is just stored. Running the switch then would overwrite loaded
  // values, such as an SSH host that really listens on 3389.
  if (did_populate_) handle_protocol_switch(protocol);
  changed();
}

void HostEditorModel::set_device_id_text(std::string text) {
  f.brisle_device_id_text = std::move(text);
  // The text as typed is kept when regrouped_device_id() returns nothing.
  if (auto grouped = regrouped_device_id(f.brisle_device_id_text)) f.brisle_device_id_text = std::move(*grouped);
}

void HostEditorModel::set_proxy_device_id_text(std::string text) {
  f.brisle_proxy_device_id_text = std::move(text);
  if (auto grouped = regrouped_device_id(f.brisle_proxy_device_id_text))
    f.brisle_proxy_device_id_text = std::move(*grouped);
}

void HostEditorModel::set_fixed_preset(std::int64_t width, std::int64_t height) {
  if (f.rdp_fixed_width == width && f.rdp_fixed_height == height) return;
  f.rdp_fixed_width = width;
  f.rdp_fixed_height = height;
  // After population a chosen preset also becomes the custom size. plan_save() takes the custom
  // size for every mode except Fixed, so the preset carries over when the mode changes.
  if (!did_populate_) return;
  f.rdp_custom_width = width;
  f.rdp_custom_height = height;
}

// Once the form is populated, changing the type also repairs the address, since the types read
// proxy_addr differently. Before that only the type is stored, so loaded addresses are left alone.
void HostEditorModel::set_proxy_type(ProxyType type) {
  if (f.proxy_type == type) return;
  f.proxy_type = type;
  if (!did_populate_) {
    changed();
    return;
  }
  // "host:" and "device:" addresses mean something only to the Brisle type. Kept after a switch to
  // SOCKS5 or HTTP, they would be saved as if they were network addresses.
  const bool peer_address = starts_with(f.proxy_addr, "host:") || starts_with(f.proxy_addr, "device:");
  switch (type) {
    case ProxyType::None: f.proxy_addr.clear(); break;
    case ProxyType::Brisle: {
      // is_valid() refuses a blank hostname. Loopback is the same value populate() uses for a host
      // created through a bastion.
      if (trim_view(f.hostname).empty()) f.hostname = std::string(brisle_ui::kLoopbackHost);
      const auto bastions = available_brisle_bastions();
      if (bastions.empty()) {
        f.brisle_proxy_sub_mode = BrisleProxySubMode::DeviceId;
      } else {
        const bool known = !f.brisle_proxy_host_id.empty() &&
                           std::any_of(bastions.begin(), bastions.end(),
                                       [&](const HostItem& h) { return h.id == f.brisle_proxy_host_id; });
        // A bastion chosen earlier is kept while it still exists; otherwise the first one in the
        // list is taken. proxy_addr itself is not touched here, because plan_save() builds it from
        // the sub mode and the id.
        if (!known) f.brisle_proxy_host_id = bastions.front().id;
        f.brisle_proxy_sub_mode = BrisleProxySubMode::SavedHost;
      }
      break;
    }
    case ProxyType::Tovan:
      if (trim_view(f.proxy_addr).empty() || peer_address)
        f.proxy_addr = std::string(QuarrinConstants::kDefaultTovanProxyAddr);
      break;
    case ProxyType::Socks5:
    case ProxyType::Http:
      if (peer_address) f.proxy_addr.clear();
      break;
  }
  changed();
}

std::string HostEditorModel::header_title() const {
  const auto& l = language_;
  const bool edit = is_editing();
  switch (f.host_protocol) {
    case HostProtocol::Rdp:
      return edit ? l.t("Edit Windows RDP Host", "编辑 Windows RDP 主机")
                  : l.t("New Windows RDP Host", "新建 Windows RDP 主机");
    case HostProtocol::Brisle:
      return edit ? l.t("Edit Brisle Terminal Host", "编辑 Brisle 终端主机")
                  : l.t("New Brisle Terminal Host", "新建 Brisle 终端主机");
    case HostProtocol::Ssh: break;
  }
  return edit ? l.t("Edit SSH Host", "编辑 SSH 主机") : l.t("New SSH Host", "新建 SSH 主机");
}

std::string HostEditorModel::save_title() const {
  const auto& l = language_;
  if (f.is_saving) return l.t("Saving...", "保存中...");
  switch (f.host_protocol) {
    case HostProtocol::Brisle: return l.t("Save Brisle Host", "保存 Brisle 主机");
    case HostProtocol::Rdp: return l.t("Save RDP Host", "保存 RDP 主机");
    case HostProtocol::Ssh: break;
  }
  return l.t("Save Host", "保存主机");
}

// Looks only at the reference. The keyring is not opened, so true does not prove that the secret
// can be read.
bool HostEditorModel::has_stored_secret() const { return f.existing_keychain_ref && !f.existing_keychain_ref->empty(); }

// ---- population ------------------------------------------------------------------------------

void HostEditorModel::apply_brisle_config(const BrisleHostConfig& c, const HostItem* host) {
  f.brisle_target_kind =
      c.target_kind == BrisleTargetKind::DirectAddr ? BrisleTargetKind::DirectAddr : BrisleTargetKind::DeviceId;
  std::string device = c.device_id ? trim(*c.device_id) : std::string();
  // A config without a device ID falls back to the hostname, where plan_save() also stores it. A
  // hostname that is not a nine-digit ID leaves the field empty.
  if (device.empty() && host && host->protocol == HostProtocol::Brisle)
    device = brisle_ui::normalized_9digit_device_id(host->hostname).value_or("");
  f.brisle_device_id_text = device.empty() ? std::string() : brisle_ui::formatted_device_id(device);
  std::string direct = c.direct_addr ? trim(*c.direct_addr) : std::string();
  if (direct.empty() && host && host->protocol == HostProtocol::Brisle &&
      f.brisle_target_kind == BrisleTargetKind::DirectAddr)
    direct = host->hostname + ":" + std::to_string(host->port);
  f.brisle_direct_addr_text = direct;
  f.brisle_passcode_draft.clear();
  f.brisle_preferred_shell = c.preferred_shell;
  f.brisle_pinned_fingerprint = c.pinned_fingerprint ? trim(*c.pinned_fingerprint) : std::string();
  f.brisle_request_trust_pair = c.request_trust_pair;
  f.brisle_hub_node_id = c.hub_node_id ? trim(*c.hub_node_id) : std::string();
}

void HostEditorModel::apply_rdp_config(const RdpConfig& c) {
  // The whole config is kept, and plan_save() starts from it, so settings without a form field
  // survive an edit.
  f.rdp_base = c;
  f.rdp_domain = c.domain.value_or("");
  f.rdp_resolution_mode = c.resolution_mode;
  // One stored size feeds both the fixed and the custom fields, whichever mode is active, so
  // changing the mode does not start from an unrelated size.
  f.rdp_custom_width = f.rdp_fixed_width = c.width;
  f.rdp_custom_height = f.rdp_fixed_height = c.height;
  f.rdp_scale_percent = std::clamp<std::int64_t>(c.scale_percent, 100, 500);
  f.rdp_security_mode = c.security_mode;
  f.rdp_ignore_cert = c.ignore_cert;
  f.rdp_trusted_cert_sha256 = c.trusted_cert_sha256;
  f.rdp_enable_gfx = c.enable_gfx;
  f.rdp_enable_clipboard = c.enable_clipboard;
  f.rdp_enable_audio = c.enable_audio;
  f.rdp_keyboard_mapping = c.keyboard_mapping;
  f.rdp_shared_folder_path = c.shared_folder_path.value_or("");
  f.rdp_gateway_hostname = c.gateway_hostname.value_or("");
  f.rdp_gateway_username = c.gateway_username.value_or("");
  f.rdp_gateway_domain = c.gateway_domain.value_or("");
  f.rdp_gateway_port_text = c.gateway_port ? std::to_string(*c.gateway_port) : "443";
  f.rdp_gateway_password_draft.clear();
  f.rdp_trusted_gateway_cert_sha256 = c.trusted_gateway_cert_sha256;
  // The section also opens when only a trusted gateway certificate is stored, which would
  // otherwise stay hidden.
  f.is_gateway_expanded =
      !trim_view(f.rdp_gateway_hostname).empty() || !trim_view(f.rdp_trusted_gateway_cert_sha256.value_or("")).empty();
}

// Splits a stored proxy address into sub mode and id. "host:" and "device:" are recognised
// whatever the proxy type; a bare nine-digit number counts as a device ID only for a Brisle proxy.
// Anything else gets the defaults for a later switch to Brisle: the first saved bastion, or device
// ID entry if there is none.
void HostEditorModel::populate_brisle_proxy_fields(std::string_view address, bool is_brisle_proxy) {
  f.brisle_proxy_passcode_draft.clear();
  if (starts_with(address, "host:")) {
    f.brisle_proxy_sub_mode = BrisleProxySubMode::SavedHost;
    f.brisle_proxy_host_id = trim(address.substr(5));
    return;
  }
  if (starts_with(address, "device:")) {
    f.brisle_proxy_sub_mode = BrisleProxySubMode::DeviceId;
    f.brisle_proxy_device_id_text = brisle_ui::formatted_device_id(trim(address.substr(7)));
    return;
  }
  if (is_brisle_proxy) {
    if (auto id = brisle_ui::normalized_9digit_device_id(address)) {
      f.brisle_proxy_sub_mode = BrisleProxySubMode::DeviceId;
      f.brisle_proxy_device_id_text = brisle_ui::formatted_device_id(*id);
      return;
    }
  }
  const auto bastions = available_brisle_bastions();
  if (!bastions.empty()) {
    f.brisle_proxy_host_id = bastions.front().id;
    f.brisle_proxy_sub_mode = BrisleProxySubMode::SavedHost;
  } else {
    f.brisle_proxy_sub_mode = BrisleProxySubMode::DeviceId;
  }
}

void HostEditorModel::populate() {
  // Cleared before any field is written, so setters called meanwhile store their value without the
  // follow-up changes meant for a person's edits.
  did_populate_ = false;
  Fields& s = f;
  // Shared by the two create modes. It clears what an edited host would bring along: extra data,
  // theme, and Brisle and RDP settings. It leaves hostname, port, login and proxy alone, so it can
  // run after the bastion values are set.
  auto fresh_common = [&] {
    s.mcp_enabled = false;
    s.existing_extra = JsonValue::object();
    s.selected_theme_id.reset();
    s.initial_saved_theme_id.reset();
    s.base_brisle_config = BrisleHostConfig{};
    apply_brisle_config(s.base_brisle_config, nullptr);
    apply_rdp_config(RdpConfig{});
  };
  if (const auto* c = std::get_if<HostEditorMode::Create>(&mode_.value)) {
    s.host_protocol = HostProtocol::Ssh;
    s.folder_id = c->folder_id;
    fresh_common();
    const auto bastions = available_brisle_bastions();
    if (!bastions.empty()) {
      s.brisle_proxy_host_id = bastions.front().id;
      s.brisle_proxy_sub_mode = BrisleProxySubMode::SavedHost;
    } else {
      s.brisle_proxy_sub_mode = BrisleProxySubMode::DeviceId;
    }
  } else if (const auto* b = std::get_if<HostEditorMode::CreateViaBrisleBastion>(&mode_.value)) {
    const bool rdp = b->protocol == HostProtocol::Rdp;
    s.host_protocol = rdp ? HostProtocol::Rdp : HostProtocol::Ssh;
    s.folder_id = b->folder_id;
    s.hostname = std::string(brisle_ui::kLoopbackHost);
    s.port_text = rdp ? "3389" : "22";
    s.username = rdp ? "Administrator" : "root";
    s.auth_type = rdp ? AuthType::Password : AuthType::Agent;
    s.proxy_type = ProxyType::Brisle;
    s.proxy_addr = "host:" + b->bastion_host_id;
    s.brisle_proxy_sub_mode = BrisleProxySubMode::SavedHost;
    s.brisle_proxy_host_id = b->bastion_host_id;
    fresh_common();
  } else {
    const HostItem& h = std::get<HostEditorMode::Edit>(mode_.value).host;
    s.host_protocol = h.protocol;
    s.name = h.name;
    s.hostname = h.hostname;
    s.username = h.username;
    s.folder_id = h.folder_id;
    s.env = h.env;
    s.port_text = std::to_string(h.port);
    s.tags_text.clear();
    for (std::size_t i = 0; i < h.tags.size(); ++i) s.tags_text += (i ? ", " : "") + h.tags[i];
    // Anything but an object is replaced by an empty one, because the theme lookup below and the
    // key writes in plan_save() need an object.
    s.existing_extra = h.extra.is_object() ? h.extra : JsonValue::object();
    s.selected_theme_id.reset();
    if (auto it = s.existing_extra.find(std::string(kThemeExtraKey)); it != s.existing_extra.end() && it->is_string()) {
      const std::string id = trim(it->get<std::string>());
      // Without the theme catalogue the stored id is kept untouched and the picker shows the default.
      if (!id.empty() && themes_ && themes_->theme(id)) s.selected_theme_id = id;
    }
    // The starting point for plan_save(), which compares the final choice with it to decide
    // whether running sessions must drop their theme override.
    s.initial_saved_theme_id = s.selected_theme_id;
    s.auth_type = h.protocol == HostProtocol::Ssh ? h.auth_type : AuthType::Password;
    s.key_path = h.key_path.value_or(std::string(kDefaultKeyPath));
    s.existing_keychain_ref = h.keychain_ref;
    s.jump_host_id.reset();
    if (h.jump_host_id) {
      const auto it = store_.hosts_by_id().find(*h.jump_host_id);
      // A jump host that was deleted, is no longer SSH or is the host itself is shown as none,
      // which matches what available_jump_hosts() offers.
      if (it != store_.hosts_by_id().end() && it->second.protocol == HostProtocol::Ssh && it->second.id != h.id)
        s.jump_host_id = h.jump_host_id;
    }
    s.proxy_type = h.proxy_type;
    s.proxy_addr = h.proxy_addr.value_or(
        h.proxy_type == ProxyType::Tovan ? std::string(QuarrinConstants::kDefaultTovanProxyAddr) : std::string());
    populate_brisle_proxy_fields(s.proxy_addr, h.proxy_type == ProxyType::Brisle);
    s.crypto_profile = h.crypto_profile;
    // Capped before the cast, since a large unsigned value would turn into a negative int. The cap
    // is not the editor's own maximum: a larger stored interval stays as it is until the person
    // steps it.
    s.keepalive_sec = static_cast<int>(std::min<std::uint32_t>(h.keepalive_sec, 86400));
    if (h.protocol == HostProtocol::Rdp) {
      s.mcp_enabled = false;
      s.use_policy_override = false;
    } else {
      s.mcp_enabled = h.mcp_enabled;
      s.use_policy_override = h.mcp_policy_override.has_value();
      if (h.mcp_policy_override) s.mcp_policy_override = *h.mcp_policy_override;
    }
    s.base_brisle_config = brisle_config(h);
    apply_brisle_config(s.base_brisle_config, &h);
    apply_rdp_config(RdpConfig::from_host_extra(h.extra));
  }
  // Observers of field changes ignore population until the main loop has turned once.
  QTimer::singleShot(0, context_.get(), [this] { did_populate_ = true; });
}

void HostEditorModel::appear() {
  populate();
  auto& store = store_;
  // Started in the background, so the form is already filled and does not wait for the peer
  // status.
  store.guard().spawn(store.assets().refresh_brisle_p2p_status(false), "peer status for the host editor");
}

// ---- save ------------------------------------------------------------------------------------

std::variant<SavePlan, std::string> HostEditorModel::plan_save() const {
  SavePlan plan;
  UpsertHostInput& in = plan.input;
  const Fields& s = f;
  // Starts from the stored extra data, so keys this editor does not handle are written back
  // unchanged.
  JsonValue extra = s.existing_extra.is_object() ? s.existing_extra : JsonValue::object();
  const HostItem* self = edited_host();
  if (self) in.id = self->id;
  in.folder_id = s.folder_id;
  in.name = trim(s.name);
  in.protocol = s.host_protocol;
  in.keychain_ref = s.existing_keychain_ref;
  in.env = s.env;
  in.tags = parse_tags(s.tags_text);
  in.keepalive_sec = static_cast<std::uint32_t>(std::max(0, s.keepalive_sec));
  // Defaults for the Brisle branch, which sets neither. The SSH branch below replaces the crypto
  // profile, and SSH and RDP set their own proxy type.
  in.crypto_profile = CryptoProfile::Modern;
  in.proxy_type = ProxyType::None;

  // The theme key is written only where a theme catalogue can resolve what is chosen.
  auto write_theme = [&] {
    if (!themes_) return;
    const auto id = s.selected_theme_id ? trimmed_or_none(*s.selected_theme_id) : std::nullopt;
    if (id)
      extra[std::string(kThemeExtraKey)] = *id;
    else
      extra.erase(std::string(kThemeExtraKey));
  };

  SecretString passcode;
  if (s.host_protocol == HostProtocol::Brisle) {
    if (!brisle_ui::is_valid_optional_hex64_fingerprint(s.brisle_pinned_fingerprint))
      return TL("Invalid pinned public key fingerprint — enter 64 hex characters or leave blank.",
                "固定公钥指纹无效——请输入 64 位十六进制字符或留空。");
    BrisleHostConfig config;
    config.target_kind = s.brisle_target_kind;
    config.preferred_shell = s.brisle_preferred_shell;
    std::string pin = trim(s.brisle_pinned_fingerprint);
    // Lower case gives one stored form for a pin, however it was typed. A blank pin leaves the
    // setting absent, which means that no key is pinned.
    std::transform(pin.begin(), pin.end(), pin.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (!pin.empty()) config.pinned_fingerprint = pin;
    config.request_trust_pair = s.brisle_request_trust_pair;
    if (!s.brisle_hub_node_id.empty()) config.hub_node_id = s.brisle_hub_node_id;
    if (s.brisle_target_kind == BrisleTargetKind::DirectAddr) {
      const auto ep = brisle_ui::validate_direct_endpoint(s.brisle_direct_addr_text, kBrisleDefaultPort);
      if (!ep)
        return TL("Enter a valid LAN direct address (host:port, port 1–65535).",
                  "请输入有效的局域网直连地址（host:port，端口 1–65535）。");
      // The endpoint is stored twice: as hostname and port of the host, and as direct_addr in the
      // Brisle config. apply_brisle_config() falls back to the first when the second is missing.
      in.hostname = ep->host;
      in.port = ep->port;
      const std::string formatted = format_host_port(ep->host, ep->port);
      if (!formatted.empty()) config.direct_addr = formatted;
    } else {
      const auto id = brisle_ui::normalized_9digit_device_id(s.brisle_device_id_text);
      if (!id) return TL("Enter a valid 9-digit Brisle Device ID.", "请输入有效的 9 位 Brisle 设备 ID。");
      in.hostname = *id;
      in.port = kBrisleDefaultPort;
      config.device_id = *id;
    }
    const std::string user = trim(s.username);
    // root and Administrator are the names filled in for SSH and RDP. Left over from a switch,
    // they become "brisle"; any other name is kept.
    in.username = (user.empty() || user == "root" || user == "Administrator") ? "brisle" : user;
    in.auth_type = AuthType::Password;
    in.mcp_enabled = s.mcp_enabled;
    if (s.mcp_enabled && s.use_policy_override) in.mcp_policy_override = s.mcp_policy_override;
    extra[std::string(kBrisleExtraKey)] = brisle_config_json(config);
    write_theme();
    passcode = s.brisle_passcode_draft;
  } else {
    const bool rdp = s.host_protocol == HostProtocol::Rdp;
    const auto port = parse_port(s.port_text);
    if (!port) return TL("Invalid TCP port.", "无效的 TCP 端口。");
    in.port = *port;
    in.hostname = trim(s.hostname);
    in.username = trim(s.username);
    in.auth_type = rdp ? AuthType::Password : s.auth_type;
    if (!rdp && s.auth_type == AuthType::KeyFile) in.key_path = trim(s.key_path);
    if (s.jump_host_id) {
      // Looked up again because the store may have changed while the form was open. A jump host
      // that no longer fits is left out and the save goes on.
      const auto it = store_.hosts_by_id().find(*s.jump_host_id);
      if (it != store_.hosts_by_id().end() && it->second.protocol == HostProtocol::Ssh &&
          (!self || it->second.id != self->id))
        in.jump_host_id = s.jump_host_id;
    }
    // An RDP host goes through either a jump host or a proxy, and the jump host wins. An SSH host
    // may keep both. The test uses in.jump_host_id, so a jump host dropped just above does not
    // suppress the proxy.
    if (rdp && in.jump_host_id) {
      in.proxy_type = ProxyType::None;
    } else {
      in.proxy_type = s.proxy_type;
      switch (s.proxy_type) {
        case ProxyType::None: break;
        case ProxyType::Socks5:
        case ProxyType::Http: in.proxy_addr = trimmed_or_none(s.proxy_addr); break;
        case ProxyType::Tovan:
          in.proxy_addr = trimmed_or_none(s.proxy_addr).value_or(std::string(QuarrinConstants::kDefaultTovanProxyAddr));
          break;
        case ProxyType::Brisle:
          if (s.brisle_proxy_sub_mode == BrisleProxySubMode::SavedHost) {
            if (s.brisle_proxy_host_id.empty())
              return TL("Select a Brisle host asset to link.", "请选择要关联的 Brisle 主机资产。");
            in.proxy_addr = "host:" + s.brisle_proxy_host_id;
          } else {
            const auto id = brisle_ui::normalized_9digit_device_id(s.brisle_proxy_device_id_text);
            if (!id) return TL("Enter a valid 9-digit Brisle Device ID.", "请输入有效的 9 位 Brisle 设备 ID。");
            in.proxy_addr = "device:" + *id;
            const std::string hub = trim(s.brisle_hub_node_id);
            const std::string key(kBrisleExtraKey);
            if (!hub.empty()) {
              // The hub belongs to the Brisle settings even on an SSH or RDP host. Starting from
              // the loaded config changes only the hub and keeps the other values.
              BrisleHostConfig config = s.base_brisle_config;
              config.hub_node_id = hub;
              extra[key] = brisle_config_json(config);
            } else if (auto it = extra.find(key); it != extra.end() && it->is_object()) {
              it->erase("hub_node_id");
              if (it->empty()) extra.erase(key);
            }
            passcode = s.brisle_proxy_passcode_draft;
          }
          break;
      }
    }
    if (rdp) {
      // The stored settings the sheet does not show (launch-only ones among them) are kept.
      RdpConfig c = s.rdp_base;
      // The base config may carry a gateway access token; it is taken out so that the save does
      // not write it back.
      c.gateway_access_token.reset();
      c.domain = trimmed_or_none(s.rdp_domain);
      c.resolution_mode = s.rdp_resolution_mode;
      const bool fixed = s.rdp_resolution_mode == RdpResolutionMode::Fixed;
      // Width and height must come from the same pair. Fixed mode takes the preset, the other
      // modes the custom size.
      c.width = fixed ? s.rdp_fixed_width : s.rdp_custom_width;
      c.height = fixed ? s.rdp_fixed_height : s.rdp_custom_height;
      c.scale_percent = s.rdp_scale_percent;
      c.color_depth = 32;
      c.security_mode = s.rdp_security_mode;
      c.ignore_cert = s.rdp_ignore_cert;
      c.trusted_cert_sha256 = s.rdp_trusted_cert_sha256 ? trimmed_or_none(*s.rdp_trusted_cert_sha256) : std::nullopt;
      c.enable_gfx = s.rdp_enable_gfx;
      c.enable_clipboard = s.rdp_enable_clipboard;
      c.enable_audio = s.rdp_enable_audio;
      c.keyboard_mapping = s.rdp_keyboard_mapping;
      auto shared = trimmed_or_none(s.rdp_shared_folder_path);
      c.shared_folder_path = shared ? std::optional(home_expanded(*shared)) : std::nullopt;
      c.gateway_hostname = trimmed_or_none(s.rdp_gateway_hostname);
      c.gateway_username = trimmed_or_none(s.rdp_gateway_username);
      c.gateway_domain = trimmed_or_none(s.rdp_gateway_domain);
      // Without a gateway host the port is removed too, so the 443 shown in the form by default is
      // not saved for a host that has no gateway.
      if (!c.gateway_hostname) {
        c.gateway_port.reset();
      } else if (trim_view(s.rdp_gateway_port_text).empty()) {
        c.gateway_port = 443;
      } else {
        const auto gp = parse_port(s.rdp_gateway_port_text);
        if (!gp) return TL("Invalid RD Gateway port.", "无效的 RD 网关端口。");
        c.gateway_port = *gp;
      }
      c.trusted_gateway_cert_sha256 =
          s.rdp_trusted_gateway_cert_sha256 ? trimmed_or_none(*s.rdp_trusted_gateway_cert_sha256) : std::nullopt;
      set_rdp_config(extra, c);
      in.mcp_enabled = false;
    } else {
      in.crypto_profile = s.crypto_profile;
      in.mcp_enabled = s.mcp_enabled;
      if (s.mcp_enabled && s.use_policy_override) in.mcp_policy_override = s.mcp_policy_override;
      write_theme();
    }
  }
  // extra is moved from here, so further keys have to be written above this line.
  in.extra = std::move(extra);

  // Taken from the finished input and not from the form, because Brisle and RDP force password
  // login. secret_counts() and merge_secret() decide by this value.
  plan.auth_type = in.auth_type;
  plan.secrets.password = s.password_draft;
  if (s.host_protocol == HostProtocol::Rdp) plan.secrets.gateway_password = s.rdp_gateway_password_draft;
  // Copied whatever the login type is. secret_counts() and merge_secret() later pick the drafts
  // that fit, so leftovers of another login type are not stored.
  plan.secrets.passphrase = s.passphrase_draft;
  plan.secrets.private_key_pem = SecretString(trim_view(s.managed_private_key_pem.view()));
  plan.secrets.passcode = std::move(passcode);
  if (s.host_protocol != HostProtocol::Rdp && themes_) {
    // Trimmed the same way as in write_theme, so a blank choice equals no choice and does not
    // count as a change.
    const auto now = s.selected_theme_id ? trimmed_or_none(*s.selected_theme_id) : std::nullopt;
    plan.theme_changed = now != s.initial_saved_theme_id;
  }
  return plan;
}

namespace {

// No Secret Service on the bus: nothing can be kept, and nothing kept can be lost.
bool is_no_keyring(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const KeyringError& e) {
    return e.kind() == KeyringError::Kind::ServiceUnavailable;
  } catch (...) {
    return false;
  }
}

// Runs while the editor may be closed. Everything needed comes in as a parameter, and the editor
// is reached only through *self, which has to be read again after each co_await because its
// destructor sets it to null.
asio::awaitable<void> save_task(AppStore& store, std::shared_ptr<HostEditorModel*> self, SavePlan plan, bool editing,
                                ToastPresenter* toasts, ThemeSource* themes) {
  auto fail = [&](std::string message) {
    if (HostEditorModel* m = *self) {
      m->f.error_message = std::move(message);
      // Ends the saving state, so the person can correct the input and save again. If the editor
      // is closed the message is dropped.
      m->f.is_saving = false;
      if (m->on_changed) m->on_changed();
    }
  };
  // An SSH password login needs no keyring to be saved: without one its password is asked at each
  // connection (the daemon fetches under the host's reference and the store asks the person).
  const bool password_login = plan.input.protocol == HostProtocol::Ssh &&
                              (plan.auth_type == AuthType::Password || plan.auth_type == AuthType::KeyboardInteractive);
  const bool has_ref = plan.input.keychain_ref && !plan.input.keychain_ref->empty();
  bool no_keyring = false;
  std::optional<CredentialSecret> secret;
  if (secret_counts(plan)) {
    std::optional<CredentialSecret> stored;
    if (has_ref) {
      // A stored secret that cannot be read stops the save: writing only the new drafts would
      // drop the fields it holds. With no keyring at all there are no such fields.
      try {
        auto fetch = [ref = *plan.input.keychain_ref](SecretStore& k) { return k.fetch_credential(ref); };
        stored = co_await store.run_keyring(std::move(fetch));
      } catch (...) {
        // Other kinds of login stop here even without a keyring, since a key or an RDP password
        // that cannot be kept would be lost without notice.
        no_keyring = password_login && is_no_keyring(std::current_exception());
        if (!no_keyring) {
          fail(AppStore::describe(std::current_exception()));
          co_return;
        }
      }
    }
    if (!no_keyring) secret = merge_secret(plan, stored);
  }
  // A password login saved with no password typed still needs a reference, because the daemon asks
  // for the password under it. An existing reference is kept.
  if (password_login && !secret && !has_ref) plan.input.keychain_ref = detail::uuid_text();
  HostItem saved;
  try {
    auto saving = store.editing().upsert_host(plan.input, secret);
    saved = co_await std::move(saving);
  } catch (...) {
    // Going on needs all three: a secret was being written, it is an SSH password login, and the
    // keyring service is missing. Without a secret a second attempt would change nothing, so the
    // error is shown.
    if (!(secret && password_login && is_no_keyring(std::current_exception()))) {
      fail(AppStore::describe(std::current_exception()));
      co_return;
    }
    no_keyring = true;
  }
  if (no_keyring) {
    // Saved again without the password, under a reference of its own so the daemon asks for it.
    secret.reset();
    if (!has_ref) plan.input.keychain_ref = detail::uuid_text();
    try {
      auto saving = store.editing().upsert_host(plan.input, std::nullopt);
      saved = co_await std::move(saving);
    } catch (...) {
      fail(AppStore::describe(std::current_exception()));
      co_return;
    }
  }
  // Read after the last co_await. From here on the host is stored, so typed secrets are cleared
  // from the form.
  HostEditorModel* m = *self;
  if (m) {
    m->f.password_draft.clear();
    m->f.rdp_gateway_password_draft.clear();
    m->f.passphrase_draft.clear();
    m->f.brisle_passcode_draft.clear();
    m->f.brisle_proxy_passcode_draft.clear();
  }
  if (plan.theme_changed && themes) {
    // Open sessions of this host may have a theme of their own that would hide the newly saved
    // one, so the override is removed. Local and RDP sessions are passed over, as are those of
    // other hosts.
    for (const auto& [id, info] : *store.sessions)
      if (!is_local(info) && info.protocol != HostProtocol::Rdp && info.host_id == saved.id)
        themes->clear_session_override(id);
  }
  if (toasts && no_keyring) {
    toasts->show((editing ? TL("Updated host ", "已更新主机 ") : TL("Added host ", "已添加主机 ")) + saved.name +
                     TL(". There is no keyring on this desktop: the password will be asked at each connection.",
                        "。此桌面没有密钥环：每次连接时都会询问密码。"),
                 std::chrono::seconds(6), ToastKind::Notice);
  } else if (toasts) {
    toasts->show(
        editing ? TL("Updated host ", "已更新主机 ") + saved.name : TL("Added host ", "已添加主机 ") + saved.name,
        std::chrono::seconds(3));
  }
  // Read again because the theme and toast calls above may have led to the editor being closed.
  // The saving state ends before on_dismiss, so the editor is not dismissed while it still counts
  // as busy.
  if ((m = *self)) {
    m->f.is_saving = false;
    if (m->on_changed) m->on_changed();
    if (m->on_dismiss) m->on_dismiss();
  }
}

}  // namespace

void HostEditorModel::save() {
  // The is_saving check stops a second click from starting another save, which for a new host
  // could add it twice. Invalid fields end the call without a message.
  if (f.is_saving || !is_valid()) return;
  f.error_message.reset();
  auto planned = plan_save();
  if (auto* message = std::get_if<std::string>(&planned)) {
    f.error_message = *message;
    changed();
    return;
  }
  // Set before the coroutine starts, because save_task() is what resets it, both on failure and at
  // the end. Set afterwards, it could overwrite the reset of a task that had already finished and
  // leave the form stuck in saving.
  f.is_saving = true;
  changed();
  store_.guard().spawn(save_task(store_, self_, std::get<SavePlan>(std::move(planned)), is_editing(), toasts_, themes_),
                       "host editor save");
}

}  // namespace host_editor
}  // namespace quarrin::app
