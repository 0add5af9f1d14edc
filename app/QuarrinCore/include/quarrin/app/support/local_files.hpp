#pragma once
// Local files the windows choose and write: where a file dialog opens, and a private file written
// whole. A dialog opens in the folder the user last chose one in (during this run), else in the
// home folder, never in the program's working directory (for a program started from the desktop
// that is "/" or wherever the launcher happened to be).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/settings_file/own_files.hpp"

namespace quarrin::app::local_files {

// The folder a file dialog opens in: the last one remembered when it still is a directory, else
// the home folder ($HOME, else the password database's).
std::string dialog_folder();
// `dialog_folder()` with `file_name` in it, for a save dialog's suggested name; the folder alone
// when the name is empty.
std::string dialog_start(std::string_view file_name);
// Keeps the folder of what the user chose (a file's folder, or a chosen folder itself).
void remember_choice(std::string_view chosen, bool is_folder);
// Forgets the remembered folder (tests).
void forget_choice();

// Writes `bytes` as the whole of `path`, readable and writable by the owner only (0600), also when
// the file existed with wider permissions: a temporary file in the same folder is written, synced
// and renamed over it, so a failure leaves the old file as it was. The error text on failure.
std::optional<std::string> write_private_file(const std::string& path, std::string_view bytes);

// A file other than a folder that this process may run.
bool is_executable_file(const std::string& path);

// The sentence that names the window's own files it did not open at this start (a FIFO, a device,
// a directory where its settings file or theme file should be) and what that means, in the
// interface language; none when there are none.
std::optional<std::string> own_file_refusals_text(const std::vector<own_files::Refusal>& refusals);

}  // namespace quarrin::app::local_files
