// The sidebar's peer host menus without a display: what a peer desktop and a host behind one get
// (per target kind, with and without a pooled link and bastion children), the "Copy" and
// "Sorvane Node" submenus with what they copy and mark, and what the entries do over a scripted
// daemon (probe, hub node, hand-off, pooled link, the sheet and editor targets).
#include <gtest/gtest.h>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/sidebar/host_actions.hpp"
#include "quarrin/app/sidebar/menus.hpp"
#include "quarrin/app/sidebar/view_state.hpp"
#include "quarrin/app/peer/peer_host_queries.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "store_support.hpp"
#include "menu_labels.hpp"
#include "../peer/recording_opener.hpp"

namespace quarrin::app::sidebar {
namespace {

using testing::pump_until;
using J = JsonValue;
using A = HostMenuAction;

// The device fixture pins this value and the copy test expects it back unchanged, so both sides
// read the one constant.
constexpr std::string_view kFingerprint = "ab01ab01ab01ab01ab01ab01ab01ab01ab01ab01ab01ab01ab01ab01ab01ab01";

// Builds a peer desktop the way the store would hold it. The port 28418 set here comes back in the
// expected direct address "[fd00::5]:28418", so changing it changes the copy tests too.
HostItem peer_host(std::string id, std::string name, std::string hostname, J brisle) {
  HostItem h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.protocol = HostProtocol::Brisle;
  h.hostname = std::move(hostname);
  h.port = 28418;
  h.username = "brisle";
  // A null value gives an empty `extra` with no "brisle" key, which is how the `bare` fixture gets
  // a host without peer settings. Otherwise the settings are nested one level down under "brisle".
  h.extra = brisle.is_null() ? J::object() : J{{"brisle", std::move(brisle)}};
  return h;
}

// Builds a host reached through a peer: `proxy_type` marks the route and `proxy_addr` holds the
// reference to the peer as text. The port follows the protocol, 3389 for RDP and otherwise 22, and
// returns in labels such as "Probe Brisle Tunnel (:3389)".
HostItem routed(std::string id, std::string name, std::string proxy, HostProtocol protocol = HostProtocol::Ssh) {
  HostItem h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.protocol = protocol;
  h.hostname = "10.0.0.1";
  h.port = protocol == HostProtocol::Rdp ? 3389 : 22;
  h.username = "admin";
  h.proxy_type = ProxyType::Brisle;
  h.proxy_addr = std::move(proxy);
  return h;
}

using menu_labels::labels;

// The submenu whose label starts with `title`; fails the test when there is none.
const std::vector<HostMenuEntry>& sub(const std::vector<HostMenuEntry>& menu, std::string_view title) {
  // Static, so that the reference returned on failure outlives the call. On success the reference
  // points into `menu`: with a temporary menu the result must be used in the same expression or
  // copied.
  static const std::vector<HostMenuEntry> none;
  for (const auto& e : menu)
    if (e.action == A::Submenu && e.label.starts_with(title)) return e.children;
  // This records a failure without leaving the test, so the caller goes on with an empty list.
  ADD_FAILURE() << "no submenu " << title;
  return none;
}

// Each copy entry as "label => copied text".
std::vector<std::string> copies(const std::vector<HostMenuEntry>& copy_menu) {
  // An entry that is neither a divider nor a CopyText entry is shown as "(address)", since it
  // carries no text to list here. A CopyText entry without an argument would show "?" and so fail
  // the comparison instead of passing unseen.
  std::vector<std::string> out;
  for (const auto& e : copy_menu)
    out.push_back(e.action == A::Separator  ? "--"
                  : e.action == A::CopyText ? e.label + " => " + e.argument.value_or("?")
                                            : e.label + " => (address)");
  return out;
}

// Returns the labels of the marked entries in menu order, looking at this level alone and not into
// submenus. An empty result means nothing is marked, which two hub node cases expect.
std::vector<std::string> checked(const std::vector<HostMenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu)
    if (e.checked) out.push_back(e.label);
  return out;
}

// Holds a store over a scripted transport and the actions under test. Members are built in the
// order they are declared and destroyed in reverse, so `app` and `transport` must come before
// `store`, and the store, `ui`, `language` and `state` before `actions`, which is made from them.
class PeerMenus : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "peer-menus"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  LanguageStore language;
  SidebarViewState state;
  SidebarActions actions{*store, ui, language, state};
  // Refuses to open until a case says otherwise.
  std::shared_ptr<testing::RecordingOpener> opener = [] {
    // The opener records the addresses it is given even while it refuses them. A case can so check
    // the link that was tried together with the could-not-launch toast, and then set `accept` for
    // the successful path.
    auto o = std::make_shared<testing::RecordingOpener>();
    o->accept = false;
    return o;
  }();
  std::string refusal;  // answers every call with this error when set
  // The scripted "brisle.quick_connect" returns this as it stands, so a case sets it before it
  // starts the probe.
  J probe_answer = J::object();

