// The sidebar's actions without a window, against the real quarrin-core, the sshd fixture and a
// GNOME Keyring on a private bus (run by tests/support/with_secret_service.sh keyring): a host connected
// and split opens sessions of the sidebar's size, and moves, folder saves, duplicates, MCP flips
// and deletes are read back from the daemon's own lists and from `secret-tool`.
#include <gtest/gtest.h>

#include <cstdio>
#include <list>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/sidebar/host_actions.hpp"
#include "quarrin/app/sidebar/view_state.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "store_daemon_support.hpp"

namespace quarrin::app::sidebar {
namespace {

using ssh::testing::Sshd;
using testing::pump_until;
using testing::run_main;
using J = JsonValue;

std::optional<std::string> output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  return ::pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

class SecretServiceSidebar : public testing::StoreWithDaemon {
 protected:
  const std::string credential_service = "dev.quarrin.test.sidebar.credential";
  std::shared_ptr<KeyringStore> keyring;
  std::shared_ptr<testing::TestHostKeyPrompt> prompt = std::make_shared<testing::TestHostKeyPrompt>();
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  std::unique_ptr<WorkspaceUIState> ui;
  LanguageStore language;
  SidebarViewState state;
  std::unique_ptr<SidebarActions> actions;

  void SetUp() override {
    StoreWithDaemon::SetUp();
    const char* mode = std::getenv("QUARRIN_TEST_SECRET_SERVICE");
    if (!mode || std::string_view(mode) != "keyring")
      GTEST_SKIP() << "runs under tests/support/with_secret_service.sh keyring";
    keyring = std::make_shared<KeyringStore>(credential_service, "dev.quarrin.test.sidebar.mcp", "bearer_token");
  }
  void TearDown() override {
    actions.reset();
    ui.reset();
    StoreWithDaemon::TearDown();
  }
  void start() {
    make_store(keyring);
    store->set_host_key_prompt(prompt);
    bootstrap();
    ui = std::make_unique<WorkspaceUIState>(clock);
    actions = std::make_unique<SidebarActions>(*store, *ui, language, state);
  }
  void settle() {
    ASSERT_TRUE(pump_until(app, [&] { return actions->running_tasks() == 0; }));
  }

  std::vector<HostItem> daemon_hosts() {
    return call<std::vector<HostItem>>(std::string(methods::kHostsList), J::object());
  }
  std::optional<HostItem> daemon_host(const std::string& name) {
    for (auto& h : daemon_hosts())
      if (h.name == name) return h;
    return std::nullopt;
  }
  std::vector<FolderItem> daemon_folders() {
    return call<std::vector<FolderItem>>(std::string(methods::kFoldersList), J::object());
  }
  // The connected sessions of a host, oldest first.
  std::vector<std::uint32_t> connected_sessions(const std::string& host_id) {
    std::vector<std::uint32_t> out;
    for (const auto& [id, s] : *store->sessions)
      if (s.host_id == host_id && s.state == SessionState::Connected) out.push_back(id);
    return out;
  }
  // What `stty size` says in the session, before anything resized it.
  // The screens outlive the store: the session's output may still reach a sink after the check.
  std::list<testing::Screen> screens;

