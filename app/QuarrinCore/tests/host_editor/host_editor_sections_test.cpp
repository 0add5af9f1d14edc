// The RDP and peer-desktop sections of the host editor without a display: device ids grouped as
// typed in both fields, the advice lines, the hub notice, the hub node picker's entries and
// warnings, the resolution presets with the guarded size copy, the scale list and the RD Gateway
// group's label and open state.
#include <gtest/gtest.h>

#include "quarrin/app/host_editor/host_editor_sections.hpp"
#include "quarrin/app/support/language.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using namespace host_editor;
using testing::pump_until;
using J = JsonValue;
using peer::SorvaneKind;
using peer::SorvaneMode;

class HostEditorSectionsTest : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "host-editor-sections"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  LanguageStore language;

  std::unique_ptr<HostEditorModel> open(HostEditorMode mode) {
    auto m = std::make_unique<HostEditorModel>(*store, std::move(mode), nullptr, language);
    m->populate();
    return m;
  }
  void settle(HostEditorModel& m) {
    ASSERT_TRUE(pump_until(app, [&] { return m.did_populate(); }));
  }
};

HostItem rdp_host(J rdp) {
  HostItem h;
  h.id = "r";
  h.name = "win";
  h.hostname = "10.0.0.9";
  h.username = "Administrator";
  h.protocol = HostProtocol::Rdp;
  h.port = 3389;
  h.extra = J{{"rdp", std::move(rdp)}};
  return h;
}

TEST_F(HostEditorSectionsTest, DeviceIdsAreGroupedAsTypedInBothFieldsAndWarnedOtherwise) {
  struct Case {
    std::string typed, shown;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"123-456-789", "123 456 789", false},
      {"123456789", "123 456 789", false},
      {"Device: 123 456 789", "123 456 789", false},
      {"br:123456789", "123 456 789", false},
      {"BRISLE:device:123-456 789", "123 456 789", false},
      {"123 456 789", "123 456 789", false},
      {"012345678", "012345678", true},
      {"12345678", "12345678", true},
      {"1234567890", "1234567890", true},
      {"12345678a", "12345678a", true},
      {"-123456789", "-123456789", true},
      {"123456789-", "123456789-", true},
      {"   ", "   ", false},
      {"", "", false},
  };
  auto m = open(HostEditorMode{HostEditorMode::Create{}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    m->set_device_id_text(c.typed);
    EXPECT_EQ(m->f.brisle_device_id_text, c.shown);
    m->set_proxy_device_id_text(c.typed);
    EXPECT_EQ(m->f.brisle_proxy_device_id_text, c.shown) << "the bastion card's field";
    EXPECT_EQ(device_id_warning(m->f.brisle_device_id_text, language).has_value(), c.warns);
  }
  EXPECT_EQ(*device_id_warning("12345678", language), "Enter a valid 9-digit Brisle Device ID");
  EXPECT_EQ(regrouped_device_id("123 456 789"), std::nullopt) << "already grouped: the cycle of changes ends";
}

