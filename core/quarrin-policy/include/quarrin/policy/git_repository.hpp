#pragma once
// What git will read before a read-only git command runs (GitRepositoryRead in engine.hpp): its
// configuration files in git's own syntax, the file a linked worktree or submodule names its
// repository in, and the index's entries. Pure functions of the bytes, fuzzed; the caller reads
// the files (bounded) and walks the includes.
//
//   auto entries = policy::parse_git_config(text);
//   if (!entries) ...;  // git would refuse it too, or it is beyond what is read here
//   if (auto why = policy::git_config_names_program(*entries, {.typed = false, .worktree = true})) ...;
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::policy {

// One `name = value` line of a git configuration file, as git reads it: the section and key in
// lower case, the subsection as written (also lower case in the old [section.sub] form), the
// value with its quotes and escapes undone. A key with no '=' has no value (a boolean true).
struct GitConfigEntry {
  std::string section;
  std::string subsection;
  std::string key;
  std::optional<std::string> value;
  // "section.subsection.key", as git config --list names it.
  std::string name() const;
};

// The entries of one file, in order; none when git would refuse the file (a syntax error) or it
// holds something this reader does not follow exactly as git does.
std::optional<std::vector<GitConfigEntry>> parse_git_config(std::string_view text);

struct GitReadScope {
  bool typed = false;     // typed into a terminal: a pager git starts there counts
  bool worktree = false;  // status and diff: the index's hook and its split form count
  bool history = false;   // log and show: what has git verify signatures counts
};

// The first entry that would make a read of the repository run a program git does not carry
// within itself (or go where the check does not follow), as "core.fsmonitor" or "a section
// 'foo' this check does not know"; none when no entry does. Includes are not followed here
// (git_config_includes).
std::optional<std::string> git_config_names_program(const std::vector<GitConfigEntry>& entries,
                                                    const GitReadScope& scope);

// The files the entries include (include.path and every includeIf.<condition>.path, whatever the
// condition: a superset of what git reads), as written.
std::vector<std::string> git_config_includes(const std::vector<GitConfigEntry>& entries);

// Whether the entries turn on per-worktree configuration (extensions.worktreeConfig), read from
// config.worktree beside the worktree's own git directory.
bool git_config_worktree_file(const std::vector<GitConfigEntry>& entries);
// The hash's length in bytes the entries name (extensions.objectFormat): 20 for SHA-1, 32 for
// SHA-256; none for a format not known.
std::optional<std::size_t> git_config_hash_bytes(const std::vector<GitConfigEntry>& entries);

// The directory a ".git" file or a "commondir" file names: the path after "gitdir: " (for a
// commondir, the whole text), trimmed of the line end; none when it is not one.
std::optional<std::string> parse_git_link_file(std::string_view text, bool commondir);

// Of an index file ("DIRC", versions 2 to 4): whether an entry is a submodule (a gitlink), whose
// own repository status and diff then read. None when it is not an index this reader walks whole
// (another version, a split index whose entries live in another file, a length that does not add
// up): then it is not known.
std::optional<bool> git_index_has_submodule(std::string_view bytes, std::size_t hash_bytes);

}  // namespace quarrin::policy
