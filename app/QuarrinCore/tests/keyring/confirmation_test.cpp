#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "quarrin/app/keyring/confirmation.hpp"
#include "quarrin/app/mock_confirmation.hpp"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define QUARRIN_HAVE_LSAN 1
#endif

namespace quarrin::app {
namespace {

// Allocations of this thread while it lives are not reported as leaks.
struct LeakCheckPause {
#ifdef QUARRIN_HAVE_LSAN
  LeakCheckPause() { __lsan_disable(); }
  ~LeakCheckPause() { __lsan_enable(); }
#endif
};

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PAM service files of the test's own, in a directory of its own: "permit" and "deny" answer
// without asking; "checked" asks for the password once and accepts only "right horse".
class PamServices : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quarrin-pam-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    write(dir_ / "permit", "auth required pam_permit.so\n");
    write(dir_ / "deny", "auth required pam_deny.so\n");
    // A module of our own rather than pam_exec: a fork from a process of many threads may hang
    // in the child (a lock held by another thread at the fork), which concurrent runs provoke.
    write(dir_ / "checked", std::string("auth required ") + QUARRIN_TEST_PAM_MODULE + " [answer=right horse]\n");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  PamAuthenticator authenticator(std::string service, PasswordPrompt prompt) const {
    return PamAuthenticator(std::move(prompt), {std::move(service), dir_.string()});
  }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path dir_;
};

struct Recorded {
  std::mutex mutex;
  std::vector<PasswordPromptRequest> requests;
};

PasswordPrompt answering(std::optional<std::string> answer, Recorded& recorded) {
  return [answer, &recorded](const PasswordPromptRequest& request) -> std::optional<SecretString> {
    std::lock_guard lock(recorded.mutex);
    recorded.requests.push_back(request);
    if (!answer) return std::nullopt;
    return SecretString(*answer);
  };
}

TEST_F(PamServices, OutcomesOfTheConversation) {
  struct Case {
    std::string service;
    std::optional<std::string> answer;  // nullopt: the person cancels
    bool verified;
    std::string message;  // expected start of the message; empty when verified
    std::size_t prompts;
  } cases[] = {
      {"permit", "unused", true, "", 0},
      {"deny", "unused", false, "Authentication failure", 0},
      {"checked", "right horse", true, "", 1},
      {"checked", "wrong horse", false, "Authentication failure", 1},
      {"checked", std::nullopt, false, "Authentication was cancelled", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " / " + c.answer.value_or("<cancel>"));
    Recorded recorded;
    PamAuthenticator auth = authenticator(c.service, answering(c.answer, recorded));
    EXPECT_FALSE(auth.can_confirm_without_password());
    AuthenticationResult result = auth.authenticate_blocking("Approve SFTP write to /etc/motd on web-1");
    EXPECT_EQ(result.verified, c.verified);
    if (c.verified) {
      EXPECT_FALSE(result.error_message);
    } else {
      ASSERT_TRUE(result.error_message);
      EXPECT_EQ(result.error_message->rfind(c.message, 0), 0u) << *result.error_message;
    }
    ASSERT_EQ(recorded.requests.size(), c.prompts);
    for (const auto& r : recorded.requests) {
      EXPECT_EQ(r.reason, "Approve SFTP write to /etc/motd on web-1");
      EXPECT_EQ(r.message, "Password: ");
      EXPECT_FALSE(r.echo);
    }
  }
}

TEST_F(PamServices, UnavailableWithoutAServiceOrAPrompt) {
  Recorded recorded;
  AuthenticationResult unknown;
  {
    // libpam leaks a small block when pam_start fails; not ours to fix.
    [[maybe_unused]] LeakCheckPause pause;
    unknown = authenticator("missing", answering("unused", recorded)).authenticate_blocking("Approve command");
  }
  EXPECT_FALSE(unknown.verified);
  EXPECT_EQ(
      unknown.error_message.value_or("").rfind("Password authentication is unavailable (PAM service 'missing': ", 0),
      0u)
      << unknown.error_message.value_or("");
  EXPECT_TRUE(recorded.requests.empty());

  // Even a service that lets everyone in confirms nothing when nobody can be asked.
  EXPECT_EQ(authenticator("permit", nullptr).authenticate_blocking("Approve command"),
            (AuthenticationResult{false, "No password prompt is available"}));
}

TEST_F(PamServices, ConfirmationsRunConcurrentlyAndAnswerOffTheCallersThread) {
  // Each prompt waits until both confirmations are asking: only concurrent runs get there.
  std::mutex mutex;
  std::condition_variable cv;
  int asking = 0;
  PasswordPrompt prompt = [&](const PasswordPromptRequest& request) -> std::optional<SecretString> {
    std::unique_lock lock(mutex);
    ++asking;
    cv.notify_all();
    if (!cv.wait_for(lock, 60s, [&] { return asking >= 2; })) return std::nullopt;
    return SecretString(request.reason == "first" ? "right horse" : "wrong horse");
  };
  PamAuthenticator auth = authenticator("checked", prompt);

  struct Answer {
    AuthenticationResult result;
    std::thread::id thread;
  };
  std::promise<Answer> first, second;
  auth.authenticate("first", [&](AuthenticationResult r) { first.set_value({r, std::this_thread::get_id()}); });
  auth.authenticate("second", [&](AuthenticationResult r) { second.set_value({r, std::this_thread::get_id()}); });
  auto f1 = first.get_future(), f2 = second.get_future();
  ASSERT_EQ(f1.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(120s), std::future_status::ready);
  Answer a1 = f1.get(), a2 = f2.get();
  EXPECT_TRUE(a1.result.verified);
  EXPECT_FALSE(a2.result.verified);
  EXPECT_NE(a1.thread, std::this_thread::get_id());
  EXPECT_NE(a1.thread, a2.thread);
}

// A question withdrawn while its prompt is open (the approval timed out, the application quits):
// the prompt is told to close, and the answer is a refusal even if a password comes after.
TEST_F(PamServices, AWithdrawnQuestionClosesItsPromptAndRefuses) {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool open = false, closed = false;
  PasswordPrompt prompt = [&](const PasswordPromptRequest& request) -> std::optional<SecretString> {
    std::unique_lock lock(mutex);
    open = true;
    cv.notify_all();
    // The sheet stays up until the person answers, or the question is withdrawn.
    cv.wait(lock, request.stop, [] { return false; });
    closed = request.stop.stop_requested();
    return SecretString("right horse");  // typed just as it closed: must not count
  };
  PamAuthenticator auth = authenticator("checked", prompt);
  std::stop_source withdraw;
  std::promise<AuthenticationResult> answer;
  auth.authenticate_until("Approve PROD command on db: drop table", withdraw.get_token(),
                          [&](AuthenticationResult r) { answer.set_value(std::move(r)); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return open; }));
  }
  withdraw.request_stop();
  auto result = answer.get_future();
  ASSERT_EQ(result.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(result.get(), (AuthenticationResult{false, "Authentication was cancelled"}));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(closed) << "the prompt learned of the withdrawal";
}

TEST(ScriptedAuthenticator, RecordsEveryReasonAndAnswersAsScripted) {
  ScriptedAuthenticator mock(false, true, std::nullopt);
  EXPECT_FALSE(mock.can_confirm_without_password());
  std::vector<AuthenticationResult> answers;
  auto collect = [&](AuthenticationResult r) { answers.push_back(std::move(r)); };
  mock.authenticate("Approve rm -rf build", collect);
  mock.set_result(false, "Authentication canceled.");
  mock.authenticate("Approve SFTP write to /srv/app.conf on web-1", collect);
  EXPECT_EQ(answers, (std::vector<AuthenticationResult>{{true, std::nullopt}, {false, "Authentication canceled."}}));
  EXPECT_EQ(mock.recorded_reasons(),
            (std::vector<std::string>{"Approve rm -rf build", "Approve SFTP write to /srv/app.conf on web-1"}));
  EXPECT_TRUE(ScriptedAuthenticator(true, false, "x").can_confirm_without_password());
}

}  // namespace
}  // namespace quarrin::app
