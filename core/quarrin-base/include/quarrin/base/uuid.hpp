#pragma once
#include <string>
#include <string_view>

namespace quarrin {

// A random (version 4) UUID in lower-case hyphenated form, from the kernel's CSPRNG.
std::string uuid_v4();
// True for 36-character hyphenated hex UUID text (either case).
bool is_uuid(std::string_view text) noexcept;

// Fills `out` with `n` bytes from the kernel's CSPRNG; never fails short.
void random_bytes(void* out, std::size_t n);
// `n` random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

}  // namespace quarrin
