/*
 * Ties the members of each record to their keys on the wire, with the fallback for a key that may
 * be absent. A reader or writer passes its io object and a record to Desc<R>::fields, which makes
 * one io call per key; the io object decides whether that call fills the member or emits it. The
 * calls run from top to bottom, and this order matters where a fallback depends on a member read
 * earlier, as the port does on the protocol. The profile carried by io separates the application's
 * rules from the daemon's. The descriptions themselves hold no state.
 */
#pragma once
// The keys of every shared record, in declaration order: one list per record drives its
// reader and its writers (see record_io.hpp for what req, opt, def and secret mean).
#include "quarrin/protocol/models/record_io.hpp"
#include "quarrin/protocol/models.hpp"

namespace quarrin::protocol::detail {

// ---- hosts ---------------------------------------------------------------------------

// The application's keep-alive interval for a host that names none.
inline constexpr std::uint32_t kAppKeepaliveSec = 30;

// RDP hosts are never open to AI agents: with the application's defaults an RDP host reads
// and writes "mcp_enabled" false and no "mcp_policy_override", whatever it held.
template <class Io, class R>
void host_agent_access(Io& io, R& r, bool app) {
  // Goes by r.protocol, so a reader must have filled that member before calling this. Under the
  // daemon's profile an RDP host takes the ordinary path below, and its own settings are read and
  // written as they stand.
  if (app && r.protocol == HostProtocol::Rdp) {
    // The two locals take the place of r's members in both directions. A writer emits them, so a
    // host that holds mcp_enabled true goes out as false. A reader fills them from the data and
    // drops them on return, so r keeps the values it had before the call. They cannot be
    // constants, because a reader needs something to write into.
    bool closed = false;
    std::optional<McpPolicyOverride> none;
    io.app_def("mcp_enabled", closed, false);
    io.opt("mcp_policy_override", none);
    return;
  }
  // The third argument is the fallback that app_def gives for the application; opt takes none,
  // since the member is an optional and can stay empty.
  io.app_def("mcp_enabled", r.mcp_enabled, false);
  io.opt("mcp_policy_override", r.mcp_policy_override);
}

// A saved host. Most fallbacks here go through app_def and so belong to the application's reading
// alone, while the identity keys id, name and hostname are required under both profiles.
template <>
struct Desc<Host> {
  static constexpr std::string_view name = "struct Host";
  // R is the plain record when reading and its const form when writing, which is why it is a
  // template parameter of its own and not simply Host&. Code in a fields body that assigns to r
  // must be kept out of the const case, as Desc<SessionInfo> does.
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    const bool app = io.profile().application_defaults;
    io.req("id", r.id);
    io.opt("folder_id", r.folder_id);
    io.req("name", r.name);
    io.req("hostname", r.hostname);
    // The application's default port and login method follow the protocol: read it first.
    if (app) io.def("protocol", r.protocol, HostProtocol::Ssh);
    // The fallback is worked out before the call, from the protocol r holds at that moment. For
    // the application an RDP host without a port therefore gets default_port(HostProtocol::Rdp);
    // were the protocol read after this line, the port would follow whatever r held initially.
    io.app_def("port", r.port, default_port(r.protocol));
    io.app_def("username", r.username, std::string());
    // The daemon's place for the key, after username. The two protocol calls have opposite
    // conditions, so exactly one runs and the key is handled once; a change to its fallback has to
    // be made in both.
    if (!app) io.def("protocol", r.protocol, HostProtocol::Ssh);
    // By this point the protocol has been read under either profile, so the login method can
    // follow it without a further split.
    io.app_def("auth_type", r.auth_type, default_auth_type(r.protocol));
    io.opt("key_path", r.key_path);
    io.opt("keychain_ref", r.keychain_ref);
    io.opt("jump_host_id", r.jump_host_id);
    io.app_def("proxy_type", r.proxy_type, ProxyType::None);
    io.opt("proxy_addr", r.proxy_addr);
    io.app_def("crypto_profile", r.crypto_profile, CryptoProfile::Modern);
    io.app_def("env", r.env, HostEnv::Dev);
    io.app_def("tags", r.tags, std::vector<std::string>{});
    // Has to stay below both protocol calls, because the helper closes agent access by the
    // protocol just read.
    host_agent_access(io, r, app);
    io.app_def("keepalive_sec", r.keepalive_sec, kAppKeepaliveSec);
    // The fallback is an empty object, not a null value, so code that looks up keys in extra finds
    // an object even when the data had none.
    io.app_def("extra", r.extra, Value::object());
    io.app_def("created_at", r.created_at, 0);
    io.app_def("updated_at", r.updated_at, 0);
  }
};

