// A live terminal session against a real sshd: working-directory reports before their output,
// resize, typed input, interrupts, and close.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "exec_support.hpp"
#include "quarrin/runtime/task.hpp"
#include "session/pty_channel.hpp"
#include "session_support.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;

namespace {

// Interrupts a `sleep 100` typed into the terminal, the way `by_signal` says, and waits for it to
// end. The tty echoes a typed line before the shell has read it, and an interrupt that reaches
// the shell still at its prompt flushes that line and makes dash drop the next one it reads:
// interrupt only once the sleep runs.
rt::awaitable<bool> interrupt_sleep(std::shared_ptr<SshSession> s, const Sshd& sshd, bool by_signal) {
  const auto end = rt::Clock::now() + 20s;
  while (processes_running(sshd, "sleep 100").empty()) {
    if (rt::Clock::now() > end) co_return false;
    co_await rt::sleep(20ms);
  }
  if (by_signal) {
    co_await s->send_signal(protocol::SshSignal::SigInt);
  } else {
    co_await s->send_pty_input("\x03");
  }
  while (!processes_running(sshd, "sleep 100").empty()) {
    if (rt::Clock::now() > end) co_return false;
    co_await rt::sleep(20ms);
  }
  co_return true;
}

// Index of the first event satisfying `pred`, or -1.
template <class P>
long index_of(const std::vector<SessionEvent>& events, P pred) {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (pred(events[i])) return static_cast<long>(i);
  return -1;
}

TEST(SessionPty, ACwdReportIsPublishedBeforeTheOutputThatCarriesIt) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  Terminal term(env.bus);
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    EXPECT_EQ(s->session_info().state, SessionState::Connected);
    co_await s->send_pty_input("printf '\\033]7;file://h/tmp\\a'; echo cwd-$((40+2))\n");
    {
      const bool ok = co_await term.wait_for("cwd-42\r\n");
      EXPECT_TRUE(ok) << term.output;
    }
    // Reported again: no second event.
    co_await s->send_pty_input("printf '\\033]7;file://h/tmp\\a'; echo again-$((40+2))\n");
    {
      const bool ok = co_await term.wait_for("again-42\r\n");
      EXPECT_TRUE(ok) << term.output;
    }
    co_await s->close();
  }());

  const long cwd = index_of(term.events, [](const SessionEvent& e) {
    auto* c = std::get_if<SessionEvent::CwdChanged>(&e.value);
    return c && c->cwd == "/tmp" && c->session_id == 7;
  });
  const long report = index_of(term.events, [](const SessionEvent& e) {
    auto* p = std::get_if<SessionEvent::PtyOutput>(&e.value);
    return p && p->data.view().find("\x1b]7;file://h/tmp") != std::string_view::npos;
  });
  ASSERT_GE(cwd, 0);
  ASSERT_GE(report, 0);
  EXPECT_LT(cwd, report);
  long cwd_events = 0;
  for (const auto& e : term.events) cwd_events += std::holds_alternative<SessionEvent::CwdChanged>(e.value);
  EXPECT_EQ(cwd_events, 1);
}

TEST(SessionPty, ResizeTypedInputAndBothKindsOfInterrupt) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  Terminal term(env.bus);
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));

    co_await s->resize(132, 43);
    co_await s->send_pty_input("stty size\n");
    {
      const bool ok = co_await term.wait_for("43 132");
      EXPECT_TRUE(ok) << term.output;
    }

    // The shell echoes what is typed; only the command's run prints the sum.
    co_await s->send_pty_input("echo typed-$((6*7))\n");
    {
      const bool ok = co_await term.wait_for("echo typed-$((6*7))");
      EXPECT_TRUE(ok) << term.output;
    }
    {
      const bool ok = co_await term.wait_for("typed-42\r\n");
      EXPECT_TRUE(ok) << term.output;
    }
    EXPECT_GT(s->last_human_input_ms(), 0u);

    // An interrupt through the signal operation ends the foreground sleep: the next command runs.
    co_await s->send_pty_input("sleep 100\n");
    {
      const bool ended = co_await interrupt_sleep(s, sshd, true);
      EXPECT_TRUE(ended) << term.output;
    }
    co_await s->send_pty_input("echo after-signal-$((1+1))\n");
    {
      const bool ok = co_await term.wait_for("after-signal-2\r\n");
      EXPECT_TRUE(ok) << term.output;
    }

    // The same with the interrupt character typed.
    const std::size_t mark = term.output.size();
    co_await s->send_pty_input("sleep 100\n");
    {
      const bool ended = co_await interrupt_sleep(s, sshd, false);
      EXPECT_TRUE(ended) << term.output;
    }
    co_await s->send_pty_input("echo after-etx-$((2+3))\n");
    {
      const bool ok = co_await term.wait_for("after-etx-5\r\n", 20s, mark);
      EXPECT_TRUE(ok) << term.output;
    }

    EXPECT_NE(s->read_scrollback(50).find("after-etx-5"), std::string::npos);
    co_await s->close();
  }());
}