  // A device (its id stored with dashes, PowerShell 7 preferred, a pinned key), a direct address
  // with none stored (an IPv6 host name), a one-time code, a device with no peer settings, and
  // hosts behind them: two children of the device by "host:", one whose reference differs in
  // case, one by device id, one by direct address and one whose peer is gone.
  HostItem device = peer_host("dev", "lab", "123456789",
                              J{{"target_kind", "device_id"},
                                {"device_id", "123-456-789"},
                                {"preferred_shell", "pwsh"},
                                {"pinned_fingerprint", std::string(kFingerprint)}});
  // The empty "direct_addr" forces the fallback to host name and port. The colons in fd00::5 make
  // the brackets necessary, since the port could not be told from the address otherwise.
  HostItem direct = peer_host("dir", "edge", "fd00::5", J{{"target_kind", "direct_addr"}, {"direct_addr", ""}});
  HostItem code = peer_host("otc", "visitor", "AB12CD34", J{{"target_kind", "ephemeral_code"}});
  HostItem bare = peer_host("bare", "plain", "987654321", J());
  HostItem web = routed("web", "web", "host:dev");
  HostItem api = routed("api", "api", "host:dev", HostProtocol::Rdp);
  // The leading space and the capitals are deliberate. This host still gets the device's entries
  // in its own menu, but the device does not list it among its children.
  HostItem upper = routed("up", "upper", " HOST:dev");
  HostItem desk = routed("desk", "desk", "device:123456789", HostProtocol::Rdp);
  // No port is given here. The expected texts show 28418 filled in, both in the copied address and
  // in the pool key that matches this host.
  HostItem far = routed("far", "far", "direct:10.0.0.5");
  HostItem lost = routed("lost", "lost", "host:missing");

  void SetUp() override {
    store->peer_links().set_url_opener(opener);
    // The lists go straight into the store without a daemon call. The peers have to be there
    // together with the hosts behind them, because a reference such as "host:dev" is resolved
    // against the store.
    store->hosts.set({device, direct, code, bare, web, api, upper, desk, far, lost});
    transport->handler = [this](const RpcRequest& r) {
      // Checked before the method is looked at, so a set `refusal` also fails the status refresh
      // and the disconnect. A case that goes on afterwards has to clear it.
      if (!refusal.empty()) return testing::refuse(r, TovanErrorCode::InvalidParams, refusal);
      const J p = r.params.value_or(J::object());
      // The parameters come back as the stored host, so what an update sends is also what the
      // store receives as the answer.
      if (r.method == "hosts.update") return testing::ok_answer(r, p);
      if (r.method == "brisle.quick_connect") return testing::ok_answer(r, probe_answer);
      if (r.method == "brisle.pool_disconnect") return testing::ok_answer(r, J{{"disconnected", 1}});
      if (r.method == "brisle.p2p_status") return testing::ok_answer(r, J{{"hub_mode", "built_in"}});
      // A method without a script is refused with its name in the message, so an unexpected call
      // shows up as an error that says which one it was.
      return testing::refuse(r, TovanErrorCode::MethodNotFound, "no script for " + r.method);
    };
  }
  // Replaces the whole list of pooled links in a copy of the status and sets that copy, so
  // `pool({})` empties it. The hub mode is set to built-in as well, since the tests expect a link
  // under "ostrel-builtin" to be found as the device's own.
  void pool(std::vector<peer::BrislePoolEntry> entries) {
    auto status = *store->brisle_p2p_status;
    status.hub_mode = peer::SorvaneMode::BuiltIn;
    status.pool_sessions = std::move(entries);
    store->brisle_p2p_status.set(status);
  }
  // The facts are read from the store again on each call, so a menu made after `pool` shows the
  // new links while one made earlier keeps its old entries.
  std::vector<HostMenuEntry> menu(const HostItem& h) {
    return host_context_menu(language, h, peer_menu_facts(*store, h));
  }
  // Runs the main loop until the actions have no task left. Call it after an action that talks to
  // the daemon and before reading the toast or the calls, which may otherwise still be those of
  // the step before.
  void settle() {
    ASSERT_TRUE(pump_until(app, [&] { return actions.running_tasks() == 0; }));
  }
  // Gives the text now showing, or nothing when no toast is up. It is a copy, so a later toast
  // does not change a value already read.
  std::optional<std::string> toast() { return *ui.toast_presenter().toast_message; }
};