// What a caller sends to create or change a host. It is looser than Desc<Host>: id is optional,
// and several keys that use app_def there use def here, so their fallback holds for the daemon as
// well. There are no created_at or updated_at keys, so a caller cannot supply either time through
// this record.
template <>
struct Desc<UpsertHostInput> {
  static constexpr std::string_view name = "struct UpsertHostInput";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    const bool app = io.profile().application_defaults;
    io.opt("id", r.id);
    io.opt("folder_id", r.folder_id);
    io.req("name", r.name);
    io.req("hostname", r.hostname);
    // Same split as in Desc<Host>: the application needs the protocol before the port and login
    // method, while the daemon's key order has it after username.
    if (app) io.def("protocol", r.protocol, HostProtocol::Ssh);
    // Without a port the application follows the protocol, but the daemon uses 22 whatever the
    // protocol, which it has not read yet at this line. The same input can thus give different
    // ports: an RDP host without one gets default_port(HostProtocol::Rdp) in the application and
    // 22 in the daemon.
    io.def("port", r.port, app ? default_port(r.protocol) : std::uint16_t{22});
    io.app_def("username", r.username, std::string());
    if (!app) io.def("protocol", r.protocol, HostProtocol::Ssh);
    io.app_def("auth_type", r.auth_type, default_auth_type(r.protocol));
    io.opt("key_path", r.key_path);
    io.opt("keychain_ref", r.keychain_ref);
    io.opt("jump_host_id", r.jump_host_id);
    io.def("proxy_type", r.proxy_type, ProxyType::None);
    io.opt("proxy_addr", r.proxy_addr);
    io.def("crypto_profile", r.crypto_profile, CryptoProfile::Modern);
    io.def("env", r.env, HostEnv::Dev);
    io.def("tags", r.tags, std::vector<std::string>{});
    // The test of host_agent_access is repeated here because the other branch needs def where the
    // helper has app_def: the daemon too accepts input without mcp_enabled and takes it as false.
    // When the helper is called from here its own test holds, so only its closed branch runs. The
    // two conditions have to be changed together.
    if (app && r.protocol == HostProtocol::Rdp) {
      host_agent_access(io, r, app);
    } else {
      io.def("mcp_enabled", r.mcp_enabled, false);
      io.opt("mcp_policy_override", r.mcp_policy_override);
    }
    // A host sent without an interval gets 30 seconds in the application and 15 in the daemon.
    // Desc<Host> has a fallback for the application only, so the daemon's 15 comes in at this
    // input and not when a saved host is read.
    io.def("keepalive_sec", r.keepalive_sec, app ? kAppKeepaliveSec : std::uint32_t{15});
    io.def("extra", r.extra, Value::object());
  }
};

// A shortened view of a host for listings. It consults no profile and gives no fallbacks, so env,
// tags and connected have to be present for the application and the daemon alike.
template <>
struct Desc<HostSummary> {
  static constexpr std::string_view name = "struct HostSummary";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("id", r.id);
    io.req("name", r.name);
    io.opt("folder_id", r.folder_id);
    io.opt("group", r.group);
    io.req("env", r.env);
    io.req("tags", r.tags);
    io.req("connected", r.connected);
    io.opt("mcp_policy_override", r.mcp_policy_override);
  }
};

template <>
struct Desc<CredentialSecret> {
  static constexpr std::string_view name = "struct CredentialSecret";
  // Of the descriptions here only this one sets the flag. Being constexpr, it can be tested at
  // compile time by code that is generic over the record.
  static constexpr bool holds_secrets = true;
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // Each member goes through io.secret and not opt, so that secret values stay apart from
    // ordinary optional text. A new credential member belongs with these calls.
    io.secret("password", r.password);
    io.secret("private_key_pem", r.private_key_pem);
    io.secret("passphrase", r.passphrase);
    io.secret("gateway_password", r.gateway_password);
    io.secret("brisle_passcode", r.brisle_passcode);
    io.secret("brisle_ephemeral_code", r.brisle_ephemeral_code);
  }
};

// ---- folders, quick commands, highlights ---------------------------------------------

template <>
struct Desc<Folder> {
  static constexpr std::string_view name = "struct Folder";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("id", r.id);
    io.opt("parent_id", r.parent_id);
    io.req("name", r.name);
    io.req("sort_order", r.sort_order);
    io.req("created_at", r.created_at);
    io.req("updated_at", r.updated_at);
  }
};

// Differs from the update record below in one point: id is optional here, so a folder can be sent
// without one, while an update has to say which folder it means.
template <>
struct Desc<CreateFolderInput> {
  static constexpr std::string_view name = "struct CreateFolderInput";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.opt("id", r.id);
    io.opt("parent_id", r.parent_id);
    io.req("name", r.name);
    // app_req carries a fallback of 0, so whether the key may be left out depends on the profile.
    // The update record has the same call, and the two should stay alike.
    io.app_req("sort_order", r.sort_order, 0);
  }
};

template <>
struct Desc<UpdateFolderInput> {
  static constexpr std::string_view name = "struct UpdateFolderInput";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("id", r.id);
    io.opt("parent_id", r.parent_id);
    io.req("name", r.name);
    io.app_req("sort_order", r.sort_order, 0);
  }
};

// A stored command line. The fallbacks of group_name, auto_enter and sort_order are given for the
// application, whereas updated_at and text_from_sync use def and may be missing under either
// profile.
template <>
struct Desc<QuickCommand> {
  static constexpr std::string_view name = "struct QuickCommand";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("id", r.id);
    io.app_def("group_name", r.group_name, "Default");
    io.req("title", r.title);
    io.req("command", r.command);
    // The fallback is true, unlike most flags in this header: for the application, a command whose
    // data says nothing about auto_enter has it switched on. Whoever wants it off must write the
    // key.
    io.app_def("auto_enter", r.auto_enter, true);
    io.app_def("sort_order", r.sort_order, 0);
    io.def("updated_at", r.updated_at, 0);
    io.def("text_from_sync", r.text_from_sync, false);
  }
};

// Only the pattern is required. A rule such as one with nothing but a pattern reads as enabled,
// not bold and without colours, since fg and bg stay empty.
template <>
struct Desc<HighlightRule> {
  static constexpr std::string_view name = "struct HighlightRule";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("pattern", r.pattern);
    io.opt("fg", r.fg);
    io.opt("bg", r.bg);
    io.def("bold", r.bold, false);
    io.def("enabled", r.enabled, true);
  }
};

