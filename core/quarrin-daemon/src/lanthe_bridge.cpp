// The bridge's resolutions: hub nodes, dial targets, secrets, pooled links of saved hosts and the
// tunnel probes; its text helpers and in-memory maps.
#include "quarrin/base/person_text.hpp"
#include "lanthe_bridge.hpp"

#include "peer_errors.hpp"
#include "quarrin/daemon/rpc/errors.hpp"
#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/dial_helpers.hpp"
#include "quarrin/lanthe/pool.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/ssh/credential_provider.hpp"

namespace quarrin::daemon {

text::PersonText code_needs_password() {
  return text::both("An 8-character temporary code needs its temporary access password too (4-64 characters)",
                    "8 位临时验证码需要同时提供临时访问密码（4-64 位）");
}
text::PersonText direct_code_needs_password() {
  return text::both(
      "A direct connection with an 8-character temporary code needs its temporary access password too "
      "(4-64 characters)",
      "8 位临时验证码直连需要同时提供临时访问密码（4-64 位）");
}

namespace {

using protocol::TovanErrorCode;

// A trimmed text, absent when blank.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = detail::trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}
std::optional<SecretString> given(const std::optional<SecretString>& text) {
  if (!text) return std::nullopt;
  std::string t = detail::trimmed(text->view());
  if (t.empty()) return std::nullopt;
  return SecretString::take(std::move(t));
}

[[noreturn]] void refuse(TovanErrorCode code, std::string message) { throw rpc::RpcFailure(code, std::move(message)); }
// An RPC answer goes to the window alone: in its language.
[[noreturn]] void refuse(TovanErrorCode code, const text::PersonText& message) { refuse(code, message.shown()); }


using ssh::SshError;
using ssh::SshException;

using detail::fail;

// The first "{}" of each form replaced by `value`.
text::PersonText fill1(const text::PersonText& pattern, std::string_view value) {
  const auto form = [&](const std::string& p) {
    std::string out(p);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
    return out;
  };
  return text::PersonText(form(pattern.english()), form(pattern.chinese()));
}

protocol::BrisleHostConfig host_config_of(const protocol::Host& host) {
  if (auto c = protocol::brisle_config(host.extra)) return *c;
  return {};
}

std::optional<SecretString> trimmed_secret(const std::optional<SecretString>& s) { return given(s); }

}  // namespace

std::string normalize_direct_addr(std::string_view address, std::uint16_t default_port) {
  const std::string a = detail::trimmed(address);
  const std::string port = std::to_string(default_port);
  if (!a.empty() && a.front() == '[') return a.find("]:") != std::string::npos ? a : a + ":" + port;
  if (a.find(':') != std::string::npos) return a;
  return a + ":" + port;
}

std::optional<std::string_view> strip_prefix_ignore_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return std::nullopt;
  }
  return text.substr(prefix.size());
}

bool looks_like_ephemeral_code(std::string_view text) {
  std::string kept;
  for (char c : detail::trimmed(text))
    if (c != ' ' && c != '-') kept += c;
  if (kept.size() != 8) return false;
  bool letter = false;
  for (char c : kept) {
    const bool digit = c >= '0' && c <= '9';
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !alpha) return false;
    letter = letter || alpha;
  }
  return letter;
}

lanthe::StageCallback wrap_stage_callback(ssh::StageSink session_stage) {
  return [sink = std::move(session_stage)](std::string_view stage, std::string_view detail) {
    if (stage == "path_upgraded" || !sink) return;
    std::string_view name = "dialing_p2p";
    // A relay's refusal keeps its name: a connect that runs out of time tells it as the reason.
    for (std::string_view same :
         {"resolving", "dialing_p2p", "punching_nat", "authenticating", "opening_shell", "relay_refused"})
      if (stage == same) name = same;
    if (stage == "nat_traversal") name = "punching_nat";
    if (stage == "spake2_auth") name = "authenticating";
    if (detail::trimmed(detail).empty())
      sink(name, std::nullopt);
    else
      sink(name, detail);
  };
}

std::optional<std::string> extract_host_hub_node_id(const protocol::Host& host) {
  if (!host.extra.is_object()) return std::nullopt;
  auto brisle = host.extra.find("brisle");
  if (brisle == host.extra.end() || !brisle->is_object()) return std::nullopt;
  auto id = brisle->find("hub_node_id");
  if (id == brisle->end() || !id->is_string()) return std::nullopt;
  return given(std::optional<std::string>(id->get<std::string>()));
}