TEST(HostEditorSectionParts, DirectAddressAndFingerprintWarnings) {
  LanguageStore language;
  struct Case {
    std::string text;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{{"nas.local", false},
                                         {"192.168.1.50:28418", false},
                                         {"  ", false},
                                         {"[fe80::1]", false},
                                         {"[fe80::1]:28418", false},
                                         {"host:0", true},
                                         {"host:65536", true},
                                         {"a:b:c", true},
                                         {"host:", true},
                                         {"my host", true},
                                         {"tcp://host:1", true},
                                         {"-host", true},
                                         {"[]:1", true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(direct_address_warning(c.text, language).has_value(), c.warns);
  }
  EXPECT_EQ(*direct_address_warning("host:0", language),
            "Enter a valid direct address (e.g. 192.168.1.50:28418, port 1\u201365535)");

  const std::string hex64 = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  for (const Case& c : std::vector<Case>{{hex64, false},
                                         {"  " + hex64 + " ", false},
                                         {"", false},
                                         {"   ", false},
                                         {hex64.substr(1), true},
                                         {hex64 + "a", true},
                                         {"g" + hex64.substr(1), true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fingerprint_warning(c.text, language).has_value(), c.warns);
  }
  EXPECT_EQ(*fingerprint_warning("xyz", language),
            "Fingerprint must be 64 hex characters (0-9, a-f), or blank for automatic first-connect TOFU pinning");
}

TEST(HostEditorSectionParts, TheHubNoticeNeedsADeviceIdFollowingAGlobalHubThatCannotCrossNetworks) {
  BrisleP2pStatus built_in;
  BrisleP2pStatus direct;
  direct.hub_mode = SorvaneMode::DirectOnly;
  BrisleP2pStatus unconfigured;
  unconfigured.hub_mode = SorvaneMode::SelfHosted;
  BrisleP2pStatus configured = unconfigured;
  configured.configured = true;
  BrisleP2pStatus with_node = unconfigured;
  with_node.active_node = BrisleP2pNodeConfig{};

  Fields f;
  f.brisle_target_kind = BrisleTargetKind::DeviceId;
  EXPECT_FALSE(shows_hub_notice(f, built_in));
  EXPECT_TRUE(shows_hub_notice(f, direct));
  EXPECT_TRUE(shows_hub_notice(f, unconfigured));
  EXPECT_FALSE(shows_hub_notice(f, configured));
  EXPECT_FALSE(shows_hub_notice(f, with_node));
  for (std::string node : {"ostrel-builtin", "direct", "gone-node"}) {
    f.brisle_hub_node_id = node;
    EXPECT_FALSE(shows_hub_notice(f, direct)) << node << ": the host names a node of its own";
  }
  f.brisle_hub_node_id.clear();
  f.brisle_target_kind = BrisleTargetKind::DirectAddr;
  EXPECT_FALSE(shows_hub_notice(f, direct)) << "a direct address needs no hub";
}

TEST(HostEditorSectionParts, HubNodeEntriesAndWarningsOrphanFirstCustomNodesInTheStatusOrder) {
  LanguageStore language;
  auto node = [](std::string id, std::string name, std::string addr) {
    BrisleP2pNodeConfig n;
    n.id = std::move(id);
    n.name = std::move(name);
    n.signal_addr = std::move(addr);
    return n;
  };
  BrisleP2pStatus status;
  auto marked = node("official-2", "Marked", "a:1");
  marked.is_builtin = true;
  auto builtin_kind = node("cloud", "Cloud", "b:1");
  builtin_kind.hub_kind = SorvaneKind::BuiltIn;
  status.nodes = {node("zz-node", "Zed", "zed.lan:7000"), marked, node("OSTREL-BUILTIN", "Dup", "c:1"), builtin_kind,
                  node("aa-node", "Alpha", "alpha.lan:7000")};

  Fields f;
  f.host_protocol = HostProtocol::Brisle;
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& e : hub_node_entries(f, status, language))
      out.push_back((e.divider_before ? "| " : "") + e.text + " = " + e.value);
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "Follow Global (Built-in Sorvane) = ", "Built-in Sorvane (Official) = ostrel-builtin",
                         "| Self-Hosted: Zed (zed.lan:7000) = zz-node", "Self-Hosted: Alpha (alpha.lan:7000) = aa-node",
                         "| Direct Only = direct"}));
  EXPECT_FALSE(hub_node_warning(f, status, language));

  f.brisle_hub_node_id = "aa-node";
  EXPECT_FALSE(is_orphaned_sorvane_node_id(f, status)) << "a listed node";
  f.brisle_hub_node_id = " deadbeef-0123 ";
  EXPECT_TRUE(is_orphaned_sorvane_node_id(f, status));
  const auto entries = hub_node_entries(f, status, language);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2], (HubNodeEntry{"\u26A0 Deleted Self-Hosted Node ( deadbee\u2026)", " deadbeef-0123 ", true}))
      << "it selects the value as stored";
  EXPECT_EQ(*hub_node_warning(f, status, language),
            "This host references a deleted self-hosted Sorvane node (fail-closed: will not silently fall back to "
            "Built-in). Please select another Sorvane node or Follow Global.");
  f.brisle_hub_node_id = "official-2";
  EXPECT_TRUE(is_orphaned_sorvane_node_id(f, status)) << "a node marked built-in is never a custom one";
  f.brisle_hub_node_id = "aa-node";
  EXPECT_TRUE(is_orphaned_sorvane_node_id(f, BrisleP2pStatus{})) << "a status without nodes: every id is deleted";

  // Direct only: warned where the peer is reached by device id; never an orphan.
  f.brisle_hub_node_id = "direct";
  EXPECT_FALSE(is_orphaned_sorvane_node_id(f, BrisleP2pStatus{}));
  EXPECT_EQ(*hub_node_warning(f, BrisleP2pStatus{}, language),
            "Direct Only disables Sorvane signaling; 9-digit Device ID connections will fail unless a LAN direct "
            "endpoint is configured and reachable.");
  f.brisle_target_kind = BrisleTargetKind::DirectAddr;
  EXPECT_FALSE(is_direct_only_on_device_id_target(f));
  f.host_protocol = HostProtocol::Ssh;
  EXPECT_FALSE(is_direct_only_on_device_id_target(f)) << "no peer tunnel";
  f.proxy_type = ProxyType::Brisle;
  EXPECT_TRUE(is_direct_only_on_device_id_target(f)) << "the bastion card's case";
  f.brisle_hub_node_id = " direct";
  EXPECT_FALSE(is_direct_only_on_device_id_target(f)) << "compared untrimmed";
  EXPECT_FALSE(is_orphaned_sorvane_node_id(f, status)) << "trimmed, it is direct only";

  // The first entry names the hub in use.
  BrisleP2pStatus direct_only;
  direct_only.hub_mode = SorvaneMode::DirectOnly;
  EXPECT_EQ(hub_node_entries(f, direct_only, language).front().text, "Follow Global (Direct Only)");
  language.set_language(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(hub_node_entries(f, BrisleP2pStatus{}, language)[1].text, "内置 Sorvane（官方）");
}

