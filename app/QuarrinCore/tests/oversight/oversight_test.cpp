// AI oversight's logic without a display: the approval panel's size table and life, the countdown
// on an injected clock, the answer guard and the card texts, hidden characters written out, the
// diff lines, the audit filters and the export in the daemon's layout, the banner, the client snippets
// (run through a real shell), the bridge link on a real file system and the password prompt's
// hand-over to a main thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <QString>
#include <nlohmann/json.hpp>

#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/keyring/main_thread_prompt.hpp"
#include "quarrin/app/oversight/approval_panel_model.hpp"
#include "quarrin/app/oversight/audit_export.hpp"
#include "quarrin/app/oversight/audit_log.hpp"
#include "quarrin/app/oversight/client_config.hpp"
#include "quarrin/app/oversight/collaboration_banner_model.hpp"
#include "quarrin/app/oversight/diff_document.hpp"
#include "quarrin/app/oversight/mcp_settings.hpp"
#include "quarrin/app/oversight/policy_reasons.hpp"
#include "quarrin/app/oversight/store_notice.hpp"
#include "quarrin/app/oversight/visible_text.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/policy/engine.hpp"
#include "quarrin/storage/storage.hpp"

namespace quarrin::app::oversight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The interface-language store shared by the tests. It stays at its default, which the expected
// texts show to be English. A test that needs Chinese makes a local store and calls set_language
// on that one; switching this one inside a test would change the texts read by the tests that run
// after it.
LanguageStore english;

// ---- panel -------------------------------------------------------------------------------------

TEST(ApprovalPanel, SizeAndPlaceFollowTheScreen) {
  struct Case {
    std::optional<PanelFrame> screen;
    bool diff;
    PanelFrame frame;
  };
  // Two rows worked out: 640 x 500 leaves 560 x 420, below the minimum, so the panel is 600 x 460
  // at x = 20 and y = 20 - 20 = 0. On the second screen the origin is added last: 1920 + (1280 -
  // 690) / 2 = 2215 and 30 + (770 - 540) / 2 - 20 = 125.
  const Case cases[] = {
      // Centred, raised 20 (y grows downwards here).
      {PanelFrame{0, 0, 1440, 875}, false, {375, 147, 690, 540}},
      {PanelFrame{0, 0, 1440, 875}, true, {340, 77, 760, 680}},
      // Available 920 x 520.
      {PanelFrame{0, 0, 1000, 600}, false, {155, 20, 690, 520}},
      {PanelFrame{0, 0, 1000, 600}, true, {120, 20, 760, 520}},
      // Available 600 x 460: the minimum.
      {PanelFrame{0, 0, 640, 500}, false, {20, 0, 600, 460}},
      {PanelFrame{0, 0, 640, 500}, true, {20, 0, 600, 460}},
      // A second screen's area keeps its own origin.
      {PanelFrame{1920, 30, 1280, 770}, false, {2215, 125, 690, 540}},
      // No screen: 1440 x 900 at the origin.
      {std::nullopt, false, {375, 160, 690, 540}},
  };
  for (const Case& c : cases) {
    const PanelFrame got = approval_panel_frame(c.screen, c.diff);
    // The failure text prints 0 x 0 for the row without a screen, because reading through an empty
    // optional is undefined.
    EXPECT_EQ(got, c.frame) << (c.screen ? c.screen->width : 0) << "x" << (c.screen ? c.screen->height : 0) << " diff "
                            << c.diff << ": " << got.x << "," << got.y << " " << got.width << "x" << got.height;
  }
}

// Stands in for the window system. The panel's frame lives in one optional that open_panel sets
// and close_panel clears, and panel_exists answers from it, so the controller sees the effect of
// its own calls at the next sync. Tests may also write to the frame, as a window manager would
// when the operator drags the panel.
struct FakeHost : ApprovalPanelHost {
  std::optional<PanelFrame> panel;
  // The same screen as the first rows of the size table, so a panel opened here must come out at
  // 690 x 540 without a diff and at {340, 77, 760, 680} with one.
  std::optional<PanelFrame> screen = PanelFrame{0, 0, 1440, 875};
  int raises = 0, opens = 0, closes = 0;
  bool panel_exists() const override { return panel.has_value(); }
  std::optional<PanelFrame> available_area() const override { return screen; }
  void open_panel(const PanelFrame& f) override {
    panel = f;
    ++opens;
  }
  void raise_panel() override { ++raises; }
  void close_panel() override {
    // Has to be cleared here, or panel_exists would stay true and the controller would still find
    // a panel at the next sync.
    panel.reset();
    ++closes;
  }
};

// sync takes the number of waiting commands and the number of waiting diffs. The test walks one
// life: nothing waits and nothing happens, a request opens the panel, later syncs with something
// waiting raise it, and the first sync with nothing waiting closes it.
TEST(ApprovalPanel, ExistsExactlyWhileARequestWaits) {
  FakeHost host;
  ApprovalWindowController controller(host);
  controller.sync(0, 0);
  // The counters go up and never down, so a sum of 0 shows that neither call was made.
  EXPECT_EQ(host.opens + host.closes, 0);

  controller.sync(1, 0);
  ASSERT_TRUE(host.panel);
  EXPECT_EQ(host.panel->width, 690);
  // A diff arriving later raises the panel but keeps its size and place.
  host.panel->x = 5;  // the operator moved it
  controller.sync(1, 1);
  controller.sync(1, 1);
  // Three syncs had a request waiting: the first opened the panel and the next two raised it.
  // Opening does not count as a raise, hence 1 and 2.
  EXPECT_EQ(host.opens, 1);
  EXPECT_EQ(host.raises, 2);
  EXPECT_EQ(host.panel->x, 5);
  EXPECT_EQ(host.panel->width, 690);

  controller.sync(0, 0);
  EXPECT_FALSE(host.panel);
  controller.sync(0, 0);
  // The second sync with nothing waiting finds no panel, so the count of closes stays at 1.
  EXPECT_EQ(host.closes, 1);
  // The next request opens a new panel, centred again, sized for what waits now.
  controller.sync(0, 2);
  EXPECT_EQ(*host.panel, (PanelFrame{340, 77, 760, 680}));
}

// countdown_at is given the start, the limit and the current time, so the test needs no waiting.
// What is left is rounded up to whole seconds, and the last 15 seconds are critical: 30 - 14.9 =
// 15.1 s reads "16s" and is calm, exactly 15 s is critical, and 60 - 45.5 = 14.5 s still reads
// "15s". Rounded up, "0s" appears when the time is really over, not half a second before.
TEST(ApprovalPanel, CountdownOnAnInjectedClock) {
  const WallClock::time_point t0 = WallClock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::uint64_t timeout;
    std::chrono::milliseconds after;
    std::string text;
    bool critical;
  };
  // The ends are clamped. An hour after a 30 s limit reads "0s" rather than a negative number, and
  // a clock 5 s behind the start reads "30s", not "35s". A limit of 10,000,000 s is cut to one
  // day, 86400 s.
  const Case cases[] = {
      {30, 14900ms, "16s", false},
      {30, 15000ms, "15s", true},
      {30, 30000ms, "0s", true},
      {30, 3600s, "0s", true},
      {30, -5000ms, "30s", false},  // the clock was set back
      // No limit of its own: the daemon refuses after 60 s, so that is what counts down.
      {0, 0ms, "60s", false},
      {0, 45500ms, "15s", true},
      // The store waits at most a day.
      {10'000'000, 0ms, "86400s", false},
  };
  for (const Case& c : cases) {
    const Countdown got = countdown_at(t0, c.timeout, t0 + c.after);
    EXPECT_EQ(got.text, c.text) << c.timeout << " after " << c.after.count();
    EXPECT_EQ(got.critical, c.critical) << c.timeout << " after " << c.after.count();
  }
}

// The guard goes by request id. begin refuses an id whose answer is still on its way and accepts a
// different one; finish frees an id, after which begin takes it again, so a request whose
// submission has ended can be answered once more. A finish for an older id must not free the
// current one, or a second press on "b" would slip through.
TEST(ApprovalPanel, OneAnswerPerRequest) {
  AnswerGuard guard;
  EXPECT_TRUE(guard.begin("a"));
  EXPECT_FALSE(guard.begin("a"));  // a second press, click or key
  EXPECT_TRUE(guard.submitting("a"));
  // The next request's buttons work at once; the first request's late end leaves it alone.
  EXPECT_TRUE(guard.begin("b"));
  guard.finish("a");
  EXPECT_TRUE(guard.submitting("b"));
  EXPECT_FALSE(guard.begin("b"));
  guard.finish("b");
  EXPECT_TRUE(guard.begin("b"));
}

// Space is trimmed at both ends, line breaks and tabs included, while the double space inside
// "zwei  Wörter" stays. An answer with nothing but white space gives the fallback, and commands
// and diffs each pass their own.
TEST(ApprovalPanel, DenialReasonIsTrimmedOrTheDefault) {
  EXPECT_EQ(denial_reason("", kCommandDenialFallback), "Denied by operator");
  EXPECT_EQ(denial_reason("  \n\t \r\n", kCommandDenialFallback), "Denied by operator");
  EXPECT_EQ(denial_reason("\n", kDiffDenialFallback), "File diff rejected by operator");
  EXPECT_EQ(denial_reason("  use ls first \n", kCommandDenialFallback), "use ls first");
  EXPECT_EQ(denial_reason("  zwei  Wörter ", kCommandDenialFallback), "zwei  Wörter");
}

// Builds the request the command tests start from; they then change single fields. Environment,
// password and timeout are parameters because the card's layout and countdown depend on them. A
// timeout of 0 is a value of its own, "no limit given", and not the same as leaving the default of
// 60.
PendingCommandApproval command(HostEnv env, bool password, std::uint64_t timeout = 60) {
  PendingCommandApproval p;
  p.request.request_id = "r1";
  p.request.host_name = "web-1";
  p.request.host_env = env;
  p.request.client_name = "cursor";
  p.request.command = "rm -rf /srv/cache";
  p.request.risk_level = RiskLevel::L2;
  p.request.reason = "command requires human approval";
  p.request.requires_confirmation = password;
  p.request.timeout_sec = timeout;
  return p;
}

