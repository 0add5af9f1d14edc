#include "quarrin/app/switcher/model.hpp"

#include <algorithm>

#include <QString>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/store/host_search.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/sidebar/filter.hpp"
#include "quarrin/app/sidebar/tree_index.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app::switcher {

namespace {

bool covered(std::string_view token, const std::vector<std::string>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](const std::string& k) { return k.find(token) != std::string::npos; });
}

std::string trimmed(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toStdString();
}

}  // namespace

std::string SwitcherItem::id() const { return host ? host->id : std::string(local_terminal::kHostId); }

std::string_view raw_value(P2pActionMode mode) noexcept {
  switch (mode) {
    case P2pActionMode::Pty: return "pty";
    case P2pActionMode::Ssh: return "ssh";
    case P2pActionMode::Vnc: return "vnc";
    case P2pActionMode::Rdp: return "rdp";
  }
  return "pty";
}

std::optional<P2pActionMode> p2p_action_mode(std::string_view raw) noexcept {
  for (auto m : {P2pActionMode::Pty, P2pActionMode::Ssh, P2pActionMode::Vnc, P2pActionMode::Rdp})
    if (raw_value(m) == raw) return m;
  return std::nullopt;
}

std::optional<std::uint16_t> remote_port(P2pActionMode mode) noexcept {
  switch (mode) {
    case P2pActionMode::Pty: return std::nullopt;
    case P2pActionMode::Ssh: return 22;
    case P2pActionMode::Vnc: return 5900;
    case P2pActionMode::Rdp: return 3389;
  }
  return std::nullopt;
}

std::vector<std::string> host_kind_keywords(const HostItem& host) {
  std::vector<std::string> out;
  for (std::string_view k : sidebar::host_keywords(host)) out.emplace_back(k);
  if (is_brisle(host)) {
    const BrisleHostConfig config = brisle_config(host);
    if (config.device_id) {
      std::string id = QString::fromStdString(trimmed(*config.device_id)).toLower().toStdString();
      if (!id.empty()) out.push_back(std::move(id));
    }
  }
  return out;
}

bool matches_local_terminal(std::string_view query, std::string_view default_shell_name) {
  return sidebar::matches_local_terminal_filter(query, default_shell_name);
}

