#pragma once
// A small URL reader for the updater's checks: the parts a check compares, nothing rewritten.
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::app::update {

struct Url {
  std::string text{};                   // the URL as given (its absolute string)
  std::optional<std::string> scheme{};  // as written
  std::optional<std::string> user{}, password{};
  std::optional<std::string> host{};  // without the brackets of an IPv6 literal, as written
  std::optional<int> port{};
  std::string path{}, query{}, fragment{};

  // The text after the last "/" of the path, its trailing "/" ignored.
  std::string last_path_component() const;
};

// None when the text is not a URL: empty, with spaces, controls or non-ASCII bytes, a bad scheme,
// an unclosed IPv6 literal or a port that is not a number.
std::optional<Url> parse_url(std::string_view text);

}  // namespace quarrin::app::update
