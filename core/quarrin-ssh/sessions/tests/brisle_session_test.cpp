// Peer-backed terminal sessions in the registry against a scripted peer backend: how a remote
// terminal's end becomes the session's state, what typing, signals and AI commands send, and the
// refusals of a session without a terminal.
#include <mutex>

#include "manager_support.hpp"
#include "peer_support.hpp"

namespace quarrin::ssh {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::in_state;
using testing::next_state;
using testing::peer_host;
using testing::PeerBackend;
using testing::RegistryEnv;
using protocol::SessionOwner;
using protocol::SessionState;

struct PeerEnv : RegistryEnv {
  std::shared_ptr<PeerBackend> backend = std::make_shared<PeerBackend>();
  PeerEnv() { registry->with_brisle_support(nullptr, backend); }
};

TEST(PeerSession, TheTerminalsEndBecomesTheSessionsState) {
  struct Case {
    const char* name;
    std::function<void(PeerBackend&)> end;
    std::string message;
  };
  const std::vector<Case> cases{
      // The exit notice first, the output's end 20 ms later: the last output is kept.
      {"exit then end",
       [](PeerBackend& b) {
         b.send_exit(3);
         std::this_thread::sleep_for(20ms);
         b.end_output();
       },
       "remote shell exited (code 3)"},
      // An exit notice while the output stays open: the monitor ends it after its grace.
      {"exit only", [](PeerBackend& b) { b.send_exit(0); }, "remote shell exited (code 0)"},
      {"closed without status",
       [](PeerBackend& b) {
         b.send_exit(std::nullopt);
         b.end_output();
       },
       "remote Brisle PTY closed"},
      {"no notice at all",
       [](PeerBackend& b) {
         b.drop_exit();
         b.end_output();
       },
       "Brisle PTY stream closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerEnv env;
    auto control = env.registry->subscribe_control();
    const auto info = env.run(env.registry->open_session({peer_host()}, SessionOwner::Human, 0, 0));
    EXPECT_EQ(info.state, SessionState::Connected);
    EXPECT_EQ(info.host_addr, "123 456 789");
    EXPECT_EQ(info.external_badge, "Brisle P2P \u00b7 LAN");  // the terminal's route over the saved one
    env.backend->say("last words\r\n");
    c.end(*env.backend);
    auto ended = env.run(next_state(control, info.session_id, in_state(SessionState::Disconnected), 5s));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->message, c.message);
    EXPECT_NE(env.registry->read_terminal(info.session_id, 5).find("last words"), std::string::npos);
    EXPECT_EQ(env.registry->get_session_info(info.session_id)->external_badge, "Saved badge");
    for (int i = 0; i < 500 && env.backend->writer->closes == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(env.backend->writer->closes, 1);
    // Without a terminal: typing and AI commands are refused, and the keystroke still counts.
    auto typed = error_of([&] { env.run(env.registry->send_pty_input(info.session_id, "x")); });
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->to_string(), "session disconnected: session 1 is not connected");
    env.run(env.registry->close_session(info.session_id, false));
  }
}

TEST(PeerSession, SignalsTypingAndAiCommands) {
  PeerEnv env;
  auto& backend = *env.backend;
  const auto info = env.run(env.registry->open_session({peer_host()}, SessionOwner::Human, 80, 24));
  const auto id = info.session_id;
  EXPECT_FALSE(env.registry->is_windows_non_posix_shell(id));

  // SIGTERM and SIGINT both type one Ctrl-C.
  env.run(env.registry->send_signal(id, protocol::SshSignal::SigTerm));
  EXPECT_EQ(backend.writer->typed(), "\x03");

  // An AI command: the wrapped line goes out, the shell's markers come back.
  backend.writer->on_line = [&backend](const std::string& line) {
    constexpr std::string_view start = "__QN_S_%s__%s\\n' '";
    const auto at = line.find(start);
    if (at == std::string::npos) return;
    const auto from = at + start.size();
    const std::string id = line.substr(from, line.find('\'', from) - from);
    backend.say("echo\r\n__QN_S_" + id + "__\r\nhello\r\n__QN_E_" + id + "_4__\r\n");
  };
  auto result = env.run(env.registry->exec_command(id, "echo hello; exit 4", protocol::ExecMode::Exec, 5, 0,
                                                   std::string("[MCP] $ echo hello\n")));
  EXPECT_NE(result.stdout_text.find("hello"), std::string::npos) << result.stdout_text;
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_TRUE(result.stderr_text.empty());
  EXPECT_NE(env.registry->read_terminal(id, 10).find("[MCP] $ echo hello"), std::string::npos);
  EXPECT_FALSE(env.registry->get_session_info(id)->busy);

  // The operator typing pauses it; a command that started and never ends times out with one
  // Ctrl-C, and a line that never started (what holds the terminal took it as input) with none.
  env.run(env.registry->send_pty_input(id, "ls"));
  auto busy = error_of([&] { env.run(env.registry->exec_command(id, "true", protocol::ExecMode::Pty, 5, 0)); });
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->to_string(), "session is busy: human user is actively typing in PTY");
  std::this_thread::sleep_for(550ms);
  backend.writer->on_line = [&backend](const std::string& line) {
    constexpr std::string_view start = "__QN_S_%s__%s\\n' '";
    const auto at = line.find(start);
    if (at == std::string::npos) return;
    const auto from = at + start.size();
    backend.say("\r\n__QN_S_" + line.substr(from, line.find('\'', from) - from) + "__\r\n");
  };
  std::size_t before = backend.writer->typed().size();
  auto late = error_of([&] { env.run(env.registry->exec_command(id, "sleep 9", protocol::ExecMode::Pty, 1, 0)); });
  ASSERT_TRUE(late);
  EXPECT_EQ(late->to_string(), "operation timed out: Brisle PTY command timed out after 1s");
  EXPECT_TRUE(backend.writer->typed().ends_with("\x03"));
  EXPECT_GT(backend.writer->typed().size(), before + 1);
  backend.writer->on_line = nullptr;
  before = backend.writer->typed().size();
  late = error_of([&] { env.run(env.registry->exec_command(id, "sleep 9", protocol::ExecMode::Pty, 1, 0)); });
  ASSERT_TRUE(late);
  EXPECT_GT(backend.writer->typed().size(), before);
  EXPECT_EQ(backend.writer->typed().find('\x03', before), std::string::npos);

  env.run(env.registry->close_session(id, false));
  EXPECT_EQ(backend.writer->closes, 1);
}

}  // namespace
}  // namespace quarrin::ssh
