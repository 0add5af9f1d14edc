// Text from servers on its way to an AI agent: redaction accepts any bytes, and a second
// redaction of its result changes nothing.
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
  return 0;
}