template <>
struct Desc<HighlightSet> {
  static constexpr std::string_view name = "struct HighlightSet";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("id", r.id);
    io.req("name", r.name);
    // The elements are records themselves and are described by Desc<HighlightRule>, so a change to
    // a rule's keys shows up in every stored set.
    io.app_def("rules", r.rules, std::vector<HighlightRule>{});
    io.app_def("is_default", r.is_default, false);
    io.def("updated_at", r.updated_at, 0);
  }
};

// ---- port forwards --------------------------------------------------------------------

template <>
struct Desc<PortForward> {
  static constexpr std::string_view name = "struct PortForward";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("id", r.id);
    io.req("host_id", r.host_id);
    io.def("name", r.name, std::string());
    io.req("kind", r.kind);
    // For the application a forward without an address binds to the loopback address, so it can be
    // reached only from the same machine. Listening more widely has to be asked for by name.
    io.app_def("bind_addr", r.bind_addr, "127.0.0.1");
    io.req("bind_port", r.bind_port);
    // The target is optional in both parts, because the record covers every kind of forward and
    // makes no check of kind against target. Code that needs a target has to test for it.
    io.opt("target_host", r.target_host);
    io.opt("target_port", r.target_port);
    io.app_def("auto_start", r.auto_start, false);
    io.def("updated_at", r.updated_at, 0);
  }
};

// The live side of a forward, joined to its PortForward by id. The counters have a fallback of 0
// for the application, but bound_port stays an empty optional, so no bound port and port 0 remain
// distinct.
template <>
struct Desc<PortForwardRuntimeStatus> {
  static constexpr std::string_view name = "struct PortForwardRuntimeStatus";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("id", r.id);
    io.req("host_id", r.host_id);
    io.req("state", r.state);
    io.app_def("active_connections", r.active_connections, 0);
    io.app_def("total_connections", r.total_connections, 0);
    io.app_def("bytes_tx", r.bytes_tx, 0);
    io.app_def("bytes_rx", r.bytes_rx, 0);
    io.opt("bound_port", r.bound_port);
    io.opt("error_message", r.error_message);
    io.opt("started_at_ms", r.started_at_ms);
  }
};

// ---- sync -----------------------------------------------------------------------------

template <>
struct Desc<SyncTombstone> {
  static constexpr std::string_view name = "struct SyncTombstone";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // A record of a deletion. Type, id and time are all required, as a deletion that lacked any of
    // them could not be matched to an entity or set against a later change.
    io.req("entity_type", r.entity_type);
    io.req("entity_id", r.entity_id);
    io.req("deleted_at", r.deleted_at);
  }
};

// One device's whole exported state. The header keys are required, while each list falls back to
// empty, so a snapshot from a device that does not know, say, port_forwards still reads. An absent
// list and an empty one look the same afterwards, and removals travel separately in tombstones.
template <>
struct Desc<SyncSnapshot> {
  static constexpr std::string_view name = "struct SyncSnapshot";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("schema_version", r.schema_version);
    io.req("device_id", r.device_id);
    io.req("exported_at", r.exported_at);
    io.def("folders", r.folders, std::vector<Folder>{});
    io.def("hosts", r.hosts, std::vector<Host>{});
    io.def("quick_commands", r.quick_commands, std::vector<QuickCommand>{});
    io.def("highlight_sets", r.highlight_sets, std::vector<HighlightSet>{});
    io.def("port_forwards", r.port_forwards, std::vector<PortForward>{});
    // Desc<BrisleP2pNodeConfig> is specialized further down. That works because fields is a
    // template: its body is instantiated only when a reader or writer uses it, and by then the
    // including source has seen the whole header.
    io.def("brisle_p2p_nodes", r.brisle_p2p_nodes, std::vector<BrisleP2pNodeConfig>{});
    // The mode and its time are optional with no fallback, so a snapshot that carries no mode can
    // be told from one that sets a mode.
    io.opt("sorvane_mode", r.sorvane_mode, kOmit);
    io.opt("sorvane_mode_updated_at", r.sorvane_mode_updated_at, kOmit);
    io.def("tombstones", r.tombstones, std::vector<SyncTombstone>{});
  }
};

// One entity that a merge singled out, with the affected parts in kept. The merge report uses it
// for two lists, held and noted, so a key added here appears in both.
template <>
struct Desc<SyncHeldItem> {
  static constexpr std::string_view name = "struct SyncHeldItem";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("entity_type", r.entity_type);
    io.req("id", r.id);
    io.def("name", r.name, std::string());
    io.def("kept", r.kept, std::vector<std::string>{});
  }
};