// command_card takes the request, the number of cards waiting, whether an answer is being
// submitted, and the language; a last, optional number counts what the same client has waiting
// behind this request. The counter appears from two cards up, so 1 gives none and 3 gives "1 of
// 3".
TEST(ApprovalPanel, CommandCardByEnvironmentAndState) {
  const CommandCard dev = command_card(command(HostEnv::Dev, false), 1, false, english);
  EXPECT_FALSE(dev.production);
  EXPECT_FALSE(dev.counter);
  EXPECT_FALSE(dev.production_banner);
  EXPECT_FALSE(dev.password_label);
  EXPECT_EQ(dev.approve_label, "Approve");
  EXPECT_TRUE(dev.buttons_enabled);
  EXPECT_EQ(dev.timeout_seconds, 60u);

  const CommandCard prod = command_card(command(HostEnv::Prod, true, 0), 3, true, english);
  EXPECT_TRUE(prod.production);
  EXPECT_EQ(prod.counter, "1 of 3");
  EXPECT_EQ(prod.production_banner, "PRODUCTION HOST \u2014 Review command carefully before approving.");
  EXPECT_EQ(prod.password_label, "Password Required");
  EXPECT_TRUE(prod.password_in_banner);
  EXPECT_TRUE(prod.approve_shows_lock);
  // While an answer is being submitted the approve label changes and the buttons go off together,
  // so the card shows the same state in which AnswerGuard refuses a second answer.
  EXPECT_EQ(prod.approve_label, "Verifying...");
  EXPECT_FALSE(prod.buttons_enabled);
  EXPECT_EQ(prod.timeout_seconds, 60u);  // 0: the daemon's own limit

  // A password on another environment sits in the footer.
  const CommandCard stg = command_card(command(HostEnv::Stg, true), 2, false, english);
  EXPECT_EQ(stg.password_label, "Password Required");
  EXPECT_FALSE(stg.password_in_banner);
  EXPECT_EQ(stg.counter, "1 of 2");

  // The policy's reasons read in the interface language, the command's words in them as quoted;
  // one the card does not know is shown as the policy wrote it.
  EXPECT_EQ(dev.reason, "command requires human approval");
  LanguageStore chinese;
  chinese.set_language(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(command_card(command(HostEnv::Dev, false), 1, false, chinese).reason, "命令需要人工审批");
  // One request serves the checks that follow; between them its reason alone is replaced, so a
  // difference in the card's text comes from the reason.
  auto named = command(HostEnv::Dev, false);
  named.request.reason = "dd writing directly to device '/dev/sda' is hard-denied";
  EXPECT_EQ(command_card(named, 1, false, chinese).reason, "dd 直接写入设备 '/dev/sda' 被硬拒绝");
  EXPECT_EQ(command_card(named, 1, false, english).reason, named.request.reason);
  named.request.reason =
      "option '--x' of 'tool' is not proven read-only (it may execute, write or change state) "
      "and requires approval";
  // The quoted words change places: the reason names '--x' before 'tool', the Chinese sentence
  // 'tool' before '--x'. A form therefore has to carry each word by its role, not by the order in
  // which it was found.
  EXPECT_EQ(command_card(named, 1, false, chinese).reason,
            "'tool' 的选项 '--x' 未被证明为只读（可能执行、写入或改变状态），需要审批");
  named.request.reason =
      "a subscript of a variable name given to 'declare' is evaluated by the shell, which runs "
      "commands hidden in the values it reads; requires approval";
  EXPECT_EQ(command_card(named, 1, false, chinese).reason,
            "传给 'declare' 的变量名下标会被 shell 求值，而 shell 会运行其读取的值中隐藏的命令，需要审批");
  named.request.reason = "a reason the card has never seen";
  EXPECT_EQ(command_card(named, 1, false, chinese).reason, named.request.reason);
  named.request.reason =
      "the command would be typed into zsh 5.9 as ops@web-1 (pid 42), a shell started inside the session's own "
      "login shell; requires approval";
  // Here the shell's name and version, the user and host and the pid stand without quotes in the
  // reason, so the form has to find them by the wording around them.
  EXPECT_EQ(command_card(named, 1, false, chinese).reason,
            "命令将输入到 zsh 5.9，用户 ops@web-1 (pid 42)，这是在会话自己的登录 shell 内启动的 shell，需要审批");

  // A typed command's card says what holds the terminal, a warning where it is not the session's
  // own login shell; a command that may change a start-up file says what that changes.
  EXPECT_FALSE(dev.terminal);
  EXPECT_FALSE(dev.startup_note);
  // Carries a terminal and a start-up file at once. The checks below replace the terminal and
  // leave the file, which is why the start-up note can be read again in Chinese.
  auto typed = command(HostEnv::Dev, false);
  typed.request.terminal =
      TerminalShell{.shell = "bash 5.2.15(1)-release", .user = "ops", .host = "web-1", .pid = 77, .relation = "own"};
  typed.request.startup_file = "~/.bashrc";
  CommandCard own = command_card(typed, 1, false, english);
  EXPECT_EQ(own.terminal, "Terminal runs bash 5.2.15(1)-release as ops@web-1 (pid 77): the session's own login shell");
  EXPECT_FALSE(own.terminal_warning);
  EXPECT_EQ(own.startup_note, "Changes what later commands run: shells or tools read ~/.bashrc when they start.");
  // No user and host are given, so the text goes straight from the shell to its pid without an "as
  // user@host" part. The options the policy does not read are added at the end, after the
  // relation.
  typed.request.terminal =
      TerminalShell{.shell = "zsh 5.9", .pid = 88, .relation = "inside", .unread_options = {"globsubst"}};
  const CommandCard inside = command_card(typed, 1, false, chinese);
  EXPECT_TRUE(inside.terminal_warning);
  EXPECT_EQ(
      inside.terminal,
      "终端运行的是 zsh 5.9 (pid 88)：在会话自己的登录 shell 内启动的另一个 shell，而不是它本身；策略不读取的选项：globsubst");
  EXPECT_EQ(inside.startup_note, "会改变之后运行的命令：shell 或工具启动时会读取 ~/.bashrc。");
  // Just the relation changes. Shell, pid and the unread option stay from the step before, which
  // is why the same tail closes this text as well.
  typed.request.terminal->relation = "elsewhere";
  EXPECT_EQ(command_card(typed, 1, false, english).terminal,
            "Terminal runs zsh 5.9 (pid 88): reached over another connection (another account or host), not the "
            "session's own shell; options the policy does not read: globsubst");

  // Asked before anything is typed: the card says what is known of the terminal, and when
  // nothing is.
  struct Known {
    TerminalShell terminal;
    std::string english, chinese;
  };
  const Known known[] = {
      {TerminalShell{.relation = "not_known", .asked = false},
       "Terminal's shell is not known yet: nothing has been typed into it",
       "终端的 shell 尚不清楚：还没有向其中输入任何内容"},
      {TerminalShell{.pid = 91, .relation = "program", .program = "/usr/bin/cat", .asked = false},
       "Terminal is held by /usr/bin/cat (pid 91), not a shell: what is typed goes to that program",
       "终端被 /usr/bin/cat (pid 91) 占用，它不是 shell：输入的内容会交给该程序"},
      {TerminalShell{.shell = "dash", .pid = 77, .relation = "own", .program = "/usr/bin/dash", .asked = false},
       "Terminal runs dash (pid 77): the session's own login shell; not asked yet, so its options are not known",
       "终端运行的是 dash (pid 77)：会话自己的登录 shell；尚未询问，因此其选项未知"},
      {TerminalShell{.shell = "zsh 5.9", .pid = 88, .relation = "inside", .checked = false},
       "When last asked, terminal ran zsh 5.9 (pid 88) (what holds it now cannot be seen): a shell started inside "
       "the session's own login shell, not that shell",
       "上次询问时，终端运行的是 zsh 5.9 (pid 88)（现在无法查看占用它的程序）：在会话自己的登录 shell 内启动的另一个 "
       "shell，而不是它本身"},
  };
  for (const Known& k : known) {
    // The terminal is replaced as a whole, so the unread options set further up do not leak into
    // these rows.
    typed.request.terminal = k.terminal;
    const CommandCard in_english = command_card(typed, 1, false, english);
    EXPECT_EQ(in_english.terminal, k.english);
    EXPECT_EQ(command_card(typed, 1, false, chinese).terminal, k.chinese);
    // Everything but the session's own login shell warns. That includes "not_known": a terminal
    // nobody has asked yet is not presented as a harmless one. The "own" row stays without a
    // warning although it has not been asked either.
    EXPECT_EQ(in_english.terminal_warning, k.terminal.relation != "own");
  }
  named.request.reason =
      "the terminal is held by /usr/bin/vim.basic (pid 52), not a shell: what is typed goes to that program; requires "
      "approval";
  EXPECT_EQ(command_card(named, 1, false, chinese).reason,
            "终端被 /usr/bin/vim.basic (pid 52) 占用，它不是 shell：输入的内容会交给该程序，需要审批");

  const auto scopes = scope_options(english);
  // Stops the test here on a wrong count, since the next lines index the list. They go by
  // position, so the order of the scopes is checked too.
  ASSERT_EQ(scopes.size(), 3u);
  EXPECT_EQ(scopes[0].label, "Approve Once");
  EXPECT_EQ(scopes[1].scope, ApprovalScope::SessionReadonly);
  EXPECT_EQ(scopes[2].label, "Allow Session Write");
}

// A client's requests make one card, the ones behind the shown (oldest) request counted on it;
// "1 of N" counts cards, so two clients make two, and a request of no known client stands alone.
TEST(ApprovalPanel, RequestsOfOneClientMakeOneCard) {
  // Number 0 means that the client is not known; such requests are not grouped with one another.
  const auto of = [](std::uint64_t client) {
    PendingCommandApproval p = command(HostEnv::Dev, false);
    p.request.client_number = client;
    return p;
  };
  struct Case {
    // want holds the number of cards and then the requests behind the shown one. For {7, 9, 7}
    // there are two clients, so 2 cards, and the shown first 7 has one more behind it. For {9, 7,
    // 7} with one diff there are the cards of 9, of 7 and of the diff, so 3, and 0 behind the
    // shown 9. Each diff counts as a card.
    std::vector<std::uint64_t> clients;  // oldest first
    std::size_t diffs;
    CardQueue want;
  } cases[] = {
      {{}, 0, {0, 0}},        {{}, 2, {2, 0}},
      {{7}, 0, {1, 0}},       {{7, 7, 7, 7, 7, 7}, 0, {1, 5}},  // six at once from one agent
      {{7, 9, 7}, 0, {2, 1}}, {{9, 7, 7}, 1, {3, 0}},           // the shown one's client has nothing behind it
      {{0, 0, 7}, 0, {3, 0}},                                   // no client number: each its own card
  };
  for (const auto& c : cases) {
    std::vector<PendingCommandApproval> commands;
    for (auto n : c.clients) commands.push_back(of(n));
    EXPECT_EQ(card_queue(commands, c.diffs), c.want) << ::testing::PrintToString(c.clients) << " + " << c.diffs;
  }
  EXPECT_FALSE(more_from_client_text(0, english));
  // The two 2s mean different things: the first is the number of cards, the last the requests
  // waiting behind this one from the same client. The last one left out, or 0, gives no line at
  // all rather than "0 more".
  EXPECT_EQ(command_card(of(7), 2, false, english, 2).client_queue, "2 more from this client");
  LanguageStore chinese;
  chinese.set_language(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(command_card(of(7), 2, false, chinese, 2).client_queue, "此客户端还有 2 个请求");
  EXPECT_FALSE(command_card(of(7), 1, false, english).client_queue);
  // The questions a signal raises read in Chinese too.
  EXPECT_EQ(
      policy_reason_in_chinese("'send_signal' on session 6 would interrupt a command of another MCP client ('claude')"),
      "会话 6 上的 'send_signal' 会中断另一个 MCP 客户端（'claude'）的命令");
  // The function returns an optional that is empty for a reason it has no form for, so this check
  // asks for the existence of a form and not for its words.
  EXPECT_TRUE(
      policy_reason_in_chinese("'send_signal' on session 6 reaches the program running in the terminal, which no "
                               "command of this MCP client started"));
}

// Two clients that give the same name never make cards that look alike: the card adds the
// client's place among the clients of that name and how it came, with the process the kernel named
// on mcp.sock; both cards say it, in both languages.
TEST(ApprovalPanel, CardsSayWhoAsks) {
  LanguageStore chinese;
  chinese.set_language(UiLanguage::SimplifiedChinese);
  struct Case {
    std::uint64_t name_number;
    std::string transport;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> executable;
    std::optional<std::string> ordinal;
    std::string english, in_chinese;
  } cases[] = {
      {1, "stdio", 4321, "/usr/bin/quarrin-mcp", "#1", "via mcp.sock \u00b7 pid 4321 \u00b7 /usr/bin/quarrin-mcp",
       "经由 mcp.sock \u00b7 进程 4321 \u00b7 /usr/bin/quarrin-mcp"},
      {2, "http", std::nullopt, std::nullopt, "#2", "via HTTP", "经由 HTTP"},
      {3, "stdio", 77, std::nullopt, "#3", "via mcp.sock \u00b7 pid 77 \u00b7 program unknown",
       "经由 mcp.sock \u00b7 进程 77 \u00b7 程序未知"},
      // What the kernel names is shown as text, a control character in it written out.
      {4, "stdio", 9, "/tmp/x\ny", "#4", "via mcp.sock \u00b7 pid 9 \u00b7 /tmp/x\\u000Ay",
       "经由 mcp.sock \u00b7 进程 9 \u00b7 /tmp/x\\u000Ay"},
      {0, "", std::nullopt, std::nullopt, std::nullopt, "", ""},  // a daemon that does not say
  };
  for (const auto& c : cases) {
    // The same five fields go into a command and, below, into a diff. Checking both cards on each
    // row keeps the two from drifting apart when one of them is changed.
    PendingCommandApproval p = command(HostEnv::Dev, false);
    p.request.client_name = "claude";
    p.request.client_name_number = c.name_number;
    p.request.client_transport = c.transport;
    p.request.client_pid = c.pid;
    p.request.client_executable = c.executable;
    const CommandCard card = command_card(p, 1, false, english);
    // The name itself stays as the client gave it; the ordinal is a field of its own and is not
    // glued to the name.
    EXPECT_EQ(card.client, "claude");
    EXPECT_EQ(card.client_ordinal, c.ordinal);
    EXPECT_EQ(card.requester, c.english);
    EXPECT_EQ(command_card(p, 1, false, chinese).requester, c.in_chinese);

    PendingDiffApproval d;
    d.request.client_name = "claude";
    d.request.client_name_number = c.name_number;
    d.request.client_transport = c.transport;
    d.request.client_pid = c.pid;
    d.request.client_executable = c.executable;
    EXPECT_EQ(diff_card(d, 1, false, english).client_ordinal, c.ordinal);
    EXPECT_EQ(diff_card(d, 1, false, chinese).requester, c.in_chinese);
  }
}

// write_mode_text takes whether the file is new and then whether a backup is made. A new file has
// nothing to back up, so the second flag makes no difference there and the first two lines expect
// the same text.
TEST(ApprovalPanel, WriteModeChipTellsWhetherABackupIsMade) {
  EXPECT_EQ(write_mode_text(true, false, english), "New File (Atomic Write)");
  EXPECT_EQ(write_mode_text(true, true, english), "New File (Atomic Write)");
  EXPECT_EQ(write_mode_text(false, true, english), "Auto .bak Backup + Atomic Rename");
  EXPECT_EQ(write_mode_text(false, false, english), "Atomic Rename (no backup)");

  PendingDiffApproval p;
  p.request.request_id = "d1";
  p.request.client_name = "cursor";
  p.request.host_name = "web";
  p.request.remote_path = "/etc/app\u202Efnoc.conf";
  p.request.added_lines = 3;
  p.request.removed_lines = 1;
  p.request.requires_confirmation = true;
  const DiffCard card = diff_card(p, 1, false, english);
  EXPECT_EQ(card.origin, "cursor \u2192 web");
  EXPECT_EQ(card.path, "/etc/app\\u202Efnoc.conf");
  EXPECT_EQ(card.added, "+3");
  EXPECT_EQ(card.removed, "-1");
  EXPECT_EQ(card.password_chip, "Password");
  EXPECT_EQ(card.approve_label, "Approve & Write");
  EXPECT_FALSE(card.counter);
}

// ---- hidden characters --------------------------------------------------------------------------

TEST(VisibleText, HiddenCharactersAreWrittenOut) {
  struct Case {
    std::string in;
    RevealOptions options;
    std::string out;
  };
  // Without options even line feeds and tabs are written out, which suits text on one row.
  // keep_line_feeds spares the line feed alone: a carriage return or U+2028 is still written out
  // with it. Ordinary text in other scripts, accents and emoji pass unchanged.
  const Case cases[] = {
      {"ls -la", {}, "ls -la"},
      {"echo safe\u202E#lmth.exe", {}, "echo safe\\u202E#lmth.exe"},  // right-to-left override
      {"rm\u200B -rf", {}, "rm\\u200B -rf"},                          // zero-width space
      {"a\u2066b\u2069c", {}, "a\\u2066b\\u2069c"},                   // isolates
      {"x\u00ADy\uFEFFz", {}, "x\\u00ADy\\uFEFFz"},
      {"tag\U000E0041", {}, "tag\\U000E0041"},
      {"one\rtwo", {.keep_line_feeds = true}, "one\\u000Dtwo"},  // a carriage return overwrites on a terminal
      {"esc\x1b[2J", {}, "esc\\u001B[2J"},
      {"del\x7f c1\xc2\x9b", {}, "del\\u007F c1\\u009B"},
      {"a\nb\tc", {}, "a\\u000Ab\\u0009c"},
      {"a\nb\tc", {.keep_line_feeds = true, .keep_tabs = true}, "a\nb\tc"},
      {"line\u2028sep", {.keep_line_feeds = true}, "line\\u2028sep"},
      {"bad \xff\xfe utf", {}, "bad \uFFFD\uFFFD utf"},
      {"short \xe2\x80", {}, "short \uFFFD\uFFFD"},
      {"日本語 é \U0001F916", {}, "日本語 é \U0001F916"},
  };
  for (const Case& c : cases) EXPECT_EQ(reveal_hidden(c.in, c.options), c.out) << c.in;
}

// ---- diff --------------------------------------------------------------------------------------

TEST(DiffDocument, LinesEndAtEveryLineBreak) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // One literal is split after \x0b and after \x0c because a hex escape takes in every hex digit
  // that follows. Written in one piece, the "c" and "d" after them would become part of the
  // escape.
  const Case cases[] = {
      {"", {""}},
      {"a\nb\n", {"a", "b", ""}},
      {"a\r\nb", {"a", "", "b"}},
      {"a\rb\x0b"
       "c\x0c"
       "d",
       {"a", "b", "c", "d"}},
      {"a\u2028b\u2029c\u0085d", {"a", "b", "c", "d"}},
      {"é\n", {"é", ""}},
  };
  for (const Case& c : cases) {
    DiffDocument doc(c.text);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < doc.line_count(); ++i) got.emplace_back(doc.raw_line(i));
    EXPECT_EQ(got, c.lines) << c.text;
  }
  DiffDocument two("x\ny\n");
  // raw_line(2) would be empty here; the display form differs from it by this one space.
  EXPECT_EQ(two.display_line(2), " ");  // an empty row keeps a line's height
  // The argument is an index from 0 and the label counts from 1. Labels are padded on the left to
  // four places, and a longer number such as 12345 grows past that instead of being cut.
  EXPECT_EQ(DiffDocument::line_number(6), "   7");
  EXPECT_EQ(DiffDocument::line_number(12344), "12345");
}

