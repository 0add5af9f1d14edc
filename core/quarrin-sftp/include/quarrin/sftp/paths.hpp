#pragma once
// Remote paths and directory entries: the checks and shapes that need no server. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/protocol/models/sftp.hpp"
#include "quarrin/sftp/wire.hpp"

namespace quarrin::sftp {

using protocol::SftpEntry;

// The size limit of diff previews and atomic edits, for the new content and the existing file.
inline constexpr std::uint64_t kEditSizeLimit = 2 * 1024 * 1024;

// Why `path` cannot name a file to write, or nullopt when it can: "remote file path cannot be
// empty", "remote file path cannot contain NUL bytes", "remote path '<path>' refers to a
// directory, not a file". Nothing is asked of a server.
std::optional<std::string> remote_file_path_problem(std::string_view path);

// Remote names are bytes, while requests and entries carry paths as JSON text. A path's text form
// keeps every byte: each byte that is not part of valid UTF-8 becomes the private-use character
// U+EF00 + byte (U+EF80 to U+EFFF), and so does each byte of a private-use character of that
// range already in the name, so the two forms map one to one. `remote_path_bytes` undoes it for
// any text (other characters stay as they are). Display names are decoded lossily instead.
std::string remote_path_text(std::string_view bytes);
std::string remote_path_bytes(std::string_view text);

// How a path is to be resolved against the remote home directory.
struct HomeRelative {
  bool home_itself = false;  // "~", "~/" (sent as ".")
  std::string rest;          // after "~/" and its slashes; empty when the path is not home-relative
};
// nullopt when `path` is not of the forms "~", "~/" or "~/<rest>" (after trimming white space);
// such paths are used exactly as given.
std::optional<HomeRelative> home_relative(std::string_view path);
// <home> without its trailing slashes, "/", <rest>; the home itself when `rest` is empty.
std::string join_home(std::string_view home, std::string_view rest);

// Whether a name a server listed names a file of its own in the listed directory: not empty, no
// '/' or NUL in it, and not "." or "..".
bool is_plain_entry_name(std::string_view name);

// <dir>, "/" unless `dir` is empty or already ends with one, <name>.
std::string join_child(std::string_view dir, std::string_view name);

// The name a stat shows for a resolved path: its last component (trailing slashes ignored,
// invalid UTF-8 replaced), or the whole path when there is none ("/", a path ending in "..").
std::string stat_name(std::string_view resolved);

// An entry from a server's attributes: directory and link from the file-type bits, the
// permission bits, size and modification time when sent.
SftpEntry entry_from_attrs(std::string name, std::string path, const Attrs& attrs);

// At least the bytes of the entry's JSON text (as the wire writes it, a name's controls escaped)
// and not much more: what a page of entries is measured in, without writing them out.
std::size_t entry_json_bound(const SftpEntry& entry) noexcept;

// Directories first, then by name, comparing the names' bytes; stable.
void sort_entries(std::vector<SftpEntry>& entries);

// "0o644": a mode as the messages show it.
std::string octal_mode(std::uint32_t mode);

}  // namespace quarrin::sftp
