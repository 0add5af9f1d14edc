#pragma once
// What the message tests share: reading a text as one message, and telling compact JSON.
#include <gtest/gtest.h>

#include <string_view>

#include "quarrin/peer/codec.hpp"

namespace quarrin::peer::message_reads {

// Reads `text` as T; a text that does not read fails the test and gives a default T.
template <class T>
T read(std::string_view text) {
  auto r = from_json<T>(text);
  if (!r) ADD_FAILURE() << text << ": " << r.error().message();
  return r ? r.value() : T{};
}

// Whether `text` has no whitespace outside its strings.
inline bool compact(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      return false;
    }
  }
  return true;
}

}  // namespace quarrin::peer::message_reads