template <>
struct Desc<SyncMergeReport> {
  static constexpr std::string_view name = "struct SyncMergeReport";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("folders_applied", r.folders_applied);
    io.req("hosts_applied", r.hosts_applied);
    io.req("quick_commands_applied", r.quick_commands_applied);
    io.req("highlight_sets_applied", r.highlight_sets_applied);
    io.req("port_forwards_applied", r.port_forwards_applied);
    io.req("brisle_p2p_nodes_applied", r.brisle_p2p_nodes_applied);
    io.req("tombstones_applied", r.tombstones_applied);
    io.req("conflicts_resolved", r.conflicts_resolved);
    io.req("skipped_older", r.skipped_older);
    // From here on the keys have fallbacks, while the nine counts above are required. A report
    // that ends with skipped_older therefore still reads, with zeros and empty lists for the rest.
    // A count added later should use def too, or reports without it would no longer read.
    io.def("secrets_withheld", r.secrets_withheld, std::uint64_t{0});
    io.def("auto_enter_withheld", r.auto_enter_withheld, std::uint64_t{0});
    io.def("auto_start_withheld", r.auto_start_withheld, std::uint64_t{0});
    io.def("activations_withheld", r.activations_withheld, std::uint64_t{0});
    io.def("future_refused", r.future_refused, std::uint64_t{0});
    io.def("protections_kept", r.protections_kept, std::uint64_t{0});
    io.def("quick_commands_refused", r.quick_commands_refused, std::uint64_t{0});
    io.def("held", r.held, std::vector<SyncHeldItem>{});
    io.def("routes_changed", r.routes_changed, std::uint64_t{0});
    io.def("legacy_crypto_hosts", r.legacy_crypto_hosts, std::uint64_t{0});
    io.def("multi_line_commands", r.multi_line_commands, std::uint64_t{0});
    io.def("noted", r.noted, std::vector<SyncHeldItem>{});
    io.def("rerouted", r.rerouted, std::vector<std::string>{});
  }
};

// ---- sessions -------------------------------------------------------------------------

template <>
struct Desc<SessionInfo> {
  static constexpr std::string_view name = "struct SessionInfo";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("session_id", r.session_id);
    io.req("session_uuid", r.session_uuid);
    io.req("host_id", r.host_id);
    io.req("host_name", r.host_name);
    io.req("host_env", r.host_env);
    // The application takes a session without a protocol as SSH, the same fallback that a saved
    // host has.
    io.app_def("protocol", r.protocol, HostProtocol::Ssh);
    io.req("state", r.state);
    io.opt("cwd", r.cwd);
    io.app_def("busy", r.busy, false);
    io.app_def("ai_attached", r.ai_attached, false);
    io.app_def("ai_paused", r.ai_paused, false);
    io.app_def("owner", r.owner, SessionOwner::Human);
    io.opt("active_client_name", r.active_client_name);
    io.opt("active_command", r.active_command);
    io.app_def("created_at_ms", r.created_at_ms, 0);
    io.opt("stage", r.stage);
    io.opt("stage_detail", r.stage_detail);
    io.opt("error_code", r.error_code);
    io.opt("error_message", r.error_message);
    io.opt("host_addr", r.host_addr);
    io.app_def("attempt", r.attempt, 0);
    io.app_def("max_attempts", r.max_attempts, 0);
    io.app_def("state_seq", r.state_seq, 0);
    io.app_def("is_ephemeral", r.is_ephemeral, false);
    // Unlike the other optionals in this record, this one passes kOmit, which changes how an empty
    // value is treated.
    io.opt("external_badge", r.external_badge, kOmit);
    // The application never takes a session of an unsaved host for a saved one's, whatever
    // the data says.
    if constexpr (!std::is_const_v<R>) {
      // Runs after all keys on purpose: it needs host_id already read, and an earlier assignment
      // would be overwritten by the is_ephemeral key. It only ever raises the flag: data with an
      // ephemeral host id and is_ephemeral false ends as true, but a true flag on another id is
      // left alone. The compile-time test above drops the assignment for writers, whose r is const
      // and could not be assigned.
      if (io.profile().application_defaults && is_ephemeral_host_id(r.host_id)) r.is_ephemeral = true;
    }
  }
};

// A change to a session already known from SessionInfo. Here attempt and max_attempts are
// optional, where SessionInfo falls back to 0, so a receiver can tell a change that says nothing
// about attempts from one that reports zero.
template <>
struct Desc<SessionStateChangedEvent> {
  static constexpr std::string_view name = "struct SessionStateChangedEvent";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("session_id", r.session_id);
    io.req("state", r.state);
    io.opt("message", r.message);
    io.opt("stage", r.stage);
    io.opt("stage_detail", r.stage_detail);
    io.opt("error_code", r.error_code);
    io.opt("attempt", r.attempt);
    io.opt("max_attempts", r.max_attempts);
    io.app_def("state_seq", r.state_seq, 0);
  }
};

// Both keys are required: a directory change without the new directory would carry nothing, so cwd
// is not optional as it is in SessionInfo.
template <>
struct Desc<SessionCwdChangedEvent> {
  static constexpr std::string_view name = "struct SessionCwdChangedEvent";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("session_id", r.session_id);
    io.req("cwd", r.cwd);
  }
};

// The two flags are required and separate, so all their combinations can be expressed; the client,
// tool and command are optional details.
template <>
struct Desc<McpActivityEvent> {
  static constexpr std::string_view name = "struct McpActivityEvent";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("session_id", r.session_id);
    io.req("active", r.active);
    io.req("paused", r.paused);
    io.opt("client_name", r.client_name);
    io.opt("tool_name", r.tool_name);
    io.opt("command", r.command);
  }
};

// ---- ephemeral targets and RDP tunnels -----------------------------------------------

template <>
struct Desc<EphemeralHostSpec> {
  static constexpr std::string_view name = "struct EphemeralHostSpec";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // The name is optional, as the target need not be a saved host; hostname and username are
    // required, because nothing stored can supply them.
    io.opt("name", r.name);
    io.req("hostname", r.hostname);
    // The fallbacks of this record are the same under both profiles. Port 22 does not depend on
    // the protocol, so unlike in Desc<Host> the order of the two keys does not affect the result.
    io.def("port", r.port, 22);
    io.req("username", r.username);
    io.def("protocol", r.protocol, HostProtocol::Ssh);
    io.def("auth_type", r.auth_type, AuthType::Password);
    io.opt("key_path", r.key_path);
    io.def("proxy_type", r.proxy_type, ProxyType::None);
    io.opt("proxy_addr", r.proxy_addr);
    io.def("crypto_profile", r.crypto_profile, CryptoProfile::Modern);
    io.def("env", r.env, HostEnv::Dev);
    // Fixed at 15 seconds for the application too, which gives a saved host 30.
    io.def("keepalive_sec", r.keepalive_sec, 15);
    io.def("extra", r.extra, Value::object());
    io.opt("external_badge", r.external_badge);
  }
};