// Once the first "@@" line is passed, the first character alone decides. "--x" is then a removed
// line whose text is "-x", and "+++ not a header" an added line whose text starts with "++".
// Taking those for file headers would hide changed lines from the operator.
TEST(DiffDocument, LineRulesWithHeadersOnlyBeforeTheFirstHunk) {
  const DiffDocument doc(
      "--- a/etc/app.conf\n"
      "+++ b/etc/app.conf\n"
      "@@ -1,4 +1,4 @@\n"
      " keep\n"
      "-old\n"
      "--x\n"
      "+new\n"
      "++y\n"
      "+++ not a header\n"
      "--- nor this\n"
      "\\ No newline at end of file\n");
  using K = DiffLineKind;
  const std::vector<K> want{K::FileHeader, K::FileHeader, K::HunkHeader, K::Context, K::Removed, K::Removed,
                            K::Added,      K::Added,      K::Added,      K::Removed, K::Context, K::Context};
  // The loop indexes the document by the expected length, so a shorter document has to stop the
  // test here.
  ASSERT_EQ(doc.line_count(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(doc.kind(i), want[i]) << doc.raw_line(i);
}

// A tab runs to the next multiple of 8, with the leading "+" taking the first column: "+", seven
// spaces and "x" make 9 columns. The second line also has 9: "-a" is 2, the written-out override 6
// and "b" 1. The width is thus measured on the displayed text, not on the raw bytes.
TEST(DiffDocument, DisplayExpandsTabsAndRevealsHiddenCharacters) {
  const DiffDocument doc("+\tx\n-a\u202Eb\n");
  EXPECT_EQ(doc.display_line(0), "+       x");
  EXPECT_EQ(doc.display_line(1), "-a\\u202Eb");
  EXPECT_EQ(doc.max_columns(), 9u);

  // The daemon's largest preview: one pass, every line kept as a place in the text.
  std::string big;
  while (big.size() < 1024 * 1024) big += "+" + std::string(63, 'x') + "\n";
  const DiffDocument large(big);
  // Each line has 65 bytes: "+", 63 times "x" and the line feed. 1048576 / 65 gives 16131 whole
  // lines, which is still under the limit, so the loop adds one more; the empty line after the
  // last feed makes 16133, the quotient plus 2.
  EXPECT_EQ(large.line_count(), 1024 * 1024 / 65 + 2);
  EXPECT_EQ(large.max_columns(), 64u);
  EXPECT_EQ(large.kind(100), DiffLineKind::Added);
}

// ---- banner ------------------------------------------------------------------------------------

TEST(CollaborationBanner, LookFollowsTheState) {
  // The members go by position: session id, active, paused, client name, tool, command. The client
  // name is missing here, so the look falls back to "AI Client".
  McpBannerState active{7, true, false, std::nullopt, std::string("exec_command"), std::string("sleep 100")};
  BannerLook look = banner_look(active, true, english);
  EXPECT_EQ(look.title, "\U0001F916 MCP Active");
  EXPECT_EQ(look.client, "AI Client");
  EXPECT_EQ(look.status, BannerLook::Status::Running);
  EXPECT_EQ(look.status_text, "sleep 100");
  EXPECT_TRUE(look.pulse);
  EXPECT_FALSE(banner_look(active, false, english).pulse);  // a tab not selected does not pulse
  EXPECT_EQ(look.pause_label, "\u23F8 Pause AI");

  // The status text tries the command, then the tool's name behind a dot, then nothing. An empty
  // string counts as missing at each step, which is why the tool shows here although the command
  // member is set.
  active.command = "";
  EXPECT_EQ(banner_look(active, true, english).status_text, "\u00B7 exec_command");
  active.tool_name = "";
  EXPECT_EQ(banner_look(active, true, english).status, BannerLook::Status::None);

  // Paused while active: still "Active", amber and steady, "PAUSED" over the command.
  McpBannerState both{7, true, true, std::string("claude"), std::nullopt, std::string("ls")};
  look = banner_look(both, true, english);
  EXPECT_EQ(look.title, "\U0001F916 MCP Active");
  EXPECT_TRUE(look.amber);
  // The tab is selected and the client active, which made the look pulse above; being paused
  // overrides both.
  EXPECT_FALSE(look.pulse);
  EXPECT_EQ(look.status, BannerLook::Status::Paused);
  EXPECT_EQ(look.pause_label, "\u25B6 Resume");

  McpBannerState paused{7, false, true, std::string("a\u202Eb"), std::nullopt, std::nullopt};
  look = banner_look(paused, false, english);
  EXPECT_EQ(look.title, "\U0001F916 MCP Paused");
  EXPECT_EQ(look.client, "a\\u202Eb");
}

// Steps to a session: there must be a banner, it must be active or paused, and then its own
// session id counts. An id of 0 means that the banner names none, and the tab's session takes its
// place, 42 here. If that is missing too, there is no session to act on.
TEST(CollaborationBanner, SessionOfTheBanner) {
  TerminalTab tab = TerminalTab::single("t", 42, std::nullopt);
  EXPECT_FALSE(banner_session(tab));
  tab.mcp_banner = McpBannerState{0, false, false};
  EXPECT_FALSE(banner_session(tab));  // neither active nor paused
  tab.mcp_banner->active = true;
  EXPECT_EQ(banner_session(tab), 42u);  // the focused pane's
  tab.mcp_banner->session_id = 9;
  EXPECT_EQ(banner_session(tab), 9u);
  TerminalTab empty = TerminalTab::single("e", std::nullopt, std::nullopt);
  empty.mcp_banner = McpBannerState{0, true, false};
  EXPECT_FALSE(banner_session(empty));
}

// ---- audit ------------------------------------------------------------------------------------

McpAuditLogItem entry(std::int64_t id, std::string client, std::string tool, std::optional<std::string> host,
                      std::string input, std::optional<std::string> output = std::nullopt) {
  McpAuditLogItem i;
  i.id = id;
  i.timestamp_ms = 1'700'000'000'000 + id;
  i.client_name = std::move(client);
  i.transport = "http";
  i.tool_name = std::move(tool);
  i.host_name = std::move(host);
  i.raw_input = std::move(input);
  i.output_preview = std::move(output);
  return i;
}

// The search text is matched without regard to case against the row's fields joined with a space.
// "desktop exec" therefore finds the end of the client name and the start of the tool name, while
// "agentsftp" finds nothing.
TEST(AuditLog, TextFilterCasesAndFields) {
  std::vector<McpAuditLogItem> logs{
      entry(3, "Claude Desktop", "exec_command", "web-1", "uname -a", "Linux web-1"),
      entry(2, "cursor agent", "sftp_read_file", std::nullopt, "/etc/hosts"),
      entry(1, "Écluse", "read_terminal", "db", "tail"),
  };
  logs[1].host_id = "hid-secret";
  logs[1].session_id = "sess-77";
  logs[1].host_env = "stg";
  // One filter object serves all the searches below, so an answer that depended on an earlier
  // search would show up here.
  AuditFilter filter;
  // Returns the ids in the order the filter gives them, so the expectations check that the list's
  // order is kept as well as its members.
  auto ids = [&](std::string search) {
    AuditFilters f;
    f.search = std::move(search);
    std::vector<std::int64_t> out;
    for (const auto& i : filter.apply(logs, f)) out.push_back(i.id);
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids(" \n\t "), (V{3, 2, 1}));  // only white space filters nothing
  EXPECT_EQ(ids("EXEC_Command"), V{3});    // letter case
  // É and é are two bytes each in UTF-8, so lowering ASCII letters alone would miss this match.
  EXPECT_EQ(ids("éCLUSE"), V{1});          // case folding, not only ASCII
  EXPECT_EQ(ids("linux"), V{3});           // the output preview
  EXPECT_EQ(ids("desktop exec"), V{3});    // across the client and the tool, through the join
  EXPECT_EQ(ids("agentsftp"), V{});        // no space: never across fields
  EXPECT_EQ(ids("agent sftp"), V{2});
  // The rows do hold these values: "http" in each of them, the other three in the second. An empty
  // answer therefore shows that transport, host id, session id and environment are not searched,
  // not that the data lacks them.
  for (const char* never : {"http", "hid-secret", "sess-77", "stg"}) EXPECT_EQ(ids(never), V{}) << never;
}

// Choices go by exact value and must hold together: the first row has host h1, risk L2 and a
// denial by the user, the second has no host id, and the third has another host.
TEST(AuditLog, ChoiceFiltersQueryAndSelection) {
  std::vector<McpAuditLogItem> logs{entry(3, "a", "t", "h", "x"), entry(2, "b", "t", std::nullopt, "y"),
                                    entry(1, "c", "t", "h", "z")};
  logs[0].host_id = "h1";
  logs[0].risk_level = RiskLevel::L2;
  logs[0].decision = PolicyDecision::UserDenied;
  logs[2].host_id = "h2";
  AuditFilter filter;
  AuditFilters f;
  f.host_id = "h1";
  EXPECT_EQ(filter.apply(logs, f).size(), 1u);  // entries without a host id go too
  f.host_id.reset();
  f.risk = RiskLevel::L2;
  f.decision = PolicyDecision::UserDenied;
  const auto shown = filter.apply(logs, f);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, 3);

  f.search = "  x ";
  const AuditQuery q = f.query();
  EXPECT_EQ(q.risk_level, RiskLevel::L2);
  EXPECT_EQ(q.decision, PolicyDecision::UserDenied);
  EXPECT_EQ(q.limit, 500u);
  // The host choice was cleared above, so the query must not carry the earlier one along.
  EXPECT_FALSE(q.host_id);
  EXPECT_TRUE(f.search_active());

  // The order is: the entry with the chosen id if it is in the list, else the first entry, else
  // null for an empty list. A caller has to check for null before reading the id.
  EXPECT_EQ(resolve_selected(logs, 2)->id, 2);
  EXPECT_EQ(resolve_selected(logs, 99)->id, 3);  // filtered out: the first shown
  EXPECT_EQ(resolve_selected(logs, std::nullopt)->id, 3);
  EXPECT_EQ(resolve_selected({}, 2), nullptr);

  const auto before = AuditFingerprint::of(logs);
  auto more = logs;
  more.insert(more.begin(), entry(4, "d", "t", "h", "w"));
  EXPECT_NE(AuditFingerprint::of(more), before);
  // The list goes from 4, 3, 2, 1 to 4, 3, 2: three entries again, as in logs with 3, 2, 1. A
  // fingerprint made of the count alone would take the two for the same list and the view would
  // not update.
  more.pop_back();  // at the cap: the count stays, the last id moves
  EXPECT_NE(AuditFingerprint::of(more), before);
  EXPECT_EQ(AuditFingerprint::of(logs), before);

  // Each begin hands out a new number and makes the earlier ones stale, so a slow reply to the
  // first reload can be told from the reply to the second and dropped. invalidate makes even the
  // latest stale without starting another reload.
  ReloadGenerations reloads;
  const auto first = reloads.begin();
  const auto second = reloads.begin();
  EXPECT_FALSE(reloads.is_current(first));
  EXPECT_TRUE(reloads.is_current(second));
  reloads.invalidate();
  EXPECT_FALSE(reloads.is_current(second));
}

// The row shows short cells, the inspector one line per fact. Four lines are there for any entry;
// the exit code, the duration and the redaction count add one each when they are set, so this
// entry has 7 and the bare one below has 4.
TEST(AuditLog, RowAndInspectorTexts) {
  McpAuditLogItem i = entry(5, "cursor", "exec_command", "web\u202E1", "ls\u200B\n-la", "out");
  i.host_env = "PROD";
  i.exit_code = 2;
  i.duration_ms = 1234;
  i.redacted_count = 3;
  const AuditRow row = audit_row(i);
  EXPECT_EQ(row.env, HostEnv::Prod);  // compared lower-cased
  EXPECT_EQ(row.host, "web\\u202E1");
  EXPECT_EQ(row.exit_code, "2");
  EXPECT_FALSE(row.exit_ok);
  EXPECT_EQ(row.duration, "1234 ms") << "the unit apart from the number, as the exit code is";
  EXPECT_EQ(row.redacted, "3");
  // The inspector shows the input over several lines, so the line feed is kept while the
  // zero-width space before it is written out.
  EXPECT_EQ(inspector_input(i), "ls\\u200B\n-la");
  const auto lines = inspector_lines(i, english);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1].value, "cursor (http)");
  EXPECT_EQ(lines[3].value, "web\\u202E1 [PROD]");
  EXPECT_EQ(lines[6].value, "3 fragment(s)");

  // The last argument is an output that is present but empty, which differs from std::nullopt.
  // inspector_output must treat it like a missing one.
  McpAuditLogItem bare = entry(6, "c", "t", std::nullopt, "x", std::string());
  bare.host_env = "qa";
  const AuditRow plain = audit_row(bare);
  EXPECT_FALSE(plain.env);  // not an environment: no badge, still shown in the inspector
  EXPECT_EQ(plain.host, "\u2014");
  EXPECT_FALSE(plain.redacted || plain.exit_code || plain.duration);
  EXPECT_EQ(inspector_lines(bare, english).size(), 4u);
  // The inspector prints the environment in capitals whatever its value, so an unknown "qa" reads
  // [QA]; a missing one reads as a dash. Only the row's badge needs a known environment.
  EXPECT_EQ(inspector_lines(bare, english)[3].value, "\u2014 [QA]");
  EXPECT_FALSE(inspector_output(bare));  // an empty preview hides the section
  bare.host_env.reset();
  EXPECT_EQ(inspector_lines(bare, english)[3].value, "\u2014 [\u2014]");
  EXPECT_EQ(footer_text(2, english), "Showing 2 event(s)");

  // A command that ran and came back without a status reads as none, in crimson, never as blank.
  McpAuditLogItem no_status = entry(7, "c", "exec_command", "h", "ls", "[no exit status] closed\nout");
  const AuditRow missing = audit_row(no_status);
  // Neither this entry nor the bare one has an exit code. What tells them apart is the preview,
  // which begins with "[no exit status]" here, so this row shows a dash marked as not ok and the
  // bare one shows nothing.
  EXPECT_EQ(missing.exit_code, "\u2014");
  EXPECT_FALSE(missing.exit_ok);
  const auto no_status_lines = inspector_lines(no_status, english);
  EXPECT_EQ(no_status_lines.back().value, "none: no exit status came");
  // The preview still begins with the marker, so the decision has to be looked at as well: a
  // denied command has no exit status to miss.
  no_status.decision = protocol::PolicyDecision::UserDenied;  // never ran: nothing to say
  EXPECT_FALSE(audit_row(no_status).exit_code);
}

