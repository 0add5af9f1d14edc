#pragma once
// Text helpers of the dialing code, free of Asio.
#include <string>
#include <string_view>

#include "quarrin/base/secret.hpp"
#include "quarrin/ssh/dial.hpp"

namespace quarrin::ssh::detail {

// `text` as a double-quoted string with quotes, backslashes and control characters escaped
// ("\n", "\u{1b}"), invalid UTF-8 replaced: how untrusted text is shown inside messages.
std::string quote_escaped(std::string_view text);

// True for a non-empty host text without white space or control characters.
bool is_plausible_hostname(std::string_view host);

// `host` without every leading and trailing '[' and ']'.
std::string_view strip_brackets(std::string_view host) noexcept;

// Standard Base64 with padding; the input is a credential, so is the output.
SecretString base64_encode(std::string_view bytes);

inline void emit_stage(const StageSink& sink, std::string_view stage, std::optional<std::string_view> detail) {
  if (sink) sink(stage, detail);
}

}  // namespace quarrin::ssh::detail
