/*
 * Reads the text of git's own files and answers questions about them without running git or
 * touching the disk. parse_git_config turns configuration text into a flat list of entries in file
 * order, and the git_config_ functions each make one pass over that list. The link file and the
 * index have parsers of their own, and the index walk needs the hash length that
 * git_config_hash_bytes works out. The functions share no state. An empty optional means "not
 * readable" from the parsers and the hash length, but "no reason found" from
 * git_config_names_program.
 */
#include "quarrin/policy/git_repository.hpp"

#include <algorithm>
#include <iterator>
#include <cstdint>

namespace quarrin::policy {
namespace {

// git's own character classes: ASCII only, whatever the locale.
bool git_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool git_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool git_keychar(char c) { return git_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads characters as git's configuration reader does: CR LF is one line feed, the end of the
// text reads as a line feed once (with `eof` set).
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    // A UTF-8 byte order mark is dropped here, since its first byte is no letter and would make
    // parse_git_config refuse the text.
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }
  char next() {
    // Only a read past the last character sets `eof`, so "a\n" gives a real line feed first and
    // the made-up one on the next call. A last line without a line feed therefore still ends like
    // the others.
    if (at_ >= text_.size()) {
      eof = true;
      return '\n';
    }
    char c = text_[at_++];
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
      ++at_;
      c = '\n';
    }
    return c;
  }
  bool eof = false;

 private:
  // A view, not a copy: the text must outlive the Reader.
  std::string_view text_;
  std::size_t at_ = 0;
};

// "[section]", "[section.sub]" or "[section "sub"]" after its '['.
bool read_section(Reader& in, std::string& section, std::string& subsection) {
  std::string name;
  for (;;) {
    char c = in.next();
    if (in.eof) return false;
    if (c == ']') break;
    if (git_space(c)) {
      // The quoted form: spaces, then the subsection in double quotes, then ']' at once.
      do {
        // A line feed counts as a blank, so this test comes before the next read: it refuses a
        // header broken across lines, and it stops the loop at the end of the text, which also
        // reads as a line feed.
        if (c == '\n') return false;
        c = in.next();
      } while (git_space(c));
      if (c != '"') return false;
      std::string sub;
      for (;;) {
        c = in.next();
        if (c == '\n') return false;
        if (c == '"') break;
        // The backslash goes and the next character stays as it is: \" gives a quote and \t gives
        // the letter t, unlike in a value. The quoted subsection also keeps its case, while
        // section names are lowered.
        if (c == '\\') {
          c = in.next();
          if (c == '\n') return false;
        }
        sub.push_back(c);
      }
      if (in.next() != ']') return false;
      // An empty quoted subsection is a name of its own to git ("a..k"): not followed here.
      if (name.empty() || name.find('.') != std::string::npos || sub.empty()) return false;
      section = std::move(name);
      subsection = std::move(sub);
      return true;
    }
    if (!git_keychar(c) && c != '.') return false;
    name.push_back(lower(c));
  }
  // The split is at the first dot: "[a.b.c]" gives section "a" and subsection "b.c". "[.x]" leaves
  // the section empty and is refused below.
  const std::size_t dot = name.find('.');
  section = name.substr(0, dot);
  subsection = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  return !section.empty();
}

// A value after its '=': quotes and escapes undone, runs of blanks outside quotes kept as one
// space each between words, comments dropped.
std::optional<std::string> read_value(Reader& in) {
  std::string value;
  bool quote = false, comment = false;
  // Blanks seen since the last word. They are written only once something else follows, so those
  // at the end of the line or before a comment vanish: `a`, two blanks, `b`, blank, `; c` gives
  // "a", two spaces, "b".
  std::size_t space = 0;
  for (;;) {
    char c = in.next();
    if (c == '\n') {
      if (quote) return std::nullopt;
      return value;
    }
    if (comment) continue;
    if (git_space(c) && !quote) {
      if (!value.empty()) ++space;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(space, ' ');
    space = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
        case '\n':
          // A backslash before a real line feed continues the value on the next line, and this
          // `continue` resumes the outer loop. At the end of the text there is no next line, so
          // the value is refused.
          if (in.eof) return std::nullopt;
          continue;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'n': c = '\n'; break;
        case '\\':
        case '"': break;
        default: return std::nullopt;
      }
      value.push_back(c);
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value.push_back(c);
  }
}