// Ctrl-C while a large paste waits for a remote program that reads nothing: the signal request
// goes out at once, and the interrupt character gives up after its bound instead of queueing
// behind the paste for as long as the program runs.
TEST(SessionPty, AnInterruptDoesNotWaitBehindAStalledPaste) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  Terminal term(env.bus);
  // Lines, so the terminal's buffer fills with whole lines and stops taking more; 16 MiB in all.
  std::string paste;
  const std::string line = std::string(1023, 'p') + "\n";
  while (paste.size() < (16u << 20)) paste += line;
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    co_await s->send_pty_input("sleep 100\n");
    const auto end = rt::Clock::now() + 20s;
    while (processes_running(sshd, "sleep 100").empty() && rt::Clock::now() < end) co_await rt::sleep(20ms);
    auto ex = co_await boost::asio::this_coro::executor;
    auto pasting = rt::spawn(ex, s->send_pty_input(paste));
    {
      // The terminal echoes what it took in: the paste has begun, and holds the input's turn.
      const bool started = co_await term.wait_for(std::string(512, 'p'));
      EXPECT_TRUE(started) << term.output.size();
    }
    const auto asked = rt::Clock::now();
    std::optional<SshError> error;
    auto interrupting = [&]() -> rt::awaitable<void> {
      try {
        co_await s->send_signal(protocol::SshSignal::SigInt);
      } catch (const SshException& e) {
        error = e.error();
      }
    };
    const bool returned = co_await rt::timeout(30s, interrupting());
    EXPECT_TRUE(returned) << "the interrupt waited behind the paste";
    EXPECT_LT(rt::Clock::now() - asked, 10s);
    EXPECT_EQ(error ? error->to_string() : "(no error)",
              "operation timed out: Ctrl-C not sent: earlier input is still waiting for the remote program to read "
              "it after 2s");
    EXPECT_TRUE(sshd.wait_for_log("signal INT, killpg", 5s)) << sshd.log();
    EXPECT_FALSE(pasting.is_finished());
    co_await s->close();
    try {
      (void)co_await pasting.join_for(5s);
    } catch (const SshException&) {
      // The close ended the paste.
    }
  }());
}

// Input goes to the channel only while little of it waits in the server: a program that reads
// slowly holds at most the channel's bound of a paste, the server's progress is published as it
// reads, and a cancel drops what was not written, so a key typed after it reaches the program
// behind only what the server holds.
TEST(SessionPty, ASlowReaderHoldsLittleOfAPasteAndACancelDropsTheRest) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  Terminal term(env.bus);
  auto control = env.bus.subscribe_control();
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    // 8 KiB each 20 ms, until a "q": then it says so.
    co_await s->send_pty_input(
        "stty raw -echo; python3 -c \"exec('import os,time\\nwhile 113 not in os.read(0,8192): "
        "time.sleep(0.02)\\nprint(chr(103)+chr(111)+chr(116))')\"; stty sane\n");
    co_await rt::sleep(1s);  // the shell runs the reader
    const std::string paste(900 * 1024, 'p');
    EXPECT_TRUE(s->try_send_pty_input(paste));
    std::size_t most_held = 0;
    for (int i = 0; i < 10; ++i) {
      co_await rt::sleep(100ms);
      const auto p = s->pty_input_progress();
      EXPECT_TRUE(p.has_value());
      if (!p) break;
      most_held = std::max(most_held, p->waiting - p->queued);
    }
    EXPECT_LE(most_held, detail::PtyChannel::kInFlight) << "the server held more than the bound";
    const std::size_t dropped = co_await s->cancel_pty_input();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(s->pty_input_progress()->queued, 0u);
    const auto typed = rt::Clock::now();
    EXPECT_TRUE(s->try_send_pty_input("q"));
    const bool got = co_await term.wait_for("got");
    EXPECT_TRUE(got) << term.output.size();
    EXPECT_LT(rt::Clock::now() - typed, 5s) << "the key waited behind more than the server held";
    co_await s->close();
  }());
  bool reported = false;
  for (auto e = control.try_recv(); e.has_value(); e = control.try_recv())
    reported = reported || std::holds_alternative<SessionEvent::InputProgress>(e.value().value);
  EXPECT_TRUE(reported) << "no input progress was published";
}

