// The port-forward drawer's flows against the real quarrin-core and an sshd fixture, without a
// window: a local rule saved and started from the editor carries a web server's file and counts
// its traffic, the switch stops it, the confirmed delete removes it from the daemon; an unsaved
// SSH session in the focused pane gets the callout and is kept as a host ready for forwards; a
// local port another program holds is named so in the toast and on the card.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/forwards/drawer.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "store_daemon_support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using forward_drawer::Draft;
using ssh::testing::Sshd;
using testing::pump_until;
using testing::run_main;

// Gives the command's standard output if it exits with status 0, and nullopt if popen fails or the
// command ends in any other way. A command that succeeds without printing gives an empty string,
// which still counts as a result.
std::optional<std::string> output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose waits for the shell and returns its wait status, so what was read from a command that
  // then failed is dropped.
  return ::pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Keeps the toasts in a list because the presenter holds one message at a time, and a later toast
// would hide an earlier one from a waiting test. The drawer and toast_watch are declared last and
// so are destroyed first, before the toasts, language and ui they were given.
class DrawerWithDaemon : public testing::StoreWithDaemon {
 protected:
  std::shared_ptr<testing::RecordingSecretStore> keyring = std::make_shared<testing::RecordingSecretStore>();
  std::shared_ptr<testing::TestHostKeyPrompt> prompt = std::make_shared<testing::TestHostKeyPrompt>();
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  LanguageStore language;
  std::vector<std::string> toasts;
  Subscription toast_watch;
  std::unique_ptr<PortForwardDrawer> drawer;

  // Has to run before a test uses the store or the drawer, which are null until then. The prompt
  // is set before bootstrap, and the drawer is built last because its constructor takes a
  // reference to the finished store.
  void start(Sshd&) {
    make_store(keyring);
    store->set_host_key_prompt(prompt);
    bootstrap();
    drawer = std::make_unique<PortForwardDrawer>(*store, ui, language, PortForwardDrawer::Platform{});
    toast_watch = ui.toast_presenter().toast_message.observe([this](const auto& m) {
      if (m) toasts.push_back(*m);
    });
  }
  // The drawer is dropped before the store it refers to, and the connection is shut down before
  // the base class tears down the rest. The check on store covers a test that ends at
  // REQUIRE_SSHD, before start() made one.
  void TearDown() override {
    drawer.reset();
    if (store) run_main(app, store->connection().shutdown());
    StoreWithDaemon::TearDown();
  }
  // Pumps the app until the exact text is in the list, or until the wait gives up and returns
  // false. A toast recorded before the call counts too.
  bool toasted(const std::string& text) {
    return pump_until(app, [&] { return std::find(toasts.begin(), toasts.end(), text) != toasts.end(); });
  }
  // The sshd fixture as the saved host "box", logging in with its key.
  HostItem save_box(const Sshd& sshd) {
    UpsertHostInput input;
    input.name = "box";
    input.hostname = sshd.address();
    input.port = sshd.port();
    input.username = std::string(Sshd::kUser);
    input.auth_type = AuthType::KeyFile;
    input.key_path = sshd.client_key_path().string();
    return run_main(app, store->editing().upsert_host(input, std::nullopt));
  }
  // Asks the daemon itself, past the store's copy, so a test can tell a rule deleted there from
  // one that merely left store->port_forwards.
  std::vector<PortForwardItem> listed_by_daemon() {
    return call<std::vector<PortForwardItem>>(std::string(methods::kPortForwardsList), JsonValue::object());
  }
};

