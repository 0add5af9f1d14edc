#include "lanthe_bridge.hpp"

#include "quarrin/daemon/rpc/errors.hpp"
#include "quarrin/peer/ids.hpp"

namespace quarrin::daemon {

namespace {

using protocol::TovanErrorCode;

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

// A trimmed text, absent when blank.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}
std::optional<SecretString> given(const std::optional<SecretString>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(text->view());
  if (t.empty()) return std::nullopt;
  return SecretString::take(std::move(t));
}

[[noreturn]] void refuse(TovanErrorCode code, std::string message) { throw rpc::RpcFailure(code, std::move(message)); }

constexpr std::string_view kCodeNeedsPassword = "8 位临时验证码需要同时提供临时访问密码（4-64 位）";
constexpr std::string_view kDirectCodeNeedsPassword = "8 位临时验证码直连需要同时提供临时访问密码（4-64 位）";

}  // namespace

std::string normalize_direct_addr(std::string_view address, std::uint16_t default_port) {
  const std::string a = trim(address);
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
  for (char c : trim(text))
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
    for (std::string_view same : {"resolving", "dialing_p2p", "punching_nat", "authenticating", "opening_shell"})
      if (stage == same) name = same;
    if (stage == "nat_traversal") name = "punching_nat";
    if (stage == "spake2_auth") name = "authenticating";
    if (trim(detail).empty())
      sink(name, std::nullopt);
    else
      sink(name, detail);
  };
}

lanthe::LantheDialTarget build_quick_connect_target(const protocol::BrisleQuickConnectParams& params) {
  auto passcode = given(params.passcode);
  auto code = given(params.code);
  switch (params.target_kind) {
    case protocol::BrisleTargetKind::DeviceId: {
      const auto raw = given(params.device_id);
      if (!raw) refuse(TovanErrorCode::InvalidParams, "missing 9-digit Brisle device_id");
      auto parsed = peer::DeviceId::parse(*raw);
      if (!parsed)
        refuse(TovanErrorCode::InvalidParams, "invalid 9-digit Brisle device_id: " + parsed.error().message());
      if (!passcode) refuse(TovanErrorCode::AuthFailed, "unattended passcode is required for 9-digit Brisle device_id");
      lanthe::UnattendedDeviceTarget t;
      t.device_id = parsed->str();
      t.passcode = std::move(*passcode);
      t.direct_addr = given(params.direct_addr);
      return t;
    }
    case protocol::BrisleTargetKind::EphemeralCode: {
      if (!code) refuse(TovanErrorCode::InvalidParams, "missing 8-character Brisle ephemeral code");
      if (!passcode) refuse(TovanErrorCode::AuthFailed, std::string(kCodeNeedsPassword));
      return lanthe::EphemeralCodeTarget{std::move(*code), std::move(*passcode)};
    }
    case protocol::BrisleTargetKind::DirectAddr: break;
  }
  const auto addr = given(params.direct_addr);
  if (!addr) refuse(TovanErrorCode::InvalidParams, "missing direct_addr for Brisle direct connection");
  lanthe::DirectAddrTarget t;
  t.addr = normalize_direct_addr(*addr, kDirectPeerPort);
  if (code) {
    if (!passcode) refuse(TovanErrorCode::AuthFailed, std::string(kDirectCodeNeedsPassword));
    t.secret = std::move(*code);
    t.password = std::move(*passcode);
    t.unattended = false;
  } else {
    if (!passcode) refuse(TovanErrorCode::AuthFailed, "passcode is required for Brisle direct connection");
    t.secret = std::move(*passcode);
    t.unattended = true;
  }
  return t;
}

void VolatileNodeKeys::cache(std::string node_id, SecretString key) {
  if (trim(node_id).empty() || trim(key.view()).empty()) return;  // `key` is wiped as it goes
  std::lock_guard lock(mu_);
  keys_.insert_or_assign(std::move(node_id), std::move(key));
}

void VolatileNodeKeys::clear(std::optional<std::string> node_id) {
  const std::string id = node_id ? trim(*node_id) : std::string();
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

}  // namespace quarrin::daemon