TEST(SessionPty, CloseReportsClosedAndTheSessionAcceptsNoMoreInput) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  Terminal term(env.bus);
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    co_await s->close();
    auto closed = co_await term.wait_state(SessionState::Disconnected, 5s);
    EXPECT_TRUE(closed && closed->message == "closed");
    EXPECT_TRUE(s->is_closed());
    std::string error;
    try {
      co_await s->send_pty_input("echo\n");
    } catch (const SshException& e) {
      error = e.error().to_string();
    }
    EXPECT_EQ(error, "session disconnected: session 7 is not connected");
    // A second close repeats the event and finds nothing to tear down.
    co_await s->close();
    co_await term.drain(200ms);
    long closed_events = 0;
    for (const auto& st : term.states()) closed_events += st.message == "closed";
    EXPECT_EQ(closed_events, 2);
  }());
}

// Input handed over without waiting, input waited for and window changes reach the terminal in
// the order they were handed over. A program that stops reading shuts the window: input handed
// over without waiting is refused once a budget's worth waits, and closing the session then fails
// the write still waiting instead of leaving it hanging.
TEST(SessionPty, InputHandedOverWithoutWaitingKeepsItsOrderAndItsBudget) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionEnv env;
  Terminal term(env.bus);
  env.run([&]() -> rt::awaitable<void> {
    std::vector<protocol::Host> chain{named_host(sshd, "T")};
    auto s = co_await env.connect(std::move(chain));
    co_await s->send_pty_input("stty -echo; printf '%s_%s\\n' RE ADY; cat\n");
    {
      const bool ok = co_await term.wait_for("RE_ADY\r\n");
      EXPECT_TRUE(ok) << term.output;
    }
    const std::size_t mark = term.output.size();
    std::string want;
    for (int i = 0; i < 60; ++i) {
      const std::string line = "L" + std::to_string(i) + "\n";
      want += "L" + std::to_string(i) + "\r\n";
      if (i % 3 == 1) {
        co_await s->send_pty_input(line);
      } else {
        EXPECT_TRUE(s->try_send_pty_input(line));
        if (i % 3 == 2) co_await s->resize(static_cast<std::uint16_t>(100 + i), 30);
      }
    }
    {
      const bool ok = co_await term.wait_for("L59\r\n", 20s, mark);
      EXPECT_TRUE(ok) << term.output;
    }
    EXPECT_EQ(term.output.substr(mark, want.size()), want);

    // End cat; the next program reads nothing at all.
    co_await s->send_pty_input("\x04stty -icanon; sleep 600\n");
    const auto end = rt::Clock::now() + 20s;
    while (processes_running(sshd, "sleep 600").empty() && rt::Clock::now() < end) co_await rt::sleep(20ms);
    const auto chunk = protocol::Bytes::from_string(std::string(64 * 1024, 'p'));
    std::size_t handed = 0;
    bool refused = false;
    while (!refused && handed < (64u << 20)) {
      if (s->try_send_pty_input(chunk.view())) {
        handed += chunk.size();
      } else {
        refused = true;
      }
      co_await rt::sleep(1ms);  // the hop's thread sends what the window takes meanwhile
    }
    EXPECT_TRUE(refused) << handed << " bytes were all taken";
    // The refusal says a budget's worth waits here, not that the server's buffers are full: they
    // may still take some of it. The waiting write is larger than all the server could ever
    // take (its channel window and the terminal's buffer), so it can only end by the close.
    auto ex = co_await boost::asio::this_coro::executor;
    auto waiting = rt::spawn(ex, [s]() -> rt::awaitable<std::string> {
      try {
        co_await s->send_pty_input(std::string(16u << 20, 'w'));
      } catch (const SshException& e) {
        co_return e.error().text().shown();
      }
      co_return std::string("sent");
    });
    co_await rt::sleep(50ms);
    EXPECT_FALSE(waiting.is_finished());
    co_await s->close();
    auto outcome = co_await rt::timeout(10s, waiting.join());
    EXPECT_TRUE(outcome.has_value()) << "the waiting write outlived the session";
    if (outcome) {
      EXPECT_NE(outcome->value(), "sent");
    }
  }());
}

}  // namespace