// A log the daemon found changed outside Quarrin: the strip over the list, the row's mark and the
// inspector's line, in both languages; an intact log and row say nothing.
// The client's longest name gets its width before the tool and the host grow: from the room to
// spare, then from what the tool and the host hold beyond their own texts, never below them.
TEST(AuditLog, TheClientColumnIsAsWideAsItsLongestNameFirst) {
  // What the columns outside this contest take: both paddings, time, risk, decision and result.
  // The width less this sum is what client, tool and host share, and wanted is the width at which
  // each of the three gets its own default.
  const int fixed = 2 * kAuditPad + kAuditTime + kAuditRisk + kAuditDecision + kAuditResult;
  const int wanted = fixed + kAuditClient + kAuditTool + kAuditHost;
  // Reading down the rows shows the order of giving. From wanted to wanted + 20 the client stays
  // at 200, and the 20 px go back to the tool (90 to 104) and the host (109 to 115). From there to
  // wanted + 100 the 80 px bring the tool to 124 and the host to 175, towards the 180 its text
  // needs.
  const struct {
    const char* what;
    int width;
    AuditColumnNeeds needs;
    AuditColumns want;
  } cases[] = {
      {"nothing measured, the columns' own widths", wanted, {}, {kAuditClient, kAuditTool, kAuditHost}},
      {"no room to spare: the client takes the tool's and the host's slack", wanted, {200, 90, 100}, {200, 90, 109}},
      {"a little room to spare goes to the client first", wanted + 20, {200, 90, 100}, {200, 104, 115}},
      {"the host's name after the client's", wanted + 100, {200, 90, 180}, {200, 124, 175}},
      {"room beyond every text goes to the client", wanted + 300, {170, 90, 100}, {330, 124, 115}},
      {"short of room: the tool and the host give their slack to the row, none is left to lend",
       wanted - 40,
       {220, 100, 100},
       {160, 99, 100}},
      {"narrower still: down to 64 px, the client kept", wanted - 200, {220, 100, 100}, {160, 64, 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AuditColumns got = audit_columns(c.width, c.needs);
    EXPECT_EQ(got, c.want) << got.client << " " << got.tool << " " << got.host;
    // The columns must fit but need not fill the row: at wanted + 100 they already take 499, while
    // at wanted + 300 they are expected to take 569. Below wanted the sum is not checked, as the
    // 64 px floor may no longer fit.
    if (c.width >= wanted) {
      EXPECT_LE(fixed + got.client + got.tool + got.host, c.width);
    }
  }
}

// The number is the last row still in order. 0 stands for a log changed from its first row and
// gets a sentence of its own; no number means an intact log and gives no text.
TEST(AuditLog, WhatAChangedLogSays) {
  LanguageStore chinese;
  chinese.set_language(UiLanguage::SimplifiedChinese);
  EXPECT_FALSE(changed_outside_text(std::nullopt, english));
  EXPECT_EQ(changed_outside_text(4, english),
            "The log was changed outside Quarrin after row 4: rows were changed, added or removed.");
  EXPECT_EQ(changed_outside_text(4, chinese), "日志在第 4 行之后被 Quarrin 以外的程序改动：有行被修改、添加或删除。");
  EXPECT_EQ(changed_outside_text(0, english),
            "The log was changed outside Quarrin from its first row: rows were changed, added or removed.");
  McpAuditLogItem row = entry(5, "c", "exec_command", "web", "ls", "out");
  EXPECT_FALSE(chain_text(row, english));
  // Taken before the row is marked, so the checks below ask for one line more than an intact row
  // has and do not depend on how many lines that is.
  const std::size_t intact_lines = inspector_lines(row, english).size();
  row.chain = protocol::AuditChain::Changed;
  EXPECT_EQ(chain_text(row, english), "Changed outside Quarrin, or follows rows that were");
  const auto lines = inspector_lines(row, chinese);
  ASSERT_EQ(lines.size(), intact_lines + 1);
  EXPECT_EQ(lines.back().label, "日志校验");
  EXPECT_EQ(lines.back().value, "已被 Quarrin 以外的程序改动，或其前面的行被改动");
  row.chain = protocol::AuditChain::RemovedAfter;
  EXPECT_EQ(chain_text(row, english),
            "Rows written after this one are not in the store: an earlier copy was put back, or they were removed "
            "outside Quarrin");
  // A row dated before rows written ahead of it says so on its own line.
  row.chain = protocol::AuditChain::Intact;
  // The chain is back to Intact, so the one added line can come from the time alone. The two marks
  // are separate and each has its own label.
  row.time_runs_back = true;
  const auto dated = inspector_lines(row, chinese);
  ASSERT_EQ(dated.size(), intact_lines + 1);
  EXPECT_EQ(dated.back().label, "顺序");
  EXPECT_EQ(time_text(row, english),
            "Dated before rows written ahead of it: its writer's clock was set back, or it says so");
  // With the second argument true the toast also says that the log was changed; left out, it is
  // false and the sentence stays short.
  EXPECT_EQ(exported_toast("a.csv", true),
            "Exported audit logs to a.csv. The log was changed outside Quarrin: its \"chain\" column marks the rows.");
  EXPECT_EQ(exported_toast("a.csv"), "Exported audit logs to a.csv");
}

// What a start found against the record of the store, each in one plain sentence, in both
// languages: a new store (its data folder removed), an earlier copy put back with a host lowered, a
// broken log, another store, a record missing or unreadable. Nothing where it compared clean.
TEST(StoreNotice, SaysWhatTheStartFoundOnceInAPlainSentence) {
  LanguageStore chinese;
  chinese.set_language(UiLanguage::SimplifiedChinese);
  using J = nlohmann::json;
  // A field change holds the value that was found and the value that was kept; differing values
  // read "set to DEV, kept PROD". J::array is spelled out because a brace list of pairs that start
  // with a string would become an object instead.
  const J lowered = J{{"id", "prod"},
                      {"name", "prod-db"},
                      {"fields", J::array({J{{"field", "env"}, {"found", "dev"}, {"kept", "prod"}}})}};
  struct Case {
    J start;
    std::string english, chinese;
  };
  // In the second case 5 is the last row still there and 7 the last one lost, so the text names
  // rows 5 + 1 = 6 to 7. The same case also has a lowered host, which shows that both findings end
  // up in one sentence.
  const std::vector<Case> cases{
      {J{{"comparison", "compared"}, {"store", "new_store"}, {"earlier_audit_id", 12}, {"earlier_hosts", 3}},
       "Quarrin started on a new, empty store: the one it last ran on (3 host(s), 12 audit row(s)) is not in its "
       "data folder, which was removed or moved away.",
       "Quarrin 以一个新的空存储启动：它上次使用的存储（3 台主机，12 行审计日志）不在数据文件夹中，该文件夹已被删除或移走。"},
      {J{{"comparison", "compared"},
         {"audit_lost_after", 5},
         {"audit_lost_through", 7},
         {"hosts", J::array({lowered})}},
       "Quarrin's store holds less than it last kept: audit rows 6 to 7 are not in it (an earlier copy of the store "
       "was put back, or a broken log lost them); new rows follow them, and hosts found lowered are held at the "
       "safer values it kept: prod-db (environment set to DEV, kept PROD).",
       "Quarrin 的存储比它上次记录的少：其中没有审计日志第 6 至 7 行（存储被换回了较早的副本，或损坏的日志丢失了它们）；"
       "新记录接在其后，发现被降低的主机保持它记录的更安全的值：prod-db（环境被改为 DEV，保持 PROD）。"},
      {J{{"comparison", "compared"}, {"log_cut", J{{"changes_lost", 2}, {"kept_as", "/d/quarrin.db-wal.broken-9"}}}},
       "At its start Quarrin found its store's write-ahead log broken, and SQLite dropped the 2 change(s) written "
       "after the break. The broken log is kept as /d/quarrin.db-wal.broken-9.",
       "启动时 Quarrin 发现存储的预写日志已损坏，SQLite 丢弃了损坏处之后写入的 2 项更改。损坏的日志保留为 "
       "/d/quarrin.db-wal.broken-9。"},
      {J{{"comparison", "compared"}, {"store", "other_store"}},
       "Quarrin's store is not the one it last ran on: another store was put in its data folder. Its audit log is "
       "taken as it is; hosts Quarrin knew are held at the safer values it kept.",
       "Quarrin 的存储不是它上次使用的那个：数据文件夹中换上了另一个存储。它的审计日志按原样采用；Quarrin "
       "认识的主机保持它记录的更安全的值。"},
      {J{{"comparison", "nothing_kept"}, {"record_missing", true}},
       "Nothing was kept beside Quarrin's data folder where its record of the store belongs, so this start could not "
       "check the store against it: the record was removed, or this is the first start of a version that keeps one.",
       "Quarrin 数据文件夹旁本应保存的存储记录不存在，因此这次启动无法据此核对存储：记录已被删除，"
       "或这是第一次启动保存该记录的版本。"},
      {J{{"comparison", "not_compared"}, {"not_compared", "kept_file_unreadable"}},
       "Quarrin's record of the store beside its data folder could not be read, so this start could not check the "
       "store against it; Quarrin keeps a new record in its place.",
       "无法读取 Quarrin 数据文件夹旁的存储记录，因此这次启动无法据此核对存储；Quarrin 已在原处保存新的记录。"},
  };
  for (const auto& c : cases) {
    // What a start found sits under "start". What was found while the daemon ran sits beside it at
    // the top level, as the next test builds it.
    const auto changes = read_store_changed_outside(J{{"start", c.start}});
    // The optional is read through in the next lines, so an empty one has to end the test; the
    // dump names the case.
    ASSERT_TRUE(changes) << c.start.dump();
    EXPECT_EQ(store_notice_text(*changes, english), c.english) << c.start.dump();
    EXPECT_EQ(store_notice_text(*changes, chinese), c.chinese) << c.start.dump();
  }
  // Two starts with nothing to report. The second differs from the "record missing" case above in
  // one flag: "nothing_kept" alone is silent, and record_missing is what makes it speak.
  for (const J& clean : {J{{"comparison", "compared"}, {"store", "same"}}, J{{"comparison", "nothing_kept"}}}) {
    const auto changes = read_store_changed_outside(J{{"start", clean}});
    EXPECT_FALSE(store_notice_text(*changes, english)) << clean.dump();
  }
}

// The store strip's words for what the daemon found, as the daemon sends it, in both languages.
TEST(StoreNotice, SaysWhatAnotherProgramChangedAndWhatQuarrinKept) {
  LanguageStore chinese;
  chinese.set_language(UiLanguage::SimplifiedChinese);
  using J = nlohmann::json;
  auto field = [](std::string f, std::string found, std::string kept) {
    return J{{"field", f}, {"found", found}, {"kept", kept}};
  };
  // The hosts cover the special forms. h2 has an empty name, so its id is shown. Where found and
  // kept are equal, as with env "prod", the change was left standing and the text says "set to
  // PROD" without a "kept". more_hosts becomes the "and 2 more" after the listed ones.
  const J payload{
      {"hosts",
       J::array({J{{"id", "prod"},
                   {"name", "prod-db"},
                   {"fields", J::array({field("env", "dev", "prod"), field("mcp_enabled", "true", "false")})},
                   {"at_ms", 5}},
                 J{{"id", "h2"},
                   {"name", ""},
                   {"fields", J::array({field("mcp_policy_override", "none", "readonly_only"),
                                        field("env", "prod", "prod"), field("mcp_enabled", "false", "false")})}}})},
      {"more_hosts", 2},
      {"audit_changed_after", 3},
      {"file", J::array({J{{"change", "written"}, {"at_ms", 1}},
                         J{{"change", "replaced"}, {"at_ms", 2}, {"kept_as", "/d/quarrin.db.replaced-2"}}})}};
  const auto changes = read_store_changed_outside(payload);
  ASSERT_TRUE(changes);
  // The payload lists two changes to the file, written and then replaced, and the text tells the
  // replacement alone. A change to the order or choice of file events would show in this sentence.
  EXPECT_EQ(store_notice_text(*changes, english),
            "Another program changed Quarrin's store while it ran. Its file was replaced by another file: Quarrin put "
            "its own copy back and kept the other as /d/quarrin.db.replaced-2. Hosts kept at the safer values: "
            "prod-db (environment set to DEV, kept PROD; AI access turned on, kept off), h2 (AI policy set to "
            "default, kept read-only; environment set to PROD; AI access turned off) and 2 more. The audit log was "
            "changed outside Quarrin after row 3.");
  EXPECT_EQ(
      store_notice_text(*changes, chinese),
      "Quarrin 运行时，另一个程序改动了它的存储。存储文件被另一个文件替换：Quarrin 已放回自己的副本，另一个文件保留为 "
      "/d/quarrin.db.replaced-2。已保持更安全的值的主机：prod-db（环境被改为 DEV，保持 PROD；AI 访问被打开，保持关闭），"
      "h2（AI 策略被改为默认，保持只读；环境被改为 PROD；AI 访问被关闭）等另外 2 台。审计日志在第 3 行之后被 Quarrin "
      "以外的程序改动。");

  struct Case {
    J file;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {J{{"change", "removed"}},
            "Another program changed Quarrin's store while it ran. Its file was removed: "
            "Quarrin put its own copy back."},
           {J{{"change", "replaced"}, {"error", "disk full"}},
            "Another program changed Quarrin's store while it ran. Its file was replaced by another file; Quarrin "
            "could not put its own copy back: disk full."},
           {J{{"change", "written"}},
            "Another program changed Quarrin's store while it ran. Its file was written to by another program."},
       }) {
    // Each file event stands alone here. An "error" beside "replaced" turns the sentence into one
    // saying that the copy could not be put back, with the error's text at its end.
    const auto one = read_store_changed_outside(J{{"file", J::array({c.file})}});
    EXPECT_EQ(store_notice_text(*one, english), c.text) << c.file.dump();
  }
  // Found at a start, the log alone: not said to be while Quarrin ran.
  EXPECT_EQ(store_notice_text(*read_store_changed_outside(J{{"audit_changed_after", 0}}), english),
            "The audit log was changed outside Quarrin from its first row.");
  EXPECT_FALSE(store_notice_text(*read_store_changed_outside(J::object()), english));
  // A payload that is not an object gives no record at all, while the empty object above gives a
  // record with nothing in it, for which there is no text.
  EXPECT_FALSE(read_store_changed_outside(J::array()));
  // Members of the wrong type are left out.
  const auto odd = read_store_changed_outside(J{{"hosts", 5}, {"audit_changed_after", "3"}, {"file", J::array({7})}});
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
}

// Rows chosen to strain the layouts: a comma and quotes in a name, a line feed in the output, and
// text starting with "=", "-", "@" or a tab. They also hold values near "missing" that must not be
// mixed up with it: exit code 0 and -1, duration 0, and an empty output beside none at all.
std::vector<McpAuditLogItem> export_rows() {
  McpAuditLogItem a = entry(3, "cursor, \"beta\"", "exec_command", "web/01", "=cmd|' /C calc'!A0", "line1\nline2");
  a.timestamp_ms = 1700000000123;
  a.host_id = "h1";
  a.host_env = "PROD";
  a.session_id = "7";
  a.risk_level = RiskLevel::L2;
  a.decision = PolicyDecision::UserApproved;
  a.exit_code = 0;
  a.duration_ms = 42;
  a.redacted_count = 2;
  McpAuditLogItem b = entry(2, "claude", "sftp_write_file", std::nullopt, "-rf /tmp/x");
  b.timestamp_ms = 1700000000000;
  b.transport = "stdio";
  b.risk_level = RiskLevel::L3;
  b.decision = PolicyDecision::HardDenied;
  McpAuditLogItem c = entry(1, "@agent", "read_terminal", "db", "\tindent", std::string());
  c.timestamp_ms = 5;
  c.host_id = "h2";
  c.host_env = "dev";
  c.session_id = "9";
  c.exit_code = -1;
  c.duration_ms = 0;
  return {a, b, c};
}

// The row as the daemon's store is given it.
protocol::NewAuditLogEntry new_entry(const McpAuditLogItem& i) {
  return {i.timestamp_ms, i.client_name, i.transport,   i.tool_name,      i.host_id,
          i.host_name,    i.host_env,    i.session_id,  i.raw_input,      i.risk_level,
          i.decision,     i.exit_code,   i.duration_ms, i.output_preview, i.redacted_count};
}

// The Export button writes one layout: the daemon's text while no search narrows the list, and
// the same layout written here of the entries a search leaves, so a script that reads one file
// reads the other.
TEST(AuditExport, TheShownEntriesAreWrittenInTheDaemonsLayout) {
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/quarrin-audit-layout-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const auto daemon = storage::Storage::open(std::string(dir) + "/quarrin.db");
  for (const auto& row : export_rows()) daemon.append_audit_log(new_entry(row));
  const std::vector<McpAuditLogItem> listed = daemon.query_audit_logs({}).rows;
  ASSERT_EQ(listed.size(), 3u);

  AuditFilter filter;
  AuditFilters search;
  // Found in the input of one row only, which is what makes the narrowed list a single entry.
  search.search = "calc";
  const auto narrowed = filter.apply(listed, search);
  ASSERT_EQ(narrowed.size(), 1u);
  for (auto format : {AuditExportFormat::Csv, AuditExportFormat::Json}) {
    const std::string whole = daemon.export_audit_logs({}, format).content;
    EXPECT_EQ(serialize_audit(listed, format), whole);
    // No row has the host id "none", so the store exports an empty result. An empty list must give
    // the same bytes, header or brackets included.
    EXPECT_EQ(serialize_audit(std::vector<McpAuditLogItem>{}, format),
              daemon.export_audit_logs({.host_id = "none"}, format).content);
    const std::string part = serialize_audit(narrowed, format);
    if (format == AuditExportFormat::Csv) {
      // The header and the line of the entry the search left, as the daemon writes them.
      const std::string header = whole.substr(0, whole.find("\r\n") + 2);
      // The header runs to the first CRLF, which is kept by the + 2. The line feed inside the
      // row's output is a bare one and comes later, so it cannot be taken for the end of the
      // header.
      ASSERT_TRUE(part.starts_with(header));
      EXPECT_NE(whole.find(part.substr(header.size())), std::string::npos) << part;
    } else {
      const auto all = nlohmann::json::parse(whole);
      // Counts on the store's export putting the "calc" row first; it is the one with the latest
      // timestamp. A change in the export's order would make this check fail although the layout
      // is right.
      EXPECT_EQ(nlohmann::json::parse(part), nlohmann::json::array({all[0]}));
    }
  }
  std::filesystem::remove_all(dir);

  // Of these three combinations, the first flag set and no search is the one that uses the
  // daemon's text. An active search, or the first flag unset, turns to the serializer tested
  // above.
  EXPECT_TRUE(use_daemon_export(true, false));
  EXPECT_FALSE(use_daemon_export(true, true));
  EXPECT_FALSE(use_daemon_export(false, false));
  EXPECT_EQ(export_dialog_title(AuditExportFormat::Json, english), "Export MCP Audit Logs (JSON)");
  EXPECT_EQ(export_file_name(AuditExportFormat::Csv), "quarrin-audit.csv");
}

// ---- snippets ---------------------------------------------------------------------------------

const std::string kHexToken(64, 'a');

TEST(ClientConfig, FiveSnippetsInOrder) {
  const auto configs = all_client_configs(18790, kHexToken, "/home/u/.local/bin/quarrin-mcp", "127.0.0.1", english);
  ASSERT_EQ(configs.size(), 5u);
  const std::vector<std::string> titles{"Antigravity (Streamable HTTP)", "Cursor (Streamable HTTP)",
                                        "Cursor (Stdio CLI)", "Claude Desktop (Stdio CLI)", "Claude Code (CLI)"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(configs[i].title, titles[i]);
    // The last snippet is a shell command; the other four are JSON documents. The position stands
    // for the client, so inserting a snippet means changing this test and the indices below it.
    EXPECT_EQ(configs[i].format, i == 4 ? "shell" : "json");
  }

  // HTTP: headers before the URL member, the URL's slashes as they are.
  const std::string cursor(configs[1].content.view());
  // Looks at the raw text, because the order of members is no longer to be seen once the snippet
  // has been parsed.
  EXPECT_LT(cursor.find("\"headers\""), cursor.find("\"url\""));
  EXPECT_NE(cursor.find("\"http://127.0.0.1:18790/mcp\""), std::string::npos);
  const auto parsed = nlohmann::json::parse(cursor);
  EXPECT_EQ(parsed["mcpServers"]["quarrin"]["headers"]["Authorization"], "Bearer " + kHexToken);
  EXPECT_EQ(parsed["mcpServers"]["quarrin"]["url"], "http://127.0.0.1:18790/mcp");
  const auto anti = nlohmann::json::parse(configs[0].content.view());
  EXPECT_EQ(anti["mcpServers"]["quarrin"]["serverUrl"], "http://127.0.0.1:18790/mcp");

  // Stdio: the same text for both, "args" before "command", independent of port, token and host.
  EXPECT_EQ(configs[2].content, configs[3].content);
  const std::string stdio(configs[2].content.view());
  EXPECT_LT(stdio.find("\"args\""), stdio.find("\"command\""));
  EXPECT_EQ(nlohmann::json::parse(stdio)["mcpServers"]["quarrin"]["command"], "/home/u/.local/bin/quarrin-mcp");
  EXPECT_EQ(
      generate_client_config(McpClientTarget::CursorStdio, 1, "x", "/home/u/.local/bin/quarrin-mcp", "::1", english)
          .content,
      configs[2].content);
  EXPECT_EQ(configs[3].instructions,
            "Paste into Claude Desktop's claude_desktop_config.json and restart Claude Desktop.");

  EXPECT_EQ(std::string(configs[4].content.view()),
            "claude mcp add --transport http quarrin http://127.0.0.1:18790/mcp --header \"Authorization: Bearer " +
                kHexToken + "\"");
}

TEST(ClientConfig, EscapingPortsTargetsAndPlaceholder) {
  // The token holds a quote, a backslash and a control byte, none of which may stand raw in a JSON
  // string. Parsing the snippet and getting the same token back shows that each was escaped, and
  // escaped once. The port is the highest there is.
  const SecretString odd = cursor_http_config(65535, "a\"b\\c\x01", "127.0.0.1");
  EXPECT_EQ(nlohmann::json::parse(odd.view())["mcpServers"]["quarrin"]["headers"]["Authorization"],
            "Bearer a\"b\\c\x01");
  EXPECT_NE(std::string(odd.view()).find(":65535/mcp"), std::string::npos);
  EXPECT_EQ(mcp_endpoint_url(0, "127.0.0.1"), "http://127.0.0.1:0/mcp");
  // An IPv6 address goes into brackets, as its own colons would otherwise run into the one before
  // the port.
  EXPECT_EQ(mcp_endpoint_url(18790, "::1"), "http://[::1]:18790/mcp");
  EXPECT_EQ(nlohmann::json::parse(cursor_stdio_config("/opt/a \"b\"/quarrin-mcp"))["mcpServers"]["quarrin"]["command"],
            "/opt/a \"b\"/quarrin-mcp");

  EXPECT_EQ(client_target_from_raw("cursorHttp"), McpClientTarget::CursorHttp);
  // Names are matched letter by letter, so a different case gives no target rather than a near
  // one.
  EXPECT_FALSE(client_target_from_raw("cursorhttp"));
  EXPECT_FALSE(client_target_from_raw(""));

  // With an empty token the snippet carries a placeholder that says what to do, instead of ending
  // in "Bearer " with nothing behind it.
  const auto none = generate_client_config(McpClientTarget::ClaudeCode, 18790, "", "/x", "127.0.0.1", english);
  EXPECT_NE(std::string(none.content.view()).find("Bearer <launch-quarrin-to-generate-token>"), std::string::npos);

  // The preview masks the token as the credentials card does; the copy keeps it.
  const SecretString preview =
      client_config_preview(McpClientTarget::CursorHttp, 18790, kHexToken, false, "/x", "127.0.0.1");
  EXPECT_EQ(std::string(preview.view()).find(kHexToken), std::string::npos);
  std::string bullets;
  for (int i = 0; i < 24; ++i) bullets += "\u2022";
  // The mask keeps the first 6 and the last 4 characters with 24 bullets between them, whatever
  // the length of the token. The closing quote in the searched text makes sure that nothing
  // follows the last four.
  EXPECT_NE(std::string(preview.view()).find("Bearer aaaaaa" + bullets + "aaaa\""), std::string::npos);
  EXPECT_NE(
      std::string(client_config_preview(McpClientTarget::CursorHttp, 18790, kHexToken, true, "/x", "127.0.0.1").view())
          .find(kHexToken),
      std::string::npos);
}

// Runs the Claude Code command with `claude` standing for a function that prints its words.
std::vector<std::string> shell_words(const SecretString& command, const fs::path& dir) {
  const fs::path script = dir / "run.sh";
  // The stream is a temporary, so the script is closed and written out at the end of this
  // statement, before the shell reads it. "for a; do" walks over the function's arguments.
  std::ofstream(script) << "claude() { for a; do printf '%s\\n' \"$a\"; done; }\n" << command.view() << "\n";
  const std::string out_path = (dir / "words").string();
  const int status = std::system(("/bin/sh " + script.string() + " > " + out_path).c_str());
  EXPECT_EQ(status, 0);
  std::ifstream in(out_path);
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) words.push_back(line);
  return words;
}

