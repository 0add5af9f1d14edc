#pragma once
// How the shared records meet JSON.
//
// Every record of the models module is read with `decode<R>(value)` and written with
// `encode(record)`; both throw `quarrin::json::Error` with the texts the wire relies on
// ("missing field `x`", "invalid type: ..., expected ...", "unknown variant `x`, expected ...").
// Reading ignores unknown keys and fails as a whole; a default applies only to a missing key.
// Writing builds a JSON value tree (keys sorted) with every key, an absent optional as null,
// except the keys a record leaves out when absent.
//
// Records that carry secrets (`CredentialSecret` and the params that hold one or a passcode)
// have readers only: nothing in this module writes a secret.
//
// This header stays light (nlohmann's forward declarations only); the records whose fields
// hold arbitrary JSON include the full library themselves.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quarrin::protocol {

// How a peer speaks the records. The daemon reads strictly and writes every key; the
// application reads a JSON null as a missing key (so defaults apply to it), leaves absent
// optional values out, and fills the defaults of its own where its records have them
// (a host's protocol-dependent port and login method, a quick command's group, counters
// the daemon always writes); there it also applies its record rules (an RDP host is never
// open to AI agents, a session of an unsaved host is ephemeral).
struct Profile {
  bool null_as_missing = false;
  bool omit_absent = false;
  bool application_defaults = false;

  static constexpr Profile daemon() noexcept { return {}; }
  static constexpr Profile application() noexcept { return {true, true, true}; }
};

// Wire strings of an enumeration. Each enumeration specialises this with `names`, its wire
// strings in declaration order (the value numbered i is written as names[i]). An enumeration
// whose reader takes aliases also has `accepted`: every text the reader takes, in the order
// its unknown-variant error lists them.
template <class E>
struct WireNames;

template <class E>
struct WireWord {
  std::string_view text;
  E value;
};

template <class E>
constexpr std::string_view wire_name(E e) noexcept {
  return WireNames<E>::names[static_cast<std::size_t>(e)];
}

// Exactly what the JSON reader takes: the wire strings (and aliases), case-sensitive.
template <class E>
constexpr std::optional<E> from_wire(std::string_view text) noexcept {
  if constexpr (requires { WireNames<E>::accepted; }) {
    for (const auto& w : WireNames<E>::accepted) {
      if (w.text == text) return w.value;
    }
  } else {
    const auto& names = WireNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

// Readers: one specialisation per readable record, declared beside the record.
template <class R>
R decode(const nlohmann::json& value, const Profile& profile = {}) = delete;

namespace detail {
[[noreturn]] void throw_not_a_sequence(const nlohmann::json& value);
[[noreturn]] void throw_not_a_variant(const nlohmann::json& value);
[[noreturn]] void throw_unknown_variant(std::string_view got, std::span<const std::string_view> accepted);

template <class E>
constexpr auto accepted_texts() noexcept {
  if constexpr (requires { WireNames<E>::accepted; }) {
    constexpr const auto& accepted = WireNames<E>::accepted;
    std::array<std::string_view, accepted.size()> out{};
    for (std::size_t i = 0; i < accepted.size(); ++i) out[i] = accepted[i].text;
    return out;
  } else {
    return WireNames<E>::names;
  }
}
}  // namespace detail

// An enumeration from its JSON string: "unknown variant `x`, expected ..." for any other
// string, an invalid-type error for anything but a string.
template <class E, class Json = nlohmann::json>
E decode_enum(const Json& value) {
  if (!value.is_string()) detail::throw_not_a_variant(value);
  const auto& text = value.template get_ref<const typename Json::string_t&>();
  if (auto e = from_wire<E>(text)) return *e;
  static constexpr auto accepted = detail::accepted_texts<E>();
  detail::throw_unknown_variant(text, accepted);
}

// A JSON array of records, read element by element; one bad element fails the list.
template <class R, class Json = nlohmann::json>
std::vector<R> decode_list(const Json& value, const Profile& profile = {}) {
  if (!value.is_array()) detail::throw_not_a_sequence(value);
  std::vector<R> out;
  out.reserve(value.size());
  for (const auto& e : value) out.push_back(decode<R>(e, profile));
  return out;
}

// A JSON array of records, in the order given.
template <class R, class Json = nlohmann::json>
Json encode_list(const std::vector<R>& records, const Profile& profile = {}) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(encode(r, profile));
  return out;
}

}  // namespace quarrin::protocol