// A missing `rtt` stands for a link whose time was not measured, and the menu then leaves the time
// out. `device` stays empty unless a case wants the link to be found by its peer's id.
peer::BrislePoolEntry entry(std::string key, std::string path, std::string badge, std::optional<float> rtt,
                            std::string device = "") {
  peer::BrislePoolEntry e;
  e.pool_key = std::move(key);
  e.connection_path = std::move(path);
  e.path_badge = std::move(badge);
  e.rtt_ms = rtt;
  e.peer_device_id = std::move(device);
  return e;
}

// The expected menu is put together from a fixed head and tail around a middle that differs per
// target, so a failing case points at the entries that depend on the target kind.
TEST_F(PeerMenus, APeerDesktopsMenuFollowsItsTarget) {
  // The built-in hub's link to the device, its key in capitals; the direct link without a time.
  pool({entry("OSTREL-BUILTIN::device:123456789", "relay_quic", "Relay", 87.4f),
        entry("direct::direct:[fd00::5]:28418", "direct", "Direct", std::nullopt)});
  // These ten entries take positions 0 to 9. Other checks index by position, for example 6 to 8
  // for the tunnel sheets and 9 for the port forwards, so an entry added here moves those numbers
  // as well.
  const std::vector<std::string> head = {"Connect Remote Terminal (New Tab)",
                                         "Open with Shell",
                                         "Open in Split Right",
                                         "Open in Split Down",
                                         "--",
                                         "Open Remote Files (CH-5)",
                                         "SSH Tunnel Connect (:22)...",
                                         "Screen Sharing (VNC :5900)...",
                                         "Windows Remote Desktop (RDP :3389)...",
                                         "Port Forwards (-L)..."};
  const std::vector<std::string> tail = {"--", "Edit Host...", "Duplicate Host", "Copy", "Enable MCP Opt-In (\u2726)",
                                         "--", "Delete Host"};
  auto whole = [&](std::vector<std::string> middle) {
    std::vector<std::string> out = head;
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  struct Case {
    const HostItem* host;
    std::vector<std::string> labels;
  };
  // The link's time is shown in whole milliseconds: 87.4 becomes "87 ms". The child count in the
  // bastion label is left out when it is zero, as for the direct address.
  const std::vector<Case> cases = {
      // Two children, the pooled link with its time.
      {&device, whole({"Open in Brisle App", "P2P Bastion & LAN Hosts (2)", "--", "Probe Connection & Path",
                       "Sorvane Node", "Disconnect P2P Tunnel (Relay \u00B7 87 ms)"})},
      // A direct address: no hub node submenu; its link has no time.
      {&direct, whole({"Open in Brisle App", "P2P Bastion & LAN Hosts", "--", "Probe Connection & Path",
                       "Disconnect P2P Tunnel (Direct)"})},
      // A one-time code: no hand-off, never a pooled link, the hub node submenu.
      {&code, whole({"P2P Bastion & LAN Hosts", "--", "Probe Connection & Path", "Sorvane Node"})},
      // No stored settings: a device id by its host name, no link serves it.
      {&bare,
       whole({"Open in Brisle App", "P2P Bastion & LAN Hosts", "--", "Probe Connection & Path", "Sorvane Node"})},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(menu(*c.host)), c.labels) << c.host->name;
  EXPECT_TRUE(menu(device).back().destructive);
  for (const auto& e : menu(device))
    EXPECT_EQ(e.icon.empty(), e.action == A::Separator) << "every entry has its symbol: " << e.label;
  // Position 15 is the last entry of the device's middle part: ten head entries take 0 to 9, and
  // the six middle ones take 10 to 15. It exists because `pool` gave the device a link.
  const auto disconnect = menu(device)[15];
  EXPECT_EQ(disconnect.action, A::DisconnectPool);
  // The link was matched although its scope is written in capitals, yet the entry carries the key
  // exactly as the pool spells it, because that key goes back to the daemon.
  EXPECT_EQ(disconnect.argument, "OSTREL-BUILTIN::device:123456789");

  // Children sorted by name, RDP or SSH with their address; without children only the two
  // creating entries, no divider.
  EXPECT_EQ(labels(sub(menu(device), "P2P Bastion")),
            (std::vector<std::string>{"api (RDP \u00B7 10.0.0.1:3389)", "web (SSH \u00B7 10.0.0.1:22)", "--",
                                      "New LAN SSH Host via Bastion...", "New LAN Windows RDP Host via Bastion..."}));
  // The entry holds the child's full record, not just its id, so the comparison covers every
  // compared field of the host.
  EXPECT_EQ(sub(menu(device), "P2P Bastion")[0].child, api);
  EXPECT_EQ(labels(sub(menu(code), "P2P Bastion")),
            (std::vector<std::string>{"New LAN SSH Host via Bastion...", "New LAN Windows RDP Host via Bastion..."}));

  // The shells: the stored one is the default; without settings "Auto Detect".
  const auto shells = sub(menu(device), "Open with Shell");
  EXPECT_EQ(labels(shells),
            (std::vector<std::string>{"Auto Detect", "--", "Zsh (Unix)", "Bash (Unix)", "Fish (Unix)", "sh (POSIX)",
                                      "--", "PowerShell 7 (pwsh) (Default)", "Windows PowerShell", "CMD", "WSL"}));
  EXPECT_EQ(checked(shells), std::vector<std::string>{"PowerShell 7 (pwsh) (Default)"});
  EXPECT_EQ(shells[0].shell, BrisleShellKind::Auto) << "chosen, auto is passed explicitly";
  // With no settings there is no stored shell, so the "(Default)" suffix and the mark both move to
  // the automatic choice.
  EXPECT_EQ(checked(sub(menu(bare), "Open with Shell")), std::vector<std::string>{"Auto Detect (Default)"});

  EXPECT_EQ(labels(sub(menu(device), "Open in Brisle App")),
            (std::vector<std::string>{"Remote Desktop Control", "View-Only Screen", "Remote Terminal", "File Transfer",
                                      "Port Forward"}));
}

TEST_F(PeerMenus, APeerDesktopsCopySubmenuCopiesItsIdsAndLinks) {
  // The id is stored as "123-456-789", shown as "123 456 789" and copied as "123456789": the label
  // groups the digits for reading, while the copied text and both links use the bare digits.
  EXPECT_EQ(copies(sub(menu(device), "Copy")),
            (std::vector<std::string>{"Device ID (123 456 789) => 123456789",
                                      "Quarrin Launch Link (quarrin://) => quarrin://brisle/123456789",
                                      "Brisle Remote Link (brisle://) => brisle://connect/123456789?mode=control", "--",
                                      "Ed25519 Fingerprint => " + std::string(kFingerprint)}));
  // An empty stored address: the host name and port, an IPv6 name in brackets.
  EXPECT_EQ(copies(sub(menu(direct), "Copy")),
            (std::vector<std::string>{"Direct Address ([fd00::5]:28418) => [fd00::5]:28418",
                                      "Brisle Direct Link => brisle://direct/[fd00::5]:28418"}));
  // A one-time code: its code as the id, no remote link, no fingerprint.
  EXPECT_EQ(copies(sub(menu(code), "Copy")),
            (std::vector<std::string>{"Device ID (AB12CD34) => AB12CD34",
                                      "Quarrin Launch Link (quarrin://) => quarrin://brisle/AB12CD34"}));
}

TEST_F(PeerMenus, AHostBehindAPeerGetsThePeersEntries) {
  // The scope "elsewhere" differs from the built-in hub's and the link names no peer device. The
  // target part of the key, "device:123456789", is therefore what ties it to the hosts below.
  pool({entry("elsewhere::device:123456789", "p2p", "P2P", std::nullopt)});
  struct Case {
    const HostItem* host;
    std::vector<std::string> labels;
    std::vector<std::string> copy;
  };
  const std::vector<std::string> ssh_tail = {
      "--", "Edit Host...", "Duplicate Host", "Copy", "Enable MCP Opt-In (\u2726)", "--", "Delete Host"};
  // Wraps the entries that vary into the fixed SSH menu. The terminal on the peer stays in the
  // fixed part, so it is expected even for the host whose peer is gone.
  auto ssh = [&](std::vector<std::string> middle) {
    std::vector<std::string> out = {"Connect SSH (New Tab)", "Open in Split Right", "Open in Split Down",         "--",
                                    "Open SFTP Panel",       "Port Forwards...",    "Open Brisle Remote Terminal"};
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), ssh_tail.begin(), ssh_tail.end());
    return out;
  };
  // Three hosts name the same device in different ways: "host:dev", " HOST:dev" and
  // "device:123456789". One shared text shows that they end at the same link.
  const std::string remote = "Brisle Remote Link (brisle://) => brisle://connect/123456789?mode=control";
  const std::vector<Case> cases = {
      // A "host:" reference hides the hub node submenu even for a device; the link is found
      // under another scope by its target.
      {&web,
       ssh({"Open in Brisle App", "Probe Brisle Tunnel (:22)", "Disconnect P2P Tunnel (P2P)"}),
       {"SSH Address => (address)", "--", "Brisle Device ID (123 456 789) => 123456789", remote}},
      {&upper,
       ssh({"Open in Brisle App", "Probe Brisle Tunnel (:22)", "Disconnect P2P Tunnel (P2P)"}),
       {"SSH Address => (address)", "--", "Brisle Device ID (123 456 789) => 123456789", remote}},
      // RDP behind a device id: no files, forwards or MCP; the hub node submenu.
      {&desk,
       {"Connect RDP (New Tab)", "Open in Split Right", "Open in Split Down", "--", "Open Brisle Remote Terminal",
        "Open in Brisle App", "Probe Brisle Tunnel (:3389)", "Sorvane Node", "Disconnect P2P Tunnel (P2P)", "--",
        "Edit Host...", "Duplicate Host", "Copy", "--", "Delete Host"},
       {"RDP Address => (address)", "--", "Brisle Device ID (123 456 789) => 123456789", remote}},
      // A direct address: no hub node submenu, its address to copy.
      {&far,
       ssh({"Open in Brisle App", "Probe Brisle Tunnel (:22)"}),
       {"SSH Address => (address)", "--", "Brisle Direct Address (10.0.0.5:28418) => 10.0.0.5:28418",
        "Brisle Remote Link (brisle://) => brisle://direct/10.0.0.5:28418"}},
      // No peer behind it: the address alone, no hand-off.
      {&lost, ssh({"Probe Brisle Tunnel (:22)"}), {"SSH Address => (address)"}},
  };
  EXPECT_EQ(menu(desk).front().icon, "desktop");
  EXPECT_EQ(menu(web).front().icon, "terminal");
  for (const auto& c : cases) {
    EXPECT_EQ(labels(menu(*c.host)), c.labels) << c.host->name;
    EXPECT_EQ(copies(sub(menu(*c.host), "Copy")), c.copy) << c.host->name;
  }
  // The two are `web` and `api`, which write "host:dev" exactly. The host that names the device by
  // its id is not counted either, although its own menu reaches the same peer.
  EXPECT_TRUE(child_hosts_routed_through_brisle_bastion(*store, "dev").size() == 2u) << "not the upper-case one";
}

