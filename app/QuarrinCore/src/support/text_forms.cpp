#include "quarrin/app/support/text_forms.hpp"

namespace quarrin::app {

std::optional<std::vector<std::string>> match_text_form(std::string_view form, std::string_view text) {
  std::vector<std::string_view> literals;
  std::vector<int> order;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < form.size(); ++i) {
    if (form[i] == '%' && (form[i + 1] == '1' || form[i + 1] == '2')) {
      literals.push_back(form.substr(start, i - start));
      order.push_back(form[i + 1] - '1');
      start = i + 2;
      ++i;
    }
  }
  literals.push_back(form.substr(start));
  if (order.empty()) return text == form ? std::optional(std::vector<std::string>{}) : std::nullopt;
  if (!text.starts_with(literals.front()) || !text.ends_with(literals.back())) return std::nullopt;
  if (text.size() < literals.front().size() + literals.back().size()) return std::nullopt;
  std::vector<std::string> slots(2);
  std::size_t at = literals.front().size();
  const std::size_t end = text.size() - literals.back().size();
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::size_t next = end;
    if (k + 1 < order.size()) {
      next = text.find(literals[k + 1], at + 1);  // a quoted part is never empty
      if (next == std::string_view::npos || next > end) return std::nullopt;
    }
    if (next <= at) return std::nullopt;
    slots[static_cast<std::size_t>(order[k])] = std::string(text.substr(at, next - at));
    at = next + (k + 1 < order.size() ? literals[k + 1].size() : 0);
  }
  return slots;
}

std::string fill_text_form(std::string_view form, const std::vector<std::string>& slots) {
  std::string out;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '%' && i + 1 < form.size() && (form[i + 1] == '1' || form[i + 1] == '2')) {
      out += slots[static_cast<std::size_t>(form[i + 1] - '1')];
      ++i;
    } else {
      out += form[i];
    }
  }
  return out;
}

std::optional<std::string> chinese_by_forms(std::span<const TextForm> forms, std::string_view text) {
  for (const auto& [en, zh] : forms)
    if (auto parts = match_text_form(en, text)) return fill_text_form(zh, *parts);
  return std::nullopt;
}

}  // namespace quarrin::app
