#pragma once
// User authentication of one hop, after its handshake and host-key check. The entry point picks
// the method from the host's auth_type, fetches the host's secret through the CredentialProvider
// only when the method needs it, and bounds everything by the connect's deadline and
// cancellation. Secrets live in wiping containers (SecretString) until the method ends, on every
// way out.
//
// Keyboard-interactive answers: the stored secret answers only prompts that ask for a password
// (hidden, and worded like a password prompt); a prompt for anything else, such as a one-time
// code, is never answered with it and ends the method.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::protocol {
struct Host;
class CredentialProvider;
}

namespace quarrin::ssh {

using CredentialProvider = protocol::CredentialProvider;
class HopConnection;

// Server replies the keyboard-interactive method examines at most.
inline constexpr int kKeyboardInteractiveMaxRounds = 16;

// Authenticates `connection` as the host's `username` with the host's method. Errors
// (SshException): Cancelled "SSH authentication cancelled" (token raised on entry) or "SSH
// authentication cancelled for <user>@<host>" (raised during the method), Timeout "SSH
// authentication for <user>@<host> timed out", otherwise the method's own error unchanged.
rt::awaitable<void> authenticate_handle_with_options(HopConnection& connection, const protocol::Host& host,
                                                     std::shared_ptr<CredentialProvider> credentials,
                                                     rt::Clock::time_point deadline, rt::CancellationToken cancel);

rt::awaitable<void> auth_password(HopConnection& connection, const protocol::Host& host,
                                  CredentialProvider& credentials);
rt::awaitable<void> auth_keyboard_interactive(HopConnection& connection, const protocol::Host& host,
                                              CredentialProvider& credentials);

// --- Keyboard-interactive challenges (the decisions, free of any connection) -------------------

struct KbdPrompt {
  std::string text;
  bool echo = false;  // the typed answer would be shown
};

struct KbdChallenge {
  std::string name;
  std::string instruction;
  std::vector<KbdPrompt> prompts;
};

// A hidden prompt worded like a password prompt ("Password:", "qtest@db's password:",
// "Passphrase for ..."), and not like a one-time code ("One-time password", "Verification
// code", "OTP", "token", ...).
bool is_password_prompt(const KbdPrompt& prompt);

enum class KbdRound : std::uint8_t {
  Answer,          // every prompt asks for the password (or there are none): answer them all
  NeedsSecret,     // every prompt asks for the password, but there is none to give
  NotForPassword,  // some prompt asks for something else: send nothing
};
KbdRound classify_round(const KbdChallenge& challenge, bool have_secret);

// The password method's single keyboard-interactive round.
enum class FallbackRound : std::uint8_t {
  Answer,             // exactly one hidden password prompt
  EchoOrMultiPrompt,  // no prompt, several prompts, or a visible one
  NotForPassword,     // one hidden prompt that asks for something else (e.g. a one-time code)
};
FallbackRound classify_fallback(const KbdChallenge& challenge);

}  // namespace quarrin::ssh