bool is_false(const std::optional<std::string>& value) {
  if (!value) return false;  // a key alone is true
  std::string v;
  for (char c : *value) v.push_back(lower(c));
  // "key =" holds an empty string and is false, while "key" alone holds no value and was answered
  // as true above.
  return v == "false" || v == "no" || v == "off" || v == "0" || v.empty();
}

// Sections no read of a repository takes a program from: they matter to commands that fetch,
// push, commit, merge, edit, send mail or run tools by name, none of which is read-only here.
constexpr std::string_view kInertSections[] = {
    "user",      "author",   "committer",   "color",      "alias",       "push",        "pull",
    "init",      "branch",   "fetch",       "merge",      "rebase",      "credential",  "url",
    "http",      "advice",   "help",        "column",     "tag",         "commit",      "rerere",
    "gc",        "pack",     "maintenance", "protocol",   "transfer",    "receive",     "uploadpack",
    "sendemail", "status",   "safe",        "blame",      "grep",        "difftool",    "mergetool",
    "gpg",       "index",    "feature",     "am",         "apply",       "checkout",    "clone",
    "i18n",      "gui",      "instaweb",    "lfs",        "interactive", "notes",       "repack",
    "reset",     "sequence", "showbranch",  "splitindex", "stash",       "versionsort", "web",
    "worktree",  "sparse",   "mailmap",     "add",        "submodule",   "fsck",        "uploadarchive",
    "imap",      "gitweb",   "man",         "browser",    "guitool",     "fastimport",  "bundle",
    "clean",     "scalar",   "commitgraph", "ssh",        "tar",         "fsmonitor"};

}  // namespace

std::string GitConfigEntry::name() const {
  std::string out = section;
  if (!subsection.empty()) out += "." + subsection;
  return out + "." + key;
}

// One malformed line refuses the whole text, and the entries read so far are dropped. Repeated
// keys are all kept in file order, so a caller can look at each or let the last one win.
std::optional<std::vector<GitConfigEntry>> parse_git_config(std::string_view text) {
  std::vector<GitConfigEntry> out;
  Reader in(text);
  std::string section, subsection;
  bool comment = false;
  bool have_section = false;
  for (;;) {
    char c = in.next();
    if (c == '\n') {
      if (in.eof) return out;
      comment = false;
      continue;
    }
    if (comment || git_space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      if (!read_section(in, section, subsection)) return std::nullopt;
      have_section = true;
      // Reading goes on in the same line, so "[core] pager = x" gives an entry too. The section
      // then holds for each key up to the next header.
      continue;
    }
    // git reads a key before any section as one of the empty section's: nothing uses that.
    if (!git_alpha(c) || !have_section) return std::nullopt;
    GitConfigEntry entry{section, subsection, std::string(1, lower(c)), std::nullopt};
    for (;;) {
      c = in.next();
      if (in.eof || !git_keychar(c)) break;
      entry.key.push_back(lower(c));
    }
    while (c == ' ' || c == '\t') c = in.next();
    // A key ended by its line keeps an empty optional as its value. Anything else but '=' is
    // refused, even a comment: "key # note" fails.
    if (c != '\n') {
      if (c != '=') return std::nullopt;
      entry.value = read_value(in);
      if (!entry.value) return std::nullopt;
    }
    out.push_back(std::move(entry));
    if (in.eof) return out;
  }
}

