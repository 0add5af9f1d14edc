#include "quarrin/app/sftp/sftp_paths.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/plain_text.hpp"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <cstdio>

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/store/sub_stores.hpp"

namespace quarrin::app::sftp {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_separator(char c) { return c == '/' || c == '\\'; }
bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

std::vector<std::string> split_parts(std::string_view s, bool backslash_too) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : s) {
    if (c == '/' || (backslash_too && c == '\\')) {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool has_windows_drive_prefix(std::string_view path) {
  if (path.size() < 2) return false;
  const char c = path[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

bool is_windows_drive_root(std::string_view path) {
  if (!has_windows_drive_prefix(path)) return false;
  return path.size() == 2 || (path.size() == 3 && is_separator(path[2]));
}

std::string normalized_display_path(std::string_view path, bool peer) {
  std::string t = trimmed(path);
  if (t.empty()) return peer ? std::string() : std::string(".");
  if (t.size() == 3 && is_windows_drive_root(t)) return t;
  while (t.size() > 1 && is_separator(t.back())) t.pop_back();
  return t;
}

std::string join_remote_path(std::string_view base, std::string_view name) {
  const std::string b = trimmed(base);
  if (b.empty()) return std::string(name);
  if (b == "/") return "/" + std::string(name);
  std::string separator = "/";
  if (contains(b, '\\') || has_windows_drive_prefix(b)) {
    if (b.back() == '\\') return b + std::string(name);
    separator = "\\";
  }
  if (b.back() == '/') return b + std::string(name);
  return b + separator + std::string(name);
}

std::optional<std::string> parent_directory(std::string_view current, bool peer) {
  const std::string t = trimmed(current);
  if (t == "/" || t.empty()) return std::nullopt;
  if (peer && is_windows_drive_root(t)) return std::string();
  if (peer && contains(t, '\\')) {
    std::string s = t;
    while (s.size() >= 4 && s.back() == '\\') s.pop_back();
    if (const auto pos = s.rfind('\\'); pos != std::string::npos) {
      std::string parent = s.substr(0, pos);
      if (parent.size() == 2 && has_windows_drive_prefix(parent)) parent += '\\';
      return parent;
    }
  }
  if (t == ".") return peer ? std::string() : std::string("..");
  if (t == ".." || t.ends_with("/..")) return t + "/..";
  std::string u = t;
  while (u.size() > 1 && u.back() == '/') u.pop_back();
  const auto pos = u.rfind('/');
  std::string p = pos == std::string::npos || pos == 0 ? std::string() : u.substr(0, pos);
  if (p.empty()) {
    if (t.front() == '/') return std::string("/");
    return peer ? std::string() : std::string(".");
  }
  if (peer && p.size() == 2 && has_windows_drive_prefix(p)) p += '/';
  return p;
}

std::vector<Crumb> path_breadcrumbs(std::string_view path, bool peer) {
  const std::string n = normalized_display_path(path, peer);
  if (n.empty() && peer) return {{TL("Drives / Root", "驱动器 / 根目录"), ""}};
  if (n == "/") return {{"/", "/"}};
  if (n == "~" && peer) return {{"~", "~"}};
  if (n == "." || n.empty()) return {{".", "."}};
  std::vector<Crumb> crumbs;
  if (peer && has_windows_drive_prefix(n)) {
    const std::string s = contains(n, '\\') ? "\\" : "/";
    crumbs.push_back({TL("Drives", "驱动器"), ""});
    std::string at;
    bool first = true;
    for (auto& part : split_parts(n, true)) {
      if (first) {
        at = part + s;
        first = false;
      } else {
        if (!at.ends_with(s)) at += s;
        at += part;
      }
      crumbs.push_back({part, at});
    }
    return crumbs;
  }
  const bool absolute = n.front() == '/';
  if (absolute) crumbs.push_back({"/", "/"});
  std::string at;
  bool first = true;
  for (auto& part : split_parts(n, false)) {
    if (first) {
      at = absolute ? "/" + part : part;
      first = false;
    } else {
      at += "/" + part;
    }
    crumbs.push_back({part, at});
  }
  return crumbs;
}

std::vector<SftpEntry> sorted_entries(std::vector<SftpEntry> entries) {
  QLocale locale = QLocale::system();
  if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
  QCollator collator(locale);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  collator.setNumericMode(false);
  std::vector<std::pair<QString, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(QString::fromStdString(entries[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = entries[a.second].is_dir, db = entries[b.second].is_dir;
    if (da != db) return da;
    return collator.compare(a.first, b.first) < 0;
  });
  std::vector<SftpEntry> out;
  out.reserve(entries.size());
  for (const auto& k : keys) out.push_back(std::move(entries[k.second]));
  return out;
}

std::optional<std::uint32_t> parse_octal_mode(std::string_view text) {
  const std::string t = trimmed(text);
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string octal_draft(std::uint32_t permissions) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", permissions & 07777u);
  return buf;
}

std::string icon_name(const SftpEntry& entry) {
  if (entry.is_symlink) return "emblem-symbolic-link";
  if (entry.is_dir) return "folder";
  const auto dot = entry.name.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : lower(entry.name.substr(dot + 1));
  static const std::vector<std::string> config = {"json", "yaml", "yml", "toml", "conf", "cfg", "ini", "env"};
  static const std::vector<std::string> text = {"log", "txt", "md"};
  static const std::vector<std::string> code = {"sh", "zsh", "bash", "py", "rs", "go", "js", "ts"};
  auto in = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), ext) != list.end();
  };
  if (in(config)) return "text-x-generic-template";
  if (in(text)) return "text-plain";
  if (in(code)) return "text-x-script";
  return "text-x-generic";
}

RowDetail row_detail(const SftpEntry& entry, bool supports_chmod) {
  RowDetail d;
  if (supports_chmod || entry.permissions != 0)
    d.permissions = formatters::symbolic_permissions(entry.permissions, entry.is_dir, entry.is_symlink);
  else if (entry.is_dir)
    d.dir_label = true;
  if (!entry.is_dir) d.size = formatters::bytes(entry.size);
  return d;
}

std::string delete_message(const SftpEntry& entry, const LanguageStore& language) {
  const std::string path = plain_line(entry.path);  // the server's name, as plain text
  if (entry.is_dir)
    return language.t("Permanently delete \"" + path + "\" and its contents?",
                      "永久删除「" + path + "」及其全部内容？");
  return language.t("Permanently delete \"" + path + "\"?", "永久删除「" + path + "」？");
}

std::string numbered_name(std::string_view name, unsigned n) {
  // The extension starts at the last dot that is not the name's first character; ".tar" before
  // a compressor's extension belongs to it.
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  if (dot != name.size()) {
    const std::size_t before = name.rfind('.', dot - 1);
    if (before != std::string_view::npos && before != 0 && name.substr(before, dot - before) == ".tar") dot = before;
  }
  return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

std::vector<SftpTransferProgress> session_transfers(const std::vector<SftpTransferProgress>& all,
                                                    std::uint32_t session_id) {
  std::vector<SftpTransferProgress> out;
  for (const auto& t : all) {
    if (t.session_id == session_id) out.push_back(t);
  }
  return out;
}

void clear_done(SftpTransferStore& store, std::uint32_t session_id) {
  store.transfers.modify_if_changed([&](auto& list) {
    std::erase_if(list, [&](const SftpTransferProgress& t) {
      return t.session_id == session_id && SftpTransferStore::is_finished(t);
    });
  });
}

std::string transfer_status(const SftpTransferProgress& transfer, const LanguageStore& language) {
  if (is_delete(transfer)) {
    const std::string removed = grouped_count(transfer.bytes_transferred);
    if (transfer.error)
      return language.t("Stopped after ", "已删除 ") + removed + language.t(" removed: ", " 项后停止：") +
             *transfer.error;
    if (transfer.completed) return language.t("Done: ", "完成：已删除 ") + removed + language.t(" removed", " 项");
    return language.t("Deleting: ", "正在删除：已删除 ") + removed + language.t(" removed", " 项");
  }
  if (transfer.error) return *transfer.error;
  if (transfer.completed) return language.t("Done", "完成");
  return formatters::bytes(transfer.bytes_transferred) + " / " + formatters::bytes(transfer.total_bytes);
}

std::string grouped_count(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

std::string last_path_component(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && is_separator(p.back())) p.remove_suffix(1);
  const auto pos = p.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

}  // namespace quarrin::app::sftp
