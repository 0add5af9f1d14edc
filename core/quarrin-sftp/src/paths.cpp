#include "quarrin/sftp/paths.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quarrin/base/text.hpp"
#include "quarrin/base/utf8.hpp"

namespace quarrin::sftp {

std::optional<std::string> remote_file_path_problem(std::string_view path) {
  const std::string_view t = text::trim(path);
  if (t.empty()) return "remote file path cannot be empty";
  if (path.find('\0') != std::string_view::npos) return "remote file path cannot contain NUL bytes";
  if (t == "." || t == ".." || t == "/" || t == "~" || t.ends_with('/')) {
    return fmt::format("remote path '{}' refers to a directory, not a file", path);
  }
  return std::nullopt;
}

namespace {

constexpr std::uint32_t kByteCharBase = 0xEF00;  // raw byte b (0x80..0xFF) travels as U+EF00 + b

void put_byte_char(std::string& out, unsigned char b) {
  const std::uint32_t cp = kByteCharBase + b;
  out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// The encoded form of U+EF80..U+EFFF: EE BE 80 .. EE BF BF.
bool is_byte_char(std::string_view s, std::size_t i) {
  if (i + 3 > s.size()) return false;
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  return b0 == 0xEE && (b1 == 0xBE || b1 == 0xBF) && b2 >= 0x80 && b2 <= 0xBF;
}

}  // namespace

std::string remote_path_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const text::Utf8Check c = text::utf8_check(p + i, bytes.size() - i);
    for (std::size_t k = 0; k < c.valid_up_to;) {
      if (is_byte_char(bytes, i + k)) {
        for (std::size_t j = 0; j < 3; ++j) put_byte_char(out, p[i + k + j]);
        k += 3;
      } else {
        out.push_back(static_cast<char>(p[i + k]));
        ++k;
      }
    }
    i += c.valid_up_to;
    if (i >= bytes.size()) break;
    // An invalid sequence, or one cut off by the end: every byte of it travels on its own.
    const std::size_t bad = c.error_len != 0 ? c.error_len : bytes.size() - i;
    for (std::size_t j = 0; j < bad; ++j) put_byte_char(out, p[i + j]);
    i += bad;
  }
  return out;
}

std::string remote_path_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (is_byte_char(text, i)) {
      const std::uint32_t cp = ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                               (static_cast<unsigned char>(text[i + 2]) & 0x3Fu) | 0xE000u;
      out.push_back(static_cast<char>(cp - kByteCharBase));
      i += 3;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::optional<HomeRelative> home_relative(std::string_view path) {
  const std::string_view t = text::trim(path);
  if (t == "~" || t == "~/") return HomeRelative{true, {}};
  if (!t.starts_with("~/")) return std::nullopt;
  std::string_view rest = t.substr(2);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return HomeRelative{false, std::string(rest)};
}

std::string join_home(std::string_view home, std::string_view rest) {
  if (rest.empty()) return std::string(home);
  while (home.ends_with('/')) home.remove_suffix(1);
  return fmt::format("{}/{}", home, rest);
}

std::string join_child(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir.ends_with('/')) return fmt::format("{}{}", dir, name);
  return fmt::format("{}/{}", dir, name);
}

std::string stat_name(std::string_view resolved) {
  std::string_view p = resolved;
  // "a/./" names "a": trailing slashes and "." components are not components of their own.
  for (;;) {
    while (p.ends_with('/')) p.remove_suffix(1);
    if (!p.ends_with("/.")) break;
    p.remove_suffix(2);
  }
  const auto slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // A path component-wise: ".." and "." (and an empty rest) name no file of their own.
  if (last.empty() || last == ".." || last == ".") return text::utf8_lossy(resolved);
  return text::utf8_lossy(last);
}

bool is_plain_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

SftpEntry entry_from_attrs(std::string name, std::string path, const Attrs& attrs) {
  SftpEntry e;
  e.name = std::move(name);
  e.path = std::move(path);
  protocol::apply_ssh_mode(e, attrs.permissions);
  e.size = attrs.size.value_or(0);
  if (attrs.mtime) e.modified_at = static_cast<std::int64_t>(*attrs.mtime);
  return e;
}

namespace {

// A text's bytes inside JSON quotes, at most: a quote or a backslash takes two, a control six.
std::size_t json_text_bound(std::string_view text) noexcept {
  std::size_t n = text.size();
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\') {
      n += 1;
    } else if (b < 0x20) {
      n += 5;
    }
  }
  return n;
}

}  // namespace

std::size_t entry_json_bound(const SftpEntry& entry) noexcept {
  // The keys, quotes, colons, commas and braces, the two booleans at their longest ("false"), and
  // the three numbers at theirs (20 digits, 10, and 20 with a sign).
  constexpr std::size_t kFixed = std::string_view(R"({"is_dir":false,"is_symlink":false,"modified_at":)").size() + 20 +
                                 std::string_view(R"(,"name":"","path":"","permissions":)").size() + 10 +
                                 std::string_view(R"(,"size":})").size() + 20;
  return kFixed + json_text_bound(entry.name) + json_text_bound(entry.path);
}

void sort_entries(std::vector<SftpEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const SftpEntry& a, const SftpEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
    return a.name < b.name;
  });
}

std::string octal_mode(std::uint32_t mode) { return fmt::format("0o{:o}", mode); }

}  // namespace quarrin::sftp
