// Session ids, UUIDs and the reconnect schedule: the parts of the registry that need no session.
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <limits>


#include "quarrin/ssh/manager.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::ssh {

std::uint32_t SessionIdAllocator::allocate() {
  std::uint32_t id = next_.load();
  do {
    // Ids at and above the limit are other components' ids: refuse instead of wrapping there.
    if (id == 0 || id >= kLimit) throw SshException(SshError::internal("session ids exhausted"));
  } while (!next_.compare_exchange_weak(id, id + 1));
  return id;
}

std::string new_session_uuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw SshException(SshError::internal("random number generator failed"));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::chrono::milliseconds reconnect_delay(std::chrono::milliseconds base, std::uint32_t attempt) noexcept {
  constexpr std::chrono::milliseconds kCap = std::chrono::seconds(10);
  if (attempt < 2 || base <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
  const unsigned shift = std::min<std::uint32_t>(attempt - 2, 10);
  const std::int64_t factor = std::int64_t{1} << shift;
  // Compared before multiplying, so that a huge base cannot overflow.
  return base > kCap / factor ? kCap : base * factor;
}

bool is_non_transient_reconnect_error(const SshError& error, bool peer_session) noexcept {
  switch (error.kind()) {
    case SshError::Kind::AuthFailed:
    case SshError::Kind::KeychainUnavailable:
    case SshError::Kind::InvalidConfig: return true;
    case SshError::Kind::HostKeyRejected: return !peer_session;
    case SshError::Kind::Protocol:
      if (peer_session) return false;
      switch (error.protocol_error().kind) {
        case ProtocolErrorKind::NotAuthenticated:
        case ProtocolErrorKind::UnknownServerKey:
        case ProtocolErrorKind::NoAuthMethodsLeft: return true;
        default: return false;
      }
    default: return false;
  }
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

class RealBackoffSleeper final : public BackoffSleeper {
 public:
  rt::awaitable<bool> sleep(std::chrono::milliseconds delay, rt::CancellationToken cancel) override {
    if (cancel.is_cancelled()) co_return false;
    if (delay.count() <= 0) co_return true;
    const bool slept = co_await rt::run_until_cancelled(cancel, rt::sleep(delay));
    co_return slept;
  }
};

}  // namespace

bool is_non_posix_shell_label(std::optional<std::string_view> os_label, std::optional<std::string_view> shell_label) {
  if (!os_label || !shell_label) return true;
  const std::string os = ascii_lower(trim(*os_label));
  if (os != "macos" && os != "linux") return true;
  std::string shell = ascii_lower(trim(*shell_label));
  if (const auto cut = shell.find_last_of("/\\"); cut != std::string::npos) shell.erase(0, cut + 1);
  shell.erase(0, std::min(shell.find_first_not_of('-'), shell.size()));  // the login-shell mark
  return !(shell == "sh" || shell == "bash" || shell == "zsh");
}

std::shared_ptr<BackoffSleeper> real_backoff_sleeper() {
  static const auto sleeper = std::make_shared<RealBackoffSleeper>();
  return sleeper;
}

}  // namespace quarrin::ssh