  void expect_sidebar_size(std::uint32_t id) {
    testing::Screen& screen = screens.emplace_back();
    store->connection().register_pty_sink(id, screen.sink());
    store->live().send_input(id, "stty size\n");
    EXPECT_TRUE(pump_until(app, [&] { return screen.has("36 120"); })) << screen.text;
  }
};

TEST_F(SecretServiceSidebar, HostActionsReachTheDaemonAndTheKeyring) {
  REQUIRE_SSHD();
  Sshd sshd;
  start();
  auto& editing = store->editing();

  UpsertHostInput in;
  in.name = "box";
  in.hostname = sshd.address();
  in.port = sshd.port();
  in.username = std::string(Sshd::kUser);
  in.auth_type = AuthType::Password;
  in.mcp_enabled = true;
  in.mcp_policy_override = McpPolicyOverride::StrictApprove;
  const HostItem box = run_main(app, editing.upsert_host(in, testing::password_secret(Sshd::password())));
  ASSERT_TRUE(box.keychain_ref);

  // Connect opens a new tab, and Split Right a second pane beside it: both at 120 by 36.
  actions->connect_host(box);
  ASSERT_TRUE(pump_until(app, [&] { return connected_sessions(box.id).size() == 1; }));
  EXPECT_EQ(store->tabs->size(), 1u);
  expect_sidebar_size(connected_sessions(box.id)[0]);
  actions->open_host_in_split(box, SplitAxis::Horizontal);
  ASSERT_TRUE(pump_until(app, [&] { return connected_sessions(box.id).size() == 2; }));
  EXPECT_EQ(store->tabs->size(), 1u);
  EXPECT_EQ(store->tabs->front().root_node.pane_count(), 2u);
  expect_sidebar_size(connected_sessions(box.id)[1]);

  // A folder made by the editor, then renamed.
  state.begin_new_folder(std::nullopt);
  state.folder_name_draft = "  Lab \n";
  actions->save_folder();
  settle();
  auto folders = daemon_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].name, "Lab");
  EXPECT_EQ(folders[0].sort_order, 0);
  EXPECT_TRUE(state.expanded_folders->contains(folders[0].id));
  state.begin_rename(store->folders->front());
  state.folder_name_draft = "Lab 2";
  actions->save_folder();
  settle();
  EXPECT_EQ(daemon_folders().at(0).name, "Lab 2");
  const std::string lab = folders[0].id;

  // An RDP host moved into it stays closed to agents.
  UpsertHostInput rdp_in;
  rdp_in.name = "desk";
  rdp_in.hostname = "127.0.0.1";
  rdp_in.port = 3389;
  rdp_in.protocol = HostProtocol::Rdp;
  rdp_in.username = "admin";
  const HostItem desk = run_main(app, editing.upsert_host(rdp_in, std::nullopt));
  actions->assign_host_to_folder(desk.id, lab);
  settle();
  const auto moved = daemon_host("desk");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->folder_id, lab);
  EXPECT_FALSE(moved->mcp_enabled);

  // The duplicate carries no credential; the flip keeps the override and the reference.
  actions->duplicate_host(store->hosts_by_id().at(box.id));
  settle();
  const auto copy = daemon_host("box Copy");
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->keychain_ref && !copy->keychain_ref->empty());
  EXPECT_FALSE(copy->mcp_enabled);
  EXPECT_EQ(*ui->toast_presenter().toast_message, "Duplicated host box Copy");
  actions->toggle_host_mcp(store->hosts_by_id().at(box.id));
  settle();
  const auto flipped = daemon_host("box");
  ASSERT_TRUE(flipped);
  EXPECT_FALSE(flipped->mcp_enabled);
  EXPECT_EQ(flipped->mcp_policy_override, McpPolicyOverride::StrictApprove);
  EXPECT_EQ(flipped->keychain_ref, box.keychain_ref);
  EXPECT_EQ(*ui->toast_presenter().toast_message, "MCP disabled for box");

  // A confirmed delete takes the host and its keyring item.
  const std::string lookup =
      "secret-tool lookup service " + credential_service + " account " + *box.keychain_ref + " 2>/dev/null";
  ASSERT_TRUE(output_of(lookup));
  state.host_pending_delete.set(store->hosts_by_id().at(box.id));
  actions->confirm_delete_host();
  settle();
  EXPECT_FALSE(daemon_host("box"));
  EXPECT_FALSE(output_of(lookup)) << "secret-tool still finds the password";
  EXPECT_EQ(*ui->toast_presenter().toast_message, "Deleted host box");
}

}  // namespace
}  // namespace quarrin::app::sidebar