// A request to open a session on a host that is not saved. The target and the jump_hosts are full
// EphemeralHostSpec records, so each hop has its own port, login and proxy, while jump_host_id
// names a host by id instead. Nothing here rules out that both are given.
template <>
struct Desc<OpenEphemeralSessionParams> {
  static constexpr std::string_view name = "struct OpenEphemeralSessionParams";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("target", r.target);
    io.def("jump_hosts", r.jump_hosts, std::vector<EphemeralHostSpec>{});
    io.opt("jump_host_id", r.jump_host_id);
    io.opt("secret", r.secret);
    // A caller that gives no size gets a terminal of 120 columns by 36 rows.
    // BrisleQuickConnectParams repeats these numbers, so a change to one should be weighed for the
    // other.
    io.def("cols", r.cols, 120);
    io.def("rows", r.rows, 36);
    io.def("async_connect", r.async_connect, false);
  }
};

// The same target, jump and secret keys as for a session, without the terminal size and
// async_connect, which a tunnel has no use for.
template <>
struct Desc<RdpTunnelOpenEphemeralParams> {
  static constexpr std::string_view name = "struct RdpTunnelOpenEphemeralParams";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("target", r.target);
    io.def("jump_hosts", r.jump_hosts, std::vector<EphemeralHostSpec>{});
    io.opt("jump_host_id", r.jump_host_id);
    io.opt("secret", r.secret);
  }
};

// Keeps two address pairs apart: connect_host and connect_port are where a client connects,
// target_host and target_port where the traffic is meant to end. All four are required even when
// direct is true.
template <>
struct Desc<RdpTunnelInfo> {
  static constexpr std::string_view name = "struct RdpTunnelInfo";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("tunnel_id", r.tunnel_id);
    io.req("host_id", r.host_id);
    io.app_def("direct", r.direct, false);
    io.req("connect_host", r.connect_host);
    io.req("connect_port", r.connect_port);
    io.req("target_host", r.target_host);
    io.req("target_port", r.target_port);
    io.app_def("tunnel_target_kind", r.tunnel_target_kind, "rdp");
    io.app_def("route_summary", r.route_summary, std::string());
    io.app_def("active_connections", r.active_connections, 0);
    io.app_def("bytes_tx", r.bytes_tx, 0);
    io.app_def("bytes_rx", r.bytes_rx, 0);
  }
};

// ---- SFTP -----------------------------------------------------------------------------

template <>
struct Desc<SftpEntry> {
  static constexpr std::string_view name = "struct SftpEntry";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // Everything but modified_at is required, so a listing with no known time leaves that one
    // empty and does not pass off a zero as a date.
    io.req("name", r.name);
    io.req("path", r.path);
    io.req("is_dir", r.is_dir);
    io.req("is_symlink", r.is_symlink);
    io.req("size", r.size);
    io.req("permissions", r.permissions);
    io.opt("modified_at", r.modified_at);
  }
};

template <>
struct Desc<SftpReadResult> {
  static constexpr std::string_view name = "struct SftpReadResult";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("path", r.path);
    io.req("content", r.content);
    // The content can be a part of the file: offset says where it begins and total_size how large
    // the whole is, so both are needed to ask for the next part.
    io.req("offset", r.offset);
    io.req("total_size", r.total_size);
    io.req("truncated", r.truncated);
    io.req("redacted_count", r.redacted_count);
    // Data without the key counts as exact text. A producer whose content differs from the file's
    // bytes has to write false explicitly.
    io.def("exact_text", r.exact_text, true);
    io.opt("sha256", r.sha256, Absent::Omit);
  }
};

template <>
struct Desc<SftpWriteResult> {
  static constexpr std::string_view name = "struct SftpWriteResult";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("path", r.path);
    io.req("bytes_written", r.bytes_written);
    // Empty when there is no backup to point to; the diff is required either way.
    io.opt("backup_path", r.backup_path);
    io.req("diff", r.diff);
  }
};

// A progress report that repeats the ids, direction and both paths each time, so a receiver can
// show it without having seen an earlier one. A failure is told by error, which is separate from
// completed.
template <>
struct Desc<SftpTransferProgress> {
  static constexpr std::string_view name = "struct SftpTransferProgress";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("transfer_id", r.transfer_id);
    io.req("session_id", r.session_id);
    io.req("direction", r.direction);
    io.req("local_path", r.local_path);
    io.req("remote_path", r.remote_path);
    io.req("bytes_transferred", r.bytes_transferred);
    io.req("total_bytes", r.total_bytes);
    io.req("completed", r.completed);
    io.opt("error", r.error);
  }
};

// ---- AI-agent oversight ---------------------------------------------------------------

template <>
struct Desc<ExecCommandRequest> {
  static constexpr std::string_view name = "struct ExecCommandRequest";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("session_id", r.session_id);
    io.req("command", r.command);
    // These three carry fallbacks through app_req, so the profile decides whether they may be left
    // out: mode Exec, a timeout of 60 seconds, and 32 * 1024 = 32768 bytes of output.
    io.app_req("mode", r.mode, ExecMode::Exec);
    io.app_req("timeout_sec", r.timeout_sec, 60);
    io.app_req("max_bytes", r.max_bytes, 32 * 1024);
  }
};