TEST_F(HostEditorSectionsTest, PresetsKeepAStoredCustomSizeUntilAnotherIsChosen) {
  auto m = open(HostEditorMode{HostEditorMode::Edit{
      rdp_host(J{{"resolution_mode", "fixed"}, {"width", 1366}, {"height", 768}, {"scale_percent", 175}})}});
  // During population a preset does not overwrite the saved size.
  m->set_fixed_preset(1280, 800);
  EXPECT_EQ(m->f.rdp_custom_width, 1366);
  m->set_fixed_preset(1366, 768);
  settle(*m);

  const ResolutionPreset stored{m->f.rdp_fixed_width, m->f.rdp_fixed_height};
  EXPECT_EQ(stored.id(), "1366x768");
  auto labels = [&](const ResolutionPreset& current) {
    std::vector<std::string> out;
    for (const auto& p : available_resolution_presets(current)) out.push_back(preset_label(p, language));
    return out;
  };
  EXPECT_EQ(labels(stored),
            (std::vector<std::string>{"1280 \u00D7 800", "1440 \u00D7 900", "1920 \u00D7 1080", "2560 \u00D7 1440",
                                      "3840 \u00D7 2160", "1366 \u00D7 768 (Custom)"}));
  m->set_fixed_preset(1920, 1080);
  EXPECT_EQ(m->f.rdp_custom_width, 1920);
  EXPECT_EQ(m->f.rdp_custom_height, 1080) << "the chosen preset is also the size of the other modes";
  EXPECT_EQ(labels({m->f.rdp_fixed_width, m->f.rdp_fixed_height}).size(), 5u) << "the custom entry is gone";

  // Chosen in fixed mode, saved in dynamic fit: the preset's size.
  m->f.name = "win";
  m->f.rdp_resolution_mode = RdpResolutionMode::DynamicFit;
  auto plan = m->plan_save();
  ASSERT_TRUE(std::holds_alternative<SavePlan>(plan));
  const auto& rdp = std::get<SavePlan>(plan).input.extra["rdp"];
  EXPECT_EQ(rdp["width"], 1920);
  EXPECT_EQ(rdp["height"], 1080);

  EXPECT_EQ(m->f.rdp_scale_percent, 175);
  std::vector<std::string> scales;
  for (auto s : available_scale_percents(m->f.rdp_scale_percent)) scales.push_back(scale_label(s));
  EXPECT_EQ(scales, (std::vector<std::string>{"100%", "125%", "150%", "175%", "200%"}));
  EXPECT_EQ(available_scale_percents(125).size(), 4u);
  EXPECT_EQ(available_scale_percents(500).back(), 500);
  language.set_language(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(preset_label({1366, 768}, language), "1366 \u00D7 768（自定义）");
}

TEST_F(HostEditorSectionsTest, TheGatewayLabelAndOpenStateFollowTheStoredGateway) {
  struct Case {
    std::string name;
    J rdp;
    std::optional<std::string> host;
    bool sealed, open;
  };
  const std::vector<Case> cases = {
      {"nothing stored", J::object(), std::nullopt, false, false},
      {"a gateway host", J{{"gateway_hostname", "gw.corp.example"}}, "gw.corp.example", false, true},
      {"a pin alone", J{{"trusted_gateway_cert_sha256", "ab12"}}, std::nullopt, true, true},
      {"an empty pin", J{{"trusted_gateway_cert_sha256", ""}}, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = open(HostEditorMode{HostEditorMode::Edit{rdp_host(c.rdp)}});
    EXPECT_EQ(gateway_label(m->f), (GatewayLabel{c.host, c.sealed}));
    EXPECT_EQ(m->f.is_gateway_expanded, c.open);
  }
  Fields f;
  f.rdp_gateway_hostname = "   ";
  EXPECT_EQ(gateway_label(f).host, std::nullopt) << "spaces only: no host";
  f.rdp_gateway_hostname = "  gw.example ";
  EXPECT_EQ(gateway_label(f).host, "  gw.example ") << "shown as typed";
  f.rdp_trusted_gateway_cert_sha256.reset();
  EXPECT_FALSE(gateway_label(f).sealed) << "cleared";
}

TEST(HostEditorSectionParts, MenusAndTheSharedFolderStart) {
  LanguageStore language;
  std::vector<std::string> shells;
  for (const auto& s : shell_menu()) shells.push_back(s ? shell_title(*s, language) : "--");
  EXPECT_EQ(shells,
            (std::vector<std::string>{"Auto Detect", "--", "Zsh (Unix)", "Bash (Unix)", "Fish (Unix)", "sh (POSIX)",
                                      "--", "PowerShell 7 (pwsh)", "Windows PowerShell", "CMD", "WSL"}));
  EXPECT_NE(bastion_hint(HostProtocol::Rdp, language).find("RDP (:3389)"), std::string::npos);
  EXPECT_NE(bastion_hint(HostProtocol::Ssh, language).find("SSH (:22)"), std::string::npos);
  EXPECT_EQ(resolution_mode_label(RdpResolutionMode::NativeHiDpi, language), "Native HiDPI");
  EXPECT_NE(keyboard_mapping_note(RdpKeyboardMapping::SuperAsControl, language),
            keyboard_mapping_note(RdpKeyboardMapping::RawPc, language));

  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  EXPECT_EQ(shared_folder_start("  "), std::nullopt);
  EXPECT_EQ(shared_folder_start(" ~/Shared "), home + "/Shared");
  EXPECT_EQ(shared_folder_start("~"), home);
  EXPECT_EQ(shared_folder_start("~other/x"), "~other/x");
  EXPECT_EQ(shared_folder_start("/srv/share"), "/srv/share");
  language.set_language(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(shell_title(BrisleShellKind::Auto, language), "自动检测");
}

}  // namespace
}  // namespace quarrin::app
