#pragma once
// Texts made elsewhere in English and kept so (the safety policy's reasons, a launch's risk notes,
// which agents, logs and callers read), worded in Chinese where a person sees them. A form is the
// English text with %1 and %2 standing for the parts quoted as given (a command, a path, a value),
// which the Chinese form keeps as they are.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrin::app {

using TextForm = std::pair<std::string_view, std::string_view>;  // English, Chinese

// The parts that %1 and %2 stand for when `text` has the English form `form` (a part is never
// empty), or nothing.
std::optional<std::vector<std::string>> match_text_form(std::string_view form, std::string_view text);
// The form with its %1 and %2 replaced by the parts.
std::string fill_text_form(std::string_view form, const std::vector<std::string>& parts);
// The Chinese form of the first English form `text` has, with its parts.
std::optional<std::string> chinese_by_forms(std::span<const TextForm> forms, std::string_view text);

}  // namespace quarrin::app