TEST_F(PeerMenus, PooledLinksAreFoundByScopeKeyOrDevice) {
  // Returns the key of the link found for a host. The word "none" stands for no link, so that both
  // outcomes compare as plain text.
  auto found = [&](const HostItem& h) {
    const auto e = active_brisle_pool_entry(*store, h);
    return e ? e->pool_key : std::string("none");
  };
  pool({entry("direct::direct:10.0.0.5:28418", "direct", "Direct", std::nullopt),
        entry("ostrel-builtin::device:123456789", "p2p", "P2P", 3.0f)});
  EXPECT_EQ(found(far), "direct::direct:10.0.0.5:28418");
  EXPECT_EQ(found(device), "ostrel-builtin::device:123456789");
  EXPECT_EQ(found(code), "none");
  // Under another scope, only its peer device id in display grouping matches.
  pool({entry("lab-node::device:999999999", "p2p", "P2P", std::nullopt, "123 456 789")});
  // The key names another device, 999999999, so neither scope nor target can match. The spaces in
  // "123 456 789" have to be dropped before that id equals the host's 123456789.
  EXPECT_EQ(found(device), "lab-node::device:999999999");
  pool({});
  EXPECT_EQ(found(device), "none");
}

// Needs no store or runtime: the facts are filled by hand, so the marking is tested apart from how
// the facts are gathered.
TEST(PeerHubSubmenu, MarksTheStoredChoiceExactly) {
  LanguageStore l;
  PeerMenuFacts facts;
  facts.effective_hub_display_name = "Built-in Sorvane";
  peer::BrisleP2pNodeConfig lab;
  lab.id = "lab-id";
  lab.name = "Lab";
  // Builds the submenu for one stored choice. Without a value the "hub_node_id" key is left out
  // altogether, which is a different input from the blank text tried below.
  auto hub_of = [&](std::optional<std::string> stored) {
    J brisle{{"target_kind", "device_id"}};
    if (stored) brisle["hub_node_id"] = *stored;
    return hub_node_submenu(l, peer_host("h", "web-1", "123456789", brisle), facts).children;
  };
  // No self-hosted nodes: the whole list.
  EXPECT_EQ(labels(hub_of(std::nullopt)),
            (std::vector<std::string>{"Follow Global (Built-in Sorvane)", "--", "Built-in Sorvane (Official)", "--",
                                      "Direct Only", "--", "Manage Sorvane Nodes..."}));
  facts.custom_nodes = {lab};
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> marked;
  };
  // Surrounding white space is ignored, so "   " counts as no choice and " direct \n" as direct.
  // After that the id has to match exactly, and an id that matches no node does not fall back to
  // marking "Follow Global".
  const std::vector<Case> cases = {
      {std::nullopt, {"Follow Global (Built-in Sorvane)"}},
      {"   ", {"Follow Global (Built-in Sorvane)"}},
      {" direct \n", {"Direct Only"}},
      {"ostrel-builtin", {"Built-in Sorvane (Official)"}},
      {"lab-id", {"Self-Hosted: Lab"}},
      {"LAB-ID", {}},  // case counts
      {"gone", {}},    // a node since removed marks nothing
  };
  for (const auto& c : cases) EXPECT_EQ(checked(hub_of(c.stored)), c.marked) << c.stored.value_or("(none)");
  const auto items = hub_of(std::nullopt);
  // The node takes position 4, where "Direct Only" stood in the list without nodes.
  EXPECT_EQ(items[4].label, "Self-Hosted: Lab");
  EXPECT_EQ(items[4].argument, "lab-id");
  EXPECT_FALSE(items[0].argument) << "follow global sends no id";

  // These names go into the toast after a change and are shorter than the menu labels: "Lab"
  // instead of "Self-Hosted: Lab". An id without a known node is shown as the id itself.
  EXPECT_EQ(hub_node_choice_name(std::nullopt, {lab}), "Follow Global");
  EXPECT_EQ(hub_node_choice_name("ostrel-builtin", {lab}), "Built-in Sorvane");
  EXPECT_EQ(hub_node_choice_name("lab-id", {lab}), "Lab");
  EXPECT_EQ(hub_node_choice_name("lab-id", {}), "lab-id");
}

