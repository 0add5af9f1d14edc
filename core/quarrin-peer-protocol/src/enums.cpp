#include <string>

#include "enum_tables.hpp"
#include "quarrin/base/text.hpp"
#include "text.hpp"

namespace quarrin::peer {

template <class E>
std::optional<E> from_json_name(std::string_view name) noexcept {
  const auto& names = detail::EnumInfo<E>::json_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

#define QUARRIN_PEER_ENUM_NAMES(E)                                                                                  \
  std::string_view json_name(E v) noexcept { return detail::EnumInfo<E>::json_names[static_cast<std::size_t>(v)]; } \
  std::string_view diagnostic_name(E v) noexcept {                                                                  \
    return detail::EnumDiagnostic<E>::names[static_cast<std::size_t>(v)];                                           \
  }                                                                                                                 \
  template std::optional<E> from_json_name<E>(std::string_view name) noexcept;
QUARRIN_PEER_ENUM_NAMES(SessionMode)
QUARRIN_PEER_ENUM_NAMES(AuthMode)
QUARRIN_PEER_ENUM_NAMES(QualityPreset)
QUARRIN_PEER_ENUM_NAMES(KeyframeReason)
QUARRIN_PEER_ENUM_NAMES(ConnectionPath)
QUARRIN_PEER_ENUM_NAMES(OsKind)
QUARRIN_PEER_ENUM_NAMES(TunnelErrorCode)
QUARRIN_PEER_ENUM_NAMES(NatType)
QUARRIN_PEER_ENUM_NAMES(CandidateKind)
QUARRIN_PEER_ENUM_NAMES(CodecKind)
QUARRIN_PEER_ENUM_NAMES(PixelFormat)
QUARRIN_PEER_ENUM_NAMES(ForwardProto)
QUARRIN_PEER_ENUM_NAMES(MouseButton)
QUARRIN_PEER_ENUM_NAMES(KeymapMode)
#undef QUARRIN_PEER_ENUM_NAMES

std::optional<SessionMode> session_mode_from_str_lossy(std::string_view text) {
  std::string t(text::trim(text));
  if (t.empty()) return std::nullopt;
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Alias {
    std::string_view text;
    SessionMode mode;
  };
  static constexpr Alias kAliases[] = {
      {"control", SessionMode::Control},      {"desktop", SessionMode::Control},   {"view", SessionMode::View},
      {"view_only", SessionMode::View},       {"view-only", SessionMode::View},    {"file", SessionMode::File},
      {"files", SessionMode::File},           {"terminal", SessionMode::Terminal}, {"term", SessionMode::Terminal},
      {"pty", SessionMode::Terminal},         {"forward", SessionMode::Forward},   {"tunnel", SessionMode::Forward},
      {"port_forward", SessionMode::Forward},
  };
  for (const auto& a : kAliases) {
    if (a.text == t) return a.mode;
  }
  return std::nullopt;
}

}  // namespace quarrin::peer