std::vector<SwitcherItem> compute_items(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                                        std::string_view query, std::string_view default_shell_name) {
  std::vector<HostItem> ranked = HostFuzzyMatcher::search(hosts, folders, query);
  const std::vector<std::string> tokens = sidebar::filter_tokens(query);
  if (!tokens.empty()) {
    std::set<std::string> seen;
    for (const auto& h : ranked) seen.insert(h.id);
    std::vector<HostItem> extra;
    std::vector<std::string> unmatched;
    for (const auto& host : hosts) {
      if (seen.contains(host.id)) continue;
      const auto keywords = host_kind_keywords(host);
      unmatched.clear();
      for (const auto& token : tokens)
        if (!covered(token, keywords)) unmatched.push_back(token);
      if (unmatched.size() == tokens.size()) continue;
      if (!unmatched.empty()) {
        std::string rest;
        for (const auto& token : unmatched) rest += (rest.empty() ? "" : " ") + token;
        if (HostFuzzyMatcher::search({host}, folders, rest).empty()) continue;
      }
      seen.insert(host.id);
      extra.push_back(host);
    }
    sidebar::sort_hosts_by_name(extra);
    ranked.insert(ranked.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  }
  std::vector<SwitcherItem> items;
  items.reserve(ranked.size() + 1);
  if (matches_local_terminal(query, default_shell_name)) items.push_back(SwitcherItem::local_terminal());
  for (auto& h : ranked) items.push_back(SwitcherItem::of(std::move(h)));
  return items;
}

std::map<std::string, std::string> folder_map(const std::vector<FolderItem>& folders) {
  std::map<std::string, std::string> out;
  for (const auto& f : folders) out.try_emplace(f.id, f.name);
  return out;
}

SessionSnapshot session_snapshot(const std::map<std::uint32_t, SessionInfo>& sessions) {
  SessionSnapshot out;
  for (const auto& [id, s] : sessions) {
    if (s.state != SessionState::Connected) continue;
    if (is_local(s))
      ++out.active_local_count;
    else
      out.connected_host_ids.insert(s.host_id);
  }
  return out;
}

std::optional<HostItem> matching_saved_device_host(const std::vector<HostItem>& hosts, std::string_view device_id) {
  const auto candidate = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    auto id = normalize_brisle_device_id(*text);
    if (!id || id->size() != 9 || !std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return id;
  };
  for (const auto& h : hosts) {
    if (!is_brisle(h)) continue;
    const auto configured = candidate(brisle_config(h).device_id);
    const auto by_name = candidate(h.hostname);
    if ((configured && *configured == device_id) || (by_name && *by_name == device_id)) return h;
  }
  const std::string proxy = "device:" + std::string(device_id);
  for (const auto& h : hosts)
    if (h.proxy_type == ProxyType::Brisle && h.proxy_addr && *h.proxy_addr == proxy) return h;
  return std::nullopt;
}

PanelMetrics panel_metrics(int area_width, int area_height) {
  PanelMetrics m;
  m.width = std::clamp(area_width - 32, 320, 620);
  m.max_height = std::clamp(area_height - 80, 240, 620);
  m.top_inset = std::clamp(static_cast<int>((area_height - m.max_height) * 0.35), 16, 56);
  return m;
}

int result_list_max_height(bool has_target) noexcept { return has_target ? 190 : 340; }

std::optional<int> card_scroll_height(int panel_max_height) noexcept {
  if (panel_max_height >= 420) return std::nullopt;
  return std::max(panel_max_height - 170, 140);
}

std::string host_subtitle(const HostItem& host) {
  if (is_brisle(host)) return brisle_ui::host_subtitle(host);
  std::string out = host.username + "@" + host.hostname;
  const std::uint16_t standard = is_rdp(host) ? 3389 : 22;
  if (host.port != standard) out += ":" + std::to_string(host.port);
  return out;
}

std::vector<std::string> shown_tags(const HostItem& host) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < host.tags.size() && i < 3; ++i) out.push_back("#" + host.tags[i]);
  return out;
}

std::string search_placeholder(const LanguageStore& l) {
  return l.t("Search SSH / desktop / Windows RDP hosts, or enter 8-char code (XXXX-XXXX) / 9-digit Device ID...",
             "搜索 SSH / 桌面 / Windows RDP 主机，或输入 8 位临时码 (XXXX-XXXX) / 9 位设备 ID...");
}

std::string empty_text(const LanguageStore& l, bool has_hosts) {
  if (has_hosts) return l.t("No matching targets", "没有匹配的目标");
  return l.t(
      "No hosts configured yet — enter an 8-char code or 9-digit Device ID for a desktop (Zsh / Fish / Screen "
      "Sharing) or Windows (PowerShell / RDP)",
      "尚未配置主机 — 输入 8 位临时码或 9 位设备 ID，连接桌面（Zsh / Fish / 屏幕共享）或 Windows"
      "（PowerShell / RDP）");
}

std::string target_count_text(const LanguageStore& l, int count) {
  return std::to_string(count) + (count == 1 ? l.t(" target", " 个目标") : l.t(" targets", " 个目标"));
}

std::string return_hint_label(const LanguageStore& l, bool card_selected) {
  return card_selected ? l.t("P2P Quick Connect", "P2P 快速连接") : l.t("Open Tab", "打开标签页");
}

std::string local_terminal_subtitle(const LanguageStore& l, std::string_view shell_name) {
  return l.t("Local Shell (", "本地 Shell（") + std::string(shell_name) + l.t(")", "）");
}

std::optional<std::string> live_count_text(const LanguageStore& l, int active_count) {
  if (active_count < 1) return std::nullopt;
  return std::to_string(active_count) + l.t(" live", " 个活动");
}

// ---- the peer card's inputs ------------------------------------------------------------------

