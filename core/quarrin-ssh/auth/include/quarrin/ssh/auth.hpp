#pragma once
// User authentication of one hop, after its handshake and host-key check. The entry point picks
// the method from the host's auth_type, fetches the host's secret through the CredentialProvider
// only when the method needs it, and bounds everything by the connect's deadline and
// cancellation. Secrets live in wiping containers (SecretString) until the method ends, on every
// way out.
//
// Public keys: the key-file and managed-key methods decode the key themselves (private_key.hpp)
// and offer it directly; the agent method lets the user's ssh-agent sign, one identity at a time
// (see auth_agent below).
//
// Keyboard-interactive answers: the stored secret answers only prompts that ask for a password
// (hidden, and worded like a password prompt); a prompt for anything else, such as a one-time
// code, is never answered with it and ends the method.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/person_text.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/private_key.hpp"

namespace quarrin::protocol {
struct Host;
class CredentialProvider;
}  // namespace quarrin::protocol

namespace quarrin::ssh {

using CredentialProvider = protocol::CredentialProvider;
class HopConnection;

// Server replies the keyboard-interactive method examines at most.
inline constexpr int kKeyboardInteractiveMaxRounds = 16;

// The longest the login waits for the host's saved secret. The provider bounds its own wait (the
// keyring's, then a person's: an unlock prompt, a password sheet); this is only the last resort.
// That time is not the connect's: it is added to the hop's time_waiting_for_person.
inline constexpr std::chrono::seconds kSavedSecretWait{300};

// Authenticates `connection` as the host's `username` with the host's method. The saved secret of
// a method that reads one is fetched before the method begins (see kSavedSecretWait). Errors
// (SshException): Cancelled "SSH authentication cancelled" (token raised on entry) or "SSH
// authentication cancelled for <user>@<host>" (raised during the method), Timeout "SSH
// authentication for <user>@<host> timed out", otherwise the method's own error unchanged.
rt::awaitable<void> authenticate_handle_with_options(HopConnection& connection, const protocol::Host& host,
                                                     std::shared_ptr<CredentialProvider> credentials,
                                                     rt::Clock::time_point deadline, rt::CancellationToken cancel);

// The password sent by the password method, or where the server refuses that method, in one
// keyboard-interactive round (or by one of them alone). True when the server took it, false when
// it refused it (another may be tried). Errors (AuthFailed): a protocol error, a second factor
// asked for, a round that does not ask for the password.
enum class PasswordRoute : std::uint8_t { PasswordThenKeyboardInteractive, PasswordOnly, KeyboardInteractiveOnly };
rt::awaitable<bool> password_login(HopConnection& connection, const protocol::Host& host, SecretString password,
                                   PasswordRoute route = PasswordRoute::PasswordThenKeyboardInteractive);

// An unsaved target that came with neither password nor key (a launch from outside naming only
// user, host and port) logs in as OpenSSH's client does: the ssh-agent's identities when there
// is an agent, then the user's default keys in OpenSSH's order (~/.ssh/id_rsa, id_ecdsa,
// id_ecdsa_sk, id_ed25519, id_ed25519_sk, id_xmss, id_dsa; the passphrase of an encrypted one
// asked of the person up to three times, and only when the server would take its public key; no
// answer passes it over), then, when the server takes a password, the password the person gives
// in the window (CredentialProvider::ask_credential), up to three times. The time spent waiting
// for the person is not the connect's (it is added to the hop's time_waiting_for_person). Marked
// by "login_like_openssh": true in the host's extra settings.
inline constexpr std::string_view kLoginLikeOpensshKey = "login_like_openssh";
inline constexpr std::uint32_t kPasswordQuestions = 3;
bool logs_in_like_openssh(const protocol::Host& host);
// Errors: Timeout "SSH authentication for <user>@<host> timed out" (the agent and keys, or a
// password's exchange, beyond the deadline); AuthFailed "no ssh-agent identity or key in ~/.ssh
// was accepted for <user>@<host>, and the server takes no password", "... and no password was
// given: <why>", "password rejected for <user>@<host> (3 tries)"; and password_login's.
rt::awaitable<void> auth_like_openssh(HopConnection& connection, const protocol::Host& host,
                                      CredentialProvider& credentials, rt::Clock::time_point deadline,
                                      rt::CancellationToken cancel);

// A saved host that logs in with the agent (an imported one without IdentityFile among them)
// goes on as OpenSSH's client does when the agent does not log it in: where no agent can offer a
// key (none started, a dead socket, one that cannot list or holds no identity: what a plain X
// session or a console has) and where the server takes none of the agent's keys, the user's
// default keys follow, then the password asked of the person in the window, the question naming
// the saved host and saying what the agent did. Bounds and errors as auth_like_openssh's; the
// texts name why no agent offered a key ("... was accepted for <user>@<host> (ssh-agent has no
// loaded identities), and no password was given: <why>").
bool falls_back_without_agent(const protocol::Host& host);
rt::awaitable<void> auth_agent_or_like_openssh(HopConnection& connection, const protocol::Host& host,
                                               CredentialProvider& credentials, rt::Clock::time_point deadline,
                                               rt::CancellationToken cancel);

rt::awaitable<void> auth_password(HopConnection& connection, const protocol::Host& host,
                                  CredentialProvider& credentials);
// A saved password host with no saved password at all (saved so without a keyring): the
// password is asked of the person as for an unsaved target (the question names the saved host),
// up to three times, the person's time not the connect's. Errors: AuthFailed "no password is
// saved for '<name>' and none was given: <why>", "... and the server takes no password", "password
// rejected for <user>@<host> (3 tries)"; Timeout as auth_like_openssh's.
bool asks_for_password(const protocol::Host& host);
rt::awaitable<void> auth_password_asked(HopConnection& connection, const protocol::Host& host,
                                        CredentialProvider& credentials, rt::Clock::time_point deadline);
rt::awaitable<void> auth_keyboard_interactive(HopConnection& connection, const protocol::Host& host,
                                              CredentialProvider& credentials);

// --- Private keys ------------------------------------------------------------------------------

// The key at the host's key_path ("~" expanded), its passphrase from the host's credential record
// when it has a keychain_ref (passphrase, else password; an unavailable keychain means none). An
// OpenSSH certificate at companion_cert_path() is offered first; if it is missing, unreadable,
// refused or fails, the plain key follows. Errors (AuthFailed): "host '<name>' uses key_file auth
// but key_path is not set", "failed reading private key '<path>': <error>", "failed decoding
// private key '<path>': <error>", and those of authenticate_private_key.
rt::awaitable<void> auth_key_file(HopConnection& connection, const protocol::Host& host,
                                  CredentialProvider& credentials);
// The key text of the credential record (private_key_pem, with its passphrase field only).
// Errors: AuthFailed "host '<name>' uses key_managed auth but has no keychain_ref", "keychain
// entry '<ref>' for host '<name>' has no private_key_pem", "failed decoding managed private key:
// <error>", the provider's errors, and those of authenticate_private_key.
rt::awaitable<void> auth_key_managed(HopConnection& connection, const protocol::Host& host,
                                     CredentialProvider& credentials);

// Offers `key` as the host's user. An RSA key is signed with the SHA-2 hash the server announced
// (SHA-512 before SHA-256), in one attempt. libssh 0.10 signs SHA-2 only for a server that
// announced it; for one that announced neither, the "legacy" profile makes one "ssh-rsa" (SHA-1)
// attempt and the "modern" profile none. Other keys: one attempt. Errors (AuthFailed): "public key
// rejected for <user>@<host>", "publickey auth error: <error>".
rt::awaitable<void> authenticate_private_key(HopConnection& connection, PrivateKey key, const protocol::Host& host);

// Decodes on the blocking pool. Errors: AuthFailed "<context>: <decoder error>", Internal "private
// key decode task panicked: <error>" when the task itself failed.
rt::awaitable<PrivateKey> decode_secret_key_blocking(SecretString text, std::optional<SecretString> passphrase,
                                                     text::PersonText context);

// --- ssh-agent ---------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kAgentStepTimeout{15};
inline constexpr std::size_t kAgentMaxIdentities = 12;
inline constexpr std::chrono::seconds kAgentSessionBindTimeout{2};

// The limit of the next agent step: the time left, at most kAgentStepTimeout. Throws Cancelled
// "ssh-agent auth cancelled" or Timeout "ssh-agent auth timed out".
rt::Clock::duration agent_step_budget(const rt::CancellationToken& cancel, rt::Clock::time_point deadline);

// Authenticates with the identities of the agent at $SSH_AUTH_SOCK, in the agent's order, the
// first kAgentMaxIdentities of them (numbered from 0), each under its own step limit. The engine
// talks to the agent itself (connect, listing) and asks the server about each identity itself;
// only for a key the server would take does libssh make the signed request, through a socket of
// the engine's in place of the agent's, on which exactly that identity is offered and its signing
// request passed on to the agent. An identity whose signature the agent refuses is skipped. No
// credential is fetched. Errors: AuthFailed "failed connecting to ssh-agent (SSH_AUTH_SOCK):
// <error>", "ssh-agent request_identities failed: <error>", "ssh-agent has no loaded
// identities", "no ssh-agent identity accepted for <user>@<host>" (each in the person's language,
// quarrin/base/person_text.hpp); Timeout "connecting to
// ssh-agent timed out", "ssh-agent request_identities timed out", "ssh-agent publickey|certificate
// auth timed out for <user>@<host> (identity #<n>)"; and those of agent_step_budget.
rt::awaitable<void> auth_agent(HopConnection& connection, const protocol::Host& host, rt::Clock::time_point deadline,
                               rt::CancellationToken cancel);
// The same, with the two endings a login may go on from answered instead of thrown: no agent to
// offer an identity (SSH_AUTH_SOCK unset, its socket missing or refusing, a listing that failed,
// no loaded identities) and identities none of which was accepted, each with auth_agent's text
// for it. Timeouts and cancellations are thrown as auth_agent throws them.
struct AgentAttempt {
  enum class Outcome : std::uint8_t { LoggedIn, NoAgent, NoneAccepted };
  Outcome outcome = Outcome::LoggedIn;
  text::PersonText why{};
};
rt::awaitable<AgentAttempt> auth_agent_attempt(HopConnection& connection, const protocol::Host& host,
                                               rt::Clock::time_point deadline, rt::CancellationToken cancel);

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

// Whether a prompt's words ask for a second factor: "code", "OTP", "token", "one-time",
// "verification" and the like, as whole words of the prompt. A word of a user or host name
// ("Password for decoder@db:") is not one of them.
bool asks_for_second_factor(std::string_view prompt_text);
// A hidden prompt with some text that does not ask for a second factor: in any language
// ("Password:", "Mot de passe :", "Пароль:", "qtest@db's password:").
bool is_password_prompt(const KbdPrompt& prompt);

enum class KbdRound : std::uint8_t {
  Answer,          // no prompts, or every prompt asks for the password: answer them all
  NeedsSecret,     // every prompt asks for the password, but there is none to give
  NotForPassword,  // before the password went out, some prompt asks for something else
  SecondFactor,    // prompts again after the password went out: a further factor, not answered
};
// `secret_sent`: an earlier round was answered with the secret.
KbdRound classify_round(const KbdChallenge& challenge, bool have_secret, bool secret_sent);

// The password method's single keyboard-interactive round.
enum class FallbackRound : std::uint8_t {
  Answer,             // exactly one hidden password prompt
  EchoOrMultiPrompt,  // no prompt, several prompts, or a visible one
  NotForPassword,     // one hidden prompt that asks for something else (e.g. a one-time code)
};
FallbackRound classify_fallback(const KbdChallenge& challenge);

}  // namespace quarrin::ssh