// Gives the reason for the first entry that matters, judging each entry alone. A later entry does
// not cancel an earlier one: fsmonitor set to a program and then to false is still reported.
std::optional<std::string> git_config_names_program(const std::vector<GitConfigEntry>& entries,
                                                    const GitReadScope& scope) {
  for (const GitConfigEntry& e : entries) {
    const std::string& s = e.section;
    const std::string& k = e.key;
    const auto names = [&] { return e.name() + " names a program git runs"; };
    if (s == "include" || s == "includeif") {
      // The path itself raises nothing here: git_config_includes hands it to the caller, whose
      // task it is to read that file and check its entries as well.
      if (k != "path") return "a " + e.name() + " this check does not follow";
      continue;
    }
    if (s == "core") {
      if (k == "fsmonitor" && !is_false(e.value)) return names();
      if (k == "pager" && scope.typed) return names();
      if (scope.worktree && k == "hookspath") return e.name() + " names where git's hooks are";
      if (scope.worktree && k == "splitindex" && !is_false(e.value))
        return e.name() + " keeps the index's entries in a file this check does not read";
      continue;
    }
    if (s == "diff") {
      // Without a subsection only diff.external counts; with one, as in diff.x.textconv, only the
      // driver's command and textconv do.
      if (e.subsection.empty() ? k == "external" : (k == "command" || k == "textconv")) return names();
      continue;
    }
    if (s == "filter") {
      if (k == "clean" || k == "smudge" || k == "process") return names();
      continue;
    }
    if (s == "log") {
      if (scope.history && k == "showsignature" && !is_false(e.value)) return e.name() + " has git run gpg";
      continue;
    }
    if ((s == "format" && k == "pretty") || s == "pretty") {
      // Git's pretty-format placeholders that begin with %G show signature details, which git gets
      // by verifying the commit's signature.
      if (scope.history && e.value && e.value->find("%G") != std::string::npos) return e.name() + " has git run gpg";
      continue;
    }
    if (s == "pager") {
      if (scope.typed) return names();
      continue;
    }
    if (s == "extensions") {
      if (k == "partialclone") return e.name() + " lets git fetch missing objects through a program";
      continue;
    }
    if (s == "remote") {
      if (k == "promisor" || k == "partialclonefilter")
        return e.name() + " lets git fetch missing objects through a program";
      continue;
    }
    if (s == "trace2") {
      if (k.ends_with("target")) return e.name() + " has git write its trace to a file or socket";
      continue;
    }
    // A section neither handled above nor listed as inert is itself a reason, so a name new to
    // this code is reported rather than passed over. A new entry in the list means its keys are no
    // longer looked at.
    if (std::find(std::begin(kInertSections), std::end(kInertSections), s) == std::end(kInertSections)) {
      return "a section '" + s + "' this check does not know";
    }
  }
  return std::nullopt;
}

// The condition of an includeif is not evaluated: its path is returned whether or not git would
// follow it. Paths come as written, with nothing resolved and duplicates kept.
std::vector<std::string> git_config_includes(const std::vector<GitConfigEntry>& entries) {
  std::vector<std::string> out;
  for (const GitConfigEntry& e : entries) {
    if ((e.section == "include" || e.section == "includeif") && e.key == "path" && e.value && !e.value->empty())
      out.push_back(*e.value);
  }
  return out;
}

bool git_config_worktree_file(const std::vector<GitConfigEntry>& entries) {
  bool on = false;
  for (const GitConfigEntry& e : entries) {
    // The last entry wins: true and then false leaves it off.
    if (e.section == "extensions" && e.subsection.empty() && e.key == "worktreeconfig") on = !is_false(e.value);
  }
  return on;
}