lanthe::LantheDialTarget build_quick_connect_target(const protocol::BrisleQuickConnectParams& params) {
  auto passcode = given(params.passcode);
  auto code = given(params.code);
  switch (params.target_kind) {
    case protocol::BrisleTargetKind::DeviceId: {
      const auto raw = given(params.device_id);
      if (!raw)
        refuse(TovanErrorCode::InvalidParams, text::pt("missing 9-digit Brisle device_id", "缺少 9 位 Brisle 设备 ID"));
      auto parsed = peer::DeviceId::parse(*raw);
      if (!parsed)
        refuse(TovanErrorCode::InvalidParams,
               text::pt("invalid 9-digit Brisle device_id: ", "9 位 Brisle 设备 ID 无效：") + parsed.error().message());
      if (!passcode)
        refuse(TovanErrorCode::AuthFailed, text::pt("unattended passcode is required for 9-digit Brisle device_id",
                                                    "9 位 Brisle 设备 ID 需要无人值守访问密码"));
      lanthe::UnattendedDeviceTarget t;
      t.device_id = parsed->str();
      t.passcode = std::move(*passcode);
      t.direct_addr = given(params.direct_addr);
      return t;
    }
    case protocol::BrisleTargetKind::EphemeralCode: {
      if (!code)
        refuse(TovanErrorCode::InvalidParams,
               text::pt("missing 8-character Brisle ephemeral code", "缺少 8 位 Brisle 临时验证码"));
      if (!passcode) refuse(TovanErrorCode::AuthFailed, code_needs_password());
      return lanthe::EphemeralCodeTarget{std::move(*code), std::move(*passcode)};
    }
    case protocol::BrisleTargetKind::DirectAddr: break;
  }
  const auto addr = given(params.direct_addr);
  if (!addr)
    refuse(TovanErrorCode::InvalidParams,
           text::pt("missing direct_addr for Brisle direct connection", "Brisle 直连缺少 direct_addr"));
  lanthe::DirectAddrTarget t;
  t.addr = normalize_direct_addr(*addr, kDirectPeerPort);
  if (code) {
    if (!passcode) refuse(TovanErrorCode::AuthFailed, direct_code_needs_password());
    t.secret = std::move(*code);
    t.password = std::move(*passcode);
    t.unattended = false;
  } else {
    if (!passcode)
      refuse(TovanErrorCode::AuthFailed,
             text::pt("passcode is required for Brisle direct connection", "Brisle 直连需要访问密码"));
    t.secret = std::move(*passcode);
    t.unattended = true;
  }
  return t;
}

void VolatileNodeKeys::cache(std::string node_id, SecretString key) {
  if (detail::trimmed(node_id).empty() || detail::trimmed(key.view()).empty()) return;  // `key` is wiped as it goes
  std::lock_guard lock(mu_);
  keys_.insert_or_assign(std::move(node_id), std::move(key));
}

void VolatileNodeKeys::clear(std::optional<std::string> node_id) {
  const std::string id = node_id ? detail::trimmed(*node_id) : std::string();
  std::lock_guard lock(mu_);
  if (id.empty())
    keys_.clear();
  else
    keys_.erase(id);
}

