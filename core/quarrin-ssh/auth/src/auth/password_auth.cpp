// The password and keyboard-interactive methods.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdlib>

#include "quarrin/base/log.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/ssh/auth.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/credential_provider.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "quarrin/ssh/private_key.hpp"
#include "quarrin/runtime/time.hpp"
#include "auth/key_offer.hpp"
#include "auth/login_failure.hpp"

namespace quarrin::ssh {
namespace {

// One reply of the server to an authentication request, read on the hop thread.
struct AuthReply {
  int rc = SSH_AUTH_ERROR;
  KbdChallenge challenge;  // SSH_AUTH_INFO
  bool keyboard_interactive_can_continue = false;
  text::PersonText error;  // SSH_AUTH_ERROR
};

// libssh's words for a challenge it will not take, as a person reads them: it answers at most
// 256 prompts of one challenge (KBDINT_MAX_PROMPT) and refuses more outright.
text::PersonText auth_error_text(std::string error) {
  constexpr std::string_view kTooMany = "Too much prompts requested by the server: ";
  if (!error.starts_with(kTooMany)) return error;
  std::string_view rest = std::string_view(error).substr(kTooMany.size());
  const std::string count(rest.substr(0, rest.find_first_not_of("0123456789")));
  return text::both("the server asked " + count + " keyboard-interactive prompts at once; at most 256 are answered",
                    "服务器一次要求回答 " + count + " 个键盘交互提示；最多只回答 256 个");
}

AuthReply read_reply(ssh_session s, int rc) {
  AuthReply out;
  out.rc = rc;
  if (rc == SSH_AUTH_INFO) {
    const char* name = ssh_userauth_kbdint_getname(s);
    const char* instruction = ssh_userauth_kbdint_getinstruction(s);
    out.challenge.name = name ? name : "";
    out.challenge.instruction = instruction ? instruction : "";
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      out.challenge.prompts.push_back(KbdPrompt{text ? text : "", echo != 0});
    }
  } else if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    out.keyboard_interactive_can_continue = (ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) != 0;
  } else if (rc == SSH_AUTH_ERROR) {
    out.error = auth_error_text(ssh_get_error(s));
  }
  return out;
}

// Drives one request to its reply: `send(session)` is called until libssh stops asking for more.
template <class Send>
rt::awaitable<AuthReply> request(HopConnection& conn, Send send) {
  HopConnection* c = &conn;
  auto step = [c, send = std::move(send), before = std::optional<std::string>()]() mutable -> std::optional<AuthReply> {
    ssh_session s = c->session();
    if (!before) before = ssh_get_error(s);
    int rc = send(s);
    if (rc == SSH_AUTH_AGAIN) {
      // libssh goes on answering "again" once the server has dropped the connection, and after
      // it refused a reply it read (a challenge of too many prompts) with an error of its own.
      const bool refused = ssh_get_error_code(s) == SSH_FATAL && *before != ssh_get_error(s);
      if (!c->transport_closed() && !refused) return std::nullopt;
      rc = SSH_AUTH_ERROR;
    }
    return read_reply(s, rc);
  };
  co_return co_await hop_drive(conn.hop(), std::move(step));
}

rt::awaitable<AuthReply> start_keyboard_interactive(HopConnection& conn) {
  co_return co_await request(conn, [](ssh_session s) { return ssh_userauth_kbdint(s, nullptr, nullptr); });
}

// Sends `answers` (one per prompt of the pending challenge) and waits for the reply. The step
// owns its copies, so they are wiped on the hop thread even when the waiter gave up.
rt::awaitable<AuthReply> answer_challenge(HopConnection& conn, std::vector<SecretString> answers) {
  auto send = [answers = std::move(answers), set = false](ssh_session s) mutable -> int {
    if (!set) {
      set = true;
      for (std::size_t i = 0; i < answers.size(); ++i) {
        if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answers[i].c_str()) < 0) return SSH_AUTH_ERROR;
      }
      for (auto& a : answers) a.clear();
    }
    return ssh_userauth_kbdint(s, nullptr, nullptr);
  };
  co_return co_await request(conn, std::move(send));
}