template <>
struct Desc<ExecCommandResult> {
  static constexpr std::string_view name = "struct ExecCommandResult";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // The members are called stdout_text and stderr_text because stdout and stderr are macros in
    // the C library; the wire keeps the short names.
    io.req("stdout", r.stdout_text);
    io.req("stderr", r.stderr_text);
    // Optional, since a command may end without a code, for instance at a timeout. An empty
    // exit_code must not be read as 0, which means success.
    io.opt("exit_code", r.exit_code);
    io.opt("exit_reason", r.exit_reason, kOmit);
    io.req("duration_ms", r.duration_ms);
    io.opt("cwd", r.cwd);
    io.req("truncated", r.truncated);
    io.req("omitted_bytes", r.omitted_bytes);
    io.req("redacted_count", r.redacted_count);
  }
};

// Who asks an approval, the same in both kinds of question.
template <class Io, class R>
void asking_client_fields(Io& io, R& r) {
  // Called from inside another record's fields, so these keys lie flat among that record's own and
  // are not nested. They use def and opt alone, so a question without them still reads.
  io.def("client_number", r.client_number, 0);
  io.def("client_name_number", r.client_name_number, 0);
  io.def("client_transport", r.client_transport, std::string());
  io.opt("client_pid", r.client_pid);
  io.opt("client_executable", r.client_executable);
}

// What is known of the shell a command would run in. The calls to def without a third argument
// name no fallback of their own, while shell and relation must be present.
template <>
struct Desc<TerminalShell> {
  static constexpr std::string_view name = "struct TerminalShell";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("shell", r.shell);
    io.def("user", r.user);
    io.def("host", r.host);
    io.def("pid", r.pid);
    io.req("relation", r.relation);
    io.def("unread_options", r.unread_options);
    io.def("program", r.program);
    // Both flags fall back to true, so data without them reads as asked and checked; a producer
    // that did neither has to write false.
    io.def("asked", r.asked, true);
    io.def("checked", r.checked, true);
  }
};

// The question put to the user before a command runs. The command, its risk, the reason and the
// time limit are required, so an approval prompt never has to guess at them.
template <>
struct Desc<CommandApprovalRequest> {
  static constexpr std::string_view name = "struct CommandApprovalRequest";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("request_id", r.request_id);
    io.req("session_id", r.session_id);
    io.req("host_id", r.host_id);
    io.req("host_name", r.host_name);
    io.req("host_env", r.host_env);
    io.req("client_name", r.client_name);
    io.req("command", r.command);
    io.req("risk_level", r.risk_level);
    io.req("reason", r.reason);
    io.req("requires_touch_id", r.requires_confirmation);  // the wire's name since its first version
    io.req("timeout_sec", r.timeout_sec);
    // Its place fixes where the shared keys fall in ordered output: before terminal here, but at
    // the very end of the diff request below.
    asking_client_fields(io, r);
    io.opt("terminal", r.terminal, kOmit);
    io.opt("startup_file", r.startup_file, kOmit);
  }
};

template <>
struct Desc<CommandApprovalResponse> {
  static constexpr std::string_view name = "struct CommandApprovalResponse";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("request_id", r.request_id);
    // Required without a fallback, so a reply that leaves it out is not taken as a yes or a no.
    io.req("approved", r.approved);
    io.opt("scope", r.scope);
    io.opt("reason", r.reason);
    io.req("touch_id_verified", r.confirmation_verified);  // the wire's name since its first version
  }
};

// The counterpart of the command question for a file write: a unified diff and its line counts
// take the place of command and risk level. Its reply has no scope, unlike the reply to a command.
template <>
struct Desc<SftpDiffApprovalRequest> {
  static constexpr std::string_view name = "struct SftpDiffApprovalRequest";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("request_id", r.request_id);
    io.req("session_id", r.session_id);
    io.req("host_id", r.host_id);
    io.req("host_name", r.host_name);
    io.req("host_env", r.host_env);
    io.req("client_name", r.client_name);
    io.req("remote_path", r.remote_path);
    io.req("unified_diff", r.unified_diff);
    io.req("added_lines", r.added_lines);
    io.req("removed_lines", r.removed_lines);
    io.req("is_new_file", r.is_new_file);
    io.req("requires_touch_id", r.requires_confirmation);  // the wire's name since its first version
    io.req("timeout_sec", r.timeout_sec);
    io.def("creates_backup", r.creates_backup, false);
    io.opt("startup_file", r.startup_file, kOmit);
    asking_client_fields(io, r);
  }
};

template <>
struct Desc<SftpDiffApprovalResponse> {
  static constexpr std::string_view name = "struct SftpDiffApprovalResponse";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("request_id", r.request_id);
    io.req("approved", r.approved);
    io.opt("reason", r.reason);
    io.req("touch_id_verified", r.confirmation_verified);  // the wire's name since its first version
  }
};

// The verdict on a command. parse_failed is a key of its own, so an empty extracted_commands list
// can be told from a command that could not be parsed.
template <>
struct Desc<PolicyEvaluationResult> {
  static constexpr std::string_view name = "struct PolicyEvaluationResult";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("risk_level", r.risk_level);
    io.req("reason", r.reason);
    io.req("matched_rules", r.matched_rules);
    io.req("extracted_commands", r.extracted_commands);
    io.req("parse_failed", r.parse_failed);
    io.req("requires_touch_id", r.requires_confirmation);  // the wire's name since its first version
  }
};

