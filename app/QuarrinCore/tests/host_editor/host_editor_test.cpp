// The host editor's model without a display: population from each mode, the Save rules, the
// protocol guard and switch, the record and secret a save builds, the key summary and the
// keep-alive stepper; saves over a scripted daemon (stored secrets carried over, a keyring that
// cannot be read stops the save, a refusal keeps every draft).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "quarrin/app/host_editor/model.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using namespace host_editor;
using testing::pump_until;
using J = JsonValue;

HostItem host(std::string id, HostProtocol protocol = HostProtocol::Ssh) {
  HostItem h;
  h.id = std::move(id);
  h.name = h.id;
  h.hostname = "10.0.0.1";
  h.username = "ops";
  h.protocol = protocol;
  h.port = default_port(protocol);
  h.created_at = h.updated_at = 1;
  return h;
}

HostEditorMode create(std::optional<std::string> folder = std::nullopt) {
  return HostEditorMode{HostEditorMode::Create{std::move(folder)}};
}
HostEditorMode edit(HostItem h) { return HostEditorMode{HostEditorMode::Edit{std::move(h)}}; }

std::string text(const std::optional<SecretString>& s) { return s ? std::string(s->view()) : "<none>"; }

class HostEditorModelTest : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "host-editor"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  LanguageStore language;

  std::unique_ptr<HostEditorModel> open(HostEditorMode mode) {
    auto m = std::make_unique<HostEditorModel>(*store, std::move(mode), nullptr, language);
    m->populate();
    return m;
  }
  // Population is over once the main loop has turned.
  void settle(HostEditorModel& m) {
    ASSERT_TRUE(pump_until(app, [&] { return m.did_populate(); }));
  }
  SavePlan plan(HostEditorModel& m) {
    auto p = m.plan_save();
    if (auto* e = std::get_if<std::string>(&p)) ADD_FAILURE() << "refused: " << *e;
    return std::get<SavePlan>(std::move(p));
  }
  std::string refusal(HostEditorModel& m) {
    auto p = m.plan_save();
    auto* e = std::get_if<std::string>(&p);
    return e ? *e : "<saved>";
  }
};

