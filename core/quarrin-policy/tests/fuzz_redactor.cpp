// Text from servers on its way to an AI agent: redaction accepts any bytes, and a second
// redaction of its result changes nothing, also with a secret the caller knows (the session's
// login), which the input's first bytes give: the first byte's low five bits say how many. A
// file's bytes fed to the inspector in parts (of a size the second byte gives) are answered as
// the whole is.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/policy/redactor.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quarrin::policy::SecretRedactor redactor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto once = redactor.redact(text);
  check((once.count == 0) == (once.text == text));
  const auto twice = redactor.redact(once.text);
  check(twice.count == 0 && twice.text == once.text);

  if (size == 0) return 0;
  const std::size_t n = std::min<std::size_t>(data[0] & 31, size - 1);
  const quarrin::SecretString known[] = {quarrin::SecretString(text.substr(1, n))};
  const std::string_view rest = text.substr(1 + n);
  const auto masked = redactor.redact(rest, known);
  check((masked.count == 0) == (masked.text == rest));
  const auto again = redactor.redact(masked.text, known);
  check(again.count == 0 && again.text == masked.text);

  const quarrin::policy::FileInspection whole = redactor.inspect_file(text);
  quarrin::policy::FileInspector inspector(redactor);
  const std::size_t step = size > 1 ? 1 + data[1] : size;
  for (std::size_t at = 0; at < size && !inspector.settled(); at += step) inspector.feed(text.substr(at, step));
  const quarrin::policy::FileInspection parts = inspector.finish();
  check(parts.whole_text == whole.whole_text);
  check(!whole.whole_text || (parts.count > 0) == (whole.count > 0));
  return 0;
}