void PeerInputs::type_passcode(SecretString text) noexcept {
  passcode = std::move(text);
  passcode_from_keyring = false;
}

void PeerInputs::clear_secrets() noexcept {
  passcode_from_keyring = false;
  passcode.clear();
  ssh_password.clear();
  rdp_password.clear();
}

namespace {

// Trimmed of white space and newlines; none when nothing is left.
std::optional<SecretString> trimmed_secret(const SecretString& s) {
  const std::string_view t = text::trim(s.view());
  if (t.empty()) return std::nullopt;
  return SecretString(t);
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len, ++n) (void)text::decode_utf8_at(s, i, len);
  return n;
}

std::string_view device_of(const peer::ClassifiedTarget& target) {
  if (const auto* d = std::get_if<peer::DeviceIdTarget>(&target)) return d->compact;
  if (const auto* s = std::get_if<peer::SshOverDeviceTarget>(&target)) return s->device_id;
  return {};
}

}  // namespace

std::optional<std::string> peer_target_signature(const peer::ClassifiedTarget& target) {
  if (const auto* c = std::get_if<peer::EphemeralCodeTarget>(&target)) return "code:" + c->code;
  if (const auto* d = std::get_if<peer::DeviceIdTarget>(&target)) return "device:" + d->compact;
  if (const auto* s = std::get_if<peer::SshOverDeviceTarget>(&target))
    return "ssh:" + s->username + "@" + s->device_id + ":" + std::to_string(s->port);
  return "direct:" + std::get<peer::DirectTarget>(target).addr;
}

// ---- SwitcherState -----------------------------------------------------------------------------

SwitcherState::SwitcherState(Sources sources) : sources_(std::move(sources)) {}

std::string SwitcherState::t(const char* en, const char* zh) const {
  return sources_.language ? sources_.language->t(en, zh) : std::string(en);
}

std::optional<peer::ClassifiedTarget> SwitcherState::classify(std::string_view text) const {
  if (!sources_.classify) return std::nullopt;
  return sources_.classify(text);
}

void SwitcherState::appear() {
  did_submit_ = false;
  open_in_split_mode_ = false;
  recompute(std::nullopt);
  has_initialized_cache_ = true;
}

void SwitcherState::set_query(std::string text) {
  query_ = std::move(text);
  if (has_initialized_cache_ && query_ == last_recomputed_query_) return;
  recompute(query_);
}

void SwitcherState::recompute(std::optional<std::string> query) {
  std::string q = query ? std::move(*query) : query_;
  const bool changed = !has_initialized_cache_ || q != last_recomputed_query_;
  const std::string old_signature = cached_target_ ? *peer_target_signature(*cached_target_) : std::string();
  cached_target_ = classify(q);
  matched_items_ = sources_.items ? sources_.items(q) : std::vector<SwitcherItem>{};
  last_recomputed_query_ = std::move(q);
  const std::string new_signature = cached_target_ ? *peer_target_signature(*cached_target_) : std::string();
  if (new_signature != old_signature) target_changed();
  const int count = static_cast<int>(matched_items_.size());
  if (cached_target_)
    selected_index_ = -1;
  else if (!changed && count > 0 && selected_index_ >= 0 && selected_index_ < count)
    return;
  else
    selected_index_ = 0;
}

void SwitcherState::target_changed() {
  inputs_.mode = P2pActionMode::Pty;
  inputs_.prefer_ad_hoc_on_saved_device = false;
  inputs_.passcode.clear();
  inputs_.passcode_from_keyring = false;
  inputs_.prefilled_passcode_host_id.reset();
  pending_prefill_.reset();
  if (cached_target_)
    if (const auto* s = std::get_if<peer::SshOverDeviceTarget>(&*cached_target_)) request_prefill(s->device_id);
}

void SwitcherState::ensure_current() {
  if (!has_initialized_cache_ || query_ != last_recomputed_query_) recompute(std::nullopt);
}

