// The worker's password question answered on the main thread.
#include "quarrin/app/keyring/main_thread_prompt.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace quarrin::app {

namespace {

struct Question {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::optional<SecretString> answer;
  std::function<void()> close;  // main thread only
  bool withdrawn = false;       // main thread only

  void finish(std::optional<SecretString> value) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    answer = std::move(value);
    answered.notify_all();
  }
};

}  // namespace

PasswordPrompt main_thread_password_prompt(PostToMain post, ShowPasswordDialog show) {
  return [post = std::move(post), show = std::move(show)](const PasswordPromptRequest& request) {
    auto question = std::make_shared<Question>();
    if (request.stop.stop_requested()) return std::optional<SecretString>();
    post([question, show, request] {
      if (question->withdrawn) return;
      {
        std::lock_guard lock(question->mutex);
        if (question->done) return;
      }
      question->close =
          show(request, [question](std::optional<SecretString> answer) { question->finish(std::move(answer)); });
    });
    // A withdrawn question wakes the worker at once; the dialog goes on the main thread.
    std::stop_callback on_stop(request.stop, [question, post] {
      question->finish(std::nullopt);
      post([question] {
        question->withdrawn = true;
        if (auto close = std::exchange(question->close, nullptr)) close();
      });
    });
    std::unique_lock lock(question->mutex);
    question->answered.wait(lock, [&] { return question->done; });
    std::optional<SecretString> answer = std::move(question->answer);
    question->answer.reset();
    return answer;
  };
}

}  // namespace quarrin::app