TEST_F(HostEditorModelTest, PopulationFollowsTheModeAndTheSavedHost) {
  HostItem peer = host("peer", HostProtocol::Brisle);
  HostItem jump = host("jump");
  HostItem rdp_box = host("rdpbox", HostProtocol::Rdp);
  store->hosts.set({jump, peer, rdp_box});

  struct Case {
    std::string name;
    HostEditorMode mode;
    std::function<void(const Fields&)> check;
  };
  HostItem rdp = host("r1", HostProtocol::Rdp);
  rdp.auth_type = AuthType::Agent;
  rdp.mcp_enabled = true;
  rdp.mcp_policy_override = McpPolicyOverride::StrictApprove;
  rdp.extra = J{{"rdp", J{{"scale_percent", 50}, {"trusted_gateway_cert_sha256", "ab"}}}};
  HostItem self_jump = host("s1");
  self_jump.jump_host_id = "s1";
  HostItem rdp_jump = host("s2");
  rdp_jump.jump_host_id = "rdpbox";
  HostItem good_jump = host("s3");
  good_jump.jump_host_id = "jump";
  good_jump.tags = {"a", "b"};
  good_jump.keepalive_sec = 200;
  HostItem tovan = host("t1");
  tovan.proxy_type = ProxyType::Tovan;
  HostItem device = host("p2", HostProtocol::Brisle);
  device.hostname = "123456789";
  device.extra = J{{"brisle", J{{"device_id", ""}}}};
  HostItem themed = host("th");
  themed.extra = J{{"terminal_theme_id", " quarrin-deep-sea "}, {"other", 1}};
  HostItem device_proxy = host("dp");
  device_proxy.proxy_type = ProxyType::Brisle;
  device_proxy.proxy_addr = "device:123456789";

  const std::vector<Case> cases = {
      {"create in a folder", create("f1"),
       [](const Fields& f) {
         EXPECT_EQ(f.host_protocol, HostProtocol::Ssh);
         EXPECT_EQ(f.folder_id, "f1");
         EXPECT_EQ(f.port_text, "22");
         EXPECT_EQ(f.username, "root");
         EXPECT_EQ(f.auth_type, AuthType::Agent);
         EXPECT_EQ(f.key_path, "~/.ssh/id_ed25519");
         EXPECT_EQ(f.env, HostEnv::Dev);
         EXPECT_EQ(f.keepalive_sec, 30);
         EXPECT_EQ(f.crypto_profile, CryptoProfile::Modern);
         EXPECT_FALSE(f.brisle_request_trust_pair) << "the default peer settings override the initial value";
         EXPECT_EQ(f.brisle_proxy_host_id, "peer") << "the first saved peer desktop is the bastion";
         EXPECT_EQ(f.brisle_proxy_sub_mode, BrisleProxySubMode::SavedHost);
       }},
      {"create behind a peer, RDP",
       HostEditorMode{HostEditorMode::CreateViaBrisleBastion{"peer", HostProtocol::Rdp, {}}},
       [](const Fields& f) {
         EXPECT_EQ(f.host_protocol, HostProtocol::Rdp);
         EXPECT_EQ(f.hostname, "127.0.0.1");
         EXPECT_EQ(f.port_text, "3389");
         EXPECT_EQ(f.username, "Administrator");
         EXPECT_EQ(f.auth_type, AuthType::Password);
         EXPECT_EQ(f.proxy_type, ProxyType::Brisle);
         EXPECT_EQ(f.proxy_addr, "host:peer");
       }},
      {"create behind a peer, peer protocol",
       HostEditorMode{HostEditorMode::CreateViaBrisleBastion{"peer", HostProtocol::Brisle, {}}},
       [](const Fields& f) {
         EXPECT_EQ(f.host_protocol, HostProtocol::Ssh);
         EXPECT_EQ(f.port_text, "22");
         EXPECT_EQ(f.username, "root");
         EXPECT_EQ(f.auth_type, AuthType::Agent);
       }},
      {"RDP host: password, MCP off, scale and gateway", edit(rdp),
       [](const Fields& f) {
         EXPECT_EQ(f.auth_type, AuthType::Password);
         EXPECT_FALSE(f.mcp_enabled);
         EXPECT_FALSE(f.use_policy_override);
         EXPECT_EQ(f.rdp_scale_percent, 100);
         EXPECT_TRUE(f.is_gateway_expanded) << "a pinned gateway certificate alone opens the group";
       }},
      {"jump host pointing at itself", edit(self_jump), [](const Fields& f) { EXPECT_FALSE(f.jump_host_id); }},
      {"jump host that is an RDP host", edit(rdp_jump), [](const Fields& f) { EXPECT_FALSE(f.jump_host_id); }},
      {"saved SSH jump host, tags, keep-alive", edit(good_jump),
       [](const Fields& f) {
         EXPECT_EQ(f.jump_host_id, "jump");
         EXPECT_EQ(f.tags_text, "a, b");
         EXPECT_EQ(f.keepalive_sec, 200);
       }},
      {"local proxy without an address", edit(tovan),
       [](const Fields& f) { EXPECT_EQ(f.proxy_addr, "127.0.0.1:18080"); }},
      {"peer desktop with its id only in the host name", edit(device),
       [](const Fields& f) {
         EXPECT_EQ(f.brisle_device_id_text, "123 456 789");
         EXPECT_EQ(f.auth_type, AuthType::Password);
       }},
      {"a theme id without the theme catalogue", edit(themed),
       [](const Fields& f) {
         EXPECT_FALSE(f.selected_theme_id);
         EXPECT_EQ(f.initial_saved_theme_id, f.selected_theme_id);
       }},
      {"a bastion given by device id", edit(device_proxy),
       [](const Fields& f) {
         EXPECT_EQ(f.brisle_proxy_sub_mode, BrisleProxySubMode::DeviceId);
         EXPECT_EQ(f.brisle_proxy_device_id_text, "123 456 789");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = open(c.mode);
    c.check(m->f);
  }

  store->hosts.set({});
  EXPECT_EQ(open(create())->f.brisle_proxy_sub_mode, BrisleProxySubMode::DeviceId) << "no peer desktop saved";
}

TEST_F(HostEditorModelTest, TheProtocolSwitchWaitsForPopulationAndAdjustsDefaults) {
  auto m = open(create());
  m->set_protocol(HostProtocol::Rdp);  // during population: no switch handling
  EXPECT_EQ(m->f.port_text, "22");
  m->set_protocol(HostProtocol::Ssh);
  settle(*m);

  m->f.mcp_enabled = true;
  m->set_protocol(HostProtocol::Rdp);
  EXPECT_EQ(m->f.port_text, "3389");
  EXPECT_EQ(m->f.username, "Administrator");
  EXPECT_EQ(m->f.auth_type, AuthType::Password);
  EXPECT_FALSE(m->f.mcp_enabled);
  EXPECT_EQ(m->header_title(), "New Windows RDP Host");
  m->set_protocol(HostProtocol::Ssh);
  EXPECT_EQ(m->f.port_text, "22");
  EXPECT_EQ(m->f.username, "root");
  EXPECT_EQ(m->f.auth_type, AuthType::Password) << "the method is kept";

  m->f.port_text = "2222";
  m->f.username = "alice";
  for (auto p : {HostProtocol::Rdp, HostProtocol::Brisle, HostProtocol::Ssh}) {
    m->set_protocol(p);
    EXPECT_EQ(m->f.port_text, "2222");
    EXPECT_EQ(m->f.username, "alice");
  }

  m->f.hostname = " 123-456-789 ";
  m->set_protocol(HostProtocol::Brisle);
  EXPECT_EQ(m->f.brisle_device_id_text, "123 456 789");
  EXPECT_EQ(m->header_title(), "New Brisle Terminal Host");
  m->set_protocol(HostProtocol::Ssh);
  m->f.brisle_device_id_text.clear();
  m->f.hostname = "box.example";
  m->set_protocol(HostProtocol::Brisle);
  EXPECT_EQ(m->f.brisle_device_id_text, "");
}

TEST_F(HostEditorModelTest, SaveIsAllowedOnlyForCompleteFields) {
  store->hosts.set({host("peer", HostProtocol::Brisle), host("jump")});
  struct Case {
    std::string name;
    std::function<void(Fields&)> edit;
    bool valid;
  };
  const std::string hex64(64, 'a');
  const std::vector<Case> cases = {
      {"complete SSH host", [](Fields&) {}, true},
      {"name of blanks", [](Fields& f) { f.name = "  "; }, false},
      {"hostname of blanks", [](Fields& f) { f.hostname = " \n"; }, false},
      {"user of blanks", [](Fields& f) { f.username = " "; }, false},
      {"port with blanks", [](Fields& f) { f.port_text = " 22 "; }, true},
      {"port 0", [](Fields& f) { f.port_text = "0"; }, false},
      {"port 65536", [](Fields& f) { f.port_text = "65536"; }, false},
      {"port 22a", [](Fields& f) { f.port_text = "22a"; }, false},
      {"empty port", [](Fields& f) { f.port_text = ""; }, false},
      {"bastion deleted",
       [](Fields& f) {
         f.proxy_type = ProxyType::Brisle;
         f.brisle_proxy_host_id = "gone";
       },
       false},
      {"bastion saved",
       [](Fields& f) {
         f.proxy_type = ProxyType::Brisle;
         f.brisle_proxy_host_id = "peer";
       },
       true},
      {"bastion device id of eight digits",
       [](Fields& f) {
         f.proxy_type = ProxyType::Brisle;
         f.brisle_proxy_sub_mode = BrisleProxySubMode::DeviceId;
         f.brisle_proxy_device_id_text = "12345678";
       },
       false},
      {"RDP behind a jump host with an empty bastion",
       [](Fields& f) {
         f.host_protocol = HostProtocol::Rdp;
         f.jump_host_id = "jump";
         f.proxy_type = ProxyType::Brisle;
         f.brisle_proxy_host_id = "";
       },
       true},
      {"RDP with an empty bastion",
       [](Fields& f) {
         f.host_protocol = HostProtocol::Rdp;
         f.proxy_type = ProxyType::Brisle;
         f.brisle_proxy_host_id = "";
       },
       false},
      {"RDP gateway without a port",
       [](Fields& f) {
         f.host_protocol = HostProtocol::Rdp;
         f.rdp_gateway_hostname = "gw";
         f.rdp_gateway_port_text = "";
       },
       true},
      {"RDP gateway port 70000",
       [](Fields& f) {
         f.host_protocol = HostProtocol::Rdp;
         f.rdp_gateway_hostname = "gw";
         f.rdp_gateway_port_text = "70000";
       },
       false},
      {"RDP gateway port without a gateway",
       [](Fields& f) {
         f.host_protocol = HostProtocol::Rdp;
         f.rdp_gateway_port_text = "x";
       },
       true},
      {"peer with a device id",
       [](Fields& f) {
         f.host_protocol = HostProtocol::Brisle;
         f.hostname = "";
         f.brisle_device_id_text = "123 456 789";
       },
       true},
      {"peer with eight digits",
       [](Fields& f) {
         f.host_protocol = HostProtocol::Brisle;
         f.brisle_device_id_text = "12345678";
       },
       false},
      {"peer fingerprint of 63 digits",
       [&](Fields& f) {
         f.host_protocol = HostProtocol::Brisle;
         f.brisle_device_id_text = "123456789";
         f.brisle_pinned_fingerprint = hex64.substr(1);
       },
       false},
      {"peer fingerprint with a non-hex digit",
       [&](Fields& f) {
         f.host_protocol = HostProtocol::Brisle;
         f.brisle_device_id_text = "123456789";
         f.brisle_pinned_fingerprint = hex64.substr(1) + "g";
       },
       false},
      {"peer direct address without a port",
       [](Fields& f) {
         f.host_protocol = HostProtocol::Brisle;
         f.brisle_target_kind = BrisleTargetKind::DirectAddr;
         f.brisle_direct_addr_text = "10.0.0.9";
       },
       true},
      {"peer direct address with port 0",
       [](Fields& f) {
         f.host_protocol = HostProtocol::Brisle;
         f.brisle_target_kind = BrisleTargetKind::DirectAddr;
         f.brisle_direct_addr_text = "10.0.0.9:0";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = open(create());
    m->f.name = "box";
    m->f.hostname = "10.0.0.2";
    c.edit(m->f);
    EXPECT_EQ(m->is_valid(), c.valid);
  }
}

TEST_F(HostEditorModelTest, TheProtocolGuardCountsDependantsLive) {
  HostItem target = host("t");
  HostItem a = host("a"), b = host("b");
  a.jump_host_id = b.jump_host_id = "t";
  PortForwardItem rule;
  rule.id = "r1";
  rule.host_id = "t";
  store->hosts.set({target, a, b});
  store->port_forwards.set({rule});

  EXPECT_FALSE(open(create())->protocol_switch_block_reason()) << "a new host is never blocked";
  auto m = open(edit(target));
  EXPECT_EQ(m->protocol_switch_block_reason(),
            "Cannot switch protocol while used as a Jump Host (2) and with 1 SSH port forward(s).");
  store->port_forwards.set({});
  EXPECT_EQ(m->protocol_switch_block_reason(),
            "Cannot switch protocol while 2 host(s) use this host as an SSH Jump Host.");
  store->hosts.set({target});
  store->port_forwards.set({rule});
  EXPECT_EQ(m->protocol_switch_block_reason(),
            "Cannot switch protocol while 1 port forward rule(s) belong to this host.");
  const auto jumps = m->available_jump_hosts();
  EXPECT_TRUE(std::none_of(jumps.begin(), jumps.end(), [](const HostItem& h) { return h.id == "t"; }));

  HostItem peer = host("p", HostProtocol::Brisle);
  HostItem behind = host("x");
  behind.proxy_type = ProxyType::Brisle;
  behind.proxy_addr = "host:p";
  rule.host_id = "p";
  store->hosts.set({peer, behind});
  store->port_forwards.set({rule});
  auto pm = open(edit(peer));
  EXPECT_EQ(pm->protocol_switch_block_reason(),
            "Cannot switch protocol while 1 host(s) reference this Brisle bastion.");
  store->hosts.set({peer});
  EXPECT_FALSE(pm->protocol_switch_block_reason()) << "a peer desktop's port forwards do not block it";
}

TEST_F(HostEditorModelTest, TheProxyReactionFollowsThePickerOnlyAfterPopulation) {
  store->hosts.set({host("peer", HostProtocol::Brisle)});
  auto m = open(create());
  settle(*m);
  m->set_proxy_type(ProxyType::Tovan);
  EXPECT_EQ(m->f.proxy_addr, "127.0.0.1:18080");
  m->set_proxy_type(ProxyType::None);
  EXPECT_EQ(m->f.proxy_addr, "");
  m->f.proxy_addr = "10.0.0.5:1080";
  m->set_proxy_type(ProxyType::Socks5);
  EXPECT_EQ(m->f.proxy_addr, "10.0.0.5:1080");
  m->f.proxy_addr = "host:peer";
  m->set_proxy_type(ProxyType::Http);
  EXPECT_EQ(m->f.proxy_addr, "") << "a peer address is not a proxy address";
  m->set_proxy_type(ProxyType::Brisle);
  EXPECT_EQ(m->f.hostname, "127.0.0.1");
  EXPECT_EQ(m->f.brisle_proxy_host_id, "peer");

  HostItem saved = host("s");
  saved.proxy_type = ProxyType::Socks5;
  saved.proxy_addr = "device:123456789";
  auto e = open(edit(saved));
  EXPECT_EQ(e->f.proxy_addr, "device:123456789") << "population never runs the reaction";
}

TEST_F(HostEditorModelTest, TheSaveBuildsTheRecordAndKeepsWhatItDoesNotShow) {
  store->hosts.set({host("jump"), host("peer", HostProtocol::Brisle)});
  struct Case {
    std::string name;
    HostEditorMode mode;
    std::function<void(Fields&)> edit;
    std::function<void(const SavePlan&)> check;
    std::string refused = {};
  };
  HostItem rdp = host("r", HostProtocol::Rdp);
  rdp.extra = J{{"rdp", J{{"load_balance_info", "tsv://x"},
                          {"pcb", "blob"},
                          {"preconnection_id", 7u},
                          {"alternate_shell", "app.exe"},
                          {"shell_working_directory", "C:\\"},
                          {"gateway_usage_method", 2u},
                          {"domain", "OLD"}}},
                {"terminal_theme_id", "quarrin-deep-sea"},
                {"unknown", J{{"k", 1}}}};
  HostItem ssh = host("s");
  ssh.extra = J{{"terminal_theme_id", "some-custom-theme"}, {"unknown", "kept"}};
  ssh.keychain_ref = "ref-1";
  const std::vector<Case> cases = {
      {"tags", create(), [](Fields& f) { f.tags_text = " a , ,b,a, "; },
       [](const SavePlan& p) {
         EXPECT_EQ(p.input.tags, (std::vector<std::string>{"a", "b", "a"}));
       }},
      {"port 65535 and the local proxy default", create(),
       [](Fields& f) {
         f.port_text = " 65535 ";
         f.proxy_type = ProxyType::Tovan;
       },
       [](const SavePlan& p) {
         EXPECT_EQ(p.input.port, 65535);
         EXPECT_EQ(p.input.proxy_addr, "127.0.0.1:18080");
         EXPECT_FALSE(p.input.id);
         EXPECT_FALSE(p.input.keychain_ref);
       }},
      {"SOCKS5 without an address", create(), [](Fields& f) { f.proxy_type = ProxyType::Socks5; },
       [](const SavePlan& p) { EXPECT_FALSE(p.input.proxy_addr); }},
      {"bastion by saved host", create(),
       [](Fields& f) {
         f.proxy_type = ProxyType::Brisle;
         f.brisle_proxy_host_id = "peer";
       },
       [](const SavePlan& p) { EXPECT_EQ(p.input.proxy_addr, "host:peer"); }},
      {"bastion by device id with a hub", create(),
       [](Fields& f) {
         f.proxy_type = ProxyType::Brisle;
         f.brisle_proxy_sub_mode = BrisleProxySubMode::DeviceId;
         f.brisle_proxy_device_id_text = "123 456 789";
         f.brisle_hub_node_id = " node-1 ";
         f.brisle_proxy_passcode_draft = SecretString("code");
       },
       [](const SavePlan& p) {
         EXPECT_EQ(p.input.proxy_addr, "device:123456789");
         EXPECT_EQ(J(p.input.extra)["brisle"]["hub_node_id"], "node-1");
         EXPECT_TRUE(secret_counts(p)) << "the proxy passcode counts";
       }},
      {"bastion not chosen", create(),
       [](Fields& f) {
         f.proxy_type = ProxyType::Brisle;
         f.brisle_proxy_host_id = "";
       },
       nullptr, "Select a Brisle host asset to link."},
      {"bad port", create(), [](Fields& f) { f.port_text = "22a"; }, nullptr, "Invalid TCP port."},
      {"key file path trimmed; keep-alive 0 kept", create(),
       [](Fields& f) {
         f.auth_type = AuthType::KeyFile;
         f.key_path = " ~/.ssh/id_rsa ";
         f.keepalive_sec = 0;
       },
       [](const SavePlan& p) {
         EXPECT_EQ(p.input.key_path, "~/.ssh/id_rsa");
         EXPECT_EQ(p.input.keepalive_sec, 0u);
       }},
      {"MCP override only with MCP on", create(),
       [](Fields& f) {
         f.mcp_enabled = true;
         f.use_policy_override = true;
         f.mcp_policy_override = McpPolicyOverride::Standard;
       },
       [](const SavePlan& p) { EXPECT_EQ(p.input.mcp_policy_override, McpPolicyOverride::Standard); }},
      {"an RDP host keeps its launch settings, unknown keys and theme", edit(rdp),
       [](Fields& f) {
         f.rdp_domain = " CORP ";
         f.jump_host_id = "jump";
         f.proxy_type = ProxyType::Brisle;
         f.brisle_proxy_sub_mode = BrisleProxySubMode::DeviceId;
         f.brisle_proxy_device_id_text = "123456789";
         f.brisle_proxy_passcode_draft = SecretString("code");
         f.rdp_gateway_hostname = "gw";
         f.rdp_gateway_port_text = "";
       },
       [](const SavePlan& p) {
         J r = J(p.input.extra)["rdp"];
         EXPECT_EQ(r["load_balance_info"], "tsv://x");
         EXPECT_EQ(r["pcb"], "blob");
         EXPECT_EQ(r["preconnection_id"], 7);
         EXPECT_EQ(r["alternate_shell"], "app.exe");
         EXPECT_EQ(r["gateway_usage_method"], 2);
         EXPECT_EQ(r["domain"], "CORP");
         EXPECT_EQ(r["gateway_port"], 443);
         EXPECT_FALSE(r.contains("gateway_access_token"));
         EXPECT_EQ(J(p.input.extra)["terminal_theme_id"], "quarrin-deep-sea");
         EXPECT_EQ(J(p.input.extra)["unknown"], (J{{"k", 1}}));
         EXPECT_EQ(p.input.proxy_type, ProxyType::None) << "the jump host routes it";
         EXPECT_FALSE(p.input.proxy_addr);
         EXPECT_FALSE(secret_counts(p)) << "the proxy passcode of an unused bastion is not sent";
         EXPECT_EQ(p.input.auth_type, AuthType::Password);
         EXPECT_FALSE(p.input.mcp_enabled);
       }},
      {"bad gateway port", edit(rdp),
       [](Fields& f) {
         f.rdp_gateway_hostname = "gw";
         f.rdp_gateway_port_text = "x";
       },
       nullptr, "Invalid RD Gateway port."},
      {"an SSH host keeps a theme id it cannot resolve", edit(ssh), [](Fields&) {},
       [](const SavePlan& p) {
         EXPECT_EQ(J(p.input.extra)["terminal_theme_id"], "some-custom-theme");
         EXPECT_EQ(J(p.input.extra)["unknown"], "kept");
         EXPECT_EQ(p.input.id, "s");
         EXPECT_EQ(p.input.keychain_ref, "ref-1");
         EXPECT_FALSE(p.theme_changed);
       }},
      {"peer user names and device id", create(),
       [](Fields& f) {
         f.host_protocol = HostProtocol::Brisle;
         f.username = "Administrator";
         f.brisle_device_id_text = "br:123-456-789";
         f.brisle_pinned_fingerprint = std::string(64, 'A');
       },
       [](const SavePlan& p) {
         EXPECT_EQ(p.input.username, "brisle");
         EXPECT_EQ(p.input.hostname, "123456789");
         EXPECT_EQ(p.input.port, 28418);
         EXPECT_EQ(J(p.input.extra)["brisle"]["device_id"], "123456789");
         EXPECT_EQ(J(p.input.extra)["brisle"]["pinned_fingerprint"], std::string(64, 'a'));
       }},
      {"peer user differing in case", create(),
       [](Fields& f) {
         f.host_protocol = HostProtocol::Brisle;
         f.username = "Root";
         f.brisle_device_id_text = "123456789";
       },
       [](const SavePlan& p) { EXPECT_EQ(p.input.username, "Root"); }},
      {"peer direct address in IPv6", create(),
       [](Fields& f) {
         f.host_protocol = HostProtocol::Brisle;
         f.brisle_target_kind = BrisleTargetKind::DirectAddr;
         f.brisle_direct_addr_text = "[fe80::1]";
       },
       [](const SavePlan& p) {
         EXPECT_EQ(p.input.hostname, "fe80::1");
         EXPECT_EQ(p.input.port, 28418);
         EXPECT_EQ(J(p.input.extra)["brisle"]["direct_addr"], "[fe80::1]:28418");
       }},
      {"peer fingerprint of 63 digits", create(),
       [](Fields& f) {
         f.host_protocol = HostProtocol::Brisle;
         f.brisle_device_id_text = "123456789";
         f.brisle_pinned_fingerprint = std::string(63, 'a');
       },
       nullptr, "Invalid pinned public key fingerprint — enter 64 hex characters or leave blank."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = open(c.mode);
    if (m->f.name.empty()) m->f.name = " box ";
    if (m->f.hostname.empty()) m->f.hostname = "10.0.0.2";
    c.edit(m->f);
    if (!c.refused.empty()) {
      EXPECT_EQ(refusal(*m), c.refused);
      continue;
    }
    const SavePlan p = plan(*m);
    EXPECT_EQ(p.input.name, c.mode.id().starts_with("edit") ? p.input.name : "box");
    c.check(p);
  }
}

TEST_F(HostEditorModelTest, OnlyDraftsOfTheChosenMethodCountAndStoredFieldsAreKept) {
  CredentialSecret stored;
  stored.password = SecretString("old-password");
  stored.private_key_pem = SecretString("old-key");
  stored.passphrase = SecretString("old-phrase");
  stored.access_key_hex = SecretString("ff");
  struct Case {
    std::string name;
    HostProtocol protocol;
    AuthType auth;
    std::function<void(SecretInputs&)> type;
    bool counts;
    std::function<void(const CredentialSecret&)> check;
  };
  const std::vector<Case> cases = {
      {"nothing typed", HostProtocol::Ssh, AuthType::Password, [](SecretInputs&) {}, false, nullptr},
      {"a passphrase under password", HostProtocol::Ssh, AuthType::Password,
       [](SecretInputs& s) { s.passphrase = SecretString("p"); }, false, nullptr},
      {"a password typed before choosing the agent", HostProtocol::Ssh, AuthType::Agent,
       [](SecretInputs& s) { s.password = SecretString("p"); }, false, nullptr},
      {"a passphrase under key file", HostProtocol::Ssh, AuthType::KeyFile,
       [](SecretInputs& s) {
         s.passphrase = SecretString("new-phrase");
         s.password = SecretString("ignored");
       },
       true,
       [](const CredentialSecret& c) {
         EXPECT_EQ(text(c.passphrase), "new-phrase");
         EXPECT_EQ(text(c.password), "old-password");
         EXPECT_EQ(text(c.private_key_pem), "old-key");
         EXPECT_FALSE(c.access_key_hex);
       }},
      {"a managed key", HostProtocol::Ssh, AuthType::KeyManaged,
       [](SecretInputs& s) { s.private_key_pem = SecretString("new-key"); }, true,
       [](const CredentialSecret& c) {
         EXPECT_EQ(text(c.private_key_pem), "new-key");
         EXPECT_EQ(text(c.passphrase), "old-phrase");
       }},
      {"keyboard-interactive password", HostProtocol::Ssh, AuthType::KeyboardInteractive,
       [](SecretInputs& s) { s.password = SecretString("otp-pass"); }, true,
       [](const CredentialSecret& c) { EXPECT_EQ(text(c.password), "otp-pass"); }},
      {"RDP gateway password only", HostProtocol::Rdp, AuthType::Password,
       [](SecretInputs& s) { s.gateway_password = SecretString("gw"); }, true,
       [](const CredentialSecret& c) {
         EXPECT_EQ(text(c.gateway_password), "gw");
         EXPECT_EQ(text(c.password), "old-password");
       }},
      {"peer passcode", HostProtocol::Brisle, AuthType::Password,
       [](SecretInputs& s) {
         s.passcode = SecretString("123456");
         s.password = SecretString("ignored");
       },
       true,
       [](const CredentialSecret& c) {
         EXPECT_EQ(text(c.brisle_passcode), "123456");
         EXPECT_EQ(text(c.password), "old-password");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SavePlan p;
    p.input.protocol = c.protocol;
    p.auth_type = c.auth;
    c.type(p.secrets);
    EXPECT_EQ(secret_counts(p), c.counts);
    if (c.check) c.check(merge_secret(p, stored));
  }
  SavePlan fresh;
  fresh.auth_type = AuthType::Password;
  fresh.secrets.password = SecretString("only");
  const CredentialSecret alone = merge_secret(fresh, std::nullopt);
  EXPECT_EQ(text(alone.password), "only");
  EXPECT_FALSE(alone.passphrase) << "a missing stored item gives only the new drafts";
}

TEST(HostEditorParts, KeepaliveShowsWhatTheEngineRuns) {
  LanguageStore l;
  EXPECT_EQ(keepalive_label(0, l), "Default (15s)");
  EXPECT_EQ(keepalive_label(30, l), "30s");
  EXPECT_EQ(keepalive_label(120, l), "120s");
  EXPECT_EQ(keepalive_label(300, l), "120s (max)");
  EXPECT_EQ(step_keepalive(30, 1), 40);
  EXPECT_EQ(step_keepalive(30, -1), 20);
  EXPECT_EQ(step_keepalive(0, -1), 0);
  EXPECT_EQ(step_keepalive(120, 1), 120);
  EXPECT_EQ(step_keepalive(300, -1), 110);
}

// What ssh-keygen prints for a command, or nothing.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(HostEditorParts, AKeyIsDescribedByItsTypeAndFingerprintOnly) {
  char tmpl[] = "/tmp/qhkXXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  run("ssh-keygen -q -t ed25519 -N '' -C t -f " + dir + "/ed >/dev/null 2>&1");
  run("ssh-keygen -q -t ed25519 -N secret -C t -f " + dir + "/enc >/dev/null 2>&1");
  run("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C t -f " + dir + "/rsa >/dev/null 2>&1");
  const std::string ed = read(dir + "/ed");
  if (ed.empty()) GTEST_SKIP() << "ssh-keygen is missing";
  const std::string expected = run("ssh-keygen -l -E sha256 -f " + dir + "/ed.pub");

  const KeySummary s = describe_private_key("\n" + ed + "\n");
  EXPECT_TRUE(s.is_private_key);
  EXPECT_EQ(s.type, "ssh-ed25519");
  EXPECT_NE(expected.find(s.fingerprint), std::string::npos) << expected << " vs " << s.fingerprint;
  EXPECT_FALSE(s.encrypted);
  const KeySummary enc = describe_private_key(read(dir + "/enc"));
  EXPECT_TRUE(enc.encrypted);
  EXPECT_EQ(enc.type, "ssh-ed25519");
  const KeySummary rsa = describe_private_key(read(dir + "/rsa"));
  EXPECT_TRUE(rsa.is_private_key);
  EXPECT_EQ(rsa.type, "RSA (PEM)");
  for (std::string_view junk : {"hello", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n-----END OPENSSH PRIVATE KEY-----",
                                "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE t"})
    EXPECT_FALSE(describe_private_key(junk).is_private_key) << junk;
  std::filesystem::remove_all(dir);
}

class HostEditorSaveTest : public HostEditorModelTest {
 protected:
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  ToastPresenter toasts{clock};
  int dismissed = 0;

  std::unique_ptr<HostEditorModel> open_saving(HostEditorMode mode) {
    auto m = std::make_unique<HostEditorModel>(*store, std::move(mode), &toasts, language);
    m->populate();
    m->on_dismiss = [this] { ++dismissed; };
    settle(*m);
    return m;
  }
  // The daemon answers a host save with the record it was sent, as saved.
  void answer_saves() {
    transport->handler = [](const RpcRequest& r) {
      HostItem h = read<HostItem>(*r.params);
      if (h.id.empty()) h.id = "new-id";
      return testing::ok_answer(r, write(h));
    };
  }
};

TEST_F(HostEditorSaveTest, AStoredSecretIsCarriedOverFieldByField) {
  auto keyring = std::static_pointer_cast<testing::RecordingSecretStore>(store->keyring());
  CredentialSecret stored;
  stored.password = SecretString("old-password");
  keyring->inner.save_credential(stored, "ref-1");
  HostItem h = host("h1");
  h.keychain_ref = "ref-1";
  store->hosts.set({h});
  answer_saves();

  auto m = open_saving(edit(h));
  m->f.auth_type = AuthType::KeyFile;
  m->f.passphrase_draft = SecretString("new-phrase");
  m->save();
  EXPECT_TRUE(m->f.is_saving);
  EXPECT_EQ(m->save_title(), "Saving...");
  m->save();  // a second press while saving does nothing
  ASSERT_TRUE(pump_until(app, [&] { return dismissed == 1; }));
  EXPECT_EQ(transport->calls_of("hosts.update").size(), 1u);
  const auto now = keyring->inner.fetch_credential("ref-1");
  ASSERT_TRUE(now);
  EXPECT_EQ(text(now->password), "old-password");
  EXPECT_EQ(text(now->passphrase), "new-phrase");
  EXPECT_TRUE(m->f.passphrase_draft.empty()) << "drafts are cleared after a save";
  EXPECT_EQ(*toasts.toast_message, "Updated host h1");
  EXPECT_FALSE(m->f.is_saving);
}

TEST_F(HostEditorSaveTest, ARefusalKeepsEveryDraftAndTheNextSaveReadsTheKeyringAgain) {
  transport->handler = [](const RpcRequest& r) {
    return testing::refuse(r, TovanErrorCode::InvalidParams, "name is too long");
  };
  auto m = open_saving(create());
  m->f.name = "box";
  m->f.hostname = "10.0.0.3";
  m->f.auth_type = AuthType::Password;
  m->f.password_draft = SecretString("typed");
  m->save();
  ASSERT_TRUE(pump_until(app, [&] { return !m->f.is_saving; }));
  ASSERT_TRUE(m->f.error_message);
  EXPECT_NE(m->f.error_message->find("name is too long"), std::string::npos);
  EXPECT_EQ(m->f.password_draft.view(), "typed");
  EXPECT_EQ(dismissed, 0);
  auto keyring = std::static_pointer_cast<testing::RecordingSecretStore>(store->keyring());
  EXPECT_TRUE(keyring->saved_refs().size() == 1 && !keyring->inner.fetch_credential(keyring->saved_refs()[0]))
      << "the secret written for the refused host was taken back";
}

TEST_F(HostEditorSaveTest, AKeyringThatCannotBeReadStopsTheSave) {
  auto keyring = std::make_shared<testing::RecordingSecretStore>();
  keyring->locked_fetches = true;
  StoreServices services;
  services.main = &app.main();
  services.background = &app.background();
  services.keyring = keyring;
  store = std::make_unique<AppStore>(std::move(services), std::shared_ptr<CoreRPCTransport>(transport),
                                     std::filesystem::path("/nonexistent/quarrin-data"));
  answer_saves();
  HostItem h = host("h1");
  h.keychain_ref = "ref-1";
  store->hosts.set({h});
  auto m = open_saving(edit(h));
  m->f.password_draft = SecretString("new");
  m->save();
  ASSERT_TRUE(pump_until(app, [&] { return !m->f.is_saving; }));
  EXPECT_NE(m->f.error_message.value_or("").find("The keyring is locked"), std::string::npos);
  EXPECT_EQ(keyring->saved_refs().size(), 0u) << "the stored item is left as it was";
  EXPECT_TRUE(transport->calls_of("hosts.update").empty());

  m->f.password_draft.clear();
  m->f.name = "renamed";
  m->save();  // nothing typed: no secret, no read
  ASSERT_TRUE(pump_until(app, [&] { return dismissed == 1; }));
  EXPECT_EQ(transport->calls_of("hosts.update").size(), 1u);
}

// No Secret Service on the bus: a password host is saved all the same, under a reference of its
// own that the daemon will fetch (and the store then asks the person), and the toast says the
// password will be asked at each connection; no D-Bus text is shown. A key host still fails.
TEST_F(HostEditorSaveTest, WithoutAKeyringAPasswordHostSavesAndItsPasswordIsAskedEachTime) {
  StoreServices services;
  services.main = &app.main();
  services.background = &app.background();
  auto no_keyring = std::make_shared<testing::RecordingSecretStore>();
  no_keyring->unavailable = true;
  services.keyring = no_keyring;
  store = std::make_unique<AppStore>(std::move(services), std::shared_ptr<CoreRPCTransport>(transport),
                                     std::filesystem::path("/nonexistent/quarrin-data"));
  transport->handler = [](const RpcRequest& r) {
    JsonValue h = *r.params;
    if (!h.contains("id")) h["id"] = "new-id";
    return testing::ok_answer(r, h);
  };
  const std::string asked = ". There is no keyring on this desktop: the password will be asked at each connection.";
  for (const char* typed : {"typed", ""}) {
    SCOPED_TRACE(typed);
    auto m = open_saving(create());
    m->f.name = "box";
    m->f.hostname = "10.0.0.3";
    m->f.auth_type = AuthType::Password;
    m->f.password_draft = SecretString(typed);
    m->save();
    ASSERT_TRUE(pump_until(app, [&] { return !m->f.is_saving; }));
    EXPECT_FALSE(m->f.error_message) << *m->f.error_message;
    const JsonValue sent = *transport->calls_of("hosts.create").back().params;
    ASSERT_TRUE(sent.contains("keychain_ref") && sent["keychain_ref"].is_string()) << sent.dump();
    EXPECT_EQ(sent["keychain_ref"].get<std::string>().size(), 36u);
    if (*typed) {
      EXPECT_EQ(*toasts.toast_message, "Added host box" + asked);
      EXPECT_EQ(toasts.toast_kind(), ToastKind::Notice);
    }
  }
  HostItem h = host("h1");
  h.auth_type = AuthType::Password;
  h.keychain_ref = "ref-1";
  store->hosts.set({h});
  auto m = open_saving(edit(h));
  m->f.password_draft = SecretString("new");
  m->save();
  ASSERT_TRUE(pump_until(app, [&] { return !m->f.is_saving; }));
  EXPECT_FALSE(m->f.error_message);
  EXPECT_EQ(read<HostItem>(*transport->calls_of("hosts.update").back().params).keychain_ref, "ref-1");
  EXPECT_EQ(*toasts.toast_message, "Updated host h1" + asked);

  auto keyed = open_saving(edit(h));
  keyed->f.auth_type = AuthType::KeyFile;
  keyed->f.key_path = "/k/id";
  keyed->f.passphrase_draft = SecretString("phrase");
  keyed->save();
  ASSERT_TRUE(pump_until(app, [&] { return !keyed->f.is_saving; }));
  EXPECT_TRUE(keyed->f.error_message) << "a key's passphrase is not asked at connect";
}

}  // namespace
}  // namespace quarrin::app