TEST_F(PeerMenus, AChosenHubNodeIsSavedAndToasted) {
  auto status = *store->brisle_p2p_status;
  peer::BrisleP2pNodeConfig lab;
  lab.id = "lab-id";
  lab.name = "Lab";
  lab.hub_kind = peer::SorvaneKind::SelfHosted;
  status.nodes = {lab};
  store->brisle_p2p_status.set(status);
  HostItem web1 = device;
  web1.name = "web-1";
  // A key outside "brisle" that the hub change knows nothing about. It has to come back in the
  // update, because the whole `extra` object is sent.
  web1.extra["other"] = "kept";
  // The submenu is made once from `web1`, which the loop does not change. Each case so starts from
  // the same record and not from the choice saved by the case before.
  const auto hub = sub(menu(web1), "Sorvane Node");
  struct Case {
    std::string label;
    std::optional<std::string> sent;
    std::string toast;
  };
  const std::vector<Case> cases = {
      {"Direct Only", "direct", "Updated Sorvane for web-1: Direct Only"},
      {"Self-Hosted: Lab", "lab-id", "Updated Sorvane for web-1: Lab"},
      {"Follow Global", std::nullopt, "Updated Sorvane for web-1: Follow Global"},
  };
  for (const auto& c : cases) {
    // Compared by prefix because the "Follow Global" label also carries the name of the hub in
    // effect.
    const auto it = std::find_if(hub.begin(), hub.end(), [&](const auto& e) { return e.label.starts_with(c.label); });
    ASSERT_NE(it, hub.end()) << c.label;
    actions.perform(*it, web1);
    settle();
    const auto sent = transport->calls_of("hosts.update").back();
    // An absent key becomes an empty optional here. Following the global choice has to remove
    // "hub_node_id" from the settings, and an empty string in its place would fail the comparison.
    const J& brisle = (*sent.params)["extra"]["brisle"];
    EXPECT_EQ(brisle.contains("hub_node_id") ? std::optional(brisle["hub_node_id"].get<std::string>()) : std::nullopt,
              c.sent);
    EXPECT_EQ(brisle["device_id"], "123-456-789") << "the other settings stay";
    EXPECT_EQ((*sent.params)["extra"]["other"], "kept");
    EXPECT_EQ(toast(), c.toast);
  }
  refusal = "read only";
  actions.update_host_sorvane_node(web1, "direct");
  settle();
  EXPECT_EQ(toast(), "Failed to update Sorvane node: read only");

  // Set to false first, so that the true value checked afterwards can only come from this entry.
  ui.is_brisle_settings_presented.set(false);
  actions.perform(hub.back(), web1);
  EXPECT_TRUE(*ui.is_brisle_settings_presented) << "Manage Sorvane Nodes...";
}