// Each token tries another way out of the double quotes: command substitution in both spellings, a
// closing quote, a single quote, and a backslash with a variable. Were part of a token run, touch
// would create the marker file.
TEST(ClientConfig, ClaudeCodeCommandNeverRunsPartOfAToken) {
  char tmpl[] = "/tmp/quarrin-snippet-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const std::string marker = (dir / "ran").string();
  for (const std::string& token :
       std::vector<std::string>{kHexToken, "$(touch " + marker + ")", "`touch " + marker + "`",
                                "a\"; touch " + marker + "; echo \"", "it's; touch " + marker, "x\\\"$HOME"}) {
    const auto words = shell_words(claude_code_command(18790, token, "127.0.0.1"), dir);
    ASSERT_FALSE(words.empty()) << token;
    EXPECT_EQ(words.back(), "Authorization: Bearer " + token);
    // The words after "claude" are mcp, add, --transport, http, quarrin, the URL, --header and the
    // header's value. More than 8 means that the token was split, fewer that it swallowed
    // something.
    EXPECT_EQ(words.size(), 8u) << token;
    EXPECT_FALSE(fs::exists(marker)) << token;
  }
  fs::remove_all(dir);
}

// ---- settings ----------------------------------------------------------------------------------

TEST(McpSettings, ServerCardWithAndWithoutStatus) {
  // With no status yet the card fills in the default endpoint and takes the socket path it was
  // handed. Once there is a status its own values are shown, even empty ones, as the checks
  // further down expect.
  McpServerCard none = mcp_server_card(std::nullopt, true, false, "/data/mcp.sock", english);
  EXPECT_FALSE(none.running);
  EXPECT_EQ(none.title, "Streamable HTTP Server Stopped");
  EXPECT_EQ(none.endpoint, "http://127.0.0.1:18790/mcp");
  EXPECT_EQ(none.socket_path, "/data/mcp.sock");
  EXPECT_FALSE(none.clients);
  EXPECT_FALSE(none.switch_on);
  EXPECT_TRUE(none.switch_enabled);
  // The switch can be used when the second argument is true and the third false; either one the
  // other way round turns it off.
  EXPECT_FALSE(mcp_server_card(std::nullopt, false, false, "/d", english).switch_enabled);
  EXPECT_FALSE(mcp_server_card(std::nullopt, true, true, "/d", english).switch_enabled);

  // Filled by position. The switch is on and one client is connected, but running is false, so the
  // card must not take "switched on" for "listening".
  McpServerStatus s{true, "", 1234, "http://x:1234/mcp", "", false, 1};
  McpServerCard known = mcp_server_card(s, true, false, "/data/mcp.sock", english);
  EXPECT_TRUE(known.switch_on);
  EXPECT_FALSE(known.running);  // switched on but not listening
  EXPECT_EQ(known.title, "Streamable HTTP Server Stopped");
  EXPECT_EQ(known.clients, "1 client");
  EXPECT_EQ(known.bind, "");  // empty values stay empty once a status is known
  EXPECT_EQ(known.socket_path, "");
  s.active_clients = 0;
  EXPECT_EQ(mcp_server_card(s, true, false, "/d", english).clients, "0 clients");
  s.active_clients = 2;
  s.running = true;
  EXPECT_EQ(mcp_server_card(s, true, false, "/d", english).clients, "2 clients");
  EXPECT_EQ(mcp_server_card(s, true, false, "/d", english).title, "Streamable HTTP Server Running");
  EXPECT_FALSE(mcp_server_card(s, true, false, "/d", english).problem);
  // Switched on, its port held by another program: stopped, and why.
  s.running = false;
  s.http_error = "Address already in use (127.0.0.1:18790)";
  const McpServerCard held = mcp_server_card(s, true, false, "/d", english);
  EXPECT_EQ(held.title, "Streamable HTTP Server Stopped");
  EXPECT_TRUE(held.port_taken);
  // The text names port 1234 from the status, while the system's message speaks of 18790. The
  // message is used to learn that the port is taken, not to learn which one.
  EXPECT_EQ(held.problem,
            "Not listening: port 1234 is taken by another program (another user's Quarrin, perhaps). "
            "Pick a free port to listen on.");
  // Not listening, the footer and the HTTP snippets say so instead of naming the dead URL.
  EXPECT_EQ(held.footer,
            "HTTP endpoint not listening: AI clients reach Quarrin only through the 0600 UDS (quarrin-mcp)");
  // The two HTTP targets depend on the endpoint and get a notice. Claude Desktop goes through the
  // socket and the bridge program, so its snippet stays usable while nothing listens.
  EXPECT_TRUE(wizard_unavailable_text(McpClientTarget::CursorHttp, held, english));
  EXPECT_TRUE(wizard_unavailable_text(McpClientTarget::ClaudeCode, held, english));
  EXPECT_FALSE(wizard_unavailable_text(McpClientTarget::ClaudeDesktop, held, english));
  s.http_error = "Permission denied (127.0.0.1:80)";
  const McpServerCard refused = mcp_server_card(s, true, false, "/d", english);
  // Nothing but the error text differs from the case above, so port_taken is decided by that text.
  // Any other error is shown as it came, without the advice to pick another port.
  EXPECT_FALSE(refused.port_taken);
  EXPECT_EQ(refused.problem, "Not listening: Permission denied (127.0.0.1:80)");
  s.http_error.reset();
  s.running = true;
  s.bind_addr = "127.0.0.1";
  const McpServerCard listening = mcp_server_card(s, true, false, "/d", english);
  EXPECT_EQ(listening.footer, "Bound strictly to 127.0.0.1 with Host/Origin CSRF protection & 0600 UDS");
  EXPECT_FALSE(wizard_unavailable_text(McpClientTarget::CursorHttp, listening, english));
  // The origins let through, when there are any; and the boundary's steps name the endpoint.
  EXPECT_FALSE(listening.origins);
  s.allowed_origins = {"https://a.example", "http://localhost:3000"};
  EXPECT_EQ(mcp_server_card(s, true, false, "/d", english).origins,
            "Browser origins let through: https://a.example, http://localhost:3000");
  // The boundary texts are made from the card, so the second step names the URL of a listening
  // card and leaves it out for one that does not listen.
  const McpBoundaryTexts boundary = mcp_boundary_texts(listening, english);
  ASSERT_EQ(boundary.steps.size(), 4u);
  EXPECT_TRUE(boundary.statement.starts_with("Approvals bind what reaches Quarrin through MCP."));
  EXPECT_NE(boundary.statement.find("another program of yours can only read through it"), std::string::npos);
  EXPECT_NE(boundary.statement.find("press its buttons through the accessibility bus (no focus needed)"),
            std::string::npos);
  EXPECT_NE(boundary.steps[1].find("http://x:1234/mcp"), std::string::npos) << boundary.steps[1];
  EXPECT_EQ(mcp_boundary_texts(held, english).steps[1].find("/mcp"), std::string::npos);  // not listening

  std::vector<HostItem> hosts(3);
  hosts[0].protocol = HostProtocol::Rdp;
  hosts[0].mcp_enabled = true;
  hosts[1].protocol = HostProtocol::Ssh;
  hosts[1].mcp_enabled = true;
  hosts[2].protocol = HostProtocol::Brisle;
  // The RDP host is left out on both sides of the count although its flag is set. The SSH and the
  // Brisle host make the 2, and the flagged one of them the 1.
  EXPECT_EQ(opted_in_hosts_text(hosts, english), "1 of 2 SSH host(s) currently opted-in for AI MCP access.");
  EXPECT_EQ(opted_in_hosts_text({}, english), "0 of 0 SSH host(s) currently opted-in for AI MCP access.");
}