void SwitcherState::move_selection(int delta) {
  ensure_current();
  const int lowest = cached_target_ ? -1 : 0;
  const int count = static_cast<int>(matched_items_.size());
  if (lowest >= count) return;
  const int next = selected_index_ + delta;
  if (next < lowest)
    selected_index_ = count - 1;
  else if (next < count)
    selected_index_ = next;
  else
    selected_index_ = lowest;
}

std::optional<Submission> SwitcherState::take(Submission s) {
  if (did_submit_) return std::nullopt;
  if (std::holds_alternative<PeerRefused>(s)) return s;  // nothing submitted
  did_submit_ = true;
  return s;
}

std::optional<Submission> SwitcherState::submit_selected(bool in_split) {
  if (did_submit_) return std::nullopt;
  ensure_current();
  const std::optional<peer::ClassifiedTarget> target = cached_target_ ? cached_target_ : classify(query_);
  const int count = static_cast<int>(matched_items_.size());
  if (target && selected_index_ == -1) return execute_target(*target, in_split);
  if (selected_index_ < 0 || selected_index_ >= count) {
    if (target) return execute_target(*target, in_split);
    return std::nullopt;
  }
  return take(OpenItem{matched_items_[static_cast<std::size_t>(selected_index_)], in_split});
}

std::optional<Submission> SwitcherState::submit_row(int index, bool in_split) {
  if (did_submit_ || index < 0 || index >= static_cast<int>(matched_items_.size())) return std::nullopt;
  selected_index_ = index;
  return take(OpenItem{matched_items_[static_cast<std::size_t>(index)], in_split});
}

void SwitcherState::select_card() {
  ensure_current();
  if (cached_target_) selected_index_ = -1;
}

std::optional<Submission> SwitcherState::submit_target(bool in_split) {
  if (did_submit_) return std::nullopt;
  ensure_current();
  if (!cached_target_) return std::nullopt;
  return execute_target(*cached_target_, in_split);
}

std::optional<Submission> SwitcherState::submit_ad_hoc(bool in_split, bool with_saved_host) {
  if (did_submit_) return std::nullopt;
  ensure_current();
  if (!cached_target_) return std::nullopt;
  if (const auto* c = std::get_if<peer::EphemeralCodeTarget>(&*cached_target_))
    return run_ad_hoc(c->code, false, in_split, std::nullopt);
  if (const auto* d = std::get_if<peer::DeviceIdTarget>(&*cached_target_))
    return run_ad_hoc(d->compact, true, in_split, with_saved_host ? saved_device_host(d->compact) : std::nullopt);
  return std::nullopt;
}

std::optional<Submission> SwitcherState::submit_saved_asset(bool in_split) {
  if (did_submit_) return std::nullopt;
  ensure_current();
  const auto* d = cached_target_ ? std::get_if<peer::DeviceIdTarget>(&*cached_target_) : nullptr;
  if (!d) return std::nullopt;
  const auto saved = saved_device_host(d->compact);
  if (!saved) return std::nullopt;
  inputs_.prefer_ad_hoc_on_saved_device = false;
  if (inputs_.hub_override && !inputs_.hub_override->empty()) return saved_through_hub(*saved, d->compact, in_split);
  return take(OpenItem{SwitcherItem::of(*saved), in_split});
}

std::optional<Submission> SwitcherState::execute_target(const peer::ClassifiedTarget& target, bool in_split) {
  if (did_submit_) return std::nullopt;
  if (const auto* c = std::get_if<peer::EphemeralCodeTarget>(&target))
    return run_ad_hoc(c->code, false, in_split, std::nullopt);
  if (const auto* d = std::get_if<peer::DeviceIdTarget>(&target)) {
    const auto saved = saved_device_host(d->compact);
    if (saved && !inputs_.prefer_ad_hoc_on_saved_device) {
      if (inputs_.hub_override && !inputs_.hub_override->empty())
        return saved_through_hub(*saved, d->compact, in_split);
      return take(OpenItem{SwitcherItem::of(*saved), in_split});
    }
    return run_ad_hoc(d->compact, true, in_split, std::nullopt);
  }
  PeerRequest r;
  r.in_split = in_split;
  r.passcode = trimmed_secret(inputs_.passcode);
  r.hub = inputs_.hub_override;
  if (const auto* s = std::get_if<peer::SshOverDeviceTarget>(&target)) {
    r.kind = PeerRequest::Kind::SshOverDevice;
    r.target = s->device_id;
    r.is_device_id = true;
    r.mode = P2pActionMode::Ssh;
    r.ssh_user = s->username;
    r.ssh_host = std::string(brisle_ui::kLoopbackHost);
    r.ssh_port = s->port;
    r.ssh_password = trimmed_secret(inputs_.ssh_password);
    return take(RunPeer{std::move(r)});
  }
  r.kind = PeerRequest::Kind::Direct;
  r.target = std::get<peer::DirectTarget>(target).addr;
  r.shell = inputs_.shell;
  r.hub.reset();
  return take(RunPeer{std::move(r)});
}

