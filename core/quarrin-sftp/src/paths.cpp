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

SftpEntry entry_from_attrs(std::string name, std::string path, const Attrs& attrs) {
  SftpEntry e;
  e.name = std::move(name);
  e.path = std::move(path);
  protocol::apply_ssh_mode(e, attrs.permissions);
  e.size = attrs.size.value_or(0);
  if (attrs.mtime) e.modified_at = static_cast<std::int64_t>(*attrs.mtime);
  return e;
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