TEST(McpSettings, AFreePortIsOneNothingHoldsAndTheChosenPortIsKept) {
  // The pick binds where the server will, so a port someone holds is never the answer.
  const auto port = pick_free_port("127.0.0.1");
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  // A host that is not an address gives no port instead of falling back to another address.
  EXPECT_FALSE(pick_free_port("not an address"));

  InMemorySettings defaults;
  EXPECT_FALSE(stored_mcp_port(defaults));
  store_mcp_port(defaults, 18801);
  EXPECT_EQ(stored_mcp_port(defaults), 18801);
  // These are written straight to the key, past store_mcp_port, as a file edited by hand would
  // have them. Numbers outside 1 to 65535, trailing letters, an empty value and a sign are read as
  // "no port chosen".
  for (const char* bad : {"0", "65536", "12a", "", "-1"}) {
    defaults.set_string(kMcpPortKey, bad);
    EXPECT_FALSE(stored_mcp_port(defaults)) << bad;
  }
}

TEST(McpSettings, TokenIsMaskedUntilShown) {
  std::string token;
  for (int i = 0; i < 64; ++i) token += "0123456789abcdef"[i % 16];
  const SecretString masked = display_token(token, false, english);
  // 6 + 24 + 4 = 34 characters. They are counted through QString because each bullet takes three
  // bytes in UTF-8, so the size of the view would be 82.
  EXPECT_EQ(QString::fromUtf8(masked.view().data(), masked.view().size()).size(), 34);
  EXPECT_TRUE(masked.view().starts_with("012345"));
  EXPECT_TRUE(masked.view().ends_with("cdef"));
  EXPECT_EQ(display_token(token, true, english).view(), token);
  EXPECT_EQ(display_token("", true, english).view(), "(Not generated yet \u2014 waiting for core)");
  // No token because of the keyring: the card says which problem and what to do, not "waiting".
  const KeyringProblem locked{KeyringProblem::Kind::Locked, ""};
  // The order of choice is: a token in hand, then the keyring's problem, then the text about
  // waiting. The last check of this test holds the first rule, since a token is shown even while
  // the keyring reports a problem.
  EXPECT_EQ(display_token("", false, english, locked).view(),
            "(In the locked keyring: unlock it from the sidebar header's keyring button)");
  EXPECT_EQ(display_token(token, true, english, locked).view(), token);  // a token in hand is shown
}