TEST_F(PeerMenus, AProbeToastsWhereThePeerIsReachedOrWhyNot) {
  struct Case {
    J answer;
    std::string toast;
  };
  // The first answer says "ok": false and is still toasted as reachable: a call that was answered
  // is what counts. Its empty peer name falls back to the host's name. The second has no badge, so
  // "p2p" is shown as "P2P", and 12.4 is shown as "12 ms".
  const std::vector<Case> cases = {
      {J{{"ok", false}, {"peer_name", ""}, {"connection_path", "relay_quic"}, {"path_badge", "Relay"}},
       "Reachable: lab \u00B7 Relay"},
      {J{{"peer_name", "lab-box"}, {"peer_os", "Linux"}, {"connection_path", "p2p"}, {"rtt_ms", 12.4}},
       "Reachable: lab-box (Linux) \u00B7 P2P \u00B7 12 ms"},
  };
  for (const auto& c : cases) {
    probe_answer = c.answer;
    // Counted before the probe, so the later check holds whatever number of refreshes earlier
    // cases made.
    const auto statuses = transport->calls_of("brisle.p2p_status").size();
    actions.perform(HostMenuAction::Probe, device);
    // Read before `settle`, because the first toast is set at once and the outcome then replaces
    // it.
    EXPECT_EQ(toast(), "Probing Brisle connection to lab...");
    settle();
    EXPECT_EQ(toast(), c.toast);
    EXPECT_EQ(transport->calls_of("brisle.p2p_status").size(), statuses + 1) << "refreshed after a probe";
  }
  const auto sent = transport->calls_of("brisle.quick_connect").back();
  EXPECT_EQ(*sent.params, (J{{"action", "probe_tunnel"}, {"host_id", "dev"}}));

  // A blank target host and port 0 are not sent; a target is, trimmed.
  (void)testing::run_main(app, probe_brisle_host(*store, "dev", " \t", 0));
  EXPECT_EQ(*transport->calls_of("brisle.quick_connect").back().params,
            (J{{"action", "probe_tunnel"}, {"host_id", "dev"}}));
  (void)testing::run_main(app, probe_brisle_host(*store, "dev", " 10.0.0.9 ", 22));
  EXPECT_EQ(*transport->calls_of("brisle.quick_connect").back().params,
            (J{{"action", "probe_tunnel"}, {"host_id", "dev"}, {"target_host", "10.0.0.9"}, {"target_port", 22}}));

  refusal = "peer offline";
  // Taken after `refusal` is set and before the failing probe, so an equal count afterwards proves
  // that the failure path asked for no new status.
  const auto statuses = transport->calls_of("brisle.p2p_status").size();
  actions.probe_brisle_host(device);
  settle();
  EXPECT_EQ(toast(), "Probe failed (lab): peer offline");
  EXPECT_EQ(transport->calls_of("brisle.p2p_status").size(), statuses) << "a failed probe refreshes nothing";
}

