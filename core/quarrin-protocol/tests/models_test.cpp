// Golden JSON forms of the shared records: defaults, null against missing, integer widths,
// enumeration texts, keys left out, key order of the text writers, and round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarrin/base/json.hpp"
#include "quarrin/protocol/models.hpp"
#include "quarrin/protocol/models/audit_export.hpp"
#include "read_error.hpp"

using namespace quarrin::protocol;
namespace qj = quarrin::json;

namespace {

// Reads `in` as R and writes it back as compact text (keys sorted), or "error: <text>".
template <class R>
std::string reread(const std::string& in, const Profile& profile = {}) {
  try {
    return qj::dump(encode(decode<R>(qj::parse_strict(in), profile), profile));
  } catch (const qj::Error& e) {
    return std::string("error: ") + e.what();
  }
}

struct Case {
  std::string in;
  std::string out;  // the text written back, or "error: ..."
};

template <class R>
void check(const std::vector<Case>& cases, const Profile& profile = {}) {
  for (const auto& c : cases) EXPECT_EQ(reread<R>(c.in, profile), c.out) << "input: " << c.in;
}

// `base` with the members of `changes` put in (replacing those of the same key).
std::string with(const std::string& base, const std::string& changes) {
  auto v = qj::parse_strict(base);
  v.update(qj::parse_strict(changes));
  return qj::dump(v);
}

using quarrin::protocol::testing::read_error;

// ---- hosts ----------------------------------------------------------------------------

const std::string kHostKeys =
    R"("id":"h1","name":"web","hostname":"10.0.0.5","port":22,"username":"root","auth_type":"password",)"
    R"("proxy_type":"none","crypto_profile":"modern","env":"prod","tags":["b","a"],"mcp_enabled":true,)"
    R"("keepalive_sec":30,"extra":{"z":[1,2.5,null],"brisle":{"device_id":"123456789"}},"created_at":1,"updated_at":2)";
const std::string kHostOut =
    R"({"auth_type":"password","created_at":1,"crypto_profile":"modern","env":"prod",)"
    R"("extra":{"brisle":{"device_id":"123456789"},"z":[1,2.5,null]},"folder_id":null,"hostname":"10.0.0.5",)"
    R"("id":"h1","jump_host_id":null,"keepalive_sec":30,"key_path":null,"keychain_ref":null,"mcp_enabled":true,)"
    R"("mcp_policy_override":null,"name":"web","port":22,"protocol":"ssh","proxy_addr":null,"proxy_type":"none",)"
    R"("tags":["b","a"],"updated_at":2,"username":"root"})";

std::string host_with(const std::string& more) { return "{" + kHostKeys + more + "}"; }

TEST(HostRecords, HostReadsAndWritesEveryKey) {
  std::string out_rdp = kHostOut;
  out_rdp.replace(out_rdp.find(R"("protocol":"ssh")"), 16, R"("protocol":"rdp")");
  check<Host>({
      {host_with(""), kHostOut},
      {host_with(R"(,"protocol":"rdp")"), out_rdp},
      {host_with(R"(,"unknown":{"x":1})"), kHostOut},
      {host_with(R"(,"protocol":null)"), "error: invalid type: null, expected a string"},
      {host_with(R"(,"protocol":"SSH")"), "error: unknown variant `SSH`, expected one of `ssh`, `rdp`, `brisle`"},
      {host_with(R"(,"folder_id":null,"key_path":null)"), kHostOut},
      {R"({"id":"h1","port":65536})", "error: invalid value: integer `65536`, expected u16"},
      {R"({"id":"h1","port":22.0})", "error: invalid type: floating point `22.0`, expected u16"},
      {R"({"id":"h1","port":-1})", "error: invalid value: integer `-1`, expected u16"},
      {R"({"id":"h1","keepalive_sec":-5})", "error: invalid value: integer `-5`, expected u32"},
      {R"({"id":"h1","created_at":1e3})", "error: invalid type: floating point `1000.0`, expected i64"},
      {R"({"id":"h1","crypto_profile":"LEGACY"})", "error: unknown variant `LEGACY`, expected `modern` or `legacy`"},
      {R"({"id":"h1","mcp_policy_override":"strict"})",
       "error: unknown variant `strict`, expected one of `readonly_only`, `strict_approve`, `standard`"},
      {R"({"id":"h1","tags":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"id":"h1"})", "error: missing field `name`"},
      {R"({"id":"h1","id":"h2"})", "error: duplicate field `id` at line 1 column 12"},
      {R"(["h1"])", "error: invalid type: sequence, expected struct Host"},
  });
  // "port": 0 reads; the store refuses it later.
  std::string zero = host_with("");
  zero.replace(zero.find(R"("port":22)"), 9, R"("port":0)");
  EXPECT_EQ(decode<Host>(qj::parse_strict(zero)).port, 0);
}

TEST(HostRecords, UpsertInputDefaultsOnlyForMissingKeys) {
  const std::string minimal = R"("name":"n","hostname":"h","username":"u","auth_type":"agent")";
  check<UpsertHostInput>({
      {"{" + minimal + "}",
       R"({"auth_type":"agent","crypto_profile":"modern","env":"dev","extra":{},"folder_id":null,"hostname":"h",)"
       R"("id":null,"jump_host_id":null,"keepalive_sec":15,"key_path":null,"keychain_ref":null,"mcp_enabled":false,)"
       R"("mcp_policy_override":null,"name":"n","port":22,"protocol":"ssh","proxy_addr":null,"proxy_type":"none",)"
       R"("tags":[],"username":"u"})"},
      {"{" + minimal +
           R"(,"extra":null,"created_at":5,"id":"x","tags":["t"],"env":"stg","port":2222,"mcp_enabled":true})",
       R"({"auth_type":"agent","crypto_profile":"modern","env":"stg","extra":null,"folder_id":null,"hostname":"h",)"
       R"("id":"x","jump_host_id":null,"keepalive_sec":15,"key_path":null,"keychain_ref":null,"mcp_enabled":true,)"
       R"("mcp_policy_override":null,"name":"n","port":2222,"protocol":"ssh","proxy_addr":null,"proxy_type":"none",)"
       R"("tags":["t"],"username":"u"})"},
      {"{" + minimal + R"(,"tags":null})", "error: invalid type: null, expected a sequence"},
      {"{" + minimal + R"(,"port":null})", "error: invalid type: null, expected u16"},
      {"{" + minimal + R"(,"env":null})", "error: invalid type: null, expected a string"},
      {"{" + minimal + R"(,"env":"production"})",
       "error: unknown variant `production`, expected one of `local`, `dev`, `stg`, `prod`"},
      {"{" + minimal + R"(,"mcp_enabled":null})", "error: invalid type: null, expected a boolean"},
      {R"({"name":"n","hostname":"h","username":"u"})", "error: missing field `auth_type`"},
      // A value of the wrong type wins over a missing key, and the first missing key is named.
      {R"({"port":"22"})", "error: invalid type: string \"22\", expected u16"},
      {R"({"auth_type":"agent"})", "error: missing field `name`"},
  });
}

TEST(HostRecords, SummaryValueAndIndentedText) {
  HostSummary bare{.id = "h1", .name = "web", .env = HostEnv::Prod, .tags = {}};
  EXPECT_EQ(qj::dump(encode(bare)), R"({"connected":false,"env":"prod","folder_id":null,"group":null,"id":"h1",)"
                                    R"("mcp_policy_override":null,"name":"web","tags":[]})");
  HostSummary full{.id = "h2",
                   .name = "db",
                   .folder_id = "f1",
                   .group = "Ops",
                   .env = HostEnv::Stg,
                   .tags = {"x"},
                   .connected = true,
                   .mcp_policy_override = McpPolicyOverride::ReadonlyOnly};
  EXPECT_EQ(encode_text(full, 2),
            "{\n"
            "  \"id\": \"h2\",\n"
            "  \"name\": \"db\",\n"
            "  \"folder_id\": \"f1\",\n"
            "  \"group\": \"Ops\",\n"
            "  \"env\": \"stg\",\n"
            "  \"tags\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"connected\": true,\n"
            "  \"mcp_policy_override\": \"readonly_only\"\n"
            "}");
  std::vector<HostSummary> both{bare, full};
  std::string list = encode_text(both, 2);
  EXPECT_EQ(list.substr(0, 32), "[\n  {\n    \"id\": \"h1\",\n    \"name\"");
  EXPECT_NE(list.find("\"tags\": [],\n    \"connected\": false,"), std::string::npos) << list;
  EXPECT_EQ(encode_text(bare, -1),
            R"({"id":"h1","name":"web","folder_id":null,"group":null,"env":"prod","tags":[],"connected":false,)"
            R"("mcp_policy_override":null})");
}

TEST(HostRecords, ParseFoldsAsciiCaseOnly) {
  struct Row {
    const char* text;
    std::optional<HostProtocol> protocol;
    std::optional<HostEnv> env;
  } rows[] = {
      {"RDP", HostProtocol::Rdp, std::nullopt}, {"Brisle", HostProtocol::Brisle, std::nullopt},
      {"ssh", HostProtocol::Ssh, std::nullopt}, {" ssh", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},         {"PROD", std::nullopt, HostEnv::Prod},
      {"Stg", std::nullopt, HostEnv::Stg},      {"production", std::nullopt, std::nullopt},
      {"dev\n", std::nullopt, std::nullopt},    {"D\xC3\x89V", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(parse_host_protocol(r.text), r.protocol) << r.text;
    EXPECT_EQ(parse_host_env(r.text), r.env) << r.text;
  }
}

TEST(HostRecords, ExternalBadgeAndEphemeralIds) {
  auto badge = [](const char* extra) { return external_badge(qj::parse_strict(extra)); };
  EXPECT_EQ(badge(R"({"external_badge":"  ops  "})"), "ops");
  EXPECT_EQ(badge("{\"external_badge\":\"\\u00a0ops\\u3000\"}"), "ops");
  EXPECT_EQ(badge(R"({"external_badge":"   "})"), std::nullopt);
  EXPECT_EQ(badge(R"({"external_badge":7})"), std::nullopt);
  EXPECT_EQ(badge(R"({})"), std::nullopt);
  EXPECT_EQ(badge(R"(null)"), std::nullopt);
  EXPECT_TRUE(is_ephemeral_host_id("__ephemeral_ssh_1"));
  EXPECT_FALSE(is_ephemeral_host_id("x__ephemeral_"));
}

// A proxy address gives up its password whole, whatever it holds; user, host and port stay.
TEST(HostRecords, ProxyPasswordsAreSplitOffWhole) {
  struct Case {
    const char* address;
    const char* kept;
    std::optional<std::string> password;
  } cases[] = {
      {"socks5://relay:s3cret@proxy.example:1080", "socks5://relay@proxy.example:1080", "s3cret"},
      {"relay:p%40ss@proxy.example:1080", "relay@proxy.example:1080", "p@ss"},
      {"http://u:a/b?c#d@[::1]:3128/", "http://u@[::1]:3128/", "a/b?c#d"},
      {"socks5://u:pa@ss@h:1080", "socks5://u@h:1080", "pa@ss"},
      {"socks5://u:@h:1080", "socks5://u@h:1080", ""},
      {"socks5://relay@proxy.example:1080", "socks5://relay@proxy.example:1080", std::nullopt},
      {"proxy.example:1080", "proxy.example:1080", std::nullopt},
      {"http://proxy.example:3128/x", "http://proxy.example:3128/x", std::nullopt},
  };
  for (const Case& c : cases) {
    const ProxyAddressParts parts = split_proxy_password(c.address);
    EXPECT_EQ(parts.address, c.kept) << c.address;
    ASSERT_EQ(parts.password.has_value(), c.password.has_value()) << c.address;
    if (c.password) {
      EXPECT_EQ(parts.password->view(), *c.password) << c.address;
    }
  }
}

// ---- folders, quick commands, highlights ----------------------------------------------

TEST(AssetRecords, FoldersAndInputs) {
  check<Folder>({
      {R"({"id":"f1","name":"A","sort_order":0,"created_at":1,"updated_at":1})",
       R"({"created_at":1,"id":"f1","name":"A","parent_id":null,"sort_order":0,"updated_at":1})"},
      {R"({"id":"f1","name":"A","sort_order":"0","created_at":1,"updated_at":1})",
       R"(error: invalid type: string "0", expected i64)"},
      {R"({"id":"f1","name":{},"sort_order":0,"created_at":1,"updated_at":1})",
       "error: invalid type: map, expected a string"},
      {R"({"id":"f1","name":"A","sort_order":9223372036854775808,"created_at":1,"updated_at":1})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"f1","name":"A","sort_order":-9223372036854775808,"created_at":1})",
       "error: missing field `updated_at`"},
  });
  check<CreateFolderInput>({
      {R"({"name":"Ops"})", R"({"id":null,"name":"Ops","parent_id":null,"sort_order":0})"},
      {R"({"name":"Ops","id":null,"parent_id":"p","sort_order":-3})",
       R"({"id":null,"name":"Ops","parent_id":"p","sort_order":-3})"},
      {R"({})", "error: missing field `name`"},
      {R"({"name":"Ops","sort_order":null})", "error: invalid type: null, expected i64"},
  });
  const std::string update_out = R"({"id":"f","name":"N","parent_id":null,"sort_order":0})";
  check<UpdateFolderInput>({
      {R"({"id":"f","name":"N"})", update_out},
      {R"({"id":"f","name":"N","parent_id":null,"sort_order":0})", update_out},
      {R"({"name":"N"})", "error: missing field `id`"},
  });
}

TEST(AssetRecords, QuickCommandsAndHighlights) {
  const std::string cmd = R"("id":"q","group_name":"g","title":"t","command":"ls","auto_enter":true,"sort_order":2)";
  check<QuickCommand>({
      {"{" + cmd + "}",
       R"({"auto_enter":true,"command":"ls","group_name":"g","id":"q","sort_order":2,"text_from_sync":false,"title":"t","updated_at":0})"},
      {"{" + cmd + R"(,"updated_at":null})", "error: invalid type: null, expected i64"},
      {R"({"id":"q","group_name":"g","title":"t","command":"ls","sort_order":2})", "error: missing field `auto_enter`"},
      {with("{" + cmd + "}", R"({"auto_enter":1})"), "error: invalid type: integer `1`, expected a boolean"},
  });
  check<HighlightRule>({
      {R"({"pattern":"ERROR"})", R"({"bg":null,"bold":false,"enabled":true,"fg":null,"pattern":"ERROR"})"},
      {R"({"pattern":"E","fg":"#FF5555","color":"red","bold":true,"enabled":false})",
       R"({"bg":null,"bold":true,"enabled":false,"fg":"#FF5555","pattern":"E"})"},
      {R"({"pattern":"E","enabled":null})", "error: invalid type: null, expected a boolean"},
      {R"({"pattern":"E","pattern":"F"})", "error: duplicate field `pattern` at line 1 column 16"},
      {R"({"fg":"#fff"})", "error: missing field `pattern`"},
  });
  check<HighlightSet>({
      {R"({"id":"s","name":"S","rules":[],"is_default":true})",
       R"({"id":"s","is_default":true,"name":"S","rules":[],"updated_at":0})"},
      {R"({"id":"s","name":"S","is_default":true})", "error: missing field `rules`"},
      {R"({"id":"s","name":"S","rules":[{"bold":true}],"is_default":true})", "error: missing field `pattern`"},
  });
}

TEST(AssetRecords, StoredRuleTextKeepsDeclarationOrder) {
  std::vector<HighlightRule> rules{
      {.pattern = "ERROR"}, {.pattern = "warn\\w+", .fg = "#FFAA00", .bg = "#000000", .bold = true, .enabled = false}};
  std::string text = encode_rules_text(rules);
  EXPECT_EQ(text, R"([{"pattern":"ERROR","fg":null,"bg":null,"bold":false,"enabled":true},)"
                  R"({"pattern":"warn\\w+","fg":"#FFAA00","bg":"#000000","bold":true,"enabled":false}])");
  EXPECT_EQ(decode_rules_text(text), rules);
  EXPECT_EQ(encode_rules_text({}), "[]");
}

// ---- port forwards --------------------------------------------------------------------

TEST(PortForwardRecords, RulesReadStrictly) {
  const std::string base =
      R"({"id":"p","host_id":"h","kind":"dynamic","bind_addr":"127.0.0.1","bind_port":1080,"auto_start":false})";
  check<PortForward>({
      {base, R"({"auto_start":false,"bind_addr":"127.0.0.1","bind_port":1080,"host_id":"h","id":"p","kind":"dynamic",)"
             R"("name":"","target_host":null,"target_port":null,"updated_at":0})"},
      {with(base, R"({"target_port":null,"target_host":"db","bind_port":0})"),
       R"({"auto_start":false,"bind_addr":"127.0.0.1","bind_port":0,"host_id":"h","id":"p","kind":"dynamic",)"
       R"("name":"","target_host":"db","target_port":null,"updated_at":0})"},
      {with(base, R"({"kind":"Local"})"),
       "error: unknown variant `Local`, expected one of `local`, `remote`, `dynamic`"},
      {with(base, R"({"kind":"socks"})"),
       "error: unknown variant `socks`, expected one of `local`, `remote`, `dynamic`"},
      {with(base, R"({"bind_port":65536})"), "error: invalid value: integer `65536`, expected u16"},
      {with(base, R"({"target_port":80.5})"), "error: invalid type: floating point `80.5`, expected u16"},
      {with(base, R"({"name":null})"), "error: invalid type: null, expected a string"},
      {R"({"id":"p","host_id":"h","bind_addr":"a","bind_port":1})", "error: missing field `kind`"},
      {R"("p")", R"(error: invalid type: string "p", expected struct PortForward)"},
  });
}

TEST(PortForwardRecords, StatusWrites) {
  EXPECT_EQ(qj::dump(encode(PortForwardRuntimeStatus::stopped("p", "h"))),
            R"({"active_connections":0,"bound_port":null,"bytes_rx":0,"bytes_tx":0,"error_message":null,)"
            R"("host_id":"h","id":"p","started_at_ms":null,"state":"stopped","total_connections":0})");
  const char* states[] = {"stopped", "starting", "active", "reconnecting", "error"};
  for (int i = 0; i < 5; ++i) {
    PortForwardRuntimeStatus s{.state = PortForwardState(i)};
    EXPECT_EQ(encode(s)["state"], states[i]);
  }
  PortForwardRuntimeStatus big{.id = "p",
                               .host_id = "h",
                               .state = PortForwardState::Active,
                               .active_connections = 4294967295u,
                               .total_connections = 18446744073709551615ull,
                               .bound_port = 65535,
                               .started_at_ms = -1};
  EXPECT_EQ(qj::dump(encode(big)),
            R"({"active_connections":4294967295,"bound_port":65535,"bytes_rx":0,"bytes_tx":0,"error_message":null,)"
            R"("host_id":"h","id":"p","started_at_ms":-1,"state":"active","total_connections":18446744073709551615})");
}

// ---- sync -----------------------------------------------------------------------------

TEST(SyncRecords, SnapshotListsAndHubMode) {
  const std::string head = R"("schema_version":1,"device_id":"d","exported_at":7)";
  const std::string empty_lists =
      R"("brisle_p2p_nodes":[],"device_id":"d","exported_at":7,"folders":[],"highlight_sets":[],"hosts":[],)"
      R"("port_forwards":[],"quick_commands":[],"schema_version":1,)";
  check<SyncSnapshot>({
      {"{" + head + "}", "{" + empty_lists + R"("tombstones":[]})"},
      {"{" + head + R"(,"sorvane_mode":null,"sorvane_mode_updated_at":null})",
       "{" + empty_lists + R"("tombstones":[]})"},
      {"{" + head + R"(,"sorvane_mode":"selfhosted"})",
       "{" + empty_lists + R"("sorvane_mode":"self_hosted","tombstones":[]})"},
      {"{" + head + R"(,"sorvane_mode_updated_at":9})",
       "{" + empty_lists + R"("sorvane_mode_updated_at":9,"tombstones":[]})"},
      {"{" + head + R"(,"tombstones":[{"entity_type":"brisle_p2p_node","entity_id":"n","deleted_at":3}]})",
       "{" + empty_lists + R"("tombstones":[{"deleted_at":3,"entity_id":"n","entity_type":"brisle_p2p_node"}]})"},
      {"{" + head + R"(,"folders":null})", "error: invalid type: null, expected a sequence"},
      {"{" + head + R"(,"hosts":{}})", "error: invalid type: map, expected a sequence"},
      {"{" + head + R"(,"tombstones":[{"entity_type":"host","entity_id":"n"}]})", "error: missing field `deleted_at`"},
      {"{" + head + R"(,"tombstones":[{"entity_type":"Folder","entity_id":"n","deleted_at":3}]})",
       "error: unknown variant `Folder`, expected one of `folder`, `host`, `quick_command`, `highlight_set`, "
       "`port_forward`, `brisle_p2p_node`"},
      {"{" + head + R"(,"hosts":[{"id":"h"}]})", "error: missing field `name`"},
      {R"({"schema_version":4294967296,"device_id":"d","exported_at":7})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version":-1,"device_id":"d","exported_at":7})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"device_id":"d"})", "error: missing field `schema_version`"},
      {R"({"schema_version":1})", "error: missing field `device_id`"},
  });
}

TEST(SyncRecords, MergeReportWritesAllItsCounts) {
  EXPECT_EQ(qj::dump(encode(SyncMergeReport{.hosts_applied = 2, .skipped_older = 1, .auto_enter_withheld = 3})),
            R"({"activations_withheld":0,"auto_enter_withheld":3,"auto_start_withheld":0,)"
            R"("brisle_p2p_nodes_applied":0,"conflicts_resolved":0,"folders_applied":0,"future_refused":0,)"
            R"("held":[],"highlight_sets_applied":0,"hosts_applied":2,"legacy_crypto_hosts":0,)"
            R"("multi_line_commands":0,"noted":[],"port_forwards_applied":0,)"
            R"("protections_kept":0,"quick_commands_applied":0,"quick_commands_refused":0,"rerouted":[],)"
            R"("routes_changed":0,)"
            R"("secrets_withheld":0,"skipped_older":1,"tombstones_applied":0})");
  // What was held back travels named.
  const SyncMergeReport held{.protections_kept = 1,
                             .held = {{SyncEntityType::Host, "h1", "Prod DB", {"env", "rdp.ignore_cert"}}}};
  EXPECT_EQ(decode<SyncMergeReport>(encode(held)), held);
  EXPECT_NE(qj::dump(encode(held))
                .find(R"("held":[{"entity_type":"host","id":"h1","kept":["env","rdp.ignore_cert"],"name":"Prod DB"}])"),
            std::string::npos);
  // A report of a store that counts only the nine reads with the others at 0.
  EXPECT_EQ(decode<SyncMergeReport>(qj::parse_strict(
                R"({"folders_applied":0,"hosts_applied":2,"quick_commands_applied":0,"highlight_sets_applied":0,)"
                R"("port_forwards_applied":0,"brisle_p2p_nodes_applied":0,"tombstones_applied":0,)"
                R"("conflicts_resolved":0,"skipped_older":1})")),
            (SyncMergeReport{.hosts_applied = 2, .skipped_older = 1}));
}

TEST(SyncRecords, MergeOrdersIgnoreTheSnapshotsOrder) {
  std::vector<QuickCommand> commands{{.id = "b"}, {.id = "a"}, {.id = "ab"}, {.id = "B"}};
  sort_for_merge(commands);
  std::vector<std::string> ids;
  for (const auto& c : commands) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b"}));

  std::vector<PortForward> forwards{{.id = "\xC3\xA9"}, {.id = "z"}};
  sort_for_merge(forwards);
  EXPECT_EQ(forwards[0].id, "z");  // bytes, not signed chars

  std::vector<HighlightSet> sets{
      {.id = "x", .updated_at = 5}, {.id = "y", .updated_at = 3}, {.id = "a", .updated_at = 5}};
  sort_for_merge(sets);
  EXPECT_EQ(sets[0].id, "y");
  EXPECT_EQ(sets[1].id, "a");
  EXPECT_EQ(sets[2].id, "x");

  std::vector<BrisleP2pNodeConfig> nodes{
      {.id = "n2", .updated_at = 1}, {.id = "n1", .updated_at = 1}, {.id = "n0", .updated_at = 9}};
  sort_for_merge(nodes);
  EXPECT_EQ(nodes[0].id, "n1");
  EXPECT_EQ(nodes[2].id, "n0");
}

// ---- sessions -------------------------------------------------------------------------

TEST(SessionRecords, InfoWritesNullsAndLeavesOutTheBadge) {
  SessionInfo info{.session_id = 7,
                   .session_uuid = "u",
                   .host_id = "__ephemeral_ssh_1",
                   .host_name = "web",
                   .host_env = HostEnv::Prod,
                   .protocol = HostProtocol::Brisle,
                   .state = SessionState::Reconnecting,
                   .owner = SessionOwner::Mcp,
                   .created_at_ms = 1700000000000,
                   .attempt = 2,
                   .max_attempts = 5,
                   .state_seq = 9,
                   .is_ephemeral = true};
  const std::string out =
      R"({"active_client_name":null,"active_command":null,"ai_attached":false,"ai_paused":false,"attempt":2,)"
      R"("busy":false,"created_at_ms":1700000000000,"cwd":null,"error_code":null,"error_message":null,)"
      R"("host_addr":null,"host_env":"prod","host_id":"__ephemeral_ssh_1","host_name":"web","is_ephemeral":true,)"
      R"("max_attempts":5,"owner":"mcp","protocol":"brisle","session_id":7,"session_uuid":"u","stage":null,)"
      R"("stage_detail":null,"state":"reconnecting","state_seq":9})";
  EXPECT_EQ(qj::dump(encode(info)), out);
  EXPECT_EQ(encode(info).size(), 24u);
  info.external_badge = "ops";
  EXPECT_EQ(encode(info).size(), 25u);
  EXPECT_EQ(encode(info)["external_badge"], "ops");

  const char* states[] = {"connecting", "connected", "reconnecting", "disconnected", "error"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wire_name(SessionState(i)), states[i]);
  EXPECT_EQ(wire_name(SessionOwner::Human), "human");
}

TEST(SessionRecords, EventPayloads) {
  EXPECT_EQ(qj::dump(encode(SessionStateChangedEvent{
                .session_id = 1, .state = SessionState::Error, .error_code = "auth_failed", .state_seq = 3})),
            R"({"attempt":null,"error_code":"auth_failed","max_attempts":null,"message":null,"session_id":1,)"
            R"("stage":null,"stage_detail":null,"state":"error","state_seq":3})");
  EXPECT_EQ(qj::dump(encode(SessionCwdChangedEvent{.session_id = 4, .cwd = "/srv"})),
            R"({"cwd":"/srv","session_id":4})");
  EXPECT_EQ(qj::dump(encode(McpActivityEvent{.session_id = 4, .active = true, .tool_name = "exec"})),
            R"({"active":true,"client_name":null,"command":null,"paused":false,"session_id":4,"tool_name":"exec"})");
}

// ---- ephemeral targets and RDP tunnels ------------------------------------------------

TEST(EphemeralRecords, ParamsDefaults) {
  auto p = decode<OpenEphemeralSessionParams>(
      qj::parse_strict(R"({"target":{"hostname":"h","username":"u","label":"x"},"label":"y"})"));
  const auto& t = p.target;
  EXPECT_EQ(t.name, std::nullopt);
  EXPECT_EQ(t.port, 22);
  EXPECT_EQ(t.protocol, HostProtocol::Ssh);
  EXPECT_EQ(t.auth_type, AuthType::Password);
  EXPECT_EQ(t.proxy_type, ProxyType::None);
  EXPECT_EQ(t.crypto_profile, CryptoProfile::Modern);
  EXPECT_EQ(t.env, HostEnv::Dev);
  EXPECT_EQ(t.keepalive_sec, 15u);
  EXPECT_EQ(t.extra, qj::Value::object());
  EXPECT_TRUE(p.jump_hosts.empty());
  EXPECT_FALSE(p.secret.has_value());
  EXPECT_EQ(p.cols, 120);
  EXPECT_EQ(p.rows, 36);
  EXPECT_FALSE(p.async_connect);

  auto q = decode<RdpTunnelOpenEphemeralParams>(qj::parse_strict(
      R"({"target":{"hostname":"rdp","username":"u","protocol":"rdp","port":0,"extra":null},"secret":null,)"
      R"("jump_hosts":[{"hostname":"j1","username":"a"},{"hostname":"j2","username":"b","port":2222}],"jump_host_id":"s"})"));
  EXPECT_EQ(q.target.port, 0);
  EXPECT_TRUE(q.target.extra.is_null());
  EXPECT_FALSE(q.secret.has_value());
  ASSERT_EQ(q.jump_hosts.size(), 2u);
  EXPECT_EQ(q.jump_hosts[1].port, 2222);
  EXPECT_EQ(q.jump_host_id, "s");

  struct Row {
    std::string in, error;
  } rows[] = {
      {R"({"target":{"hostname":"h","username":"u","env":"Prod"}})",
       "unknown variant `Prod`, expected one of `local`, `dev`, `stg`, `prod`"},
      {R"({"target":{"hostname":"h","username":"u","protocol":"SSH"}})",
       "unknown variant `SSH`, expected one of `ssh`, `rdp`, `brisle`"},
      {R"({"target":{"hostname":"h"}})", "missing field `username`"},
      {R"({"jump_hosts":[]})", "missing field `target`"},
      {R"({"target":{"hostname":"h","username":"u"},"cols":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"target":{"hostname":"h","username":"u"},"rows":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"target":{"hostname":"h","username":"u"},"jump_hosts":[{"hostname":"j"}]})", "missing field `username`"},
      {R"({"target":{"hostname":"h","username":"u"},"jump_hosts":null})", "invalid type: null, expected a sequence"},
      {R"({"target":null})", "invalid type: null, expected struct EphemeralHostSpec"},
  };
  for (const auto& r : rows) EXPECT_EQ(read_error<OpenEphemeralSessionParams>(r.in), r.error) << r.in;
  EXPECT_EQ(read_error<RdpTunnelOpenEphemeralParams>("7"),
            "invalid type: integer `7`, expected struct RdpTunnelOpenEphemeralParams");
}

TEST(EphemeralRecords, DirectTunnelInfo) {
  RdpTunnelInfo direct{.tunnel_id = "direct-1",
                       .host_id = "h",
                       .direct = true,
                       .connect_host = "10.0.0.9",
                       .connect_port = 3389,
                       .target_host = "10.0.0.9",
                       .target_port = 3389,
                       .tunnel_target_kind = "rdp",
                       .route_summary = "Direct"};
  EXPECT_EQ(qj::dump(encode(direct)),
            R"({"active_connections":0,"bytes_rx":0,"bytes_tx":0,"connect_host":"10.0.0.9","connect_port":3389,)"
            R"("direct":true,"host_id":"h","route_summary":"Direct","target_host":"10.0.0.9","target_port":3389,)"
            R"("tunnel_id":"direct-1","tunnel_target_kind":"rdp"})");
}

// ---- SFTP -----------------------------------------------------------------------------

TEST(SftpRecords, EntriesFromModes) {
  struct Row {
    std::optional<std::uint32_t> mode;
    bool dir, link;
    std::uint32_t perms;
  } rows[] = {
      {std::nullopt, false, false, 0}, {040755, true, false, 493},     {0120777, false, true, 511},
      {0100644, false, false, 420},    {0104755, false, false, 04755},
  };
  for (const auto& r : rows) {
    SftpEntry e;
    apply_ssh_mode(e, r.mode);
    EXPECT_EQ(e.is_dir, r.dir);
    EXPECT_EQ(e.is_symlink, r.link);
    EXPECT_EQ(e.permissions, r.perms);
  }
  EXPECT_EQ(
      qj::dump(encode(SftpEntry{.name = "a", .path = "/a"})),
      R"({"is_dir":false,"is_symlink":false,"modified_at":null,"name":"a","path":"/a","permissions":0,"size":0})");
}

TEST(SftpRecords, ResultsAndProgress) {
  EXPECT_EQ(qj::dump(encode(SftpWriteResult{.path = "/p", .bytes_written = 3, .diff = "@@"})),
            R"({"backup_path":null,"bytes_written":3,"diff":"@@","path":"/p"})");
  EXPECT_EQ(
      qj::dump(encode(SftpReadResult{
          .path = "/p", .content = "x", .offset = 1, .total_size = 9, .truncated = true, .redacted_count = 2})),
      R"({"content":"x","exact_text":true,"offset":1,"path":"/p","redacted_count":2,"total_size":9,"truncated":true})");
  SftpTransferProgress failed{.transfer_id = "t",
                              .session_id = 1,
                              .direction = "upload",
                              .local_path = "/l",
                              .remote_path = "/r",
                              .completed = true,
                              .error = "denied"};
  EXPECT_EQ(qj::dump(encode(failed)),
            R"({"bytes_transferred":0,"completed":true,"direction":"upload","error":"denied","local_path":"/l",)"
            R"("remote_path":"/r","session_id":1,"total_bytes":0,"transfer_id":"t"})");
}

// ---- AI-agent oversight ---------------------------------------------------------------

TEST(OversightRecords, ParamsAndAnswers) {
  check<ExecCommandRequest>({
      {R"({"session_id":3,"command":"ls"})",
       R"({"command":"ls","max_bytes":32768,"mode":"exec","session_id":3,"timeout_sec":60})"},
      {R"({"session_id":3,"command":"ls","mode":"PTY"})", "error: unknown variant `PTY`, expected `exec` or `pty`"},
      {R"({"session_id":-3,"command":"ls"})", "error: invalid value: integer `-3`, expected u32"},
      {R"({"session_id":4294967296,"command":"ls"})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"session_id":3,"command":"ls","timeout_sec":1.5})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"command":"ls"})", "error: missing field `session_id`"},
  });
  check<CommandApprovalResponse>({
      {R"({"request_id":"r","approved":true,"touch_id_verified":false,"scope":null})",
       R"({"approved":true,"reason":null,"request_id":"r","scope":null,"touch_id_verified":false})"},
      {R"({"request_id":"r","approved":true,"touch_id_verified":true,"scope":"session_write","reason":"ok"})",
       R"({"approved":true,"reason":"ok","request_id":"r","scope":"session_write","touch_id_verified":true})"},
      {R"({"request_id":"r","approved":false})", "error: missing field `touch_id_verified`"},
      {R"({"request_id":"r","approved":true,"touch_id_verified":false,"scope":"session"})",
       "error: unknown variant `session`, expected one of `once`, `session_readonly`, `session_write`"},
  });
  check<SftpDiffApprovalResponse>({
      {R"({"request_id":"r","approved":false,"touch_id_verified":false,"scope":"once"})",
       R"({"approved":false,"reason":null,"request_id":"r","touch_id_verified":false})"},
      {R"({"approved":false,"touch_id_verified":false})", "error: missing field `request_id`"},
  });
  check<AuditQuery>({
      {R"({})",
       R"({"after_id":null,"decision":null,"host_id":null,"limit":null,"offset":null,"risk_level":null,"since_ms":null,)"
       R"("until_id":null,"until_ms":null})"},
      {R"({"since_ms":1000,"until_ms":1000,"risk_level":"L2","decision":"timeout","limit":0,"after_id":7})",
       R"({"after_id":7,"decision":"timeout","host_id":null,"limit":0,"offset":null,"risk_level":"L2","since_ms":1000,)"
       R"("until_id":null,"until_ms":1000})"},
      {R"({"risk_level":"l2"})", "error: unknown variant `l2`, expected one of `L1`, `L2`, `L3`"},
      {R"({"decision":"denied"})",
       "error: unknown variant `denied`, expected one of `auto_allow`, `user_approved`, `user_denied`, `hard_denied`, "
       "`timeout`"},
      {R"({"limit":-1})", "error: invalid value: integer `-1`, expected u64"},
  });
}

TEST(OversightRecords, WrittenRecords) {
  McpAuditLog log{.id = 1,
                  .timestamp_ms = 2,
                  .client_name = "c",
                  .transport = "stdio",
                  .tool_name = "exec",
                  .host_env = "prod",
                  .session_id = "7",
                  .raw_input = "{}",
                  .risk_level = RiskLevel::L3,
                  .decision = PolicyDecision::HardDenied,
                  .redacted_count = 0};
  EXPECT_EQ(qj::dump(encode(log)),
            R"({"chain":"intact","client_name":"c","daemon_keyed":null,"daemon_pid":null,"decision":"hard_denied",)"
            R"("duration_ms":null,"exit_code":null,"host_env":"prod","host_id":null,"host_name":null,"id":1,)"
            R"("output_preview":null,"raw_input":"{}","redacted_count":0,"risk_level":"L3","session_id":"7",)"
            R"("time_runs_back":false,"timestamp_ms":2,"tool_name":"exec","transport":"stdio"})");
  std::vector<McpAuditLog> logs{log};
  EXPECT_EQ(encode_text(logs, 2),
            "[\n  {\n    \"id\": 1,\n    \"timestamp_ms\": 2,\n    \"client_name\": \"c\",\n"
            "    \"transport\": \"stdio\",\n    \"tool_name\": \"exec\",\n    \"host_id\": null,\n"
            "    \"host_name\": null,\n    \"host_env\": \"prod\",\n    \"session_id\": \"7\",\n"
            "    \"raw_input\": \"{}\",\n    \"risk_level\": \"L3\",\n    \"decision\": \"hard_denied\",\n"
            "    \"exit_code\": null,\n    \"duration_ms\": null,\n    \"output_preview\": null,\n"
            "    \"redacted_count\": 0,\n    \"chain\": \"intact\",\n    \"daemon_pid\": null,\n"
            "    \"daemon_keyed\": null,\n    \"time_runs_back\": false\n  }\n]");
  EXPECT_EQ(encode_text(std::vector<McpAuditLog>{}, 2), "[]");

  NewAuditLogEntry entry{.timestamp_ms = 2,
                         .client_name = "c",
                         .transport = "stdio",
                         .tool_name = "exec",
                         .host_env = "prod",
                         .session_id = "7",
                         .raw_input = "{}",
                         .risk_level = RiskLevel::L3,
                         .decision = PolicyDecision::HardDenied};
  EXPECT_EQ(McpAuditLog::stored(1, entry), log);
  // The daemon that wrote it goes with the row.
  entry.daemon_pid = 4242;
  entry.daemon_keyed = true;
  log.daemon_pid = 4242;
  log.daemon_keyed = true;
  EXPECT_EQ(McpAuditLog::stored(1, entry), log);
  EXPECT_EQ(decode<McpAuditLog>(encode(log)), log);

  EXPECT_EQ(qj::dump(encode(
                PolicyAlertEvent{.client_name = "c", .command = "rm", .risk_level = RiskLevel::L3, .reason = "r"})),
            R"({"client_name":"c","command":"rm","host_env":null,"host_id":null,"host_name":null,"reason":"r",)"
            R"("risk_level":"L3","session_id":null})");
  EXPECT_EQ(qj::dump(encode(ExecCommandResult{.stdout_text = "o", .stderr_text = "e", .exit_code = -1})),
            R"({"cwd":null,"duration_ms":0,"exit_code":-1,"omitted_bytes":0,"redacted_count":0,"stderr":"e",)"
            R"("stdout":"o","truncated":false})");
  // No status is null, never 0, and says why.
  EXPECT_EQ(qj::dump(encode(ExecCommandResult{.exit_reason = "none came"})),
            R"({"cwd":null,"duration_ms":0,"exit_code":null,"exit_reason":"none came","omitted_bytes":0,)"
            R"("redacted_count":0,"stderr":"","stdout":"","truncated":false})");
  EXPECT_EQ(mcp_http_url("::1", 8765), "http://[::1]:8765/mcp");
  EXPECT_EQ(mcp_http_url("127.0.0.1", 8765), "http://127.0.0.1:8765/mcp");
}

// The audit export's CSV: text fields quoted by the CSV rule, formulas neutralised (the texts
// come from AI clients), numbers bare, absent values empty, CR LF after every line.
TEST(OversightRecords, AuditCsvFieldsAndLines) {
  struct Cell {
    std::string in, out;
  };
  for (const Cell& c : std::vector<Cell>{{"plain", "plain"},
                                         {"a,b", "\"a,b\""},
                                         {"say \"x\"", "\"say \"\"x\"\"\""},
                                         {"two\nlines", "\"two\nlines\""},
                                         {"cr\r", "\"cr\r\""},
                                         {"\tx", "'\tx"},
                                         {"\rx", "\"'\rx\""},
                                         {"=1+1", "'=1+1"},
                                         {"+1", "'+1"},
                                         {"-1", "'-1"},
                                         {"@sum", "'@sum"},
                                         {"=a,b", "\"'=a,b\""},
                                         {"a=b", "a=b"},
                                         {" =x", " =x"},
                                         {"", ""}}) {
    EXPECT_EQ(audit_csv_field(c.in), c.out) << c.in;
  }
  McpAuditLog log{.id = 4,
                  .timestamp_ms = 5,
                  .client_name = "c",
                  .transport = "stdio",
                  .tool_name = "exec",
                  .host_name = "web, 1",
                  .raw_input = "-x",
                  .risk_level = RiskLevel::L2,
                  .decision = PolicyDecision::UserDenied,
                  .exit_code = -1,
                  .redacted_count = 3};
  EXPECT_EQ(audit_csv_line(log), "4,5,c,stdio,exec,,\"web, 1\",,,'-x,L2,user_denied,-1,,,3,intact,,,false\r\n");
  log.chain = AuditChain::Changed;
  log.daemon_pid = 77;
  log.daemon_keyed = false;
  EXPECT_EQ(audit_csv_line(log), "4,5,c,stdio,exec,,\"web, 1\",,,'-x,L2,user_denied,-1,,,3,changed,77,false,false\r\n");
  const std::vector<McpAuditLog> rows{log, log};
  EXPECT_EQ(audit_csv(rows), std::string(kAuditCsvHeader) + audit_csv_line(log) + audit_csv_line(log));
  EXPECT_EQ(audit_export_text({}, AuditExportFormat::Csv), kAuditCsvHeader);
  EXPECT_EQ(audit_export_text(rows, AuditExportFormat::Json), encode_text(rows, 2));
}

// ---- peer desktops, hub nodes, hub mode -----------------------------------------------

TEST(BrisleRecords, HostConfig) {
  check<BrisleHostConfig>({
      {R"({})", R"({"preferred_shell":"auto","request_trust_pair":false,"target_kind":"device_id"})"},
      {R"({"device_id":null,"hub_node_id":"n","target_kind":"direct_addr","direct_addr":"h:1"})",
       R"({"direct_addr":"h:1","hub_node_id":"n","preferred_shell":"auto","request_trust_pair":false,)"
       R"("target_kind":"direct_addr"})"},
      {R"({"preferred_shell":null})", "error: invalid type: null, expected a string"},
      {R"({"preferred_shell":"BASH"})",
       "error: unknown variant `BASH`, expected one of `auto`, `pwsh`, `powershell`, `cmd`, `wsl`, `zsh`, `bash`, "
       "`sh`, `fish`"},
      {R"({"target_kind":"code"})",
       "error: unknown variant `code`, expected one of `device_id`, `ephemeral_code`, `direct_addr`"},
      {R"(null)", "error: invalid type: null, expected struct BrisleHostConfig"},
  });
  auto extra = qj::parse_strict(R"({"brisle":{"device_id":"123456789","preferred_shell":"zsh"},"rdp":{}})");
  auto config = brisle_config(extra);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->preferred_shell, BrisleShellKind::Zsh);
  EXPECT_EQ(brisle_config(qj::parse_strict(R"({"brisle":{"preferred_shell":"tcsh"}})")), std::nullopt);
  EXPECT_EQ(brisle_config(qj::parse_strict(R"({})")), std::nullopt);
  EXPECT_EQ(brisle_config(qj::parse_strict(R"([])")), std::nullopt);
}

TEST(BrisleRecords, ShellNames) {
  struct Row {
    const char* text;
    std::optional<BrisleShellKind> kind;
  } rows[] = {
      {"BASH", BrisleShellKind::Bash},
      {"  PowerShell\t", BrisleShellKind::Powershell},
      {"\xE3\x80\x80zsh\n", BrisleShellKind::Zsh},
      {"pwsh.exe", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ba sh", std::nullopt},
      {"auto", BrisleShellKind::Auto},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_brisle_shell_kind(r.text), r.kind) << r.text;
  EXPECT_EQ(to_shell_arg(BrisleShellKind::Auto), std::nullopt);
  EXPECT_EQ(to_shell_arg(BrisleShellKind::Sh), "sh");
  EXPECT_EQ(to_shell_arg(BrisleShellKind::Powershell), "powershell");
  EXPECT_EQ(default_brisle_quick_action(), "pty");
}

TEST(BrisleRecords, NodesAndTheirCompactText) {
  const std::string five = R"("id":"n","name":"N","signal_addr":"s:1","relay_addr":"r:2","server_pubkey_hex":"ab")";
  check<BrisleP2pNodeConfig>({
      {"{" + five + "}",
       R"({"has_access_key":false,"hub_kind":"self_hosted","id":"n","is_active":false,"is_builtin":false,)"
       R"("name":"N","relay_addr":"r:2","server_pubkey_hex":"ab","signal_addr":"s:1","updated_at":0})"},
      {"{" + five + R"(,"hub_kind":"builtin","wss_url":null,"region":"eu"})",
       R"({"has_access_key":false,"hub_kind":"built_in","id":"n","is_active":false,"is_builtin":false,)"
       R"("name":"N","region":"eu","relay_addr":"r:2","server_pubkey_hex":"ab","signal_addr":"s:1","updated_at":0})"},
      {"{" + five + R"(,"hub_kind":null})", "error: invalid type: null, expected a string"},
      {"{" + five + R"(,"hub_kind":"direct"})",
       "error: unknown variant `direct`, expected one of `built_in`, `builtin`, `self_hosted`, `selfhosted`"},
      {R"({"id":"n","name":"N","signal_addr":"s:1","relay_addr":"r:2"})", "error: missing field `server_pubkey_hex`"},
  });
  BrisleP2pNodeConfig node{.id = "n",
                           .name = "N",
                           .signal_addr = "s:1",
                           .relay_addr = "r:2",
                           .server_pubkey_hex = "ab",
                           .keychain_ref = "k",
                           .updated_at = 5};
  EXPECT_EQ(encode_text(node),
            R"({"id":"n","name":"N","signal_addr":"s:1","relay_addr":"r:2","server_pubkey_hex":"ab",)"
            R"("has_access_key":false,"keychain_ref":"k","is_active":false,"updated_at":5,"hub_kind":"self_hosted",)"
            R"("is_builtin":false})");
}

TEST(BrisleRecords, QuickConnectParams) {
  auto p = decode<BrisleQuickConnectParams>(qj::parse_strict("{}"));
  EXPECT_EQ(p.target_kind, BrisleTargetKind::DeviceId);
  EXPECT_EQ(p.action, "pty");
  EXPECT_EQ(p.cols, 120);
  EXPECT_EQ(p.rows, 36);
  EXPECT_FALSE(p.async_connect);
  EXPECT_FALSE(p.preferred_shell);
  EXPECT_FALSE(p.code || p.passcode);

  auto q = decode<BrisleQuickConnectParams>(qj::parse_strict(
      R"({"target_kind":"ephemeral_code","code":"AB12CD34","passcode":"","action":"probe_tunnel","target_port":null,)"
      R"("preferred_shell":"fish","host_id":"h"})"));
  EXPECT_EQ(q.code->view(), "AB12CD34");
  EXPECT_EQ(q.passcode->view(), "");
  EXPECT_EQ(q.action, "probe_tunnel");
  EXPECT_EQ(q.target_port, std::nullopt);
  EXPECT_EQ(q.preferred_shell, BrisleShellKind::Fish);

  EXPECT_EQ(read_error<BrisleQuickConnectParams>(R"({"cols":65536})"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_error<BrisleQuickConnectParams>(R"({"action":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(read_error<BrisleQuickConnectParams>("[]"),
            "invalid type: sequence, expected struct BrisleQuickConnectParams");
}

TEST(BrisleRecords, StatusPoolAndDetection) {
  BrisleP2pStatus direct{.hub_mode = SorvaneMode::DirectOnly};
  EXPECT_EQ(qj::dump(encode(direct)),
            R"({"configured":false,"hub_mode":"direct_only","local_bootstrap_available":false,)"
            R"("manifest_verified":false,"nodes":[],"pool_sessions":[]})");
  BrislePoolEntry entry{.pool_key = "k", .rtt_ms = 0.1f, .active_streams = 2, .connected_at_ms = 3};
  auto v = encode(entry);
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(qj::dump(v["rtt_ms"]), "0.1");
  EXPECT_EQ(qj::dump(encode(BrisleLocalBootstrapDetection{.found = true, .name = "lab"})),
            R"({"found":true,"has_access_key":false,"name":"lab"})");
}

TEST(SorvaneRecords, ParsersTakeMoreWordsThanTheReader) {
  struct Row {
    const char* text;
    std::optional<SorvaneMode> mode;
    std::optional<SorvaneKind> kind;
  } rows[] = {
      {" SELF-HOSTED ", SorvaneMode::SelfHosted, SorvaneKind::SelfHosted},
      {"OFFLINE", SorvaneMode::DirectOnly, std::nullopt},
      {"direct", SorvaneMode::DirectOnly, std::nullopt},
      {"none", SorvaneMode::DirectOnly, std::nullopt},
      {"Direct-Only", SorvaneMode::DirectOnly, std::nullopt},
      {"custom", SorvaneMode::SelfHosted, SorvaneKind::SelfHosted},
      {"\tManaged", SorvaneMode::BuiltIn, SorvaneKind::BuiltIn},
      {"official", SorvaneMode::BuiltIn, SorvaneKind::BuiltIn},
      {"built_in", SorvaneMode::BuiltIn, SorvaneKind::BuiltIn},
      {"self hosted", std::nullopt, std::nullopt},
      {"self -hosted", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"  ", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(parse_sorvane_mode(r.text), r.mode) << r.text;
    EXPECT_EQ(parse_sorvane_kind(r.text), r.kind) << r.text;
  }
}

TEST(SorvaneRecords, ReaderAliasesAndParams) {
  const std::string modes =
      "expected one of `built_in`, `builtin`, `self_hosted`, `selfhosted`, `direct`, `direct_only`";
  check<SorvaneSetModeParams>({
      {R"({"mode":"direct"})", R"({"mode":"direct_only"})"},
      {R"({"mode":"builtin","active_node_id":null})", R"({"mode":"built_in"})"},
      {R"({"mode":"selfhosted","active_node_id":"n"})", R"({"active_node_id":"n","mode":"self_hosted"})"},
      {R"({"mode":"DIRECT"})", "error: unknown variant `DIRECT`, " + modes},
      {R"({"mode":"offline"})", "error: unknown variant `offline`, " + modes},
      {R"({"mode":"custom"})", "error: unknown variant `custom`, " + modes},
      {R"({"mode":"self-hosted"})", "error: unknown variant `self-hosted`, " + modes},
      {R"({"mode":null})", "error: invalid type: null, expected a string"},
      {R"({})", "error: missing field `mode`"},
  });
  check<SorvaneProbeParams>({
      {R"({})", R"({})"},
      {R"({"node_id":"n","timeout_ms":1500})", R"({"node_id":"n","timeout_ms":1500})"},
      {R"({"timeout_ms":-1})", "error: invalid value: integer `-1`, expected u64"},
  });
  SorvaneProbeResult failed{.node_id = "n", .node_name = "N", .error = "timed out"};
  EXPECT_EQ(qj::dump(encode(failed)),
            R"({"error":"timed out","hub_kind":"self_hosted","node_id":"n","node_name":"N","reachable":false,)"
            R"("requires_access_key":false,"supports_ws443":false})");
  SorvaneProbeResult ok{.reachable = true,
                        .hub_kind = SorvaneKind::BuiltIn,
                        .rtt_ms = 12.5,
                        .relay_rate_mbps = 100,
                        .server_time_unix = 1700000000};
  EXPECT_EQ(qj::dump(encode(ok)),
            R"({"hub_kind":"built_in","node_id":"","node_name":"","reachable":true,"relay_rate_mbps":100,)"
            R"("requires_access_key":false,"rtt_ms":12.5,"server_time_unix":1700000000,"supports_ws443":false})");
}

// ---- enumerations ---------------------------------------------------------------------

template <class E>
void expect_wire(std::vector<std::string_view> names) {
  ASSERT_EQ(WireNames<E>::names.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    E e = static_cast<E>(i);
    EXPECT_EQ(wire_name(e), names[i]);
    EXPECT_EQ(decode_enum<E>(qj::Value(std::string(names[i]))), e);
    EXPECT_EQ(from_wire<E>(names[i]), e);
  }
  EXPECT_EQ(from_wire<E>(""), std::nullopt);
  EXPECT_THROW(decode_enum<E>(qj::Value(1)), qj::Error);
}

TEST(Enumerations, WireStringsInDeclarationOrder) {
  expect_wire<HostProtocol>({"ssh", "rdp", "brisle"});
  expect_wire<AuthType>({"password", "key_file", "key_managed", "agent", "keyboard_interactive"});
  expect_wire<ProxyType>({"none", "socks5", "http", "tovan", "brisle"});
  expect_wire<CryptoProfile>({"modern", "legacy"});
  expect_wire<HostEnv>({"local", "dev", "stg", "prod"});
  expect_wire<McpPolicyOverride>({"readonly_only", "strict_approve", "standard"});
  expect_wire<PortForwardKind>({"local", "remote", "dynamic"});
  expect_wire<PortForwardState>({"stopped", "starting", "active", "reconnecting", "error"});
  expect_wire<SyncEntityType>({"folder", "host", "quick_command", "highlight_set", "port_forward", "brisle_p2p_node"});
  expect_wire<SessionState>({"connecting", "connected", "reconnecting", "disconnected", "error"});
  expect_wire<SessionOwner>({"human", "mcp"});
  expect_wire<ExecMode>({"exec", "pty"});
  expect_wire<SshSignal>({"SIGINT", "SIGTERM"});
  expect_wire<ApprovalScope>({"once", "session_readonly", "session_write"});
  expect_wire<RiskLevel>({"L1", "L2", "L3"});
  expect_wire<PolicyDecision>({"auto_allow", "user_approved", "user_denied", "hard_denied", "timeout"});
  expect_wire<AuditExportFormat>({"json", "csv"});
  expect_wire<BrisleTargetKind>({"device_id", "ephemeral_code", "direct_addr"});
  expect_wire<BrisleShellKind>({"auto", "pwsh", "powershell", "cmd", "wsl", "zsh", "bash", "sh", "fish"});
  expect_wire<SorvaneMode>({"built_in", "self_hosted", "direct_only"});
  expect_wire<SorvaneKind>({"built_in", "self_hosted"});
  EXPECT_EQ(from_wire<SshSignal>("sigint"), std::nullopt);
  EXPECT_EQ(from_wire<SorvaneKind>("selfhosted"), SorvaneKind::SelfHosted);
}

// ---- round trips ----------------------------------------------------------------------

template <class R>
void expect_round_trip(const R& record, const Profile& profile = {}) {
  std::string text = qj::dump(encode(record, profile));
  EXPECT_EQ(decode<R>(qj::parse_strict(text), profile), record) << text;
}

template <class R>
void expect_round_trips(std::initializer_list<R> records) {
  for (const auto& r : records) expect_round_trip(r);
  // Lists keep their order.
  std::vector<R> list(records);
  EXPECT_EQ(decode_list<R>(encode_list(list)), list);
}

// ---- the application's reading profile ------------------------------------------------

TEST(Profiles, LenientReadsNullAsMissingAndOmitsAbsentValues) {
  const Profile lenient{.null_as_missing = true, .omit_absent = true};
  check<QuickCommand>(
      {{R"({"id":"q","group_name":"g","title":"t","command":"c","auto_enter":false,"sort_order":0,"updated_at":null})",
        R"({"auto_enter":false,"command":"c","group_name":"g","id":"q","sort_order":0,"text_from_sync":false,"title":"t","updated_at":0})"},
       {R"({"id":null})", "error: missing field `id`"}},
      lenient);
  check<Folder>({{R"({"id":"f","parent_id":null,"name":"A","sort_order":0,"created_at":1,"updated_at":2})",
                  R"({"created_at":1,"id":"f","name":"A","sort_order":0,"updated_at":2})"}},
                lenient);
  expect_round_trip(SessionInfo{.session_id = 3, .cwd = "/"}, lenient);
  expect_round_trip(PortForward{.id = "p", .target_port = 22}, lenient);
}

TEST(RoundTrip, EveryWritableRecordReadsBackEqual) {
  Host host{.id = "h",
            .folder_id = "f",
            .name = "n\xC3\xA9",
            .hostname = "::1",
            .port = 65535,
            .username = "u",
            .protocol = HostProtocol::Brisle,
            .auth_type = AuthType::KeyboardInteractive,
            .key_path = "/k",
            .keychain_ref = "ephemeral:x",
            .jump_host_id = "j",
            .proxy_type = ProxyType::Brisle,
            .proxy_addr = "device:123456789",
            .crypto_profile = CryptoProfile::Legacy,
            .env = HostEnv::Local,
            .tags = {"a", ""},
            .mcp_enabled = true,
            .mcp_policy_override = McpPolicyOverride::Standard,
            .keepalive_sec = 4294967295u,
            .extra = qj::parse_strict(R"({"rdp":{"w":1.5},"n":null,"l":[true]})"),
            .created_at = INT64_MIN,
            .updated_at = INT64_MAX};
  Host null_extra{.id = "h2", .extra = nullptr};
  expect_round_trips<Host>({host, Host{}, null_extra});
  expect_round_trips<UpsertHostInput>(
      {UpsertHostInput{.id = "x", .name = "n", .tags = {"t"}, .extra = 5}, UpsertHostInput{}});
  expect_round_trips<HostSummary>({HostSummary{.id = "h",
                                               .group = "g",
                                               .tags = {"t"},
                                               .connected = true,
                                               .mcp_policy_override = McpPolicyOverride::StrictApprove},
                                   HostSummary{}});
  expect_round_trips<EphemeralHostSpec>(
      {EphemeralHostSpec{.name = "n", .hostname = "h", .extra = nullptr, .external_badge = "b"}, EphemeralHostSpec{}});
  expect_round_trips<RdpTunnelInfo>({RdpTunnelInfo{.tunnel_id = "rdp-ssh-1", .connect_port = 50000, .bytes_rx = 9}});

  expect_round_trips<Folder>({Folder{.id = "f", .parent_id = "p", .sort_order = -1}, Folder{}});
  expect_round_trips<CreateFolderInput>({CreateFolderInput{.id = "i", .name = "n"}, CreateFolderInput{}});
  expect_round_trips<UpdateFolderInput>({UpdateFolderInput{.id = "i", .parent_id = "p", .sort_order = 3}});
  expect_round_trips<QuickCommand>({QuickCommand{.id = "q", .command = "ls\n", .auto_enter = true, .updated_at = 1}});
  HighlightRule rule{.pattern = "\\d+", .fg = "#FFF", .bold = true, .enabled = false};
  expect_round_trips<HighlightRule>({rule, HighlightRule{}});
  expect_round_trips<HighlightSet>({HighlightSet{.id = "s", .rules = {rule, {}}, .is_default = true}, HighlightSet{}});
  PortForward forward{.id = "p",
                      .host_id = "h",
                      .name = "db",
                      .kind = PortForwardKind::Remote,
                      .bind_addr = "0.0.0.0",
                      .bind_port = 8080,
                      .target_host = "db",
                      .target_port = 5432,
                      .auto_start = true,
                      .updated_at = 4};
  expect_round_trips<PortForward>({forward, PortForward{}});
  expect_round_trips<PortForwardRuntimeStatus>(
      {PortForwardRuntimeStatus::stopped("p", "h"), PortForwardRuntimeStatus{.state = PortForwardState::Error,
                                                                             .bytes_tx = UINT64_MAX,
                                                                             .bound_port = 0,
                                                                             .error_message = "bind failed",
                                                                             .started_at_ms = 1}});

  BrisleP2pNodeConfig node{.id = "n",
                           .name = "N",
                           .wss_url = "wss://h/r",
                           .has_access_key = true,
                           .keychain_ref = "k",
                           .is_active = true,
                           .updated_at = 3,
                           .hub_kind = SorvaneKind::BuiltIn,
                           .region = "eu",
                           .is_builtin = true};
  SyncSnapshot snapshot{
      .schema_version = 1,
      .device_id = "d",
      .exported_at = 5,
      .folders = {Folder{.id = "f"}},
      .hosts = {host},
      .quick_commands = {QuickCommand{.id = "q"}},
      .highlight_sets = {HighlightSet{.id = "s", .rules = {rule}}},
      .port_forwards = {forward},
      .brisle_p2p_nodes = {node},
      .sorvane_mode = SorvaneMode::DirectOnly,
      .sorvane_mode_updated_at = 6,
      .tombstones = {SyncTombstone{.entity_type = SyncEntityType::BrisleP2pNode, .entity_id = "x", .deleted_at = 2}}};
  expect_round_trips<SyncSnapshot>({snapshot, SyncSnapshot{}, SyncSnapshot{.sorvane_mode = SorvaneMode::BuiltIn}});
  expect_round_trips<SyncTombstone>({SyncTombstone{.entity_type = SyncEntityType::HighlightSet}});
  expect_round_trips<SyncMergeReport>({SyncMergeReport{.folders_applied = 1, .skipped_older = UINT64_MAX}});

  expect_round_trips<SessionInfo>({SessionInfo{.session_id = UINT32_MAX,
                                               .cwd = "/",
                                               .busy = true,
                                               .active_client_name = "c",
                                               .stage = "dialing_tcp",
                                               .host_addr = "u@h:22",
                                               .external_badge = "ops"},
                                   SessionInfo{}});
  expect_round_trips<SessionStateChangedEvent>(
      {SessionStateChangedEvent{.message = "m", .attempt = 1, .max_attempts = 3}, SessionStateChangedEvent{}});
  expect_round_trips<SessionCwdChangedEvent>({SessionCwdChangedEvent{.session_id = 1, .cwd = "/tmp"}});
  expect_round_trips<McpActivityEvent>({McpActivityEvent{.paused = true, .command = "ls"}});

  expect_round_trips<SftpEntry>(
      {SftpEntry{.name = "a", .size = UINT64_MAX, .permissions = 0755, .modified_at = -1}, SftpEntry{}});
  expect_round_trips<SftpReadResult>({SftpReadResult{.content = std::string("x\0y", 3), .truncated = true}});
  expect_round_trips<SftpWriteResult>({SftpWriteResult{.backup_path = "/p.bak"}, SftpWriteResult{}});
  expect_round_trips<SftpTransferProgress>(
      {SftpTransferProgress{.direction = "download", .completed = true, .error = "e"}});

  expect_round_trips<ExecCommandRequest>({ExecCommandRequest{
      .session_id = 1, .command = "ls", .mode = ExecMode::Pty, .timeout_sec = 0, .max_bytes = UINT64_MAX}});
  expect_round_trips<ExecCommandResult>({ExecCommandResult{.stdout_text = "o", .exit_code = INT32_MIN, .cwd = "/"},
                                         ExecCommandResult{.exit_reason = "none came"}});
  expect_round_trips<CommandApprovalRequest>(
      {CommandApprovalRequest{.request_id = "r",
                              .host_env = HostEnv::Prod,
                              .risk_level = RiskLevel::L2,
                              .requires_confirmation = true,
                              .client_number = 7},
       CommandApprovalRequest{
           .terminal =
               TerminalShell{.shell = "zsh 5.9", .pid = 42, .relation = "inside", .unread_options = {"globsubst"}},
           .startup_file = "~/.bashrc"},
       CommandApprovalRequest{
           .terminal = TerminalShell{
               .pid = 43, .relation = "program", .program = "/usr/bin/vim.basic", .asked = false, .checked = false}}});
  expect_round_trips<CommandApprovalResponse>(
      {CommandApprovalResponse{
           .request_id = "r", .approved = true, .scope = ApprovalScope::SessionReadonly, .reason = "ok"},
       CommandApprovalResponse{}});
  expect_round_trips<SftpDiffApprovalRequest>(
      {SftpDiffApprovalRequest{.unified_diff = "@@ -1 +1 @@", .added_lines = 1, .is_new_file = true},
       SftpDiffApprovalRequest{.startup_file = "~/.ssh/config"}});
  expect_round_trips<SftpDiffApprovalResponse>({SftpDiffApprovalResponse{.approved = true, .reason = "r"}});
  expect_round_trips<PolicyEvaluationResult>({PolicyEvaluationResult{.risk_level = RiskLevel::L3,
                                                                     .matched_rules = {"rm-rf"},
                                                                     .extracted_commands = {"rm", "ls"},
                                                                     .parse_failed = true}});
  expect_round_trips<PolicyAlertEvent>(
      {PolicyAlertEvent{.session_id = 0, .host_env = HostEnv::Stg}, PolicyAlertEvent{}});
  expect_round_trips<McpAuditLog>({McpAuditLog{.id = -1,
                                               .session_id = "7",
                                               .decision = PolicyDecision::Timeout,
                                               .exit_code = 127,
                                               .duration_ms = 5,
                                               .output_preview = "p"}});
  expect_round_trips<AuditQuery>({AuditQuery{.host_id = "h",
                                             .risk_level = RiskLevel::L1,
                                             .decision = PolicyDecision::UserDenied,
                                             .since_ms = -5,
                                             .limit = 0},
                                  AuditQuery{}});
  expect_round_trips<McpServerStatus>({McpServerStatus{.enabled = true,
                                                       .bind_addr = "::1",
                                                       .port = 8765,
                                                       .http_url = mcp_http_url("::1", 8765),
                                                       .running = true,
                                                       .allowed_origins = {"https://a.example"}}});
  McpAuditLog changed = McpAuditLog::stored(3, NewAuditLogEntry{.client_name = "c"});
  changed.chain = AuditChain::RemovedAfter;
  expect_round_trips<McpAuditLog>({changed});

  expect_round_trips<BrisleHostConfig>({BrisleHostConfig{.target_kind = BrisleTargetKind::EphemeralCode,
                                                         .device_id = "1",
                                                         .preferred_shell = BrisleShellKind::Wsl,
                                                         .pinned_fingerprint = "fp",
                                                         .request_trust_pair = true},
                                        BrisleHostConfig{}});
  expect_round_trips<BrisleP2pNodeConfig>({node, BrisleP2pNodeConfig{}});
  BrislePoolEntry pool{.pool_key = "k", .rtt_ms = 0.3f, .active_streams = 1, .connected_at_ms = 2};
  expect_round_trips<BrislePoolEntry>({pool, BrislePoolEntry{.rtt_ms = 1e-7f}});
  expect_round_trips<BrisleP2pStatus>({BrisleP2pStatus{.configured = true,
                                                       .hub_mode = SorvaneMode::SelfHosted,
                                                       .effective_node = node,
                                                       .active_node = node,
                                                       .nodes = {node},
                                                       .pool_sessions = {pool}},
                                       BrisleP2pStatus{}});
  expect_round_trips<BrisleLocalBootstrapDetection>(
      {BrisleLocalBootstrapDetection{.found = true, .source_path = "/p", .has_access_key = true}});
  expect_round_trips<SorvaneSetModeParams>(
      {SorvaneSetModeParams{.mode = SorvaneMode::DirectOnly, .active_node_id = "n"}});
  expect_round_trips<SorvaneProbeParams>({SorvaneProbeParams{.timeout_ms = 0}, SorvaneProbeParams{}});
  expect_round_trips<SorvaneProbeResult>({SorvaneProbeResult{.reachable = true,
                                                             .rtt_ms = 0.1,
                                                             .hub_version = "1",
                                                             .hub_mode = "relay",
                                                             .region = "eu",
                                                             .relay_rate_mbps = 0,
                                                             .supports_ws443 = true,
                                                             .server_time_unix = -1},
                                          SorvaneProbeResult{}});
}

}  // namespace