// Gives each test a temporary folder with a bridge program in it and a link path under a home
// folder that does not exist yet. The real home folder is not touched, because the code under test
// gets its environment from env().
class BridgeLink : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarrin-link-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    bridge = dir / "build" / "quarrin-mcp";
    fs::create_directories(bridge.parent_path());
    std::ofstream(bridge) << "#!/bin/sh\n";
    fs::permissions(bridge, fs::perms::owner_all);
    link = dir / "home" / ".local" / "bin" / "quarrin-mcp";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Names the bridge directly through QUARRIN_MCP_BIN. Tests that want no bridge to be found pass
  // an environment with HOME alone and a folder that does not exist.
  Environment env() const { return {{"QUARRIN_MCP_BIN", bridge.string()}, {"HOME", (dir / "home").string()}}; }
  fs::path dir, bridge, link;
};

TEST_F(BridgeLink, LinksReplacingOnlyALink) {
  EXPECT_EQ(mcp_link_path(env()), link);
  // Missing parents are made.
  LinkOutcome made = link_mcp_bridge(env(), dir, link);
  ASSERT_TRUE(made.ok) << made.message;
  EXPECT_EQ(fs::read_symlink(link), bridge);
  EXPECT_EQ(made.message, "Linked " + link.string() + " -> " + bridge.string());
  EXPECT_EQ(made.toast, "Installed " + link.string() + " symlink");

  // A link to elsewhere, and a dangling one, are replaced.
  for (const fs::path& old : std::vector<fs::path>{dir / "elsewhere", dir / "gone"}) {
    // create_symlink fails on a name that is taken, so the link of the round before has to go
    // first. Removing a link leaves its target alone.
    fs::remove(link);
    fs::create_symlink(old, link);
    ASSERT_TRUE(link_mcp_bridge(env(), dir, link).ok);
    EXPECT_EQ(fs::read_symlink(link), bridge);
  }
  // No temporary names are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator()), 1);

  // A regular file is refused and kept; so is a directory.
  fs::remove(link);
  // The link was removed just before this. Had it stayed, the stream would follow it and write
  // "mine" into the bridge program instead of making a regular file.
  std::ofstream(link) << "mine";
  LinkOutcome refused = link_mcp_bridge(env(), dir, link);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("is not a symbolic link"), std::string::npos) << refused.message;
  std::ifstream kept(link);
  // Reads the file back, since a refusal that had already emptied or replaced it would still
  // report failure.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
  fs::remove(link);
  fs::create_directory(link);
  // A directory gets a message of its own and must still be there afterwards.
  EXPECT_EQ(link_mcp_bridge(env(), dir, link).message,
            "Cannot install symlink: destination is a directory (" + link.string() + ")");
  EXPECT_TRUE(fs::is_directory(link));
}