// Host and session are optional here, though both are required in an approval question, so an
// alert can be raised for something tied to neither.
template <>
struct Desc<PolicyAlertEvent> {
  static constexpr std::string_view name = "struct PolicyAlertEvent";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.opt("session_id", r.session_id);
    io.opt("host_id", r.host_id);
    io.opt("host_name", r.host_name);
    io.opt("host_env", r.host_env);
    io.req("client_name", r.client_name);
    io.req("command", r.command);
    io.req("risk_level", r.risk_level);
    io.req("reason", r.reason);
  }
};

// One stored audit entry. Host, session and outcome are optional because not every tool call has
// them; client, tool, input, risk and decision are required.
template <>
struct Desc<McpAuditLog> {
  static constexpr std::string_view name = "struct McpAuditLog";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("id", r.id);
    io.req("timestamp_ms", r.timestamp_ms);
    io.req("client_name", r.client_name);
    io.req("transport", r.transport);
    io.req("tool_name", r.tool_name);
    io.opt("host_id", r.host_id);
    io.opt("host_name", r.host_name);
    io.opt("host_env", r.host_env);
    io.opt("session_id", r.session_id);
    io.req("raw_input", r.raw_input);
    io.req("risk_level", r.risk_level);
    io.req("decision", r.decision);
    io.opt("exit_code", r.exit_code);
    io.opt("duration_ms", r.duration_ms);
    io.opt("output_preview", r.output_preview);
    io.req("redacted_count", r.redacted_count);
    // The last four keys may be missing, so entries without them still read: chain then becomes
    // Intact, the two daemon keys stay empty and time_runs_back is false.
    io.def("chain", r.chain, AuditChain::Intact);
    io.opt("daemon_pid", r.daemon_pid);
    io.opt("daemon_keyed", r.daemon_keyed);
    io.def("time_runs_back", r.time_runs_back, false);
  }
};

// Every key is optional, so an empty object is a valid query that sets no filter. Limits on the
// size of the answer are not applied here; a missing limit simply stays empty.
template <>
struct Desc<AuditQuery> {
  static constexpr std::string_view name = "struct AuditQuery";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.opt("host_id", r.host_id);
    io.opt("risk_level", r.risk_level);
    io.opt("decision", r.decision);
    io.opt("since_ms", r.since_ms);
    io.opt("until_ms", r.until_ms);
    io.opt("limit", r.limit);
    io.opt("offset", r.offset);
    io.opt("after_id", r.after_id);
    io.opt("until_id", r.until_id);
  }
};

template <>
struct Desc<McpServerStatus> {
  static constexpr std::string_view name = "struct McpServerStatus";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("enabled", r.enabled);
    io.req("bind_addr", r.bind_addr);
    io.req("port", r.port);
    io.req("http_url", r.http_url);
    io.req("uds_path", r.uds_path);
    io.req("running", r.running);
    io.req("active_clients", r.active_clients);
    // Separate from running, so a failure of the HTTP side can be reported without changing the
    // other keys.
    io.opt("http_error", r.http_error);
    io.def("allowed_origins", r.allowed_origins);
  }
};

// ---- peer desktops and hub nodes ------------------------------------------------------

template <>
struct Desc<BrisleHostConfig> {
  static constexpr std::string_view name = "struct BrisleHostConfig";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // An absent kind means a device id, the same fallback as in BrisleQuickConnectParams. Both
    // device_id and direct_addr are optional and not checked against the kind, so users of the
    // record have to test the one they need.
    io.def("target_kind", r.target_kind, BrisleTargetKind::DeviceId);
    io.opt("device_id", r.device_id, kOmit);
    io.opt("direct_addr", r.direct_addr, kOmit);
    io.def("preferred_shell", r.preferred_shell, BrisleShellKind::Auto);
    io.opt("pinned_fingerprint", r.pinned_fingerprint, kOmit);
    io.def("request_trust_pair", r.request_trust_pair, false);
    io.opt("hub_node_id", r.hub_node_id, kOmit);
  }
};

template <>
struct Desc<BrisleP2pNodeConfig> {
  static constexpr std::string_view name = "struct BrisleP2pNodeConfig";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // The application reads the daemon's nodes leniently: a missing id is "default", a node is
    // active unless it says otherwise (its hub kind and built-in flag are settled before reading).
    const bool app = io.profile().application_defaults;
    // The fallbacks through app_def are the application's; signal_addr and server_pubkey_hex are
    // required even there, so a node without an address or key is refused however lenient the rest
    // is.
    io.app_def("id", r.id, std::string("default"));
    io.app_def("name", r.name, std::string());
    io.req("signal_addr", r.signal_addr);
    io.app_def("relay_addr", r.relay_addr, std::string());
    io.req("server_pubkey_hex", r.server_pubkey_hex);
    io.opt("wss_url", r.wss_url, kOmit);
    io.def("has_access_key", r.has_access_key, false);
    io.opt("keychain_ref", r.keychain_ref, kOmit);
    // The profile flag itself is the fallback: a node without this key reads as active in the
    // application and as inactive in the daemon.
    io.def("is_active", r.is_active, app);
    io.def("updated_at", r.updated_at, 0);
    io.def("hub_kind", r.hub_kind, SorvaneKind::SelfHosted);
    io.opt("region", r.region, kOmit);
    io.def("is_builtin", r.is_builtin, false);
  }
};

