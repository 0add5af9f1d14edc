#pragma once
// A password prompt shown on the main thread for an authenticator that asks on a worker thread
// of its own (PamAuthenticator): the worker hands the question to the main thread and waits for
// the answer; a withdrawn question (the approval timed out, the application quits) wakes the
// worker at once with no answer and closes the dialog on the main thread.
#include <functional>
#include <optional>

#include "quarrin/app/keyring/confirmation.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

// Called on the main thread with each answer (none: cancelled); only the first counts.
using PamPasswordAnswer = std::function<void(std::optional<SecretString>)>;
// Opens the dialog on the main thread and returns what closes it again (run on the main thread).
using ShowPasswordDialog = std::function<std::function<void()>(const PasswordPromptRequest&, PamPasswordAnswer)>;
// Runs a job on the main thread (from any thread); a job it drops leaves the question to `stop`.
using PostToMain = std::function<void(std::function<void()>)>;

PasswordPrompt main_thread_password_prompt(PostToMain post, ShowPasswordDialog show);

}  // namespace quarrin::app