std::optional<std::size_t> git_config_hash_bytes(const std::vector<GitConfigEntry>& entries) {
  // SHA-1's length, which holds when no entry names a format. A later known format replaces an
  // earlier one, but one unknown name or missing value ends the search without an answer.
  std::size_t bytes = 20;
  for (const GitConfigEntry& e : entries) {
    if (e.section != "extensions" || !e.subsection.empty() || e.key != "objectformat") continue;
    if (!e.value) return std::nullopt;
    std::string v;
    for (char c : *e.value) v.push_back(lower(c));
    if (v == "sha1") {
      bytes = 20;
    } else if (v == "sha256") {
      bytes = 32;
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

std::optional<std::string> parse_git_link_file(std::string_view text, bool commondir) {
  if (!commondir) {
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    text.remove_prefix(kPrefix.size());
  }
  while (!text.empty() && git_space(text.back())) text.remove_suffix(1);
  // Trailing blanks and line ends are already gone, so a line feed found here means a second line,
  // which is refused. "gitdir: ../x\n" gives "../x".
  if (text.empty() || text.find('\0') != std::string_view::npos || text.find('\n') != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

// False means that the whole index was read and holds no gitlink. The walk goes on after finding
// one, so a damaged tail still gives no answer.
std::optional<bool> git_index_has_submodule(std::string_view bytes, std::size_t hash_bytes) {
  // Big-endian, with no bounds check of its own: each caller first makes sure that four bytes are
  // there. The unsigned casts keep bytes from 0x80 up from being sign-extended.
  const auto u32 = [&](std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
  };
  if (bytes.size() < 12 + hash_bytes || bytes.substr(0, 4) != "DIRC") return std::nullopt;
  const std::uint32_t version = u32(4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = u32(8);
  const std::size_t end = bytes.size() - hash_bytes;  // the checksum closes the file
  // ctime, mtime, dev, ino, mode, uid, gid, size, the object's hash, the flags.
  const std::size_t fixed = 40 + hash_bytes + 2;
  std::size_t at = 12;
  std::size_t previous_name = 0;
  bool submodule = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t start = at;
    // `at` never passes `end`, so the subtraction cannot wrap. An overstated count stops here once
    // the bytes run out. With a 20-byte hash the fixed part is 40 + 20 + 2 = 62 bytes.
    if (end - at < fixed) return std::nullopt;
    // ctime and mtime take eight bytes each, dev and ino four each, which puts the mode at 24.
    const std::uint32_t mode = u32(at + 24);
    const std::uint16_t flags = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at + fixed - 2]) << 8) |
                                                           static_cast<unsigned char>(bytes[at + fixed - 1]));
    at += fixed;
    // The extended bit announces two more bytes of flags, which exist from version 3 on.
    if (flags & 0x4000) {
      if (version < 3 || end - at < 2) return std::nullopt;
      at += 2;
    }
    if ((mode >> 12) == 0xE) submodule = true;  // 0160000, a gitlink
    if (version == 4) {
      // How much of the previous entry's name to drop, as a git varint, then the rest of the name.
      std::uint64_t strip = 0;
      for (int n = 0;; ++n) {
        // At most nine bytes of seven bits are taken, which fits 64 bits. The increment below
        // gives each length its own range: 0x80 0x00 reads as 128, not 0.
        if (at >= end || n > 8) return std::nullopt;
        const auto b = static_cast<unsigned char>(bytes[at++]);
        strip = (strip << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
        ++strip;
      }
      // Without this the unsigned subtraction below would wrap. Only the length of the name is
      // tracked: 10 before, 3 dropped and 4 new bytes make 11.
      if (strip > previous_name) return std::nullopt;
      const std::size_t nul = bytes.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      previous_name = previous_name - strip + (nul - at);
      at = nul + 1;
    } else {
      const std::size_t nul = bytes.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      // The entry is padded with NULs to a multiple of eight bytes (one at least).
      const std::size_t length = ((nul - start) + 8) & ~std::size_t{7};
      // An entry of 67 bytes up to its NUL takes (67 + 8) & ~7 = 72, and one of 72 takes 80. The
      // padding must also end before the checksum.
      if (length > end - start) return std::nullopt;
      at = start + length;
    }
  }
  // Extensions: a four-letter signature and a length each. "link" keeps the entries elsewhere.
  while (at < end) {
    if (end - at < 8) return std::nullopt;
    const std::string_view signature = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    if (signature == "link") return std::nullopt;
    // Compared by subtraction, after the eight-byte header is known to fit, so a huge size cannot
    // push `at` past `end`.
    if (size > end - at - 8) return std::nullopt;
    at += 8 + size;
  }
  return submodule;
}

}  // namespace quarrin::policy