std::optional<Submission> SwitcherState::run_ad_hoc(std::string code_or_device_id, bool is_device_id, bool in_split,
                                                    std::optional<HostItem> saved_host) {
  if (did_submit_) return std::nullopt;
  // Checked before anything changes; a refusal submits nothing.
  if (!is_device_id && inputs_.mode == P2pActionMode::Vnc)
    return PeerRefused{
        t("Screen Sharing (-L :5900) requires a 9-digit Device ID.", "屏幕共享（-L :5900）需要 9 位设备 ID。")};
  // The loopback Screen Sharing tunnel through a peer host is not built yet: refused as a refusal
  // is, before anything is saved or the overlay closes.
  if (is_device_id && inputs_.mode == P2pActionMode::Vnc)
    return PeerRefused{
        t("Screen Sharing through a peer device is not available yet.", "经对等设备的屏幕共享暂不可用。")};
  if (!is_device_id && code_points(text::trim(inputs_.passcode.view())) < 4)
    return PeerRefused{t("Enter the host's Temporary Access Password (at least 4 characters).",
                         "请输入对方主机的临时访问密码（至少 4 个字符）。"),
                       FocusField::QuickPasscode};
  PeerRequest r;
  r.kind = PeerRequest::Kind::AdHoc;
  r.is_device_id = is_device_id;
  r.mode = inputs_.mode;
  r.in_split = in_split;
  r.passcode = trimmed_secret(inputs_.passcode);
  r.shell = inputs_.shell;
  const std::string alias(text::trim(inputs_.save_host_alias));
  if (!alias.empty())
    r.display_name = alias;
  else
    r.display_name = "Brisle " + (is_device_id ? brisle_ui::formatted_device_id(code_or_device_id) : code_or_device_id);
  if (is_device_id && inputs_.save_to_assets) r.save_as_name = r.display_name;
  const std::string ssh_user(text::trim(inputs_.ssh_user));
  r.ssh_user = ssh_user.empty() ? "root" : ssh_user;
  const auto ssh = brisle_ui::parse_host_and_port(inputs_.ssh_target, 22);
  r.ssh_host = ssh.host;
  r.ssh_port = ssh.port;
  r.ssh_password = trimmed_secret(inputs_.ssh_password);
  const auto vnc = brisle_ui::parse_host_and_port(inputs_.vnc_target, 5900);
  r.vnc_host = vnc.host;
  r.vnc_port = vnc.port;
  if (saved_host)
    r.saved_host = std::move(saved_host);
  else if (is_device_id)
    r.saved_host = saved_device_host(code_or_device_id);
  const auto rdp_user = brisle_ui::parse_domain_and_username(inputs_.rdp_user, "Administrator");
  r.rdp_domain = rdp_user.domain;
  r.rdp_user = rdp_user.username;
  const auto rdp = brisle_ui::parse_host_and_port(inputs_.rdp_target, 3389);
  r.rdp_host = rdp.host;
  r.rdp_port = rdp.port;
  r.rdp_password = trimmed_secret(inputs_.rdp_password);
  r.hub = inputs_.hub_override;
  r.target = std::move(code_or_device_id);
  return take(RunPeer{std::move(r)});
}