std::optional<SecretString> VolatileNodeKeys::find(const std::string& node_id) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(node_id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

std::size_t VolatileNodeKeys::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void ResolvedDirs::record(const std::string& host_id, std::string dir) {
  std::lock_guard lock(mu_);
  if (dirs_.size() >= kLimit && !dirs_.contains(host_id)) {
    std::erase_if(dirs_, [](const auto& e) { return e.first.starts_with(kEphemeralBrisleHostPrefix); });
    if (dirs_.size() >= kLimit) {
      for (std::size_t n = 0; n < kLimit / 2 && !dirs_.empty(); ++n) dirs_.erase(dirs_.begin());
    }
  }
  dirs_.insert_or_assign(host_id, std::move(dir));
}

std::optional<std::string> ResolvedDirs::find(const std::string& host_id) const {
  std::lock_guard lock(mu_);
  auto it = dirs_.find(host_id);
  if (it == dirs_.end()) return std::nullopt;
  return it->second;
}

void ResolvedDirs::prune(std::string_view host_id) {
  std::lock_guard lock(mu_);
  if (detail::trimmed(host_id).empty()) {
    std::erase_if(dirs_, [](const auto& e) { return e.first.starts_with(kEphemeralBrisleHostPrefix); });
  } else if (host_id.starts_with(kEphemeralBrisleHostPrefix)) {
    dirs_.erase(std::string(host_id));
  }
}

std::size_t ResolvedDirs::size() const {
  std::lock_guard lock(mu_);
  return dirs_.size();
}

// --- LantheBridge ---------------------------------------------------------------------------------

std::shared_ptr<LantheBridge> LantheBridge::create(std::shared_ptr<lanthe::LantheSessionPool> pool,
                                                   storage::Storage storage,
                                                   std::shared_ptr<protocol::CredentialProvider> credentials,
                                                   std::optional<std::filesystem::path> data_dir,
                                                   BridgeSettings settings) {
  std::shared_ptr<LantheBridge> bridge(new LantheBridge());
  bridge->pool_ = std::move(pool);
  bridge->storage_ = std::move(storage);
  bridge->credentials_ = std::move(credentials);
  bridge->data_dir_ = std::move(data_dir);
  bridge->settings_ = std::move(settings);
  return bridge;
}

template <class T, class F>
rt::awaitable<T> LantheBridge::db(F job) {
  auto work = [store = *storage_, job = std::move(job)]() mutable -> T { return job(store); };
  std::optional<std::string> failure;
  try {
    co_return co_await rt::spawn_blocking(std::move(work));
  } catch (const storage::StorageError& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = std::string("storage task panicked: ") + e.what();
  }
  fail(SshError::internal(*failure));
}

lanthe::LantheServerNode LantheBridge::builtin_server_node() const {
  return lanthe::resolve_builtin_hub(settings_.builtin_hub, data_dir_).server_node;
}

rt::awaitable<std::optional<lanthe::LantheServerNode>> LantheBridge::resolve_server_node(
    std::optional<std::string> node_id) {
  const protocol::SorvaneMode mode =
      co_await db<protocol::SorvaneMode>([](const storage::Storage& s) { return s.get_sorvane_mode(); });
  if (mode == protocol::SorvaneMode::DirectOnly) co_return std::nullopt;
  const std::string id = node_id ? detail::trimmed(*node_id) : std::string();
  if (!id.empty()) {
    if (lanthe::is_direct_only_hub_id(id)) co_return std::nullopt;
    if (lanthe::is_builtin_hub_id(id)) {
      auto node = co_await rt::spawn_blocking([this] { return builtin_server_node(); });
      co_return node;
    }
    // Named jobs: a capturing temporary inside a co_await expression is destroyed twice by GCC 12.
    auto read = [id](const storage::Storage& s) { return s.get_brisle_p2p_node_by_id(id); };
    auto saved = co_await db<std::optional<protocol::BrisleP2pNodeConfig>>(std::move(read));
    if (!saved)
      fail(SshError::invalid_config(fill1(
          text::both(
              "The self-hosted Sorvane node \"{}\" does not exist or was removed (the security policy forbids falling back to "
              "the built-in Sorvane silently). Choose a node again in the host's settings or in Settings > Sorvane.",
              "指定的自建 Sorvane 节点「{}」不存在或已被删除（安全策略禁止静默回退至官方内置 Sorvane）。请在主机配置或「设置 -> "
              "Sorvane 互联中枢」中重新选择节点。"),
          id)));
    co_return co_await materialize_custom_server_node(std::move(*saved));
  }
  if (mode == protocol::SorvaneMode::BuiltIn) {
    auto node = co_await rt::spawn_blocking([this] { return builtin_server_node(); });
    co_return node;
  }
  auto active = co_await db<std::optional<protocol::BrisleP2pNodeConfig>>(
      [](const storage::Storage& s) { return s.get_active_brisle_p2p_node(); });
  if (!active)
    fail(SshError::proxy_failed(text::both(
        "The mode is \"Self-Hosted Sorvane\" but no self-hosted node was imported (the security policy forbids falling "
        "back to the built-in Sorvane silently). Import a sorvane:// node link in Settings > Sorvane, or switch to "
        "\"Built-in Sorvane\".",
        "当前已设为「自建 Sorvane」模式，但尚未导入任何自建节点（安全策略禁止静默回退至官方内置 Sorvane）。请前往「设置 -> "
        "Sorvane 互联中枢」导入 sorvane:// 节点链接，或切换至「内置 Sorvane」。")));
  co_return co_await materialize_custom_server_node(std::move(*active));
}

rt::awaitable<lanthe::LantheServerNode> LantheBridge::materialize_custom_server_node(
    protocol::BrisleP2pNodeConfig node) {
  std::optional<SecretString> key;
  const std::string ref = node.keychain_ref ? detail::trimmed(*node.keychain_ref) : std::string();
  if (node.has_access_key && !ref.empty()) {
    std::optional<SshError> failure;
    try {
      protocol::CredentialSecret secret = co_await ssh::fetch_secret(*credentials_, ref);
      key = secret.brisle_passcode ? trimmed_secret(secret.brisle_passcode) : trimmed_secret(secret.password);
    } catch (const SshException& e) {
      failure = e.error();
    }
    if (failure) {
      key = node_keys_.find(node.id);
      if (!key) {
        if (failure->kind() == SshError::Kind::KeychainUnavailable)
          fail(SshError::keychain_unavailable(fill1(
              text::both(
                  "The self-hosted Sorvane node \"{}\" has no Access Key: import its node link again in Settings > Sorvane",
                  "自建 Sorvane 节点「{}」缺少 Access Key 凭据，请在「设置 -> Sorvane 互联中枢」中重新导入节点链接"),
              node.name)));
        fail(std::move(*failure));
      }
    }
  }
  if (!key) key = node_keys_.find(node.id);
  lanthe::LantheServerNode out;
  out.hub_id = node.id;
  out.display_name = node.name;
  out.signal_addr = node.signal_addr;
  out.relay_addr = node.relay_addr;
  out.server_pubkey_hex = node.server_pubkey_hex;
  out.wss_url = node.wss_url;
  out.access_key = std::move(key);
  out.is_custom = true;
  co_return out;
}

rt::awaitable<std::pair<std::optional<SecretString>, std::optional<SecretString>>>
LantheBridge::fetch_brisle_credentials(const protocol::Host& host, bool password_fallback) {
  const std::string ref = host.keychain_ref ? detail::trimmed(*host.keychain_ref) : std::string();
  if (ref.empty()) co_return std::pair<std::optional<SecretString>, std::optional<SecretString>>{};
  std::optional<protocol::CredentialSecret> secret;
  std::optional<SshError> failure;
  try {
    secret = co_await ssh::fetch_secret(*credentials_, ref);
  } catch (const SshException& e) {
    failure = e.error();
  }
  if (failure) {
    if (failure->kind() == SshError::Kind::KeychainUnavailable)
      co_return std::pair<std::optional<SecretString>, std::optional<SecretString>>{};
    fail(std::move(*failure));
  }
  std::optional<SecretString> passcode = trimmed_secret(secret->brisle_passcode);
  if (!passcode && password_fallback) passcode = trimmed_secret(secret->password);
  co_return std::make_pair(std::move(passcode), trimmed_secret(secret->brisle_ephemeral_code));
}

rt::awaitable<lanthe::LantheDialTarget> LantheBridge::resolve_dial_target_from_host(const protocol::Host& host) {
  const protocol::BrisleHostConfig config = host_config_of(host);
  auto [passcode, code] = co_await fetch_brisle_credentials(host, true);
  const std::uint16_t port = host.port == 0 || host.port == 22 ? kDirectPeerPort : host.port;
  auto raw_of = [&] {
    auto id = given(config.device_id);
    return id ? *id : detail::trimmed(host.hostname);
  };
  const text::PersonText needs_direct = direct_code_needs_password();
  switch (config.target_kind) {
    case protocol::BrisleTargetKind::EphemeralCode: {
      std::optional<SecretString> c = std::move(code);
      if (!c) {
        const std::string raw = raw_of();
        if (!looks_like_ephemeral_code(raw)) fail(SshError::auth_failed("missing 8-character Brisle ephemeral code"));
        c = SecretString(raw);
      }
      if (!passcode) fail(SshError::auth_failed(code_needs_password()));
      co_return lanthe::EphemeralCodeTarget{std::move(*c), std::move(*passcode)};
    }
    case protocol::BrisleTargetKind::DirectAddr: {
      auto direct = given(config.direct_addr);
      lanthe::DirectAddrTarget t;
      t.addr = normalize_direct_addr(direct ? *direct : host.hostname, port);
      t.pinned_fingerprint = config.pinned_fingerprint;
      t.request_trust_pair = config.request_trust_pair;
      if (!code) {
        if (!passcode)
          fail(SshError::keychain_unavailable(fill1(
              text::both(
                  "The host \"{}\" has no Brisle direct access password set or unlocked: edit the host and enter its access password",
                  "主机「{}」尚未配置或未解锁 Brisle 直连访问密码，请编辑资产并输入访问密码"),
              host.name)));
        if (looks_like_ephemeral_code(passcode->view())) fail(SshError::auth_failed(needs_direct));
        t.secret = std::move(*passcode);
        t.unattended = true;
      } else {
        if (!passcode) fail(SshError::auth_failed(needs_direct));
        t.secret = std::move(*code);
        t.password = std::move(*passcode);
        t.unattended = false;
      }
      co_return t;
    }
    case protocol::BrisleTargetKind::DeviceId: break;
  }
  const std::string raw = raw_of();
  auto parsed = peer::DeviceId::parse(raw);
  if (!parsed) {
    if (looks_like_ephemeral_code(raw)) {
      if (!passcode) fail(SshError::auth_failed(code_needs_password()));
      co_return lanthe::EphemeralCodeTarget{SecretString(raw), std::move(*passcode)};
    }
    if (raw.find(':') != std::string::npos || raw.find('.') != std::string::npos) {
      if (!passcode)
        fail(SshError::keychain_unavailable(fill1(
            text::both(
                "The host \"{}\" has no Brisle access password set or unlocked: edit the host and enter its access password",
                "主机「{}」尚未配置或未解锁 Brisle 访问密码，请编辑资产并输入访问密码"),
            host.name)));
      if (looks_like_ephemeral_code(passcode->view())) fail(SshError::auth_failed(needs_direct));
      lanthe::DirectAddrTarget t;
      t.addr = normalize_direct_addr(raw, port);
      t.secret = std::move(*passcode);
      t.unattended = true;
      t.pinned_fingerprint = config.pinned_fingerprint;
      t.request_trust_pair = config.request_trust_pair;
      co_return t;
    }
    fail(SshError::invalid_config(text::both(
        "invalid 9-digit Brisle DeviceId '" + raw + "' on host '" + host.name + "': " + parsed.error().message(),
        "9 位 Brisle 设备 ID 无效：'" + raw + "'，主机 '" + host.name + "'：" + parsed.error().message())));
  }
  if (!passcode)
    fail(SshError::keychain_unavailable(fill1(
        text::both(
            "The host \"{}\" has no Brisle unattended password set or unlocked: edit the host and enter its access password",
            "主机「{}」尚未配置或未解锁 Brisle 无人值守密码，请编辑资产并输入访问密码"),
        host.name)));
  lanthe::UnattendedDeviceTarget t;
  t.device_id = parsed->str();
  t.passcode = std::move(*passcode);
  t.direct_addr = given(config.direct_addr);
  t.pinned_fingerprint = config.pinned_fingerprint;
  t.request_trust_pair = config.request_trust_pair;
  co_return t;
}

rt::awaitable<std::pair<lanthe::LantheDialTarget, std::optional<std::string>>>
LantheBridge::resolve_dial_target_from_proxy(std::optional<std::string> proxy_addr, const protocol::Host* connecting) {
  using Out = std::pair<lanthe::LantheDialTarget, std::optional<std::string>>;
  const bool connecting_is_peer = connecting && connecting->protocol == protocol::HostProtocol::Brisle;
  const std::optional<std::string> own_hub = connecting ? extract_host_hub_node_id(*connecting) : std::nullopt;
  const std::string addr = proxy_addr ? detail::trimmed(*proxy_addr) : std::string();
  auto secret_of_connecting = [&]() -> rt::awaitable<std::optional<SecretString>> {
    if (!connecting) co_return std::nullopt;
    auto [passcode, code] = co_await fetch_brisle_credentials(*connecting, connecting_is_peer);
    co_return std::move(passcode);
  };
  auto code_target = [&](std::string code) -> rt::awaitable<Out> {
    auto password = co_await secret_of_connecting();
    if (!password) fail(SshError::auth_failed(code_needs_password()));
    co_return Out{lanthe::EphemeralCodeTarget{SecretString(std::move(code)), std::move(*password)}, own_hub};
  };

  if (addr.empty()) {
    if (connecting_is_peer) co_return Out{co_await resolve_dial_target_from_host(*connecting), own_hub};
    fail(SshError::invalid_config(
        "ProxyType::Brisle requires proxy_addr ('host:<uuid>', 'device:<9digits>', 'code:<8chars>', or "
        "'direct:<ip:port>')"));
  }
  if (auto rest = strip_prefix_ignore_case(addr, "host:")) {
    const std::string id = detail::trimmed(*rest);
    if (id.empty()) fail(SshError::invalid_config("empty host ID in Brisle proxy_addr 'host:'"));
    std::optional<protocol::Host> bastion;
    if (connecting_is_peer && connecting->id == id) {
      bastion = *connecting;
    } else {
      auto read = [id](const storage::Storage& s) { return s.get_host(id); };
      bastion = co_await db<std::optional<protocol::Host>>(std::move(read));
      if (!bastion) fail(SshError::invalid_config("referenced Brisle bastion host '" + id + "' not found"));
    }
    auto hub = extract_host_hub_node_id(*bastion);
    co_return Out{co_await resolve_dial_target_from_host(*bastion), hub ? hub : own_hub};
  }
  if (auto rest = strip_prefix_ignore_case(addr, "code:")) {
    const std::string code = detail::trimmed(*rest);
    if (code.empty()) fail(SshError::invalid_config("empty blind code in Brisle proxy_addr 'code:'"));
    co_return co_await code_target(code);
  }
  if (auto rest = strip_prefix_ignore_case(addr, "direct:")) {
    lanthe::DirectAddrTarget t;
    t.addr = normalize_direct_addr(*rest, kDirectPeerPort);
    std::optional<SecretString> passcode, code;
    if (connecting) std::tie(passcode, code) = co_await fetch_brisle_credentials(*connecting, connecting_is_peer);
    if (code) {
      if (!passcode) fail(SshError::auth_failed(direct_code_needs_password()));
      t.secret = std::move(*code);
      t.password = std::move(*passcode);
      t.unattended = false;
    } else {
      if (!passcode)
        fail(SshError::keychain_unavailable("missing brisle_passcode in the keyring for Brisle direct proxy"));
      if (looks_like_ephemeral_code(passcode->view())) fail(SshError::auth_failed(direct_code_needs_password()));
      t.secret = std::move(*passcode);
      t.unattended = true;
    }
    co_return Out{std::move(t), own_hub};
  }
  const std::string raw = detail::trimmed(strip_prefix_ignore_case(addr, "device:").value_or(addr));
  auto parsed = peer::DeviceId::parse(raw);
  if (!parsed) {
    if (looks_like_ephemeral_code(raw)) co_return co_await code_target(raw);
    fail(SshError::invalid_config(lanthe::redact_brisle_secrets("unrecognized Brisle proxy_addr: '" + addr + "'")));
  }
  if (auto passcode = co_await secret_of_connecting()) {
    lanthe::UnattendedDeviceTarget t;
    t.device_id = parsed->str();
    t.passcode = std::move(*passcode);
    co_return Out{std::move(t), own_hub};
  }
  // No passcode of its own: through the saved peer host with that device id.
  std::vector<protocol::Host> hosts;
  try {
    hosts = co_await db<std::vector<protocol::Host>>([](const storage::Storage& s) { return s.list_hosts(); });
  } catch (const SshException&) {
  }
  for (const protocol::Host& h : hosts) {
    if (h.protocol != protocol::HostProtocol::Brisle) continue;
    auto same = [&](const std::optional<std::string>& text) {
      if (!text) return false;
      auto p = peer::DeviceId::parse(detail::trimmed(*text));
      return p && p->str() == parsed->str();
    };
    if (!same(h.hostname) && !same(host_config_of(h).device_id)) continue;
    auto hub = own_hub ? own_hub : extract_host_hub_node_id(h);
    co_return Out{co_await resolve_dial_target_from_host(h), hub};
  }
  fail(SshError::keychain_unavailable("missing unattended passcode in the keyring for Brisle device " +
                                      parsed->formatted()));
}

rt::awaitable<std::pair<std::optional<lanthe::LantheServerNode>, std::string>> LantheBridge::hub_and_key(
    const lanthe::LantheDialTarget& target, const std::optional<std::string>& hub_node_id) {
  std::optional<lanthe::LantheServerNode> node;
  if (!(std::holds_alternative<lanthe::DirectAddrTarget>(target) && !hub_node_id))
    node = co_await resolve_server_node(hub_node_id);
  const std::string hub = node ? lanthe::effective_hub_id(*node) : std::string("direct");
  co_return std::make_pair(std::move(node), lanthe::LantheSessionPool::canonical_pool_key_for_hub(hub, target));
}

rt::awaitable<std::shared_ptr<lanthe::PooledLantheSession>> LantheBridge::connect(
    std::string key, std::optional<lanthe::LantheServerNode> node, lanthe::LantheDialTarget target,
    ssh::StageSink stage, rt::CancellationToken cancel) {
  lanthe::LantheDialRequest request;
  request.node = std::move(node);
  request.target = std::move(target);
  request.client_identity = pool_->client_identity();
  request.cancel = std::move(cancel);
  if (stage) request.on_stage = std::make_shared<const lanthe::StageCallback>(wrap_stage_callback(std::move(stage)));
  // Terminals, tunnels, files and warm-ups all ask for Control: the link is shared by all of
  // them, and a link granted less would refuse what a later user needs.
  request.session_mode = peer::SessionMode::Control;
  co_return co_await pool_->get_or_connect(std::move(key), std::move(request));
}

rt::awaitable<std::shared_ptr<lanthe::PooledLantheSession>> LantheBridge::acquire_host_session(
    const protocol::Host& host, ssh::StageSink stage, rt::CancellationToken cancel) {
  lanthe::LantheDialTarget target = co_await resolve_dial_target_from_host(host);
  auto [node, key] = co_await hub_and_key(target, extract_host_hub_node_id(host));
  std::optional<lanthe::LantheError> failure;
  try {
    co_return co_await connect(std::move(key), std::move(node), std::move(target), std::move(stage), std::move(cancel));
  } catch (const lanthe::LantheError& e) {
    failure = e;
  }
  fail(lanthe_err_to_ssh_with_os(*failure, host.protocol == protocol::HostProtocol::Rdp, peer::OsKind::Unknown));
}

// --- Probes -------------------------------------------------------------------------------------

namespace {

json::Value probe_result(const lanthe::PooledLantheSession& link) {
  const lanthe::PoolEntry e = link.to_pool_entry();
  json::Value out = json::Value::object();
  out["ok"] = true;
  out["pool_key"] = e.pool_key;
  out["peer_device_id"] = e.peer_device_id;
  out["peer_name"] = e.peer_name;
  out["peer_os"] = e.peer_os;
  out["peer_fingerprint"] = e.peer_fingerprint;
  out["connection_path"] = e.connection_path;
  out["path_badge"] = e.path_badge;
  out["rtt_ms"] = std::isfinite(e.rtt_ms) ? json::Value(e.rtt_ms) : json::Value(nullptr);
  return out;
}

[[noreturn]] void refuse_ssh(const SshError& e) { throw rpc::RpcFailure(rpc::ssh_err_to_rpc(e)); }

// The proof of a probe: a tunnel to host:port opened through the link and closed at once.
rt::awaitable<void> prove_tunnel(std::shared_ptr<lanthe::PooledLantheSession> link,
                                 const std::optional<std::string>& target_host, std::uint16_t port, bool rdp) {
  std::string host = target_host ? detail::trimmed(*target_host) : std::string();
  if (host.empty()) host = "127.0.0.1";
  std::optional<lanthe::LantheError> failure;
  try {
    lanthe::LantheTcpStream stream = co_await link->open_tcp_tunnel(host, port);
    (void)stream;
  } catch (const lanthe::LantheError& e) {
    failure = e;
  }
  if (failure) throw rpc::RpcFailure(lanthe_err_to_rpc_with_os(*failure, rdp, link->peer_os()));
}

}  // namespace

rt::awaitable<json::Value> LantheBridge::probe_saved_host_tunnel(std::string host_id,
                                                                 std::optional<std::string> target_host,
                                                                 std::optional<std::uint16_t> target_port,
                                                                 std::optional<std::string> hub_node_id) {
  std::optional<protocol::Host> host;
  std::optional<SshError> lookup;
  try {
    auto read = [host_id](const storage::Storage& s) { return s.get_host(host_id); };
    host = co_await db<std::optional<protocol::Host>>(std::move(read));
  } catch (const SshException& e) {
    lookup = e.error();
  }
  if (lookup) refuse(TovanErrorCode::InternalError, lookup->text().shown());
  if (!host) refuse(TovanErrorCode::HostNotFound, "host '" + host_id + "' not found");
  const std::optional<std::string> wanted_hub = given(hub_node_id);
  const bool rdp = host->protocol == protocol::HostProtocol::Rdp || (target_port && *target_port == 3389);
  std::shared_ptr<lanthe::PooledLantheSession> link;
  if (host->protocol == protocol::HostProtocol::Brisle) {
    protocol::Host copy = *host;
    if (wanted_hub) {
      protocol::BrisleHostConfig config = host_config_of(copy);
      config.hub_node_id = wanted_hub;
      if (!copy.extra.is_object()) copy.extra = nlohmann::json::object();
      copy.extra["brisle"] = protocol::encode(config);
    }
    std::optional<SshError> failure;
    try {
      ssh::StageSink no_stage;
      rt::CancellationToken token;
      link = co_await acquire_host_session(copy, no_stage, token);
    } catch (const SshException& e) {
      failure = e.error();
    }
    if (failure) refuse_ssh(*failure);
  } else if (host->proxy_type == protocol::ProxyType::Brisle) {
    std::optional<SshError> failure;
    std::optional<lanthe::LantheDialTarget> target;
    std::optional<lanthe::LantheServerNode> node;
    std::string key;
    try {
      auto resolved = co_await resolve_dial_target_from_proxy(host->proxy_addr, &*host);
      auto hub = wanted_hub ? wanted_hub : resolved.second;
      auto chosen = co_await hub_and_key(resolved.first, hub);
      target = std::move(resolved.first);
      node = std::move(chosen.first);
      key = std::move(chosen.second);
    } catch (const SshException& e) {
      failure = e.error();
    }
    if (failure) refuse_ssh(*failure);
    std::optional<lanthe::LantheError> dial_failure;
    try {
      ssh::StageSink no_stage;
      rt::CancellationToken token;
      link = co_await connect(std::move(key), std::move(node), std::move(*target), no_stage, token);
    } catch (const lanthe::LantheError& e) {
      dial_failure = e;
    }
    if (dial_failure) throw rpc::RpcFailure(lanthe_err_to_rpc_with_os(*dial_failure, rdp, peer::OsKind::Unknown));
  } else {
    refuse(TovanErrorCode::InvalidParams, "host '" + host_id + "' is not a Brisle host or Brisle-proxied host");
  }
  if (target_port && *target_port != 0) co_await prove_tunnel(link, target_host, *target_port, rdp);
  co_return probe_result(*link);
}

rt::awaitable<json::Value> LantheBridge::probe_quick_tunnel(const protocol::BrisleQuickConnectParams& params) {
  lanthe::LantheDialTarget target = build_quick_connect_target(params);
  std::optional<lanthe::LantheServerNode> node;
  std::string key;
  std::optional<SshError> failure;
  try {
    auto chosen = co_await hub_and_key(target, given(params.hub_node_id));
    node = std::move(chosen.first);
    key = std::move(chosen.second);
  } catch (const SshException& e) {
    failure = e.error();
  }
  if (failure) refuse_ssh(*failure);
  const bool rdp = params.target_port && *params.target_port == 3389;
  std::shared_ptr<lanthe::PooledLantheSession> link;
  std::optional<lanthe::LantheError> dial_failure;
  try {
    ssh::StageSink no_stage;
    rt::CancellationToken token;
    link = co_await connect(std::move(key), std::move(node), std::move(target), no_stage, token);
  } catch (const lanthe::LantheError& e) {
    dial_failure = e;
  }
  if (dial_failure) throw rpc::RpcFailure(lanthe_err_to_rpc_with_os(*dial_failure, rdp, peer::OsKind::Unknown));
  if (params.target_port && *params.target_port != 0)
    co_await prove_tunnel(link, params.target_host, *params.target_port, rdp);
  co_return probe_result(*link);
}

}  // namespace quarrin::daemon