template <>
struct Desc<BrisleQuickConnectParams> {
  static constexpr std::string_view name = "struct BrisleQuickConnectParams";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.def("target_kind", r.target_kind, BrisleTargetKind::DeviceId);
    io.secret("code", r.code);
    io.opt("device_id", r.device_id, kOmit);
    io.opt("direct_addr", r.direct_addr, kOmit);
    io.secret("passcode", r.passcode);
    // The fallback comes from a shared function and not a literal, so other code can ask for the
    // same action.
    io.def("action", r.action, default_brisle_quick_action());
    io.opt("preferred_shell", r.preferred_shell, kOmit);
    io.opt("target_host", r.target_host, kOmit);
    io.opt("target_port", r.target_port, kOmit);
    io.opt("name", r.name, kOmit);
    io.opt("external_badge", r.external_badge, kOmit);
    io.def("cols", r.cols, 120);
    io.def("rows", r.rows, 36);
    io.def("async_connect", r.async_connect, false);
    io.opt("host_id", r.host_id, kOmit);
    io.opt("hub_node_id", r.hub_node_id, kOmit);
  }
};

template <>
struct Desc<BrislePoolEntry> {
  static constexpr std::string_view name = "struct BrislePoolEntry";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.req("pool_key", r.pool_key);
    io.app_def("peer_device_id", r.peer_device_id, std::string());
    io.app_def("peer_name", r.peer_name, std::string());
    io.app_def("peer_os", r.peer_os, std::string());
    io.app_def("peer_fingerprint", r.peer_fingerprint, std::string());
    // The path and its badge have separate fallbacks that differ only in case, "p2p" and "P2P";
    // code that compares connection_path needs the lower-case form.
    io.app_def("connection_path", r.connection_path, std::string("p2p"));
    io.app_def("path_badge", r.path_badge, std::string("P2P"));
    io.opt("rtt_ms", r.rtt_ms, kOmit);
    io.app_def("active_streams", r.active_streams, 0);
    io.app_def("connected_at_ms", r.connected_at_ms, 0);
  }
};

template <>
struct Desc<BrisleP2pStatus> {
  static constexpr std::string_view name = "struct BrisleP2pStatus";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.app_def("configured", r.configured, false);
    io.app_def("hub_mode", r.hub_mode, SorvaneMode::BuiltIn);
    // The three single nodes are optional and sit beside the full nodes list; all of them are
    // described by Desc<BrisleP2pNodeConfig>.
    io.opt("builtin_node", r.builtin_node, kOmit);
    io.opt("effective_node", r.effective_node, kOmit);
    io.app_def("manifest_verified", r.manifest_verified, false);
    io.opt("active_node", r.active_node, kOmit);
    io.app_def("nodes", r.nodes, std::vector<BrisleP2pNodeConfig>{});
    io.app_def("pool_sessions", r.pool_sessions, std::vector<BrislePoolEntry>{});
    io.app_def("local_bootstrap_available", r.local_bootstrap_available, false);
  }
};

template <>
struct Desc<BrisleLocalBootstrapDetection> {
  static constexpr std::string_view name = "struct BrisleLocalBootstrapDetection";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // Says whether anything was found, so the optional keys below may all be empty when it is
    // false. The access key itself is not carried, only whether there is one.
    io.app_def("found", r.found, false);
    io.opt("source_path", r.source_path, kOmit);
    io.opt("name", r.name, kOmit);
    io.opt("signal_addr", r.signal_addr, kOmit);
    io.opt("relay_addr", r.relay_addr, kOmit);
    io.opt("server_pubkey_hex", r.server_pubkey_hex, kOmit);
    io.app_def("has_access_key", r.has_access_key, false);
  }
};

// ---- hub mode and probes --------------------------------------------------------------

template <>
struct Desc<SorvaneSetModeParams> {
  static constexpr std::string_view name = "struct SorvaneSetModeParams";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // The mode has no fallback, so a request cannot switch modes by omission; active_node_id may
    // be left out.
    io.req("mode", r.mode);
    io.opt("active_node_id", r.active_node_id, kOmit);
  }
};

// Both keys are optional, so a probe can be asked for with an empty object.
template <>
struct Desc<SorvaneProbeParams> {
  static constexpr std::string_view name = "struct SorvaneProbeParams";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.opt("node_id", r.node_id, kOmit);
    io.opt("timeout_ms", r.timeout_ms, kOmit);
  }
};

template <>
struct Desc<SorvaneProbeResult> {
  static constexpr std::string_view name = "struct SorvaneProbeResult";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // Data without this key reads as unreachable in the application, so success has to be stated.
    io.app_def("reachable", r.reachable, false);
    io.app_def("node_id", r.node_id, std::string());
    io.app_def("node_name", r.node_name, std::string());
    io.app_def("hub_kind", r.hub_kind, SorvaneKind::SelfHosted);
    // The measured details are optional: a failed probe can leave them empty and give its reason
    // in error, with no zero that could pass for a real round trip.
    io.opt("rtt_ms", r.rtt_ms, kOmit);
    io.opt("hub_version", r.hub_version, kOmit);
    io.opt("hub_mode", r.hub_mode, kOmit);
    io.opt("region", r.region, kOmit);
    io.opt("relay_rate_mbps", r.relay_rate_mbps, kOmit);
    io.app_def("supports_ws443", r.supports_ws443, false);
    io.app_def("requires_access_key", r.requires_access_key, false);
    io.opt("server_time_unix", r.server_time_unix, kOmit);
    io.opt("error", r.error, kOmit);
  }
};

}  // namespace quarrin::protocol::detail
