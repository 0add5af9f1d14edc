#pragma once
// The file panel's pure rules: remote paths as shown and joined, the way up, the crumbs, the
// order of entries, the octal mode parser, the row's icon and detail texts, and the transfer
// footer's reading of the transfer store. Plain functions of their arguments, so every rule is
// tested without a window. `peer` is a peer-desktop session (drive lists and Windows paths).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app {
class SftpTransferStore;
}

namespace quarrin::app::sftp {

// Without leading and trailing white space and line ends.
std::string trimmed(std::string_view text);

// "C:", "c:/x": an ASCII letter and a colon.
bool has_windows_drive_prefix(std::string_view path);
// "C:", "c:/", "D:\" (and nothing longer).
bool is_windows_drive_root(std::string_view path);

// Trimmed, without trailing separators ("/" and a drive root stay); blank gives "." (the empty
// path, the drive list, on a peer).
std::string normalized_display_path(std::string_view path, bool peer);
// `name` inside `base`, with the separator the base uses.
std::string join_remote_path(std::string_view base, std::string_view name);
// The directory above `current`, or none at the top ("/" and the empty path).
std::optional<std::string> parent_directory(std::string_view current, bool peer);

struct Crumb {
  std::string label;
  std::string path;
  friend bool operator==(const Crumb&, const Crumb&) = default;
};
// From the root to the directory itself.
std::vector<Crumb> path_breadcrumbs(std::string_view path, bool peer);

// Directories first, then by name in the locale's case-insensitive order; equal names keep the
// listing's order.
std::vector<SftpEntry> sorted_entries(std::vector<SftpEntry> entries);

// Trimmed octal digits, an optional "+" ("-" only for zero), fitting 32 bits; none otherwise.
std::optional<std::uint32_t> parse_octal_mode(std::string_view text);
// The permission sheet's first text: the low twelve bits as at least four octal digits.
std::string octal_draft(std::uint32_t permissions);

// The row's icon, a freedesktop icon name.
std::string icon_name(const SftpEntry& entry);
// What a row shows under the name: "drwxr-xr-x", "DIR" or nothing, then the size of a file.
struct RowDetail {
  std::optional<std::string> permissions;
  bool dir_label = false;
  std::optional<std::string> size;
};
RowDetail row_detail(const SftpEntry& entry, bool supports_chmod);

// The delete confirmation's message, naming the full path.
std::string delete_message(const SftpEntry& entry, const LanguageStore& language);

// The name a second file of `name` takes beside the first, as file managers name it: " (n)"
// before the extension ("report (2).txt", "backup (1).tar.gz", ".bashrc (1)", "Makefile (1)").
std::string numbered_name(std::string_view name, unsigned n);

// ---- transfers ------------------------------------------------------------------------------------

// The transfers of one session in the store's order (newest first).
std::vector<SftpTransferProgress> session_transfers(const std::vector<SftpTransferProgress>& all,
                                                    std::uint32_t session_id);
// Removes the session's finished transfers (done or failed); the others keep their order.
void clear_done(SftpTransferStore& store, std::uint32_t session_id);
// "Done", the error text, or "1.2 MB / 3 MB"; a delete's "1,234 removed" so far, when done, or
// before its error.
std::string transfer_status(const SftpTransferProgress& transfer, const LanguageStore& language);
// A count with its thousands grouped: "1,234,567".
std::string grouped_count(std::uint64_t n);
// The last component of a remote or local path.
std::string last_path_component(std::string_view path);

}  // namespace quarrin::app::sftp