std::optional<Submission> SwitcherState::saved_through_hub(const HostItem& saved, std::string compact, bool in_split) {
  PeerRequest r;
  r.kind = PeerRequest::Kind::SavedThroughHub;
  r.target = std::move(compact);
  r.is_device_id = true;
  r.in_split = in_split;
  r.passcode = trimmed_secret(inputs_.passcode);
  r.shell = is_brisle(saved) ? brisle_config(saved).preferred_shell : BrisleShellKind::Auto;
  r.saved_host = saved;
  r.hub = inputs_.hub_override;
  return take(RunPeer{std::move(r)});
}

std::optional<FocusField> SwitcherState::choose_mode(P2pActionMode mode, bool for_saved_host_override,
                                                     std::optional<std::string> compact_device_id) {
  ensure_current();
  selected_index_ = -1;
  inputs_.mode = mode;
  if (for_saved_host_override) {
    inputs_.prefer_ad_hoc_on_saved_device = true;
    if (compact_device_id) request_prefill(*compact_device_id);
  }
  // Read as they stand now; a prefill lands later.
  const bool passcode_empty = inputs_.passcode.empty();
  switch (mode) {
    case P2pActionMode::Pty: return std::nullopt;
    case P2pActionMode::Ssh: return FocusField::SshUser;
    case P2pActionMode::Vnc:
      if (!for_saved_host_override && compact_device_id && passcode_empty) return FocusField::QuickPasscode;
      return FocusField::VncTarget;
    case P2pActionMode::Rdp:
      if (compact_device_id && passcode_empty) return FocusField::QuickPasscode;
      if (inputs_.rdp_password.empty()) return FocusField::RdpPassword;
      return std::nullopt;
  }
  return std::nullopt;
}

bool SwitcherState::should_advance_from_passcode_to_rdp_password() const noexcept {
  return inputs_.mode == P2pActionMode::Rdp && inputs_.rdp_password.empty();
}

void SwitcherState::request_prefill(const std::string& device_id) {
  const auto host = saved_device_host(device_id);
  if (!host || !host->keychain_ref || host->keychain_ref->empty()) return;
  if (!inputs_.passcode.empty()) return;  // typed text is never replaced
  if (inputs_.prefilled_passcode_host_id == host->id) return;
  inputs_.prefilled_passcode_host_id = host->id;
  pending_prefill_ = PrefillRequest{device_id, host->id, *host->keychain_ref, is_brisle(*host)};
}

std::optional<PrefillRequest> SwitcherState::take_prefill_request() { return std::exchange(pending_prefill_, {}); }

bool SwitcherState::apply_prefill(const PrefillRequest& request, const std::optional<CredentialSecret>& secret) {
  if (!inputs_.passcode.empty() || !secret) return false;
  const auto now = classify(query_);
  if (!now || device_of(*now) != request.device_id) return false;
  const auto pick = [](const std::optional<SecretString>& s) -> std::optional<SecretString> {
    return s ? trimmed_secret(*s) : std::nullopt;
  };
  std::optional<SecretString> value = pick(secret->brisle_passcode);
  if (!value && request.host_is_peer) value = pick(secret->password);
  if (!value) return false;
  inputs_.passcode = std::move(*value);
  inputs_.passcode_from_keyring = true;
  return true;
}

std::optional<peer::ClassifiedTarget> SwitcherState::classified_target() const {
  if (has_initialized_cache_ && query_ == last_recomputed_query_) return cached_target_;
  return classify(query_);
}

std::optional<HostItem> SwitcherState::saved_device_host(std::string_view device_id) const {
  if (!sources_.hosts) return std::nullopt;
  return matching_saved_device_host(sources_.hosts(), device_id);
}

std::string SwitcherState::classified_signature() const {
  const auto target = classified_target();
  return target ? *peer_target_signature(*target) : std::string();
}

int SwitcherState::target_count() const { return static_cast<int>(matched_items_.size()) + (has_target() ? 1 : 0); }

}  // namespace quarrin::app::switcher
