// Peer-backed terminal sessions in the registry against a scripted peer backend: how a remote
// terminal's end becomes the session's state, what typing, signals and AI commands send, and the
// refusals of a session without a terminal.
#include <mutex>

#include "manager_support.hpp"
#include "quarrin/ssh/external_session.hpp"

namespace quarrin::ssh {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::in_state;
using testing::next_state;
using testing::RegistryEnv;
using protocol::SessionOwner;
using protocol::SessionState;

struct Writer final : ExternalPtyWriter {
  std::mutex mu;
  std::string input;
  int closes = 0;
  // Answers each typed line that carries an AI command's markers as a shell would.
  std::function<void(const std::string&)> on_line;

  rt::awaitable<void> write_input(std::vector<std::uint8_t> bytes) override {
    std::string text(bytes.begin(), bytes.end());
    {
      std::lock_guard lock(mu);
      input += text;
    }
    if (on_line) on_line(text);
    co_return;
  }
  rt::awaitable<void> resize(std::uint16_t, std::uint16_t) override { co_return; }
  rt::awaitable<void> close() override {
    std::lock_guard lock(mu);
    ++closes;
    co_return;
  }
  std::string typed() {
    std::lock_guard lock(mu);
    return input;
  }
};

// One terminal per open; the test holds its output and exit senders.
struct Backend final : ExternalSessionBackend {
  std::mutex mu;
  std::optional<rt::mpsc::Sender<std::vector<std::uint8_t>>> output;
  std::optional<rt::oneshot::Sender<std::optional<std::int32_t>>> exit;
  std::shared_ptr<Writer> writer = std::make_shared<Writer>();
  std::string shell = "bash";

  rt::awaitable<ExternalPtyOpened> open_pty(protocol::Host, std::uint16_t, std::uint16_t, rt::CancellationToken,
                                            StageSink stage) override {
    if (stage) stage("opening_shell", std::nullopt);
    auto [out_tx, out_rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(512);
    auto [exit_tx, exit_rx] = rt::oneshot::channel<std::optional<std::int32_t>>();
    {
      std::lock_guard lock(mu);
      output = out_tx;
      exit.emplace(std::move(exit_tx));
    }
    ExternalPtyOpened opened;
    opened.shell = shell;
    opened.os = "linux";
    opened.badge = "Brisle P2P \u00b7 LAN";
    opened.output = std::move(out_rx);
    opened.exit_status = std::move(exit_rx);
    opened.writer = writer;
    co_return opened;
  }
  rt::awaitable<bool> probe_host(protocol::Host) override { co_return true; }
  rt::awaitable<std::vector<protocol::SftpEntry>> fs_list(protocol::Host, std::string) override {
    co_return std::vector<protocol::SftpEntry>{};
  }
  rt::awaitable<protocol::SftpEntry> fs_stat(protocol::Host, std::string) override { co_return protocol::SftpEntry{}; }
  rt::awaitable<ExternalFileRead> fs_read_file(protocol::Host, std::string, std::uint64_t, std::uint64_t) override {
    co_return ExternalFileRead{};
  }
  rt::awaitable<protocol::SftpWriteResult> fs_write_bytes(protocol::Host, std::string,
                                                          std::vector<std::uint8_t>) override {
    co_return protocol::SftpWriteResult{};
  }
  rt::awaitable<std::uint64_t> fs_upload_file(protocol::Host, std::string, std::string, ExternalProgress) override {
    co_return 0;
  }
  rt::awaitable<std::uint64_t> fs_download_file(protocol::Host, std::string, std::string, ExternalProgress) override {
    co_return 0;
  }

  void say(std::string text) {
    std::lock_guard lock(mu);
    (void)output->try_send(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  void end_output() {
    std::lock_guard lock(mu);
    output.reset();
  }
  void send_exit(std::optional<std::int32_t> code) {
    std::lock_guard lock(mu);
    exit->send(code);
  }
  void drop_exit() {
    std::lock_guard lock(mu);
    exit.reset();
  }
};

protocol::Host peer_host() {
  protocol::Host h;
  h.id = "p1";
  h.name = "desk";
  h.hostname = "123 456 789";
  h.username = "ignored";
  h.port = 28418;
  h.protocol = protocol::HostProtocol::Brisle;
  h.extra = nlohmann::json{{"external_badge", " Saved badge "}};
  return h;
}

struct PeerEnv : RegistryEnv {
  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
  PeerEnv() { registry->with_brisle_support(nullptr, backend); }
};

TEST(PeerSession, TheTerminalsEndBecomesTheSessionsState) {
  struct Case {
    const char* name;
    std::function<void(Backend&)> end;
    std::string message;
  };
  const std::vector<Case> cases{
      // The exit notice first, the output's end 20 ms later: the last output is kept.
      {"exit then end",
       [](Backend& b) {
         b.send_exit(3);
         std::this_thread::sleep_for(20ms);
         b.end_output();
       },
       "remote shell exited (code 3)"},
      // An exit notice while the output stays open: the monitor ends it after its grace.
      {"exit only", [](Backend& b) { b.send_exit(0); }, "remote shell exited (code 0)"},
      {"closed without status",
       [](Backend& b) {
         b.send_exit(std::nullopt);
         b.end_output();
       },
       "remote Brisle PTY closed"},
      {"no notice at all",
       [](Backend& b) {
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
    const auto at = line.find("__QN_S_%s__\\n' '");
    if (at == std::string::npos) return;
    const std::string id = line.substr(at + 16, 12);
    backend.say("echo\r\n__QN_S_" + id + "__\r\nhello\r\n__QN_E_" + id + "_4__\r\n");
  };
  auto result = env.run(env.registry->exec_command(id, "echo hello; exit 4", protocol::ExecMode::Exec, 5, 0,
                                                   std::string("[MCP] $ echo hello\n")));
  EXPECT_NE(result.stdout_text.find("hello"), std::string::npos) << result.stdout_text;
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_TRUE(result.stderr_text.empty());
  EXPECT_NE(env.registry->read_terminal(id, 10).find("[MCP] $ echo hello"), std::string::npos);
  EXPECT_FALSE(env.registry->get_session_info(id)->busy);

  // The operator typing pauses it; a command that never ends times out with one Ctrl-C.
  env.run(env.registry->send_pty_input(id, "ls"));
  auto busy = error_of([&] { env.run(env.registry->exec_command(id, "true", protocol::ExecMode::Pty, 5, 0)); });
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->to_string(), "session is busy: human user is actively typing in PTY");
  std::this_thread::sleep_for(550ms);
  backend.writer->on_line = nullptr;
  const std::size_t before = backend.writer->typed().size();
  auto late = error_of([&] { env.run(env.registry->exec_command(id, "sleep 9", protocol::ExecMode::Pty, 1, 0)); });
  ASSERT_TRUE(late);
  EXPECT_EQ(late->to_string(), "operation timed out: Brisle PTY command timed out after 1s");
  EXPECT_TRUE(backend.writer->typed().ends_with("\x03"));
  EXPECT_GT(backend.writer->typed().size(), before + 1);

  env.run(env.registry->close_session(id, false));
  EXPECT_EQ(backend.writer->closes, 1);
}

}  // namespace
}  // namespace quarrin::ssh