TEST_F(DrawerWithDaemon, LocalRuleFromTheEditorCarriesTrafficStopsAndIsDeleted) {
  REQUIRE_SSHD();
  Sshd sshd;
  start(sshd);
  const HostItem box = save_box(sshd);

  testing::TempDir web_root;
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the server starts.
  std::ofstream(web_root.path + "/hello.txt") << "through-the-drawer\n";
  // The Python server listens on web_port; the tunnel's local end listens on port.
  const std::uint16_t web_port = ssh::testing::free_tcp_port(), port = ssh::testing::free_tcp_port();
  const pid_t web = ::fork();
  if (web == 0) {
    ::execlp("python3", "python3", "-m", "http.server", std::to_string(web_port).c_str(), "--bind", "127.0.0.1",
             "--directory", web_root.path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Runs on every way out of the test, also the early return of a failed ASSERT, so neither a
  // running server nor a zombie is left behind.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{web};

  ui.set_port_forward_drawer_presented(true, std::nullopt);
  drawer->appear();
  drawer->begin_create();
  EXPECT_EQ(drawer->draft->host_id, box.id) << "the only SSH host";
  EXPECT_EQ(drawer->draft->bind_port_text, "8080");
  // The target host stays at the draft's 127.0.0.1. The SSH server resolves it on its own side,
  // which is this same machine, so the tunnel ends at the Python server.
  drawer->edit_draft([&](Draft& d) {
    d.bind_port_text = std::to_string(port);
    d.target_port_text = std::to_string(web_port);
  });
  ASSERT_TRUE(drawer->can_save());
  drawer->save_draft(true);
  ASSERT_TRUE(toasted("Tunnel active: 127.0.0.1:" + std::to_string(port))) << joined(toasts);
  ASSERT_EQ(store->port_forwards->size(), 1u);
  // A copy, since the delete further down empties the list it comes from.
  const PortForwardItem rule = store->port_forwards->front();

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hello.txt";
  std::optional<std::string> fetched;
  // The tunnel is up by now, but the Python server may still be starting. Up to 50 tries are made,
  // with 100 ms of pumping between them; curl's -f turns an HTTP error into a non-zero exit, which
  // output_of reports as nullopt.
  for (int i = 0; i < 50 && !(fetched = output_of("curl -sf --max-time 5 " + url)); ++i)
    run_main(app, []() -> awaitable<void> { co_await rt::sleep(100ms); }());
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, "through-the-drawer\n");
  // The daemon's status events bring the traffic to the card.
  EXPECT_TRUE(pump_until(app, [&] {
    // Received bytes are at least the 19 of the file, and the HTTP headers add more; the request
    // itself accounts for the sent bytes.
    const auto s = store->port_forward_status_store.status(rule.id);
    return s && s->bytes_tx > 0 && s->bytes_rx >= fetched->size();
  }));
  const auto look = forward_drawer::card_look(rule, store->port_forward_status_store.status(rule.id), box, language);
  EXPECT_EQ(look.state, forward_drawer::CardState::Active);
  // The escape takes four hex digits, so the text is a down arrow followed by "0 bytes", as on a
  // card without traffic.
  EXPECT_NE(look.received_text, "\u21930 bytes");

  drawer->toggle_rule(rule, false);
  // An unnamed rule is titled by its target, so this toast shows web_port where the "Tunnel
  // active" one showed the local port.
  ASSERT_TRUE(toasted("Stopped tunnel \"127.0.0.1:" + std::to_string(web_port) + "\""));
  EXPECT_FALSE(output_of("curl -sf --max-time 5 " + url)) << "nothing listens once stopped";

  drawer->request_delete(rule);
  drawer->confirm_delete();
  ASSERT_TRUE(toasted("Deleted tunnel \"127.0.0.1:" + std::to_string(web_port) + "\""));
  EXPECT_TRUE(listed_by_daemon().empty());
  EXPECT_TRUE(store->port_forwards->empty());
}

// A local port another program listens on: the toast and the rule's card say so, in place of the
// RPC error and its code.
TEST_F(DrawerWithDaemon, ABusyLocalPortIsNamedInTheToastAndTheCard) {
  REQUIRE_SSHD();
  Sshd sshd;
  start(sshd);
  const HostItem box = save_box(sshd);
  const std::uint16_t busy = ssh::testing::free_tcp_port();
  // The test holds the port itself with a listening loopback socket, so the daemon's bind to the
  // same address and port has to fail. It stays open until the end, since the second start must
  // fail as well.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(busy);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  ui.set_port_forward_drawer_presented(true, std::nullopt);
  drawer->appear();
  drawer->begin_create();
  drawer->edit_draft([&](Draft& d) {
    d.bind_port_text = std::to_string(busy);
    d.target_port_text = "80";
  });
  drawer->save_draft(true);
  // The same sentence is expected in three places: after saving, on the card, and after switching
  // on again. The toasts differ in their prefix.
  const std::string said = "Local port " + std::to_string(busy) +
                           " on 127.0.0.1 is already in use by another program. Choose another local port, or stop "
                           "the program that holds it.";
  EXPECT_TRUE(toasted("Saved rule, but tunnel failed: " + said)) << joined(toasts);
  ASSERT_EQ(store->port_forwards->size(), 1u);
  const PortForwardItem rule = store->port_forwards->front();
  // Waits for the state instead of reading it at once, so the check doesn't rely on the status
  // having reached the store by the time the toast shows.
  ASSERT_TRUE(pump_until(app, [&] {
    const auto s = store->port_forward_status_store.status(rule.id);
    return s && s->state == PortForwardState::Error;
  }));
  EXPECT_EQ(forward_drawer::card_look(rule, store->port_forward_status_store.status(rule.id), box, language).error_row,
            said);
  // Nothing is saved this time, so the failure comes without the "Saved rule" prefix.
  drawer->toggle_rule(rule, true);
  EXPECT_TRUE(toasted("Tunnel error: " + said)) << joined(toasts);
  ::close(holder);
}

TEST_F(DrawerWithDaemon, UnsavedSessionIsKeptAsAHostReadyForForwards) {
  REQUIRE_SSHD();
  Sshd sshd;
  start(sshd);
  ui.set_port_forward_drawer_presented(true, std::nullopt);
  drawer->appear();
  EXPECT_FALSE(drawer->active_ephemeral_session());

  EphemeralSshLaunchSpec spec;
  spec.display_name = "scratch";
  spec.hostname = sshd.address();
  spec.port = sshd.port();
  spec.username = std::string(Sshd::kUser);
  spec.private_key_path = sshd.client_key_path().string();
  const SessionInfo unsaved =
      run_main(app, store->opening().open_ephemeral_ssh_session(spec, true, std::nullopt, 80, 24));
  ASSERT_TRUE(pump_until(app, [&] { return drawer->active_ephemeral_session().has_value(); }));
  // Copied while the session is still on offer; once it is promoted, active_ephemeral_session() is
  // empty.
  const SessionInfo shown = *drawer->active_ephemeral_session();
  EXPECT_EQ(shown.session_id, unsaved.session_id);
  EXPECT_EQ(forward_drawer::ephemeral_callout(shown, language).title,
            "Ephemeral SSH Session (" + shown.host_name + ")");

  drawer->promote_active_ephemeral_session(shown);
  drawer->promote_active_ephemeral_session(shown);  // a second press while it runs does nothing
  // Works as a wait because the mark is already up when the first call returns; otherwise it would
  // end at once and the host check below would fail.
  ASSERT_TRUE(pump_until(app, [&] { return !*drawer->is_promoting_ephemeral_session; }));
  ASSERT_EQ(store->hosts->size(), 1u) << joined(toasts);
  const HostItem kept = store->hosts->front();
  EXPECT_TRUE(toasted("Saved \"" + kept.name + "\" to Assets \u2014 ready for port forwards"));
  // The daemon's list has to hold the same single host, which shows that the second press created
  // no duplicate there either.
  const auto hosts = call<std::vector<HostItem>>(std::string(methods::kHostsList), JsonValue::object());
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].id, kept.id);
  // The editor is open on a new rule through the new host, the list on the current host.
  ASSERT_TRUE(drawer->editor_mode->has_value());
  EXPECT_TRUE((*drawer->editor_mode)->is_create());
  EXPECT_EQ(drawer->draft->host_id, kept.id);
  EXPECT_EQ(*drawer->selected_filter, forward_drawer::FilterTab::CurrentHost);
  EXPECT_FALSE(drawer->active_ephemeral_session()) << "the callout goes";
}

}  // namespace
}  // namespace quarrin::app
