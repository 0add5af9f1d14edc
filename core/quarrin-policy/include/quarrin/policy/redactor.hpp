#pragma once
// The secret redactor: masks secrets in text before it reaches an AI agent or a screen. Nineteen
// passes in a fixed order (private keys, AWS key ids, API keys, GitHub and Slack tokens, bearer
// headers, JSON web tokens, database URI passwords, peer-link secrets and connect codes,
// secret-named settings, database clients' -p passwords; then GitLab tokens, Slack webhooks,
// Basic authorization with the credentials it carries, Docker Hub tokens, Azure storage account
// keys and shared access signatures, and cookies in Cookie and Set-Cookie headers) replace what
// they find with "[REDACTED:<KIND>]"; a secret found once is then masked wherever else it appears
// in the text, verbatim, percent-encoded or base64-encoded.
//
//   policy::SecretRedactor redactor;
//   policy::RedactionResult r = redactor.redact(output);  // r.text, r.count, r.kinds
//
// Redacting twice changes nothing more. Clean text passes redact_cow without an allocation.
// Handles are free to create once the shared patterns are compiled (the first construction).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarrin/base/secret.hpp"

namespace quarrin::policy {

struct RedactionResult {
  std::string text;
  std::uint64_t count = 0;         // replacements made
  std::vector<std::string> kinds;  // each kind once, in the order the passes first found one
};

// The input itself when nothing was masked, else the masked copy.
class RedactedText {
 public:
  explicit RedactedText(std::string_view unchanged) : text_(unchanged) {}
  explicit RedactedText(std::string masked) : text_(std::move(masked)) {}

  bool changed() const { return std::holds_alternative<std::string>(text_); }
  std::string_view view() const {
    return changed() ? std::string_view(std::get<std::string>(text_)) : std::get<std::string_view>(text_);
  }
  std::string into_string() && {
    return changed() ? std::move(std::get<std::string>(text_)) : std::string(std::get<std::string_view>(text_));
  }

 private:
  std::variant<std::string_view, std::string> text_;
};

struct RedactionView {
  RedactedText text;  // may view the input: use it before the input goes away
  std::uint64_t count = 0;
  std::vector<std::string> kinds;
};

// What a file holds, for a read rated by what it reads (ReadCondition): the secrets the redactor
// finds in it, how many and of which kinds.
struct FileInspection {
  std::uint64_t count = 0;
  std::vector<std::string> kinds;
  // False for bytes that are not text the redactor reads whole (binary: compressed, an archive, a
  // key store, an object database, a NUL or another control character): finding no secret in
  // them proves nothing, and a command that prints them in another form is not to run unasked.
  bool whole_text = true;
};

class SecretRedactor {
 public:
  SecretRedactor();  // compiles the shared patterns on first use in the process

  RedactionResult redact(std::string_view text) const;
  RedactionView redact_cow(std::string_view text) const;
  // The same, and each of `known` (secrets the caller holds, such as a session's own login
  // password, four characters or more) masked wherever it appears, verbatim, percent-encoded or
  // base64-encoded, as "[REDACTED:LOGIN_SECRET]"; with six letters and digits or more also in
  // another letter case or without its other characters (what `tr a-z A-Z`, `tr -d -` or `od -c`
  // make of it), and every run of twelve or more of them (a secret read in parts); and in hex,
  // with or without blanks and line breaks (`xxd -p`, `od -An -tx1`), whole or in runs of twelve
  // bytes or more. A dump's offset column (`od`, `xxd`) does not interrupt a match.
  RedactionResult redact(std::string_view text, std::span<const SecretString> known) const;
  RedactionView redact_cow(std::string_view text, std::span<const SecretString> known) const;

  // A file's bytes read whole, as a command that prints them in another form would read them:
  // the secrets found in them as text and, for bytes that are not all text, in the dump `xxd`
  // makes of them (a key in DER or another binary form). None found in either is what lets such a
  // command run unasked; `known` as for redact.
  FileInspection inspect_file(std::string_view bytes, std::span<const SecretString> known = {}) const;
};

// The dump `xxd` prints of `bytes` in its default layout (offsets, eight groups of two bytes, the
// characters), byte for byte.
std::string xxd_dump(std::string_view bytes);

// A file's bytes inspected as they arrive, a large log without holding it whole: the text is cut
// at line ends into parts of about a mebibyte, each searched with the 64 KiB before it, so that a
// secret up to that long is found wherever it stands. The bytes held are wiped as they go.
class FileInspector {
 public:
  explicit FileInspector(const SecretRedactor& redactor, std::span<const SecretString> known = {});
  ~FileInspector();
  FileInspector(const FileInspector&) = delete;
  FileInspector& operator=(const FileInspector&) = delete;

  void feed(std::string_view bytes);
  // What was read decides already: a secret was found, or bytes that are not text.
  bool settled() const { return found_.count > 0 || !found_.whole_text; }
  // The whole file's answer, once its last bytes were fed.
  FileInspection finish();

  static constexpr std::size_t kPart = 1024 * 1024;
  static constexpr std::size_t kOverlap = 64 * 1024;

 private:
  void inspect(std::string_view part);

  const SecretRedactor& redactor_;
  std::vector<SecretString> known_;
  std::string held_;
  FileInspection found_;
};

}  // namespace quarrin::policy