TEST_F(BridgeLink, MissingBridgeAndThePathTheSnippetsName) {
  EXPECT_THROW(install_mcp_link(dir / "nothing", link), McpLinkError);
  EXPECT_THROW(install_mcp_link(dir, link), McpLinkError);  // a directory is no bridge
  // symlink_status looks at the link itself. A plain exists follows it, and would miss a dangling
  // link left behind by the failed installs.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  // Nothing at the link: the bridge found; nothing found: the link path all the same.
  EXPECT_EQ(resolve_mcp_cli_path(env(), dir / "nowhere", link), bridge);
  // Even with nothing found the snippets need some path to name, so the place where an install
  // would put the link is returned. link_mcp_bridge in the same situation reports a failure, as it
  // has nothing to link to.
  EXPECT_EQ(resolve_mcp_cli_path({{"HOME", "/x"}}, dir / "nowhere", link), link);
  const LinkOutcome lost = link_mcp_bridge({{"HOME", "/x"}}, dir / "nowhere", link);
  EXPECT_FALSE(lost.ok);
  EXPECT_FALSE(lost.message.empty());
  // A dangling link counts as nothing; a working one wins.
  fs::create_directories(link.parent_path());
  // The target does not exist. If the mere presence of a link were enough, the snippets would name
  // a path that cannot be started.
  fs::create_symlink(dir / "gone", link);
  EXPECT_EQ(resolve_mcp_cli_path(env(), dir / "nowhere", link), bridge);
  fs::remove(link);
  fs::create_symlink(bridge, link);
  EXPECT_EQ(resolve_mcp_cli_path(env(), dir / "nowhere", link), link);
}

// The card offers its link only where it is missing or leads elsewhere: scripts/install's link
// reaches the bridge through the installation's `current` link, and counts.
TEST_F(BridgeLink, ALinkLeadingToTheBridgeNeedsNoInstall) {
  EXPECT_FALSE(link_leads_to_bridge(env(), dir, link)) << "missing";
  fs::create_directories(link.parent_path());
  // The target "build" is relative and is resolved from the folder holding the link, so "current"
  // leads to the build folder. The link then reaches the bridge in two steps, and comparing its
  // direct target with the bridge's path would not recognise it.
  fs::create_symlink("build", dir / "current");
  fs::create_symlink(dir / "current" / "quarrin-mcp", link);
  EXPECT_TRUE(link_leads_to_bridge(env(), dir, link));
  // The link itself works, but without a bridge to compare it with there is nothing it could be
  // said to lead to.
  EXPECT_FALSE(link_leads_to_bridge({{"HOME", "/x"}}, dir / "nowhere", link)) << "no bridge found";
  std::ofstream(dir / "other") << "#!/bin/sh\n";
  for (const fs::path& elsewhere : {dir / "other", dir / "gone"}) {
    fs::remove(link);
    fs::create_symlink(elsewhere, link);
    EXPECT_FALSE(link_leads_to_bridge(env(), dir, link)) << elsewhere;
  }
}

// ---- the password prompt's hand-over ----------------------------------------------------------

// A main thread of the test's own: a queue of jobs run in order.
class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() {
    // The empty job goes to the end of the queue, so the jobs posted before it still run. Without
    // it the thread would wait for ever and join would not return.
    post({});
    thread_.join();
  }
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ready_.notify_all();
  }
  bool on_it() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The condition is checked again after each wake-up, as a condition variable may wake
        // without a notice, and before the first wait, so a job posted early is not missed.
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!job) return;
      // Runs after the lock has been given up. A job may therefore post another one; under the
      // lock that would lock the same mutex twice.
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  // Declared last on purpose: members are built in the order of declaration, and the thread starts
  // using the mutex, the condition variable and the queue at once.
  std::thread thread_;
};

// The prompt is called on a worker, show runs on the loop's thread, and the answer travels back to
// the worker. The mutex guards shown, pending, closed and shown_on_main, which both sides touch.
TEST(MainThreadPrompt, AnswerAndWithdrawal) {
  MainLoop main;
  std::mutex mutex;
  std::vector<std::string> shown;
  PamPasswordAnswer pending;
  bool closed = false, shown_on_main = true;
  // Plays the dialog: it notes what was asked and on which thread, keeps the function that takes
  // the answer, and returns the function that closes the dialog.
  auto show = [&](const PasswordPromptRequest& request, PamPasswordAnswer answer) -> std::function<void()> {
    std::lock_guard lock(mutex);
    shown_on_main = shown_on_main && main.on_it();
    shown.push_back(request.reason);
    pending = std::move(answer);
    return [&] {
      std::lock_guard l(mutex);
      closed = true;
    };
  };
  PasswordPrompt prompt =
      main_thread_password_prompt([&](std::function<void()> job) { main.post(std::move(job)); }, show);

  // Answered on the main thread: the worker gets the answer.
  std::stop_source never;
  auto answered = std::async(std::launch::async, [&] {
    // This token belongs to a source that is never stopped, so the call can end by an answer
    // alone.
    return prompt(PasswordPromptRequest{"Approve SFTP write", "Password: ", false, never.get_token()});
  });
  while (true) {
    {
      std::lock_guard lock(mutex);
      // pending is set once the dialog has been shown, so the test waits for it before answering.
      // Going on earlier would call an empty function.
      if (pending) break;
    }
    std::this_thread::yield();
  }
  main.post([&] {
    std::lock_guard lock(mutex);
    // The answer is given with the mutex held, and the close function takes the same mutex. A
    // prompt that closed the dialog from inside this call would lock it twice and hang here.
    pending(SecretString("right horse"));
    pending(SecretString("second answers do not count"));
  });
  const auto got = answered.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "right horse");

  // Withdrawn while shown: the worker wakes with no answer, the dialog closes on the main thread.
  {
    std::lock_guard lock(mutex);
    // Cleared so that the next waiting loop sees the second dialog and not the answer function
    // left over from the first.
    pending = nullptr;
  }
  std::stop_source stop;
  auto withdrawn = std::async(std::launch::async, [&] {
    return prompt(PasswordPromptRequest{"Approve PROD command", "Password: ", false, stop.get_token()});
  });
  while (true) {
    {
      std::lock_guard lock(mutex);
      if (pending) break;
    }
    std::this_thread::yield();
  }
  stop.request_stop();
  // The worker comes back with an empty optional, which the caller can tell from an empty
  // password.
  EXPECT_FALSE(withdrawn.get());
  std::promise<void> flushed;
  // Jobs run in the order of posting, so once this one has run the close posted ahead of it has
  // run too. Checking closed without it would race with the loop's thread.
  main.post([&] { flushed.set_value(); });
  flushed.get_future().wait();
  // Held to the end of the test. The loop has been flushed, so no job is waiting for the mutex any
  // more.
  std::lock_guard lock(mutex);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(shown_on_main);
  EXPECT_EQ(shown, (std::vector<std::string>{"Approve SFTP write", "Approve PROD command"}));

  // Withdrawn before it was asked: nothing is shown.
  std::stop_source early;
  early.request_stop();
  // Called on the test's own thread, with nobody there to answer, so it has to return by itself
  // because of the stop already requested.
  EXPECT_FALSE(prompt(PasswordPromptRequest{"late", "Password: ", false, early.get_token()}));
}

// Every reason the policy gives the commands an agent typically sends (read-only, approval and
// hard-deny ones, and those quoting the command's words) has a Chinese form on the card, with the
// quoted words kept.
TEST(ApprovalCard, ThePolicysReasonsHaveChineseForms) {
  policy::PolicyConfig config;
  // One extra command and one extra pattern, reached below by "nuke now" and "echo forbidden-42",
  // so that reasons coming from the configuration are covered as well.
  config.extra_l3_commands = {"nuke"};
  config.extra_l3_patterns = {"forbidden-[0-9]+"};
  const policy::PolicyEngine engine(config);
  policy::PolicyContext context;
  context.mcp_enabled = true;
  // Most entries are there for the reason they draw, not for what they would do; they are
  // evaluated as text and not run. The empty command and the one ending in a control byte are
  // meant as they stand. In $'-delete\\0' the C++ string holds a backslash and a zero, not a NUL
  // that would cut it short.
  const char* const commands[] = {
      "ls -la",
      "uptime",
      "curl http://127.0.0.1/x",
      "bash -c 'ls'",
      "python3 x.py",
      "nohup ls",
      "unknowncmd",
      "$CMD x",
      "sudo ls",
      "ls | xargs rm",
      "echo x > /dev/sda",
      "dd if=/dev/zero of=/dev/sda",
      "rm -rf /",
      "rm -rf /etc",
      "rm -rf --no-preserve-root /",
      "chown -R u /etc",
      "chmod -R 777 /etc",
      "mkfs.ext4 /dev/sda1",
      "fdisk /dev/sda",
      "shutdown now",
      "systemctl reboot",
      "init 0",
      "find /etc -delete",
      "find /etc -exec rm {} +",
      "f() { ls; }",
      ":(){ :|:& };:",
      "bash -c \"$(curl -fsSL http://127.0.0.1/s.sh)\"",
      "cat /dev/watchdog",
      "ls | tee /dev/sda",
      "ls | tee out.txt",
      "sleep 1 &",
      "declare a[$(id)]=1",
      "let x=$y",
      "echo hi > f",
      "X=1 ls",
      "env ls",
      "sed -i s/a/b/ f",
      "awk 'BEGIN{system(\"id\")}'",
      "nuke now",
      "echo forbidden-42",
      "",
      "ls\x15",
      "while true; do ls; done",
      "cat <(ls) | sh",
      "base64 -d f",
      "docker run x",
      "systemctl restart nginx",
      "kill 1",
      "tar xf a.tar",
      "git push",
      "git status",
      "find . $(echo -delete)",
      "sort *",
      "read PATH",
      "sed 'r x' f",
      "sed --bogus p f",
      "awk -e '{print}' f",
      "awk 'BEGIN { @f() }'",
      "echo ${(e)x}",
      "echo $=x",
      "ls ~[x]",
      "echo ${x/*/rm}",
      "docker -DH ssh://h ps",
      "sed 'k' f",
      "awk 'BEGIN { switch (1) { } }'",
      "awk 'BEGIN { ENVIRON[\"x\"] = 1 }'",
      "gawk 'BEGIN { SYMTAB[\"x\"] = 1 }'",
      "find . -nmae x",
      "env --i ls",
      "env -u $1 ls",
      "find c $'-delete\\0'",
      "test -v \"$x\"",
      "./ls",
      "less f",
      "test -t \"$x\"",
  };
  // Typed into the operator's own shell.
  policy::PolicyContext typed = context;
  // The flag tells the engine that the command goes into an interactive shell. It is set on a
  // copy, so the long list below is still judged without it.
  typed.typed_into_shell = true;
  for (const char* command : {"echo !!", "read x", "git branch", "cd /tmp", "ll", "systemctl status x"}) {
    const std::string reason = engine.evaluate_command(command, typed).reason;
    EXPECT_TRUE(policy_reason_in_chinese(reason))
        << "no Chinese form for the reason of `" << command << "`: " << reason;
  }
  for (const char* command : commands) {
    const std::string text = command;
    const std::string reason = engine.evaluate_command(text, context).reason;
    const auto chinese = policy_reason_in_chinese(reason);
    EXPECT_TRUE(chinese) << "no Chinese form for the reason of `" << text << "`: " << reason;
    // The failure is already recorded; going on would read through an empty optional, while the
    // other commands can still be checked.
    if (!chinese) continue;
    // The quoted words stay as the policy quoted them.
    for (std::size_t open = reason.find('\''); open != std::string::npos;) {
      const std::size_t close = reason.find('\'', open + 1);
      if (close == std::string::npos) break;
      // Cuts out each quoted piece with its quotes, for example '/dev/sda' from "dd writing
      // directly to device '/dev/sda' is hard-denied", and looks for it unchanged. A plain
      // apostrophe counts as a quote here, so a reason with two of them would ask for the English
      // words between them in the Chinese text.
      EXPECT_NE(chinese->find(reason.substr(open, close - open + 1)), std::string::npos) << reason << " / " << *chinese;
      open = reason.find('\'', close + 1);
    }
  }
}

}  // namespace
}  // namespace quarrin::app::oversight
