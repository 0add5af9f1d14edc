#pragma once
// What the shell that runs an AI agent's command holds that decides what the command reads and
// shows, told in the same run as its identity (shell_identity.hpp), before the command: the
// directory it is in after its start-up files (a deploy account's ~/.bashrc may cd elsewhere),
// and what it exports (AWS_SECRET_ACCESS_KEY, DB_PASSWORD set in ~/.bashrc), so that the values of
// secret names are masked wherever the command's output shows them. Builtins only: no process is
// started for either.
//
//   script: shell_directory_script() sets __qn_d; shell_exports_print_script(id) prints the
//   exports block.
//   exec channel: ShellExportsCut takes the block out of standard output as it arrives.
//   terminal: shell_exports_before(text, id) reads it from what the shell printed before the
//   command's start marker.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/base/secret.hpp"

namespace quarrin::ssh {

// Shell text that sets __qn_d to the shell's directory: $PWD when it names the directory the
// shell is in (`[ . -ef "$PWD" ]`, so a PWD assigned without a cd is not taken; posh's test has no
// -ef) and holds only the characters an identity field carries; "-" otherwise. Runs after __qn_h
// holds the home's field.
std::string shell_directory_script();

// The most of what a shell exports that is told back; a shell that exports more says so in
// effect: ShellExportsCut drops the rest and marks it too large.
inline constexpr std::size_t kMaxExportsBytes = 256 * 1024;

// Shell text that prints, on standard output, what `export -p` (a builtin in every POSIX shell:
// no process is started) lists, between a line "__QN_V_<id>__" and a line "__QN_V_<id>_e__". The
// markers' parts are assembled by printf, so the echo of a typed line never holds one.
std::string shell_exports_print_script(std::string_view marker_id);

// What the shell told of what it exports: the text `export -p` printed, or that it was too much
// to tell.
struct ShellExports {
  SecretString text;
  bool too_large = false;
};

// Takes the exports block out of an exec channel's standard output, chunk by chunk: what comes
// before it (a start-up file's greeting) and everything after passes; the block itself never does.
// Holds at most a marker's length of output while it looks for the block, and the block up to
// kMaxExportsBytes (more is taken as too large, and dropped).
class ShellExportsCut {
 public:
  explicit ShellExportsCut(std::string_view marker_id);
  // The part of `bytes` (with what was held before) that is the command's output.
  std::string feed(std::string_view bytes);
  // What is still held when the stream ends (a part of a marker that never completed).
  std::string finish();
  // The block, once the shell printed it whole.
  const std::optional<ShellExports>& exports() const noexcept { return exports_; }
  // The block has gone by: everything from here on is the command's (feed needs not be called).
  bool done() const noexcept { return phase_ == Phase::Done; }

 private:
  enum class Phase { Looking, Block, Done };
  std::string start_, end_;
  Phase phase_ = Phase::Looking;
  std::string held_;
  SecretString block_;
  std::optional<ShellExports> exports_;
};

// The exports block in what a terminal's shell printed before a command's start marker (carriage
// returns the terminal put before line feeds taken out), if it printed one.
std::optional<ShellExports> shell_exports_before(std::string_view text, std::string_view marker_id);

}  // namespace quarrin::ssh
