#pragma once
// Confirmation by the person at the machine, asked before the application approves an AI
// agent's command or remote file change that the daemon marked as needing it.
//
// `PamAuthenticator` is the desktop's form: `can_confirm_without_password()` is false, and every
// confirmation goes to the account password, which the injected prompt collects and PAM checks.
// The PAM service is "quarrin" by default: a packager installs /etc/pam.d/quarrin (typically
// `@include common-auth`); without it PAM uses its "other" service, which on Debian also checks
// the user's Unix password.
// Tests of its users script the answers (ScriptedAuthenticator, in the test support).
//
// Every failure, cancellation or unavailability is a result with `verified` false and a
// message; callers treat anything but `verified` true as a refusal.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "quarrin/base/secret.hpp"

namespace quarrin::app {

struct AuthenticationResult {
  bool verified = false;
  std::optional<std::string> error_message;  // absent when verified

  friend bool operator==(const AuthenticationResult&, const AuthenticationResult&) = default;
};

class ConfirmationAuthenticator {
 public:
  using Completion = std::function<void(AuthenticationResult)>;
  virtual ~ConfirmationAuthenticator() = default;

  virtual bool can_confirm_without_password() = 0;
  // Asks the person, showing `reason`, and calls `done` once with the answer. `done` may run
  // on a thread of the authenticator's: hop back to your own context from there.
  virtual void authenticate(std::string reason, Completion done) = 0;
  // The same, withdrawn when `stop` is requested (the approval timed out, the application quits):
  // the prompt closes and `done` gets a refusal. An authenticator that answers at once may ignore
  // `stop`, as this default does.
  virtual void authenticate_until(std::string reason, std::stop_token stop, Completion done) {
    (void)stop;
    authenticate(std::move(reason), std::move(done));
  }
};

// What the password prompt is asked to show.
struct PasswordPromptRequest {
  std::string reason;    // why the confirmation is needed ("Approve SFTP write to ...")
  std::string message;   // the authentication module's own prompt text ("Password: ")
  bool echo = false;     // the answer is not a secret and may be shown as typed
  std::stop_token stop;  // requested when the question is withdrawn: close the prompt at once
};
// Shows the prompt and blocks until the person answers; nullopt when they cancel or when
// `stop` is requested (watch it with a std::stop_callback). Called on the authenticator's
// worker thread, so it must not need that thread to make progress.
using PasswordPrompt = std::function<std::optional<SecretString>(const PasswordPromptRequest&)>;

struct PamAuthenticatorOptions {
  std::string service = "quarrin";
  // Directory holding the PAM service files; empty for the system's (/etc/pam.d).
  std::string config_dir;
};

class PamAuthenticator final : public ConfirmationAuthenticator {
 public:
  using Options = PamAuthenticatorOptions;

  explicit PamAuthenticator(PasswordPrompt prompt, Options options = {});

  bool can_confirm_without_password() override { return false; }
  // Runs the PAM conversation on a thread of its own; several may run at once.
  void authenticate(std::string reason, Completion done) override;
  void authenticate_until(std::string reason, std::stop_token stop, Completion done) override;
  // The same on the calling thread, which blocks until the person has answered or `stop` is
  // requested.
  AuthenticationResult authenticate_blocking(const std::string& reason, std::stop_token stop = {}) const;

 private:
  PasswordPrompt prompt_;
  Options options_;
};

}  // namespace quarrin::app
