#pragma once
// The unified diff of a remote text file's old and new content, as an operator approves it
// before an agent's write and as every atomic write reports it. Pure: no I/O, no state, no
// failure.
//
// Lines end after "\n", "\r\n" or a lone "\r" and keep their ending, so a changed line ending
// shows as a changed line. The edit script is a shortest one (Myers' algorithm), except for
// adversarial inputs whose search would take minutes: those get a correct script that may not be
// the shortest. Hunks carry three lines of context and are merged when six or fewer unchanged
// lines lie between them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::sftp {

struct PreparedSftpDiff {
  std::string remote_path;
  std::string unified_diff;  // empty when nothing changed
  std::optional<std::uint32_t> existing_mode;
  std::uint64_t added_lines = 0;    // over the whole edit script
  std::uint64_t removed_lines = 0;  // likewise
  bool is_new_file = false;
  // SHA-256 (lower-case hex) of the old bytes the diff was made from, none for a new file: what a
  // write approved on this diff expects to replace. Filled by the client's prepare_diff.
  std::optional<std::string> existing_sha256;
};

// Labels "a/<path>" (or "/dev/null" for a new file) and "b/<path>", the path's leading slashes
// dropped. Callers hold each text to the 2 MiB edit limit; this function has none of its own.
PreparedSftpDiff compute_unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                      bool is_new_file, std::optional<std::uint32_t> existing_mode);

// Diagonal steps of the search before the open parts are given up (a few seconds).
inline constexpr std::uint64_t kDiffStepBudget = 400'000'000;

namespace detail {
// The same with a budget of its own (tests).
PreparedSftpDiff compute_unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                      bool is_new_file, std::optional<std::uint32_t> existing_mode,
                                      std::uint64_t step_budget);
}  // namespace detail

}  // namespace quarrin::sftp
