// Helpers of the shared records on the application's side, and the keyring fetch params.
#include "quarrin/app/records/records.hpp"

#include "quarrin/app/keyring/credential.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/protocol/models/record_io.hpp"

namespace quarrin::protocol::detail {

template <>
struct Desc<app::SecretFetchRequest> {
  static constexpr std::string_view name = "struct SecretFetchRequest";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // The only parameter, and required: a request without it fails to decode instead of asking for
    // an empty reference.
    io.req("ref_id", r.ref_id);
  }
};

}  // namespace quarrin::protocol::detail

namespace quarrin::protocol {
template <>
app::SecretFetchRequest decode<app::SecretFetchRequest>(const nlohmann::json& value, const Profile& profile) {
  return detail::read_record<app::SecretFetchRequest>(value, profile);
}
}  // namespace quarrin::protocol

namespace quarrin::app {

JsonValue encode(const SecretFetchRequest& request, const protocol::Profile& profile) {
  return protocol::detail::write_record<JsonValue>(request, profile);
}

namespace {
// A template because the stored host and the upsert input are separate types with the same three
// fields. For RDP hosts it also drops the policy override, so no override outlives the disabled
// flag; other protocols are left untouched.
template <class R>
void close_rdp_to_agents(R& r) noexcept {
  if (r.protocol != HostProtocol::Rdp) return;
  r.mcp_enabled = false;
  r.mcp_policy_override.reset();
}

// A missing key and a value that is not a string give the same empty result. An empty string is
// still a value and is returned as one.
std::optional<std::string> text_member(const JsonValue& obj, std::string_view key) {
  const std::string* s = nullptr;
  if (const JsonValue* v = member(obj, key)) s = string_value(*v);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
}  // namespace

void apply_host_rules(HostItem& host) noexcept { close_rdp_to_agents(host); }
void apply_host_rules(UpsertHostInput& input) noexcept { close_rdp_to_agents(input); }

// Reads field by field and does not throw on a wrong type, so one bad entry does not cost the
// others. Fields that are not found keep the defaults of BrisleHostConfig or become empty.
BrisleHostConfig brisle_config_from_extra(const JsonValue& extra) {
  BrisleHostConfig config;
  const JsonValue* brisle = member(extra, "brisle");
  if (!brisle || !brisle->is_object()) return config;
  if (auto kind = text_member(*brisle, "target_kind")) {
    // A kind that is present but unknown becomes DeviceId; an absent one leaves the struct's
    // default alone.
    config.target_kind = from_wire<BrisleTargetKind>(*kind).value_or(BrisleTargetKind::DeviceId);
  }
  config.device_id = text_member(*brisle, "device_id");
  config.direct_addr = text_member(*brisle, "direct_addr");
  if (auto shell = text_member(*brisle, "preferred_shell")) {
    config.preferred_shell = from_wire<BrisleShellKind>(*shell).value_or(BrisleShellKind::Auto);
  }
  config.pinned_fingerprint = text_member(*brisle, "pinned_fingerprint");
  if (const JsonValue* pair = member(*brisle, "request_trust_pair")) {
    config.request_trust_pair = bool_value(*pair).value_or(false);
  }
  config.hub_node_id = text_member(*brisle, "hub_node_id");
  return config;
}

BrisleHostConfig brisle_config(const HostItem& host) { return brisle_config_from_extra(host.extra); }

// A saved host decides first, and the session's own copy is then not consulted. An ephemeral host
// falls through to the session, which must be non-ephemeral by both its flag and its host id to
// show anything.
std::optional<HostEnv> shown_environment(const SessionInfo* session, const HostItem* host) {
  if (host && !is_ephemeral(*host)) return host->env;
  if (!session) return std::nullopt;
  if (session->is_ephemeral || protocol::is_ephemeral_host_id(session->host_id)) return std::nullopt;
  return session->host_env;
}

bool host_allows_clipboard_write(const HostItem& host) {
  if (!host.extra.is_object()) return false;
  const auto it = host.extra.find(kClipboardWriteKey);
  // Only a literal true grants the write. A missing key, the number 1 or the text "true" all
  // refuse it.
  return it != host.extra.end() && it->is_boolean() && it->get<bool>();
}

bool is_upload(const SftpTransferProgress& progress) noexcept {
  // Compared without regard to ASCII case, so "Upload" and "UPLOAD" count too.
  return protocol::detail::ascii_lower(progress.direction) == "upload";
}

bool is_delete(const SftpTransferProgress& progress) noexcept {
  return protocol::detail::ascii_lower(progress.direction) == "delete";
}

void apply_session_rules(protocol::SessionInfo& s) noexcept {
  // Only ever sets the flag. A session already marked ephemeral stays so whatever its host id
  // looks like.
  if (protocol::is_ephemeral_host_id(s.host_id)) s.is_ephemeral = true;
}

namespace {
// Both ends are inclusive. The last range runs to the highest 32-bit value, whose exclusive end
// would not fit the type.
struct IdBounds {
  std::uint32_t first, last;
};
constexpr IdBounds bounds(ClientIdRange range) noexcept {
  switch (range) {
    case ClientIdRange::Rdp: return {rdp_session::kSessionIdBase, rdp_session::kSessionIdMaxExclusive - 1};
    // Each local range ends one below the base of the next, so moving a base shifts two ranges
    // together and leaves no gap or overlap.
    case ClientIdRange::Local: return {local_terminal::kSessionIdBase, local_terminal::kPendingSessionIdBase - 1};
    case ClientIdRange::Pending:
      return {local_terminal::kPendingSessionIdBase, local_terminal::kFailedSessionIdBase - 1};
    case ClientIdRange::Failed: break;
  }
  return {local_terminal::kFailedSessionIdBase, 0xFFFFFFFFu};
}
}  // namespace

SessionIdAllocator::SessionIdAllocator(ClientIdRange range) noexcept
    : SessionIdAllocator(bounds(range).first, bounds(range).last, bounds(range).first) {}

// Keeps the bounds of the range but takes the starting number from the caller, where the
// constructor above starts at the range's first id.
SessionIdAllocator::SessionIdAllocator(ClientIdRange range, std::uint32_t next) noexcept
    : SessionIdAllocator(bounds(range).first, bounds(range).last, next) {}

}  // namespace quarrin::app
