// Confirmation through PAM with the account password.
#include "quarrin/app/keyring/confirmation.hpp"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quarrin/app/async/failure_log.hpp"
#include "quarrin/base/log.hpp"

namespace quarrin::app {
namespace {

constexpr const char* kDeviceAuthenticationUnavailable = "Device authentication is unavailable";
constexpr const char* kNoPrompt = "No password prompt is available";
constexpr const char* kUnknownUser = "Cannot determine the current user";
constexpr const char* kCancelledMessage = "Authentication was cancelled";

std::shared_ptr<spdlog::logger> confirmation_logger() { return log::get("quarrin_app::confirmation"); }

// State that PAM carries as an opaque pointer and hands back to converse. The prompt and reason
// are borrowed from authenticate_blocking, whose frame outlives the PAM handle. The cancelled flag
// travels the other way: it lets that method tell a withdrawn prompt from a wrong password.
struct Conversation {
  const PasswordPrompt* prompt;
  const std::string* reason;
  std::stop_token stop;
  bool cancelled = false;
};

// Needs the full array length even when only some slots are answered: the array comes zeroed from
// calloc, so unanswered slots are null and skipped. Each answer is wiped before free, which would
// otherwise leave it readable in the heap.
void free_replies(pam_response* replies, int n) {
  for (int i = 0; i < n; ++i) {
    if (char* r = replies[i].resp) {
      secure_wipe(r, std::strlen(r));
      std::free(r);
    }
  }
  std::free(replies);
}

// PAM's conversation callback: each prompt of the modules goes to the injected prompt.
int converse(int n, const pam_message** messages, pam_response** out, void* data) {
  auto* conv = static_cast<Conversation*>(data);
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // PAM releases the replies with free, so the array and its strings must come from the malloc
  // family, not from new.
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const pam_message* m = messages[i];
    switch (m->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON: {
        // Modules can call back again after a refusal; the flag, once set, keeps a second prompt
        // from appearing.
        if (conv->cancelled || conv->stop.stop_requested()) {
          conv->cancelled = true;
          free_replies(replies, n);
          return PAM_CONV_ERR;
        }
        std::optional<SecretString> answer;
        // A std::exception must not unwind through PAM's C frames. The answer then stays empty and
        // is handled below like a dismissed prompt.
        try {
          answer = (*conv->prompt)(PasswordPromptRequest{*conv->reason, m->msg ? m->msg : "",
                                                         m->msg_style == PAM_PROMPT_ECHO_ON, conv->stop});
        } catch (const std::exception& e) {
          confirmation_logger()->warn("password prompt failed: {}", e.what());
        }
        // Withdrawn while the person was typing: the answer no longer counts.
        if (conv->stop.stop_requested()) answer.reset();
        if (!answer) {
          conv->cancelled = true;
          free_replies(replies, n);
          return PAM_CONV_ERR;
        }
        // PAM takes C strings: an answer holding a NUL would be checked cut short.
        if (answer->view().find('\0') != std::string_view::npos) {
          // The cancelled flag stays unset here, so the caller reports PAM's own error text
          // instead of a cancellation.
          free_replies(replies, n);
          return PAM_CONV_ERR;
        }
        // One byte more for the terminator: an 8-byte password takes 9.
        auto* copy = static_cast<char*>(std::malloc(answer->size() + 1));
        if (!copy) {
          free_replies(replies, n);
          return PAM_BUF_ERR;
        }
        std::memcpy(copy, answer->c_str(), answer->size() + 1);
        replies[i].resp = copy;
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        // Notices of the modules ("password will expire"): nothing to answer.
        confirmation_logger()->info("authentication notice: {}", m->msg ? m->msg : "");
        break;
      default: free_replies(replies, n); return PAM_CONV_ERR;
    }
  }
  *out = replies;
  // Ownership of the array passes to PAM only on this path; every failure after the allocation
  // frees it first.
  return PAM_SUCCESS;
}

std::optional<std::string> current_user_name() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small, so it doubles, say from 1024 to 2048, and the lookup
  // repeats. The entry's strings point into this buffer, hence the copy on return. Another error
  // or an unknown user leaves found null.
  while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_name || !*found->pw_name) return std::nullopt;
  return std::string(found->pw_name);
}