using detail::login;
using detail::fail_login;
using detail::login_rejected;
using detail::login_timed_out;


text::PersonText second_factor_text(const protocol::Host& host) {
  return text::both(fmt::format("password accepted for {} but the server requires a second factor", login(host)),
                    fmt::format("{} 的密码已被接受，但服务器还要求第二重验证", login(host)));
}
text::PersonText too_many_rounds() {
  return text::both("keyboard-interactive exceeded maximum challenge rounds", "键盘交互认证超过了最多询问轮数");
}
text::PersonText multi_round_text(const protocol::Host& host) {
  return text::both(
      fmt::format("multi-round keyboard-interactive challenge (e.g. 2FA OTP) aborted without resending password for {}",
                  login(host)),
      fmt::format("{} 的多轮键盘交互验证（如两步验证码）已中止，没有再次发送密码", login(host)));
}

// The words of a prompt, lower-cased (ASCII). A word runs up to white space or punctuation, but
// keeps '@', '.', '_' and '-' inside it, so "decoder@db" or "otp-admin" stays one word and a
// user or host name never reads as one of the words looked for.
std::vector<std::string> prompt_words(std::string_view text) {
  auto in_word = [](unsigned char c) {
    return std::isalnum(c) || c >= 0x80 || c == '@' || c == '.' || c == '_' || c == '-';
  };
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    while (!word.empty() && (word.back() == '.' || word.back() == '-')) word.pop_back();
    std::size_t lead = 0;
    while (lead < word.size() && (word[lead] == '.' || word[lead] == '-')) ++lead;
    if (lead < word.size()) words.push_back(word.substr(lead));
    word.clear();
  };
  for (unsigned char c : text) {
    if (in_word(c)) {
      word.push_back(static_cast<char>(c < 0x80 ? std::tolower(c) : c));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

}  // namespace

bool asks_for_second_factor(std::string_view prompt_text) {
  constexpr std::array<std::string_view, 16> kWords{
      "code",    "passcode", "otp", "totp", "hotp",         "oath",          "token",      "one-time",
      "onetime", "2fa",      "mfa", "pin",  "verification", "authenticator", "two-factor", "2-factor"};
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPhrases{
      {{"one", "time"}, {"second", "factor"}, {"two", "factor"}}};
  const std::vector<std::string> words = prompt_words(prompt_text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (std::find(kWords.begin(), kWords.end(), words[i]) != kWords.end()) return true;
    if (i + 1 < words.size()) {
      for (const auto& [first, second] : kPhrases)
        if (words[i] == first && words[i + 1] == second) return true;
    }
  }
  return false;
}

bool is_password_prompt(const KbdPrompt& prompt) {
  if (prompt.echo) return false;
  const bool blank = std::all_of(prompt.text.begin(), prompt.text.end(),
                                 [](unsigned char c) { return std::isspace(c) || std::ispunct(c); });
  return !blank && !asks_for_second_factor(prompt.text);
}

KbdRound classify_round(const KbdChallenge& challenge, bool have_secret, bool secret_sent) {
  if (challenge.prompts.empty()) return KbdRound::Answer;
  // The server took the answer and asks again: whatever it asks now is a further factor.
  if (secret_sent) return KbdRound::SecondFactor;
  for (const auto& p : challenge.prompts)
    if (!is_password_prompt(p)) return KbdRound::NotForPassword;
  return have_secret ? KbdRound::Answer : KbdRound::NeedsSecret;
}

FallbackRound classify_fallback(const KbdChallenge& challenge) {
  if (challenge.prompts.size() != 1 || challenge.prompts[0].echo) return FallbackRound::EchoOrMultiPrompt;
  return is_password_prompt(challenge.prompts[0]) ? FallbackRound::Answer : FallbackRound::NotForPassword;
}

rt::awaitable<bool> password_login(HopConnection& conn, const protocol::Host& host, SecretString password,
                                   PasswordRoute route) {
  AuthReply reply;
  if (route != PasswordRoute::KeyboardInteractiveOnly) {
    auto send_password = [pw = password](ssh_session s) { return ssh_userauth_password(s, nullptr, pw.c_str()); };
    reply = co_await request(conn, std::move(send_password));
    switch (reply.rc) {
      case SSH_AUTH_SUCCESS: co_return true;
      case SSH_AUTH_ERROR: fail_login(text::both("password auth protocol error: ", "密码认证协议错误：") + reply.error);
      case SSH_AUTH_PARTIAL: fail_login(second_factor_text(host));
      default: break;
    }
    if (route == PasswordRoute::PasswordOnly || !reply.keyboard_interactive_can_continue) co_return false;
    static const auto logger = log::get("quarrin_ssh::auth");
    logger->debug(
        "RFC 4252 password auth unavailable/rejected; attempting single-round keyboard-interactive fallback user={} "
        "host={}",
        host.username, host.hostname);
  }
  reply = co_await start_keyboard_interactive(conn);
  if (reply.rc == SSH_AUTH_ERROR)
    fail_login(text::both("keyboard-interactive fallback start error: ", "键盘交互认证（回退）启动出错：") +
               reply.error);
  if (reply.rc == SSH_AUTH_SUCCESS) co_return true;
  if (reply.rc != SSH_AUTH_INFO) co_return false;

  switch (classify_fallback(reply.challenge)) {
    case FallbackRound::EchoOrMultiPrompt:
      fail_login(text::both(
          fmt::format("keyboard-interactive fallback aborted due to echo-enabled or multi-prompt challenge for {}",
                      login(host)),
          fmt::format("{} 的键盘交互认证（回退）已中止：询问会显示输入或有多个提示", login(host))));
    case FallbackRound::NotForPassword:
      fail_login(text::both(
          fmt::format("keyboard-interactive fallback aborted: the server asks for something other "
                      "than the password (e.g. a one-time code) for {}",
                      login(host)),
          fmt::format("{} 的键盘交互认证（回退）已中止：服务器要的不是密码（例如一次性验证码）", login(host))));
    case FallbackRound::Answer: break;
  }
  std::vector<SecretString> answers;
  answers.push_back(std::move(password));
  password.clear();
  reply = co_await answer_challenge(conn, std::move(answers));
  // OpenSSH ends a PAM conversation with a challenge without prompts; it asks for nothing.
  for (int round = 1; reply.rc == SSH_AUTH_INFO && reply.challenge.prompts.empty(); ++round) {
    if (round >= kKeyboardInteractiveMaxRounds) fail_login(too_many_rounds());
    std::vector<SecretString> nothing;
    reply = co_await answer_challenge(conn, std::move(nothing));
  }
  switch (reply.rc) {
    case SSH_AUTH_SUCCESS: co_return true;
    case SSH_AUTH_ERROR:
      fail_login(text::both("keyboard-interactive fallback respond error: ", "键盘交互认证（回退）回答出错：") +
                 reply.error);
    case SSH_AUTH_PARTIAL: fail_login(second_factor_text(host));
    case SSH_AUTH_INFO: fail_login(multi_round_text(host));
    default: co_return false;
  }
}

rt::awaitable<void> auth_password(HopConnection& conn, const protocol::Host& host, CredentialProvider& credentials) {
  if (!host.keychain_ref) {
    fail_login(text::both(fmt::format("host '{}' uses password auth but has no keychain_ref", host.name),
                          fmt::format("主机“{}”使用密码认证，但没有 keychain_ref", host.name)));
  }
  SecretString password;
  {
    protocol::CredentialSecret record = co_await fetch_secret(credentials, *host.keychain_ref);
    if (!record.password) {
      fail_login(
          text::both(fmt::format("keychain entry '{}' for host '{}' has no password", *host.keychain_ref, host.name),
                     fmt::format("主机“{}”的密钥环条目“{}”中没有密码", host.name, *host.keychain_ref)));
    }
    password = std::move(*record.password);
  }  // the record is wiped here, before anything is sent
  if (!co_await password_login(conn, host, std::move(password))) {
    fail_login(login_rejected("password", "密码", login(host)));
  }
}

rt::awaitable<void> auth_keyboard_interactive(HopConnection& conn, const protocol::Host& host,
                                              CredentialProvider& credentials) {
  std::optional<SecretString> secret;
  if (host.keychain_ref) {
    protocol::CredentialSecret record = co_await fetch_secret(credentials, *host.keychain_ref);
    if (record.password)
      secret = std::move(*record.password);
    else if (record.passphrase)
      secret = std::move(*record.passphrase);
  }

  AuthReply reply = co_await start_keyboard_interactive(conn);
  if (reply.rc == SSH_AUTH_ERROR)
    fail_login(text::both("keyboard-interactive start failed: ", "键盘交互认证启动失败：") + reply.error);
  bool secret_sent = false;
  for (int answered = 0;; ++answered) {
    switch (reply.rc) {
      case SSH_AUTH_SUCCESS: co_return;
      case SSH_AUTH_INFO: break;
      case SSH_AUTH_PARTIAL:
        if (secret_sent) fail_login(second_factor_text(host));
        [[fallthrough]];
      default: fail_login(login_rejected("keyboard-interactive auth", "键盘交互认证", login(host)));
    }
    // The reply to the last allowed answer was examined above: a success there counts.
    if (answered >= kKeyboardInteractiveMaxRounds) fail_login(too_many_rounds());
    switch (classify_round(reply.challenge, secret.has_value(), secret_sent)) {
      case KbdRound::NeedsSecret:
        fail_login(
            text::both(fmt::format("keyboard-interactive prompt for '{}' requires a keychain credential", host.name),
                       fmt::format("“{}”的键盘交互提示需要密钥环中的凭据", host.name)));
      case KbdRound::SecondFactor: fail_login(multi_round_text(host));
      case KbdRound::NotForPassword:
        fail_login(text::both(fmt::format("keyboard-interactive prompt for '{}' asks for something other than the "
                                          "password (e.g. a one-time code)",
                                          host.name),
                              fmt::format("“{}”的键盘交互提示要的不是密码（例如一次性验证码）", host.name)));
      case KbdRound::Answer: break;
    }
    std::vector<SecretString> answers(reply.challenge.prompts.size(), secret ? *secret : SecretString());
    secret_sent = secret_sent || !answers.empty();
    reply = co_await answer_challenge(conn, std::move(answers));
    if (reply.rc == SSH_AUTH_ERROR)
      fail_login(text::both("keyboard-interactive respond failed: ", "键盘交互认证回答失败：") + reply.error);
  }
}

// ---- as OpenSSH's client logs in ------------------------------------------------------------

namespace {

// The methods the server still takes (libssh's SSH_AUTH_METHOD_* bits), as its last refusal
// listed them; "none" is sent to learn them when nothing was refused yet. None when "none"
// itself was accepted.
rt::awaitable<std::optional<int>> remaining_methods(HopConnection& conn) {
  HopConnection* c = &conn;
  const auto listed = [c] { return ssh_userauth_list(c->session(), nullptr); };
  int methods = co_await hop_call(conn.hop(), listed);
  if (methods == 0) {
    AuthReply reply = co_await request(conn, [](ssh_session s) { return ssh_userauth_none(s, nullptr); });
    if (reply.rc == SSH_AUTH_SUCCESS) co_return std::nullopt;
    if (reply.rc == SSH_AUTH_ERROR)
      fail_login(text::both("authentication protocol error: ", "认证协议错误：") + reply.error);
    methods = co_await hop_call(conn.hop(), listed);
  }
  co_return methods;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A login's deadline, which the time a person takes moves on: the time left before it, or the
// timeout naming who logs in.
struct LoginClock {
  const rt::Clock::time_point& deadline;
  std::string who;

  SshException timed_out() const { return SshException(SshError::timeout(login_timed_out(who))); }
  rt::Clock::duration left() const {
    const auto l = deadline - rt::Clock::now();
    if (l <= rt::Clock::duration::zero()) throw timed_out();
    return l;
  }
};

// What a question tells the person of a saved host: its name, and what its agent did.
struct SavedHostNote {
  std::string saved_host{};
  bool no_agent = false;
  bool agent_refused = false;
};

protocol::CredentialQuestion question_for(const protocol::Host& host, std::uint32_t attempt, const SavedHostNote& note,
                                          std::string key_path = {}) {
  protocol::CredentialQuestion q;
  q.host = host.hostname;
  q.port = host.port;
  q.username = host.username;
  q.attempt = attempt;
  q.retry = attempt > 1;
  q.saved_host = note.saved_host;
  q.no_agent = note.no_agent;
  q.agent_refused = note.agent_refused;
  q.key_path = std::move(key_path);
  return q;
}

// The person's answer: what they typed (empty: nothing), or the provider's words for why none
// came. Their time is not the login's: it moves the deadline on.
struct PersonAnswer {
  SecretString secret;
  std::optional<text::PersonText> none_because;
};

rt::awaitable<PersonAnswer> ask_person(HopConnection& conn, CredentialProvider& credentials,
                                       protocol::CredentialQuestion question, rt::Clock::time_point& deadline) {
  PersonAnswer out;
  const auto asked_at = rt::Clock::now();
  try {
    protocol::CredentialSecret answer = co_await credentials.ask_credential(std::move(question));
    if (answer.password) out.secret = std::move(*answer.password);
  } catch (const protocol::CredentialError& e) {
    out.none_because = e.text();
  }
  const auto waited = rt::Clock::now() - asked_at;
  conn.add_time_waiting_for_person(waited);
  deadline += waited;
  co_return out;
}

// The password asked of the person, up to kPasswordQuestions times, as OpenSSH's client asks it.
// `methods`: what the server still takes; `nothing_saved`: what the failures begin with.
rt::awaitable<void> log_in_with_asked_password(HopConnection& conn, const protocol::Host& host,
                                               CredentialProvider& credentials, rt::Clock::time_point deadline,
                                               int methods, const text::PersonText& nothing_saved,
                                               const SavedHostNote& note) {
  static const auto logger = log::get("quarrin_ssh::auth");
  const std::string who = login(host);
  const LoginClock clock{deadline, who};
  if ((methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)) == 0) {
    fail_login(nothing_saved + text::both(", and the server takes no password", "，且服务器不接受密码"));
  }
  for (std::uint32_t attempt = 1; attempt <= kPasswordQuestions; ++attempt) {
    protocol::CredentialQuestion question = question_for(host, attempt, note);
    PersonAnswer answer = co_await ask_person(conn, credentials, std::move(question), deadline);
    if (answer.none_because) {
      fail_login(nothing_saved + text::both(", and no password was given: ", "，且没有输入密码：") +
                 *answer.none_because);
    }
    if (answer.secret.empty())
      fail_login(nothing_saved + text::both(", and no password was given", "，且没有输入密码"));
    // One method per answer, so that each wrong one costs one of the server's tries, as with ssh.
    const PasswordRoute route = (methods & SSH_AUTH_METHOD_PASSWORD) != 0 ? PasswordRoute::PasswordOnly
                                                                          : PasswordRoute::KeyboardInteractiveOnly;
    std::optional<bool> taken =
        co_await rt::timeout(clock.left(), password_login(conn, host, std::move(answer.secret), route));
    if (!taken) throw clock.timed_out();
    if (*taken) co_return;
    logger->info("password rejected user={} host={} attempt={}", host.username, host.hostname, attempt);
  }
  fail_login(text::both(fmt::format("password rejected for {} ({} tries)", who, kPasswordQuestions),
                        fmt::format("{} 的密码被拒绝（共试 {} 次）", who, kPasswordQuestions)));
}

// One of the user's default keys, as OpenSSH's client offers it. True: logged in; false: passed
// over (the server would not take it, or no passphrase opened it). Throws AuthFailed when the
// server refused the key or the file is no key, and the login's timeout.
rt::awaitable<bool> offer_default_key(HopConnection& conn, const protocol::Host& host, const std::string& path,
                                      CredentialProvider& credentials, rt::Clock::time_point& deadline,
                                      const SavedHostNote& note) {
  static const auto logger = log::get("quarrin_ssh::auth");
  const LoginClock clock{deadline, login(host)};
  SecretString text = co_await detail::read_private_key(path);
  const text::PersonText context =
      text::both(fmt::format("failed decoding private key '{}'", path), fmt::format("无法解码私钥“{}”", path));
  if (!key_text_is_encrypted(text.view())) {
    PrivateKey key = co_await decode_secret_key_blocking(std::move(text), std::nullopt, context);
    if (!co_await rt::timeout(clock.left(), detail::offer_key_with_certificate(conn, std::move(key), path, host)))
      throw clock.timed_out();
    co_return true;
  }
  // As ssh, the passphrase is asked only of a key the server would take; a key whose public half
  // cannot be read is asked for all the same.
  std::optional<std::optional<bool>> takes =
      co_await rt::timeout(clock.left(), detail::server_takes_public_key(conn, host, path));
  if (!takes) throw clock.timed_out();
  if (*takes && !**takes) {
    logger->debug("default key not taken user={} host={} key={}", host.username, host.hostname, path);
    co_return false;
  }
  for (std::uint32_t attempt = 1; attempt <= kPasswordQuestions; ++attempt) {
    protocol::CredentialQuestion question = question_for(host, attempt, note, path);
    PersonAnswer answer = co_await ask_person(conn, credentials, std::move(question), deadline);
    if (answer.none_because || answer.secret.empty()) {
      logger->info("no passphrase given user={} host={} key={}: the next key", host.username, host.hostname, path);
      co_return false;
    }
    PrivateKey key;
    try {
      std::optional<SecretString> passphrase(std::move(answer.secret));
      key = co_await decode_secret_key_blocking(text, std::move(passphrase), context);
    } catch (const SshException& e) {
      if (e.error().kind() != SshError::Kind::AuthFailed) throw;
      logger->info("bad passphrase user={} host={} key={} attempt={}", host.username, host.hostname, path, attempt);
      continue;
    }
    if (!co_await rt::timeout(clock.left(), detail::offer_key_with_certificate(conn, std::move(key), path, host)))
      throw clock.timed_out();
    co_return true;
  }
  co_return false;
}

// OpenSSH's steps after the agent: the user's default keys in its order, then, when the server
// takes one, the password asked of the person. `nothing_accepted`: what the failures begin with;
// `note`: what the questions tell the person of a saved host.
rt::awaitable<void> default_keys_then_asked_password(HopConnection& conn, const protocol::Host& host,
                                                     CredentialProvider& credentials, rt::Clock::time_point deadline,
                                                     const text::PersonText& nothing_accepted,
                                                     const SavedHostNote& note) {
  static const auto logger = log::get("quarrin_ssh::auth");
  for (const char* name : {"id_rsa", "id_ecdsa", "id_ecdsa_sk", "id_ed25519", "id_ed25519_sk", "id_xmss", "id_dsa"}) {
    const std::string path = expand_tilde(std::string("~/.ssh/") + name);
    if (!is_regular_file(path)) continue;
    try {
      if (co_await offer_default_key(conn, host, path, credentials, deadline, note)) co_return;
    } catch (const SshException& e) {
      if (e.error().kind() != SshError::Kind::AuthFailed) throw;
      logger->debug("default key not accepted user={} host={} key={} error={}", host.username, host.hostname, name,
                    e.error().text().english());
    }
  }
  const auto methods = co_await remaining_methods(conn);
  if (!methods) co_return;  // the server let the user in without anything
  co_await log_in_with_asked_password(conn, host, credentials, deadline, *methods, nothing_accepted, note);
}

}  // namespace

bool logs_in_like_openssh(const protocol::Host& host) {
  if (host.auth_type != protocol::AuthType::Agent || !host.extra.is_object()) return false;
  const auto it = host.extra.find(kLoginLikeOpensshKey);
  return it != host.extra.end() && it->is_boolean() && it->get<bool>();
}

rt::awaitable<void> auth_like_openssh(HopConnection& conn, const protocol::Host& host, CredentialProvider& credentials,
                                      rt::Clock::time_point deadline, rt::CancellationToken cancel) {
  static const auto logger = log::get("quarrin_ssh::auth");
  const std::string who = login(host);

  // The agent, when there is one; whatever it lacks, the keys come next.
  if (const char* agent = std::getenv("SSH_AUTH_SOCK"); agent && *agent) {
    try {
      co_await auth_agent(conn, host, deadline, cancel);
      co_return;
    } catch (const SshException& e) {
      if (e.error().kind() == SshError::Kind::Cancelled) throw;
      logger->debug("agent login not accepted user={} host={} error={}", host.username, host.hostname,
                    e.error().text().english());
    }
  }

  const text::PersonText nothing_accepted =
      text::both(fmt::format("no ssh-agent identity or key in ~/.ssh was accepted for {}", who),
                 fmt::format("{} 未接受任何 ssh-agent 身份或 ~/.ssh 中的密钥", who));
  const SavedHostNote unsaved;
  co_await default_keys_then_asked_password(conn, host, credentials, deadline, nothing_accepted, unsaved);
}

bool falls_back_without_agent(const protocol::Host& host) {
  return host.auth_type == protocol::AuthType::Agent && !logs_in_like_openssh(host);
}

rt::awaitable<void> auth_agent_or_like_openssh(HopConnection& conn, const protocol::Host& host,
                                               CredentialProvider& credentials, rt::Clock::time_point deadline,
                                               rt::CancellationToken cancel) {
  static const auto logger = log::get("quarrin_ssh::auth");
  const AgentAttempt tried = co_await auth_agent_attempt(conn, host, deadline, cancel);
  SavedHostNote note{host.name};
  text::PersonText nothing_accepted;
  switch (tried.outcome) {
    case AgentAttempt::Outcome::LoggedIn: co_return;
    case AgentAttempt::Outcome::NoAgent:
      logger->info("no ssh-agent to offer a key user={} host={} ({}): trying the default keys", host.username,
                   host.hostname, tried.why.english());
      note.no_agent = true;
      nothing_accepted = text::format_both(text::both("no ssh-agent identity or key in ~/.ssh was accepted for {} ({})",
                                                      "{} 未接受任何 ssh-agent 身份或 ~/.ssh 中的密钥（{}）"),
                                           login(host), tried.why);
      break;
    case AgentAttempt::Outcome::NoneAccepted:
      // As ssh: the agent's keys are only the first of the ways a login is tried.
      logger->info("the server took none of the ssh-agent's keys user={} host={}: trying the default keys",
                   host.username, host.hostname);
      note.agent_refused = true;
      nothing_accepted =
          text::both(fmt::format("no ssh-agent identity or key in ~/.ssh was accepted for {}", login(host)),
                     fmt::format("{} 未接受任何 ssh-agent 身份或 ~/.ssh 中的密钥", login(host)));
      break;
  }
  co_await default_keys_then_asked_password(conn, host, credentials, deadline, nothing_accepted, note);
}

bool asks_for_password(const protocol::Host& host) {
  return host.auth_type == protocol::AuthType::Password && !host.keychain_ref;
}

rt::awaitable<void> auth_password_asked(HopConnection& conn, const protocol::Host& host,
                                        CredentialProvider& credentials, rt::Clock::time_point deadline) {
  const std::string who = login(host);
  const auto left = deadline - rt::Clock::now();
  if (left <= rt::Clock::duration::zero()) throw SshException(SshError::timeout(login_timed_out(who)));
  auto asking = remaining_methods(conn);
  std::optional<std::optional<int>> methods = co_await rt::timeout(left, std::move(asking));
  if (!methods) throw SshException(SshError::timeout(login_timed_out(who)));
  if (!*methods) co_return;  // the server let the user in without anything
  const text::PersonText nothing_saved =
      text::both(fmt::format("no password is saved for '{}'", host.name), fmt::format("没有为“{}”保存密码", host.name));
  const SavedHostNote note{host.name};
  co_await log_in_with_asked_password(conn, host, credentials, deadline, **methods, nothing_saved, note);
}

}  // namespace quarrin::ssh
