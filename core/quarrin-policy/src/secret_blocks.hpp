#pragma once
// Text that shows other bytes in another form: the lines of a dump (`xxd` and its -b, -e, -p and
// -i, `hexdump`, `hd`, `od`'s octal, hex and character rows, `cmp -l`) and runs of base64
// (`base64 FILE`, a private key's body without its armour lines, a key in a Kubernetes secret).
// The redactor searches the bytes they stand for and masks the lines that show a secret. Each is
// found in one pass over the text.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::policy::blocks {

// One line of a dump: its columns after the offset run from `content` to `end` (the line break
// left out) and show `count` bytes from `first` on of the dump's bytes.
struct DumpLine {
  std::size_t content = 0, end = 0;
  std::size_t first = 0, count = 0;
};

// Consecutive dump lines and the bytes they show. A line is taken only when its hex columns and
// its character column (where it has one) agree byte for byte, so ordinary text is never read as
// a dump.
struct Dump {
  std::vector<DumpLine> lines;
  std::string bytes;
};
std::vector<Dump> find_dumps(std::string_view text);

// Runs of 22 base64 characters or more (sixteen bytes), line breaks within them passed over,
// that decode to no text under any alignment: in the bytes a dump shows, a private key's body or
// a part of it. Each as [start, end) of `bytes`.
std::vector<std::pair<std::size_t, std::size_t>> binary_base64_windows(std::string_view bytes);

// One piece of a base64 run: the characters from `start` to `end` in the text, at `at` in the
// run's joined characters.
struct Base64Piece {
  std::size_t start = 0, end = 0, at = 0;
  bool whole_line = false;  // nothing else on its line (blanks aside); asked of a run's first piece only
  std::string_view before;  // up to 8 characters before it on its line, when it is as long as a
                            // SHA-512 hash's base64 (its "sha512-")
};

// Base64 characters of 16 or more, joined with the next pieces while a piece is unpadded and
// what lies between it and the next is a line end with a tool's prefix (the wrapped output of
// `base64`, a key's body, `grep -n` or `cat -n` of it, its lines as JSON strings) or the blanks
// lines were joined with, the same each time; runs of 40 characters or more, and shorter ones
// that end right before a private key's closing armour line (its last line).
struct Base64Run {
  std::vector<Base64Piece> pieces;
  std::string joined;
  std::string_view line_before;   // the line before the first piece when it is alone on its line
  bool ends_private_key = false;  // a private key's closing armour line follows the last piece
};
std::vector<Base64Run> find_base64_runs(std::string_view text);

// Standard base64 decoded up to the first character outside the alphabet (padding included).
std::string decode_base64(std::string_view text);
// The same into `out`, as far as it holds; the bytes written.
std::size_t decode_base64_into(std::string_view text, std::span<char> out);

// The bytes begin a private key: OpenSSH's "openssh-key-v1" format, DER holding a SEQUENCE
// whose first element is the INTEGER 0 or 1 (PKCS #1, PKCS #8, SEC1 and DSA keys), or an
// encrypted PKCS #8 key (a SEQUENCE whose algorithm is a password-based scheme); certificates,
// requests and public keys begin otherwise.
bool begins_private_key(std::string_view bytes);

// Valid UTF-8 with no control characters but tab, line feed and carriage return.
bool is_plain_text(std::string_view bytes);
// The same of a text's first bytes, whose last character may be cut short.
bool begins_plain_text(std::string_view bytes);

}  // namespace quarrin::policy::blocks