AuthenticationResult refused(std::string message) { return {false, std::move(message)}; }

}  // namespace

PamAuthenticator::PamAuthenticator(PasswordPrompt prompt, Options options)
    : prompt_(std::move(prompt)), options_(std::move(options)) {}

// An empty stop token can never request a stop, so this form runs until PAM finishes.
void PamAuthenticator::authenticate(std::string reason, Completion done) {
  authenticate_until(std::move(reason), {}, std::move(done));
}

// Returns at once and works on a detached thread with its own copies of the prompt and options, so
// this object may be destroyed meanwhile. The completion runs on that thread, or on the caller's
// if no thread could be started.
void PamAuthenticator::authenticate_until(std::string reason, std::stop_token stop, Completion done) {
  try {
    // done is copied, not moved, because the handler below still calls it when the thread cannot
    // start.
    std::thread([prompt = prompt_, options = options_, reason = std::move(reason), stop, done]() mutable {
      PamAuthenticator self(std::move(prompt), std::move(options));
      AuthenticationResult result = self.authenticate_blocking(reason, stop);
      try {
        done(std::move(result));
      } catch (...) {
        // Nobody above this thread could catch it: losing the whole application is worse.
        detail::report_callback_failure("a confirmation's completion");
      }
    }).detach();
  } catch (const std::system_error& e) {
    confirmation_logger()->warn("cannot start a confirmation thread: {}", e.what());
    done(refused(kDeviceAuthenticationUnavailable));
  }
}

AuthenticationResult PamAuthenticator::authenticate_blocking(const std::string& reason, std::stop_token stop) const {
  // Can the password be asked at all?
  Conversation conv{&prompt_, &reason, std::move(stop)};
  // PAM keeps the address of conv, so conv has to live until pam_end.
  pam_conv pam_conversation{converse, &conv};
  pam_handle_t* handle = nullptr;
  std::optional<std::string> check_error;
  if (!prompt_) {
    check_error = kNoPrompt;
  } else if (auto user = current_user_name(); !user) {
    check_error = kUnknownUser;
  } else {
    // A null directory makes PAM use its default configuration location.
    int rc = pam_start_confdir(options_.service.c_str(), user->c_str(), &pam_conversation,
                               options_.config_dir.empty() ? nullptr : options_.config_dir.c_str(), &handle);
    if (rc != PAM_SUCCESS) {
      check_error = "Password authentication is unavailable (PAM service '" + options_.service +
                    "': " + pam_strerror(handle, rc) + ")";
      // A failed start may still leave a handle to release; nulling it sends control into the
      // unavailable branch below.
      if (handle) pam_end(handle, rc);
      handle = nullptr;
    }
  }
  if (!handle) {
    std::string message = check_error.value_or(kDeviceAuthenticationUnavailable);
    confirmation_logger()->warn("confirmation unavailable: {}", message);
    return refused(std::move(message));
  }

  // An account without a password cannot confirm anything.
  int rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  AuthenticationResult result;
  if (rc == PAM_SUCCESS) {
    result.verified = true;
  } else if (conv.cancelled) {
    // Tested before PAM's text, which would describe the aborted conversation only as a general
    // error.
    result = refused(kCancelledMessage);
  } else {
    const char* text = pam_strerror(handle, rc);
    result = refused(text && *text ? text : "Authentication failed");
  }
  // Comes after the error text has been copied into the result. PAM passes rc on to the modules'
  // cleanup handlers.
  pam_end(handle, rc);
  confirmation_logger()->info("confirmation service={} verified={}", options_.service, result.verified);
  return result;
}

}  // namespace quarrin::app