TEST_F(PeerMenus, EntriesReachTheirTargets) {
  std::string clipboard;
  // Puts a variable in place of the real clipboard, so the test can read what was copied without a
  // display.
  actions.set_clipboard = [&](const std::string& text) { clipboard = text; };
  actions.perform(sub(menu(device), "Copy")[0], device);
  EXPECT_EQ(clipboard, "123456789");
  EXPECT_EQ(toast(), "Copied 123456789");
  actions.perform(sub(menu(desk), "Copy")[0], desk);
  // The first entry of this submenu is the address entry, which carries no text of its own. The
  // address is worked out when the entry is performed, and the standard RDP port is left out of
  // it.
  EXPECT_EQ(clipboard, "rdp://admin@10.0.0.1");

  using Mode = BrisleTunnelSheetTarget::Mode;
  // One menu serves the checks that follow, by position: 6, 7 and 8 open the tunnel sheet for SSH,
  // VNC and RDP. It is made before `pool` is called, so it has no disconnect entry.
  const auto top = menu(device);
  for (auto [index, mode] : {std::pair{6, Mode::Ssh}, std::pair{7, Mode::Vnc}, std::pair{8, Mode::Rdp}}) {
    actions.perform(top[index], device);
    ASSERT_TRUE(*state.brisle_tunnel_target);
    EXPECT_EQ(**state.brisle_tunnel_target, (BrisleTunnelSheetTarget{device, mode}));
  }
  actions.perform(top[9], device);
  EXPECT_EQ(*ui.port_forward_host_filter_id, "dev");
  // The submenu lists the two children at 0 and 1 and a divider at 2, so the creating entries are
  // at 3 and 4. For a peer without children they would be at 0 and 1.
  actions.perform(sub(top, "P2P Bastion")[3], device);
  EXPECT_EQ((*ui.host_editor_target)->id(), "create-br-bastion-dev-ssh-root");
  actions.perform(sub(top, "P2P Bastion")[4], device);
  EXPECT_EQ((*ui.host_editor_target)->id(), "create-br-bastion-dev-rdp-root");
  actions.perform(top.back(), device);
  EXPECT_EQ(*state.host_pending_delete, device) << "only marked";
  // Up to here the entries have changed local state alone. This has to be checked before the later
  // steps, which do call the daemon.
  EXPECT_TRUE(transport->calls.empty());

  // Hand-off: with no program for the link, the could-not-launch toast; a one-time code has no link.
  actions.perform(sub(top, "Open in Brisle App")[0], device);
  EXPECT_EQ(opener->urls, std::vector<std::string>{"brisle://connect/123456789?mode=control"});
  EXPECT_EQ(toast(), "Could not launch Brisle app. Please ensure Brisle is installed on this computer.");
  opener->accept = true;
  // A hand-off that works shows no toast of its own. The earlier failure text has to be dismissed
  // first, or the check for no toast would find that one.
  ui.toast_presenter().dismiss();
  actions.open_in_brisle_app(device, peer::BrisleHandoffMode::View);
  EXPECT_EQ(opener->urls.back(), "brisle://connect/123456789?mode=view");
  EXPECT_FALSE(toast());
  actions.open_in_brisle_app(code, peer::BrisleHandoffMode::Control);
  EXPECT_EQ(toast(), "No valid Brisle link available for visitor");

  // The pooled link: its key is sent and the outcome toasted.
  pool({entry("ostrel-builtin::device:123456789", "p2p", "P2P", std::nullopt)});
  // The menu is made again after `pool`, because position 15 is the disconnect entry only while
  // the device has a pooled link.
  actions.perform(menu(device)[15], device);
  settle();
  EXPECT_EQ((*transport->calls_of("brisle.pool_disconnect").back().params)["pool_key"],
            "ostrel-builtin::device:123456789");
  EXPECT_EQ(toast(), "Disconnected P2P tunnel for lab");
  refusal = "gone";
  actions.disconnect_brisle_pool("k", device);
  settle();
  EXPECT_EQ(toast(), "Failed to disconnect P2P tunnel: gone");
  // Cleared so that the failure checked next comes from the missing peer and not from the scripted
  // refusal.
  refusal.clear();

  // A terminal on the peer of a host whose peer is gone: the failure toast.
  actions.perform(menu(lost)[6], lost);
  settle();
  ASSERT_TRUE(toast());
  // `rfind` with position 0 tests for a prefix. The reason after it is not fixed here, so the
  // whole toast is printed when the check fails.
  EXPECT_EQ(toast()->rfind("Failed to open Brisle terminal: ", 0), 0u) << *toast();
}

}  // namespace
}  // namespace quarrin::app::sidebar
