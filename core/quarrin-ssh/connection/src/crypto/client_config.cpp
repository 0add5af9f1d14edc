/*
 * Turns a host record into SSH client settings and applies such settings to a libssh session. The
 * crypto profile picks one of two fixed sets of algorithm lists, and the key exchange lists are
 * filtered at compile time to leave out the names in the libssh_fixed tables. build_client_config
 * needs no session; apply_client_config writes its result to one and has to run before the
 * connect, because the handshake uses these lists.
 */
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/ssh/config.hpp"

namespace quarrin::ssh {
namespace {

using protocol::CryptoProfile;
using namespace std::string_view_literals;

// Order is preference: SSH settles on the client's first name that the server also offers. The
// last two entries are markers that announce client abilities, not key exchange methods.
constexpr std::array kModernKex{
    "mlkem768x25519-sha256"sv,
    "curve25519-sha256"sv,
    "curve25519-sha256@libssh.org"sv,
    "ecdh-sha2-nistp256"sv,
    "ecdh-sha2-nistp384"sv,
    "ecdh-sha2-nistp521"sv,
    "diffie-hellman-group16-sha512"sv,
    "diffie-hellman-group14-sha256"sv,
    "diffie-hellman-group-exchange-sha256"sv,
    "ext-info-c"sv,
    "kex-strict-c-v00@openssh.com"sv,
};
// Holds all modern names plus more Diffie-Hellman groups and the SHA-1 methods. Those come after
// the SHA-2 ones, so they are picked only when the server shares nothing earlier in the list.
constexpr std::array kLegacyKex{
    "mlkem768x25519-sha256"sv,
    "curve25519-sha256"sv,
    "curve25519-sha256@libssh.org"sv,
    "ecdh-sha2-nistp256"sv,
    "ecdh-sha2-nistp384"sv,
    "ecdh-sha2-nistp521"sv,
    "diffie-hellman-group18-sha512"sv,
    "diffie-hellman-group17-sha512"sv,
    "diffie-hellman-group16-sha512"sv,
    "diffie-hellman-group15-sha512"sv,
    "diffie-hellman-group14-sha256"sv,
    "diffie-hellman-group-exchange-sha256"sv,
    "diffie-hellman-group14-sha1"sv,
    "diffie-hellman-group-exchange-sha1"sv,
    "diffie-hellman-group1-sha1"sv,
    "ext-info-c"sv,
    "kex-strict-c-v00@openssh.com"sv,
};
constexpr std::array kModernHostKeys{"ssh-ed25519"sv,         "ecdsa-sha2-nistp256"sv, "ecdsa-sha2-nistp384"sv,
                                     "ecdsa-sha2-nistp521"sv, "rsa-sha2-512"sv,        "rsa-sha2-256"sv};
// Adds just "ssh-rsa", the RSA signature with SHA-1, in last place.
constexpr std::array kLegacyHostKeys{"ssh-ed25519"sv,
                                     "ecdsa-sha2-nistp256"sv,
                                     "ecdsa-sha2-nistp384"sv,
                                     "ecdsa-sha2-nistp521"sv,
                                     "rsa-sha2-512"sv,
                                     "rsa-sha2-256"sv,
                                     "ssh-rsa"sv};
constexpr std::array kModernCiphers{"chacha20-poly1305@openssh.com"sv, "aes256-gcm@openssh.com"sv,
                                    "aes128-gcm@openssh.com"sv, "aes256-ctr"sv, "aes128-ctr"sv};
// Adds aes192-ctr and the three CBC ciphers, with CBC behind everything else.
constexpr std::array kLegacyCiphers{"chacha20-poly1305@openssh.com"sv,
                                    "aes256-gcm@openssh.com"sv,
                                    "aes128-gcm@openssh.com"sv,
                                    "aes256-ctr"sv,
                                    "aes192-ctr"sv,
                                    "aes128-ctr"sv,
                                    "aes256-cbc"sv,
                                    "aes192-cbc"sv,
                                    "aes128-cbc"sv};
constexpr std::array kModernMacs{"hmac-sha2-512-etm@openssh.com"sv, "hmac-sha2-256-etm@openssh.com"sv,
                                 "hmac-sha2-512"sv, "hmac-sha2-256"sv};
// Adds the two SHA-1 MACs after the SHA-2 ones.
constexpr std::array kLegacyMacs{"hmac-sha2-512-etm@openssh.com"sv,
                                 "hmac-sha2-256-etm@openssh.com"sv,
                                 "hmac-sha2-512"sv,
                                 "hmac-sha2-256"sv,
                                 "hmac-sha1-etm@openssh.com"sv,
                                 "hmac-sha1"sv};
// With "none" first, data is compressed only if the server does not offer "none".
constexpr std::array kCompression{"none"sv, "zlib"sv, "zlib@openssh.com"sv};

// False for a name found in either table, by exact comparison. It is constexpr so that the
// filtered lists below can be sized and filled by the compiler.
constexpr bool libssh_knows_kex(std::string_view name) {
  for (auto n : libssh_fixed::kUnsupportedKex)
    if (n == name) return false;
  for (auto n : libssh_fixed::kClientKexMarkers)
    if (n == name) return false;
  return true;
}

// Counted in a step of its own because the size of a std::array must be known before known_only
// can fill it.
template <std::size_t N>
constexpr std::size_t known_count(const std::array<std::string_view, N>& names) {
  std::size_t n = 0;
  for (auto name : names) n += libssh_knows_kex(name) ? 1 : 0;
  return n;
}

// M has to be known_count of the same list: a smaller one would write past the end, a larger one
// would leave empty names at the tail. The order of the names is kept.
template <std::size_t M, std::size_t N>
constexpr std::array<std::string_view, M> known_only(const std::array<std::string_view, N>& names) {
  std::array<std::string_view, M> out{};
  std::size_t i = 0;
  for (auto name : names)
    if (libssh_knows_kex(name)) out[i++] = name;
  return out;
}

constexpr auto kModernKexLibssh = known_only<known_count(kModernKex)>(kModernKex);
constexpr auto kLegacyKexLibssh = known_only<known_count(kLegacyKex)>(kLegacyKex);

// "keepalive_max" of a host's extra settings: a non-negative integer clamped to 1..5; anything
// else (missing, negative, fractional, text, null) gives 2.
std::uint32_t keepalive_max(const nlohmann::json& extra) {
  constexpr std::uint32_t kDefault = 2;
  if (!extra.is_object()) return kDefault;
  auto it = extra.find("keepalive_max");
  if (it == extra.end()) return kDefault;
  std::uint64_t v;
  // Parsed non-negative numbers are stored as unsigned, but a value built from a C++ int is stored
  // as signed, so both kinds are handled.
  if (it->is_number_unsigned()) {
    v = it->get<std::uint64_t>();
  } else if (it->is_number_integer()) {
    auto s = it->get<std::int64_t>();
    if (s < 0) return kDefault;
    v = static_cast<std::uint64_t>(s);
  } else {
    return kDefault;
  }
  // Clamped on 64 bits before narrowing, so 4294967297 gives 5 and does not wrap to 1. Zero gives
  // 1.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, 5));
}

}  // namespace

// The spans point at the arrays above, which live as long as the program, so the result can be
// copied and kept. Any profile other than Legacy gets the modern lists.
AlgorithmProfile intended_profile(CryptoProfile profile) noexcept {
  if (profile == CryptoProfile::Legacy) return {kLegacyKex, kLegacyHostKeys, kLegacyCiphers, kLegacyMacs, kCompression};
  return {kModernKex, kModernHostKeys, kModernCiphers, kModernMacs, kCompression};
}

AlgorithmProfile libssh_profile(CryptoProfile profile) noexcept {
  AlgorithmProfile p = intended_profile(profile);
  // The two filtered arrays may differ in size and so in type; the conversion to span gives both
  // branches one type.
  p.kex = profile == CryptoProfile::Legacy ? std::span<const std::string_view>(kLegacyKexLibssh)
                                           : std::span<const std::string_view>(kModernKexLibssh);
  return p;
}

// Zero stands for "not set" and gives 15 seconds; other values are held within 5 to 120, so 3
// gives 5 and 600 gives 120.
std::chrono::seconds keepalive_interval(std::uint32_t keepalive_sec) noexcept {
  if (keepalive_sec == 0) return std::chrono::seconds(15);
  return std::chrono::seconds(std::clamp<std::uint32_t>(keepalive_sec, 5, 120));
}

ClientConfig build_client_config(const protocol::Host& host) {
  ClientConfig c;
  c.profile = host.crypto_profile;
  c.algorithms = libssh_profile(host.crypto_profile);
  // Minimum, preferred and maximum group size in bits. The modern profile keeps the defaults of
  // ClientConfig, whose minimum is higher.
  if (host.crypto_profile == CryptoProfile::Legacy) c.gex = {2048, 4096, 8192};
  c.keepalive.interval = keepalive_interval(host.keepalive_sec);
  c.keepalive.max_misses = keepalive_max(host.extra);
  return c;
}

// libssh takes a list as one comma-separated string; an empty list gives an empty string.
std::string join_algorithms(std::span<const std::string_view> names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// Returns an empty string on success, or libssh's error text at the first option it refuses.
// Options set before that point stay set on the session.
std::string apply_client_config(ssh_session s, const ClientConfig& c) {
  struct ListOption {
    ssh_options_e option;
    std::span<const std::string_view> names;
  };
  // SSH negotiates each direction on its own, so ciphers, MACs and compression are set twice from
  // the same list.
  const ListOption lists[] = {
      {SSH_OPTIONS_KEY_EXCHANGE, c.algorithms.kex},
      {SSH_OPTIONS_HOSTKEYS, c.algorithms.host_keys},
      {SSH_OPTIONS_CIPHERS_C_S, c.algorithms.ciphers},
      {SSH_OPTIONS_CIPHERS_S_C, c.algorithms.ciphers},
      {SSH_OPTIONS_HMAC_C_S, c.algorithms.macs},
      {SSH_OPTIONS_HMAC_S_C, c.algorithms.macs},
      {SSH_OPTIONS_COMPRESSION_C_S, c.algorithms.compression},
      {SSH_OPTIONS_COMPRESSION_S_C, c.algorithms.compression},
  };
  for (const auto& l : lists) {
    std::string value = join_algorithms(l.names);
    if (ssh_options_set(s, l.option, value.c_str()) != SSH_OK) return ssh_get_error(s);
  }
  // libssh reads these options through untyped pointers, as uint64_t, uint32_t and int; the locals
  // must have exactly these types.
  std::uint64_t bytes = c.rekey_bytes;
  auto secs = static_cast<std::uint32_t>(c.rekey_time.count());
  int nodelay = c.nodelay ? 1 : 0;
  if (ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &bytes) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &secs) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay) != SSH_OK)
    return ssh_get_error(s);
  return {};
}

}  // namespace quarrin::ssh
