// The tools that act in a terminal: exec_command (a command run and its output returned) and
// send_input (keystrokes typed). Both are rated by the command safety policy first; what the
// operator, the audit log and the terminal's echo see of the command is redacted, while the
// session gets the command as the agent wrote it.
#include <algorithm>
#include <chrono>

#include "internal.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/policy/engine.hpp"
#include "quarrin/policy/exports.hpp"
#include "quarrin/policy/git_repository.hpp"
#include "running_commands.hpp"
#include "tool_call.hpp"

namespace quarrin::mcp {

using detail::ToolCall;
using json::Value;
using protocol::Host;
using protocol::PolicyDecision;
using protocol::RiskLevel;

namespace {

constexpr std::uint64_t kDefaultTimeoutSecs = 60;
constexpr std::uint64_t kMaxTimeoutSecs = 600;
constexpr std::uint64_t kDefaultMaxBytes = 32 * 1024;
constexpr std::uint64_t kMinMaxBytes = 1024;
constexpr std::uint64_t kMaxMaxBytes = 1 * 1024 * 1024;

constexpr std::string_view kPaused = "AI execution is paused by the operator on this session";
constexpr std::int32_t kInterruptedExitCode = 130;  // 128 + SIGINT, as a shell reports it
constexpr std::string_view kNoExitStatus = "the command ended without an exit status";

// A read rated by what it reads (policy::ReadCondition) reads each file it names once, whole, up
// to this size, and at most this many of them; a larger one, or more, leave it asked. The files
// are inspected part by part as they arrive (a 3 MB log is never held whole), all of them within
// the time bound: what takes longer to read asks.
constexpr std::uint64_t kMaxCheckedBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxCheckedFiles = 16;
constexpr std::string_view kExportsWithheld =
    "[withheld] the shell exports more than can be checked for the secrets it may show; run it again in a shell "
    "that exports less";
constexpr std::chrono::seconds kCheckTime{5};
constexpr std::string_view kWithheld =
    "[withheld] a file the command read changed between the check of what it holds and the command's end, "
    "or the directory it ran in did; run it again";

// What git reads before a repository read: its configuration files, the files they include, a
// worktree's link and the index. Bounded as git's own reading is not: a file larger than this or
// more files than this leave the command asked.
constexpr std::uint64_t kMaxGitConfigBytes = 256 * 1024;
constexpr std::uint64_t kMaxGitIndexBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxGitConfigFiles = 16;
constexpr int kMaxGitIncludeDepth = 10;  // git's own limit
constexpr int kMaxGitWalk = 64;          // directories from where git starts up to the root

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}
std::string joined_path(const std::string& dir, const std::string& name) {
  if (name.starts_with('/')) return name;
  return (dir == "/" ? std::string() : dir) + "/" + name;
}
bool is_directory_stamp(const std::optional<std::string>& stamp) {
  if (!stamp) return false;
  const unsigned long mode = std::strtoul(stamp->c_str(), nullptr, 10);
  return (mode & 0170000) == 0040000;
}
bool is_link_stamp(const std::optional<std::string>& stamp) {
  if (!stamp) return false;
  const unsigned long mode = std::strtoul(stamp->c_str(), nullptr, 10);
  return (mode & 0170000) == 0120000;
}

// A file git reads by this name: read through links as git does (the check reads only names
// without one, so a name with one is resolved first). Missing: empty and no failure.
rt::awaitable<std::optional<std::string>> read_git_file(SessionRegistry& sessions, std::uint32_t id, std::string path,
                                                        std::uint64_t max_bytes, std::string& why) {
  auto reading = sessions.read_checked_file(id, path, max_bytes);
  CheckedFile read = co_await std::move(reading);
  if (read.outcome == CheckedFile::Outcome::Refused) {
    std::string resolved;
    try {
      auto resolving = sessions.real_path(id, path);
      resolved = co_await std::move(resolving);
    } catch (const ssh::SshException&) {
      resolved.clear();
    }
    if (!resolved.empty() && resolved != path) {
      auto again = sessions.read_checked_file(id, resolved, max_bytes);
      read = co_await std::move(again);
    }
  }
  if (read.outcome == CheckedFile::Outcome::Refused) {
    why = "'" + path + "', which git reads, cannot be read for the check: " + read.refusal;
    co_return std::nullopt;
  }
  if (read.outcome == CheckedFile::Outcome::Missing) co_return std::string();
  co_return std::move(read.bytes);
}

// Whether a read of the repository `read` names (from `start`) runs only git itself: no
// configuration git reads for it names a program, no submodule's does, no hook runs.
rt::awaitable<bool> repository_runs_no_program(SessionRegistry& sessions, std::uint32_t id,
                                               policy::GitRepositoryRead read, std::string start, std::string home,
                                               bool typed, std::string& why) {
  // Where git starts: each -C from the one before, a leading ~ as the shell expands it.
  std::string dir = std::move(start);
  for (const std::string& c : read.directories) {
    std::string next;
    if (c == "~" || c.starts_with("~/")) {
      next = home + c.substr(1);
    } else if (c.starts_with('~')) {
      why = "git -C names another user's home";
      co_return false;
    } else {
      next = joined_path(dir, c);
    }
    auto resolving = sessions.real_path(id, next);
    dir = co_await std::move(resolving);
  }
  // The repository as git finds it: a .git directory or file here or in a directory above.
  std::string gitdir;
  for (int up = 0; up < kMaxGitWalk; ++up) {
    const std::string dotgit = joined_path(dir, ".git");
    auto looking = sessions.file_stamp(id, dotgit);
    std::optional<std::string> stamp = co_await std::move(looking);
    if (is_link_stamp(stamp)) {
      auto resolving = sessions.real_path(id, dotgit);
      const std::string target = co_await std::move(resolving);
      auto again = sessions.file_stamp(id, target);
      stamp = co_await std::move(again);
    }
    if (is_directory_stamp(stamp)) {
      gitdir = dotgit;
      break;
    }
    if (stamp) {
      auto reading1 = read_git_file(sessions, id, dotgit, 4096, why);
      std::optional<std::string> text = co_await std::move(reading1);
      if (!text) co_return false;
      const std::optional<std::string> link = policy::parse_git_link_file(*text, false);
      if (!link) {
        why = "'" + dotgit + "' does not name a repository as this check reads it";
        co_return false;
      }
      gitdir = joined_path(dir, *link);
      break;
    }
    // A directory that is itself a repository (bare, or a .git entered): not followed here.
    auto head = sessions.file_stamp(id, joined_path(dir, "HEAD"));
    auto objects = sessions.file_stamp(id, joined_path(dir, "objects"));
    const std::optional<std::string> head_stamp = co_await std::move(head);
    const std::optional<std::string> objects_stamp = co_await std::move(objects);
    if (head_stamp && is_directory_stamp(objects_stamp)) {
      why = "'" + dir + "' is a repository's own directory, which this check does not read";
      co_return false;
    }
    if (dir == "/") break;
    dir = parent_of(dir);
  }
  std::string common;
  if (!gitdir.empty()) {
    auto resolving = sessions.real_path(id, gitdir);
    gitdir = co_await std::move(resolving);
    auto reading2 = read_git_file(sessions, id, joined_path(gitdir, "commondir"), 4096, why);
    std::optional<std::string> text = co_await std::move(reading2);
    if (!text) co_return false;
    common = gitdir;
    if (!text->empty()) {
      const std::optional<std::string> link = policy::parse_git_link_file(*text, true);
      if (!link) {
        why = "'" + joined_path(gitdir, "commondir") + "' does not name a repository as this check reads it";
        co_return false;
      }
      auto common_resolving = sessions.real_path(id, joined_path(gitdir, *link));
      common = co_await std::move(common_resolving);
    }
  }

  // The configuration, in git's order, and what each file includes.
  const policy::GitReadScope scope{typed, read.worktree, read.history};
  struct Pending {
    std::string path;
    int depth = 0;
  };
  // The system's configuration where a packaged git keeps it, and where one built into /usr/local
  // does (read both: a superset of what either reads).
  std::vector<Pending> pending{{"/etc/gitconfig", 0},
                               {"/usr/local/etc/gitconfig", 0},
                               {home + "/.config/git/config", 0},
                               {home + "/.gitconfig", 0}};
  if (!common.empty()) pending.push_back({joined_path(common, "config"), 0});
  std::size_t hash_bytes = 20;
  bool worktree_file = false;
  for (std::size_t n = 0; n < pending.size(); ++n) {
    if (n >= kMaxGitConfigFiles) {
      why = "git's configuration spans more files than are checked";
      co_return false;
    }
    Pending file = pending[n];
    if (file.path.find("/../") != std::string::npos || file.path.find("/./") != std::string::npos) {
      // An include named from the including file's directory: the name the server resolves, as
      // the kernel does when git opens it (a missing file is left as named: git skips it).
      try {
        auto resolving = sessions.real_path(id, file.path);
        file.path = co_await std::move(resolving);
      } catch (const ssh::SshException&) {
      }
    }
    auto reading3 = read_git_file(sessions, id, file.path, kMaxGitConfigBytes, why);
    std::optional<std::string> text = co_await std::move(reading3);
    if (!text) co_return false;
    auto entries = policy::parse_git_config(*text);
    secure_wipe(*text);  // a configuration may hold a token (a URL's, an extra header's)
    // What it holds is looked at by name only; its values go when the check ends.
    struct Wipe {
      std::optional<std::vector<policy::GitConfigEntry>>& e;
      ~Wipe() {
        if (e)
          for (policy::GitConfigEntry& entry : *e)
            if (entry.value) secure_wipe(*entry.value);
      }
    } wipe{entries};
    if (!entries) {
      why = "'" + file.path + "' is not read here as git reads it";
      co_return false;
    }
    if (const auto names = policy::git_config_names_program(*entries, scope)) {
      why = *names + " ('" + file.path + "')";
      co_return false;
    }
    if (!common.empty() && file.path == joined_path(common, "config")) {
      const auto bytes = policy::git_config_hash_bytes(*entries);
      if (!bytes) {
        why = "'" + file.path + "' names an object format this check does not read";
        co_return false;
      }
      hash_bytes = *bytes;
      worktree_file = policy::git_config_worktree_file(*entries);
      if (worktree_file) pending.push_back({joined_path(gitdir, "config.worktree"), 0});
    }
    for (const std::string& include : policy::git_config_includes(*entries)) {
      if (file.depth + 1 > kMaxGitIncludeDepth) {
        why = "git's configuration includes files deeper than git reads them";
        co_return false;
      }
      std::string path;
      if (include == "~" || include.starts_with("~/")) {
        path = home + include.substr(1);
      } else if (include.starts_with('~')) {
        why = "'" + file.path + "' includes a file of another user's home";
        co_return false;
      } else if (include.starts_with("%(")) {
        // git's own prefix (%(prefix)/...), which only git knows.
        why = "'" + file.path + "' includes a file named from git's installation";
        co_return false;
      } else {
        path = joined_path(parent_of(file.path), include);
      }
      pending.push_back({std::move(path), file.depth + 1});
    }
  }
  if (!read.worktree || gitdir.empty()) co_return true;

  // status and diff write the index back, which runs the post-index-change hook, and look into
  // each submodule the index holds, whose own configuration git then reads.
  const std::string hook = joined_path(common, "hooks/post-index-change");
  auto hooked = sessions.file_stamp(id, hook);
  if (co_await std::move(hooked)) {
    why = "the repository has a post-index-change hook ('" + hook + "'), which git runs";
    co_return false;
  }
  auto reading4 = read_git_file(sessions, id, joined_path(gitdir, "index"), kMaxGitIndexBytes, why);
  std::optional<std::string> index = co_await std::move(reading4);
  if (!index) co_return false;
  if (index->empty()) co_return true;
  const std::optional<bool> submodule = policy::git_index_has_submodule(*index, hash_bytes);
  if (!submodule) {
    why = "the repository's index is not one this check reads whole";
    co_return false;
  }
  if (*submodule) {
    why = "the working tree holds a submodule, whose own configuration git reads";
    co_return false;
  }
  co_return true;
}

}  // namespace

rt::awaitable<std::optional<detail::ReadCheck>> detail::check_reads(SessionRegistry& sessions, std::uint32_t id,
                                                                    const policy::ReadCondition& condition, bool typed,
                                                                    const ShellView& view, const SessionMasker& masker,
                                                                    std::string& why,
                                                                    std::vector<policy::FoundSecret>& found) {
  if (condition.files.size() > kMaxCheckedFiles) {
    why = "it reads more files than are checked for secrets";
    co_return std::nullopt;
  }
  ReadCheck check;
  // The home and the directory as the shell that runs the command has them after its start-up
  // files (what it said, which its guard holds the command to), as the server resolves them.
  std::optional<std::string> home;
  std::optional<std::string> cwd;
  const auto said = [](const std::string& dir) { return dir.starts_with('/'); };  // "-": not known
  std::string holding;  // the first file found to hold a secret, and what
  const auto deadline = std::chrono::steady_clock::now() + kCheckTime;
  try {
    for (const std::string& file : condition.files) {
      std::string path;
      if (file.starts_with('/')) {
        path = file;
      } else if (file == "~" || file.starts_with("~/")) {
        if (!home) {
          if (!said(view.home)) {
            why = "'" + file + "' is named from the home directory of the shell that runs it, which it did not say";
            co_return std::nullopt;
          }
          auto resolving = sessions.real_path(id, view.home);
          home = co_await std::move(resolving);
          check.places.emplace_back(view.home, *home);
        }
        path = file == "~" ? *home : joined_path(*home, file.substr(2));
      } else {
        if (!cwd) {
          std::string named;
          if (typed) {
            if (!view.terminal || view.terminal->relation != "own" || view.terminal->pid == 0) {
              why = "'" + file + "' is named from the directory of a shell that is not known";
              co_return std::nullopt;
            }
            named = "/proc/" + std::to_string(view.terminal->pid) + "/cwd";
          } else {
            if (!said(view.cwd)) {
              why = "'" + file + "' is named from the directory of the shell that runs it, which it did not say";
              co_return std::nullopt;
            }
            named = view.cwd;
          }
          auto resolving = sessions.real_path(id, named);
          cwd = co_await std::move(resolving);
          check.places.emplace_back(std::move(named), *cwd);
        }
        path = joined_path(*cwd, file);
      }
      const std::unique_ptr<FileScan> scan = masker.scan();
      bool late = false;
      auto consume = [&](std::string_view part) {
        if (std::chrono::steady_clock::now() > deadline) {
          late = true;
          return false;
        }
        scan->feed(part);
        return !scan->settled();
      };
      auto reading = sessions.read_checked_file_in_parts(id, path, kMaxCheckedBytes, std::move(consume));
      CheckedFile read = co_await std::move(reading);
      if (late) {
        why = "'" + file + "' takes longer to read than the " + std::to_string(kCheckTime.count()) +
              " s the check of what it holds may take";
        co_return std::nullopt;
      }
      if (read.outcome == CheckedFile::Outcome::Refused && !scan->settled()) {
        why = "'" + file + "' cannot be checked for secrets: " + read.refusal;
        co_return std::nullopt;
      }
      std::optional<std::string> stamp;
      if (read.outcome != CheckedFile::Outcome::Missing) {
        // Every file is read, one that holds a secret too: what each holds is masked in what the
        // command shows if it runs all the same.
        Redaction seen = scan->finish();
        for (policy::FoundSecret& f : seen.found) found.push_back(std::move(f));
        if (seen.count > 0 && holding.empty()) {
          std::string kinds;
          for (const std::string& k : seen.kinds) kinds += (kinds.empty() ? "" : ", ") + k;
          holding = "'" + file + "' holds a secret (" + kinds + ")";
        }
        // Bytes the redactor cannot read as text (compressed, an archive, a key store, binary)
        // may hold a secret it does not see: shown in another form, they could give it away.
        if (!seen.whole_text && seen.count == 0) {
          why = !holding.empty() ? std::move(holding)
                                 : "'" + file +
                                       "' is not text the check reads whole (compressed, an archive, a key store or "
                                       "other binary bytes), so finding no secret in it proves nothing";
          co_return std::nullopt;
        }
        stamp = std::move(read.stamp);
      }
      check.stamps.emplace_back(std::move(path), std::move(stamp));
    }
  } catch (const ssh::SshException& e) {
    why = "the files it reads cannot be checked for secrets: " + e.error().person_text().english();
    co_return std::nullopt;
  }
  if (!holding.empty()) {
    why = std::move(holding);
    co_return std::nullopt;
  }
  if (!condition.repositories.empty()) {
    // git finds its configuration from HOME, and its own variables may name anything.
    if (view.git_variables != "0") {
      why = view.git_variables.empty()
                ? "the shell did not say what of git's environment it exports"
                : "the shell exports variables of git's own (GIT_*) or XDG_CONFIG_HOME, which may name programs";
      co_return std::nullopt;
    }
    if (!said(view.home)) {
      why = "the shell's home directory, where git finds its configuration, is not known";
      co_return std::nullopt;
    }
    try {
      // git starts where the shell that runs it is: a terminal's shell's directory, or the one an
      // exec channel's shell is in after its start-up files (a cd into a repository there).
      std::string named;
      if (typed) {
        if (!view.terminal || view.terminal->relation != "own" || view.terminal->pid == 0) {
          why = "git would start in the directory of a shell that is not known";
          co_return std::nullopt;
        }
        named = "/proc/" + std::to_string(view.terminal->pid) + "/cwd";
      } else {
        if (!said(view.cwd)) {
          why = "git would start in the directory of the shell that runs it, which it did not say";
          co_return std::nullopt;
        }
        named = view.cwd;
      }
      auto resolving = sessions.real_path(id, named);
      const std::string start = co_await std::move(resolving);
      check.places.emplace_back(std::move(named), start);
      for (const policy::GitRepositoryRead& read : condition.repositories) {
        auto checking = repository_runs_no_program(sessions, id, read, start, view.home, typed, why);
        if (!co_await std::move(checking)) co_return std::nullopt;
      }
    } catch (const ssh::SshException& e) {
      why = "what git reads cannot be checked: " + e.error().person_text().english();
      co_return std::nullopt;
    }
  }
  co_return check;
}

namespace {

// Whether every file a check read is still what it was, and the directories its names were read
// from still the same.
rt::awaitable<bool> reads_unchanged(SessionRegistry& sessions, std::uint32_t id, const detail::ReadCheck& check) {
  try {
    for (const auto& [path, stamp] : check.stamps) {
      auto looking = sessions.file_stamp(id, path);
      if (co_await std::move(looking) != stamp) co_return false;
    }
    for (const auto& [named, resolved] : check.places) {
      auto resolving = sessions.real_path(id, named);
      if (co_await std::move(resolving) != resolved) co_return false;
    }
  } catch (const ssh::SshException&) {
    co_return false;
  }
  co_return true;
}

// What the operator sees in the terminal while an agent's command runs: one cyan line that can
// neither move the cursor nor carry a second line, its control characters shown as escapes.
std::string mirror_line(std::string_view client, std::string_view redacted_command) {
  return "\r\n\x1b[36m[MCP \xc2\xb7 " + without_control_characters(client) + "] $ " +
         show_control_characters(redacted_command) + "\x1b[0m\r\n";
}

// Who ended an interrupted command, as its own client reads it: the operator unless a client's
// signal or close did. `who` heads the audit preview, `sentence` ends the error.
struct InterruptionText {
  std::string who;
  std::string sentence;
};
InterruptionText interruption_text(const ToolCall& call, const std::optional<detail::Interruption>& by) {
  if (!by) return {"the operator", "the operator interrupted the command"};
  if (!call.client_id.empty() && by->client_id == call.client_id)
    return {"this client (" + by->action + ")", "this client's own " + by->action + " interrupted the command"};
  const std::string other =
      "the MCP client '" + without_control_characters(by->client_name) + "' (" + by->transport + ")";
  return {other + " (" + by->action + ")", other + " interrupted the command with " + by->action};
}

}  // namespace

const Redactor& McpGateway::redactor() const {
  if (!services_.redactor) {
    throw McpError::internal("no secret redactor in this build; terminal text is withheld from MCP clients");
  }
  return *services_.redactor;
}

SessionMasker McpGateway::masker_for(std::uint32_t session_id) const {
  const Redactor& masker = redactor();
  std::vector<SecretString> known;
  try {
    known = services_.sessions->login_secrets(session_id);
  } catch (const std::exception&) {
    // A session gone meanwhile has nothing more to hand out.
  }
  return SessionMasker(masker, std::move(known));
}

protocol::PolicyEvaluationResult McpGateway::evaluate_for_session(std::string_view command, const Host& host,
                                                                  std::uint32_t session_id, bool typed) const {
  return evaluate_for_session(command, host, session_id, typed, shell_view(session_id, host, typed));
}

namespace {

// The policy's facts of the host and of the shell `view` describes.
policy::PolicyContext context_of(const Host& host, bool typed, const detail::ShellView& view,
                                 bool require_confirmation_for_prod) {
  const bool rdp = host.protocol == protocol::HostProtocol::Rdp;
  policy::PolicyContext context;
  context.mcp_enabled = host.mcp_enabled && !rdp;
  context.require_confirmation_for_prod = require_confirmation_for_prod;
  context.non_posix_shell = view.non_posix;
  context.shell = view.dialect;
  context.also_read_as = view.also_read_as;
  context.shell_unproven = view.unproven;
  context.typed_into_shell = typed;
  context.env = host.env;
  if (!rdp) context.policy_override = host.mcp_policy_override;
  return context;
}

}  // namespace

protocol::PolicyEvaluationResult McpGateway::evaluate_for_session(std::string_view command, const Host& host,
                                                                  std::uint32_t session_id, bool typed,
                                                                  const detail::ShellView& view) const {
  return evaluate_reads_for_session(command, host, session_id, typed, view, false).result;
}

policy::ReadDependentRating McpGateway::evaluate_reads_for_session(std::string_view command, const Host& host,
                                                                   std::uint32_t session_id, bool typed,
                                                                   const detail::ShellView& view) const {
  return evaluate_reads_for_session(command, host, session_id, typed, view, true);
}

policy::ReadDependentRating McpGateway::evaluate_reads_for_session(std::string_view command, const Host& host,
                                                                   std::uint32_t, bool typed,
                                                                   const detail::ShellView& view, bool by_reads) const {
  if (!services_.policy) throw McpError::internal("no command safety policy in this build; commands are refused");
  const policy::PolicyContext context = context_of(host, typed, view, require_confirmation_for_prod_);
  try {
    if (by_reads) return services_.policy->evaluate_command_reads(command, context);
    return policy::ReadDependentRating{services_.policy->evaluate_command(command, context), std::nullopt};
  } catch (const policy::PolicyError& e) {
    throw McpError::policy(e.what());
  }
}

rt::awaitable<std::optional<protocol::PolicyEvaluationResult>> McpGateway::rate_command(std::string command,
                                                                                        std::uint32_t session_id,
                                                                                        protocol::ExecMode mode,
                                                                                        RatingOverrides overrides) {
  if (!services_.policy) co_return std::nullopt;
  std::optional<protocol::SessionInfo> info = services_.sessions->get_session_info(session_id);
  if (!info || detail::is_ephemeral_session(*info)) co_return std::nullopt;
  if (overrides.host_id && *overrides.host_id != info->host_id) co_return std::nullopt;
  auto read = [id = info->host_id](const storage::Storage& store) { return store.get_host(id); };
  std::optional<Host> host = co_await run_db(std::move(read));
  if (!host) co_return std::nullopt;
  if (overrides.mcp_enabled) host->mcp_enabled = *overrides.mcp_enabled;
  if (overrides.env) host->env = *overrides.env;
  if (overrides.policy_override) host->mcp_policy_override = overrides.policy_override;
  // As exec_command learns the shell: on exec channels, and what holds the terminal from outside it.
  co_await services_.sessions->learn_session_shell(session_id);
  const bool typed = mode == protocol::ExecMode::Pty;
  std::optional<ssh::TerminalHolder> holder;
  const bool holder_asked = typed || host->protocol == protocol::HostProtocol::Brisle;
  if (holder_asked) {
    auto reading = services_.sessions->terminal_holder(session_id);
    holder = co_await std::move(reading);
  }
  detail::ShellView view = shell_view(session_id, *host, typed, holder, holder_asked);
  // exec_command would type a line asking the terminal's shell what it is (its options among it)
  // before it rates the command again; unasked, nothing proves how that shell reads the line.
  if (view.guarded && view.expected.empty() && !view.unproven) {
    view.unproven = std::string(
        "the terminal's shell has not said what it is yet (it is asked when the command runs); requires approval");
  }
  const policy::PolicyContext context =
      context_of(*host, typed, view, overrides.require_confirmation_for_prod.value_or(require_confirmation_for_prod_));
  policy::ReadDependentRating rated = services_.policy->evaluate_command_reads(command, context);
  // A read rated by what it reads is checked as exec_command checks it (nothing is typed for it).
  if (rated.result.risk_level == RiskLevel::L2 && rated.condition && services_.redactor) {
    const SessionMasker masker = masker_for(session_id);
    std::string why;
    std::vector<policy::FoundSecret> found;  // nothing runs here: only wiped
    auto checking =
        detail::check_reads(*services_.sessions, session_id, *rated.condition, typed, view, masker, why, found);
    if (co_await std::move(checking)) co_return std::move(rated.condition->if_no_secret);
    rated.result.reason += " (" + masker.redact(why).text + ")";
  }
  co_return std::move(rated.result);
}

rt::awaitable<detail::AgentRun> McpGateway::run_as_agent(const ToolCall& call, std::uint32_t session_id,
                                                         const std::string& shown, std::string command,
                                                         protocol::ExecMode mode, std::optional<std::string> expected,
                                                         std::uint64_t timeout_sec, std::uint64_t max_bytes,
                                                         std::string mirror) {
  detail::AgentRun out;
  // Registered before the session shows it as the agent's: whoever sees it running finds it here.
  detail::RunningCommand running(running_, {session_id, call.client_id, call.client, call.transport, shown});
  try {
    services_.sessions->set_mcp_activity(session_id, true, call.client, call.tool, shown);
  } catch (const std::exception&) {
    // The mark is for the operator's eyes; a session that cannot take it still runs the command.
  }
  std::optional<McpActivityGuard> active(std::in_place, services_.sessions, session_id);
  try {
    const auto limit = static_cast<std::size_t>(max_bytes);
    if (expected) {
      auto guarded = services_.sessions->exec_guarded(session_id, std::move(command), mode, std::move(*expected),
                                                      timeout_sec, limit, std::move(mirror));
      out.run = co_await std::move(guarded);
    } else {
      auto plain =
          services_.sessions->exec_command(session_id, std::move(command), mode, timeout_sec, limit, std::move(mirror));
      out.run.result = co_await std::move(plain);
    }
  } catch (const ssh::SshException& e) {
    out.failure = e.error();
  }
  out.interrupted_by = running.finish();
  active.reset();
  co_return out;
}

rt::awaitable<void> McpGateway::alert_operator(protocol::PolicyAlertEvent event) {
  try {
    co_await services_.approvals->emit_policy_alert(std::move(event));
  } catch (const std::exception& e) {
    detail::logger()->warn("policy alert not delivered to the application error={}", e.what());
  }
}

rt::awaitable<Value> McpGateway::tool_exec_command(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "exec_command");
  const SessionAndHost resolved = co_await resolve_authorized_session(arguments);
  const Host& host = resolved.second;
  const std::uint32_t id = resolved.first.session_id;
  if (resolved.first.ai_paused) {
    // Refused by the operator's pause: the row names the session's host and rates the command as
    // it would have been rated, and says the operator's pause turned it away.
    const std::string text = arguments.contains("command") && arguments["command"].is_string()
                                 ? arguments["command"].get<std::string>()
                                 : std::string();
    const bool pty = arguments.contains("mode") && arguments["mode"] == "pty";
    const Redaction shown = masker_for(id).redact(text);
    const RiskLevel risk = evaluate_for_session(text, host, id, pty).risk_level;
    protocol::NewAuditLogEntry row = call.row(shown.text, risk, PolicyDecision::UserDenied, host, id);
    row.output_preview = detail::preview("[paused] " + std::string(kPaused));
    row.redacted_count = static_cast<std::int64_t>(shown.count);
    co_await record_audit(std::move(row));
    throw McpError::session_forbidden(std::string(kPaused)).mark_audited();
  }

  std::string command = required_str_allow_empty(arguments, "command");
  protocol::ExecMode mode = protocol::ExecMode::Exec;
  if (std::optional<std::string> m = optional_str(arguments, "mode")) {
    if (*m == "pty") {
      mode = protocol::ExecMode::Pty;
    } else if (*m != "exec") {
      throw McpError::invalid_params("invalid exec mode '" + *m + "'; expected 'exec' or 'pty'");
    }
  }
  const std::uint64_t timeout_sec = std::clamp<std::uint64_t>(
      optional_u64(arguments, "timeout_sec").value_or(kDefaultTimeoutSecs), 1, kMaxTimeoutSecs);
  const std::uint64_t max_bytes = std::clamp<std::uint64_t>(
      optional_usize(arguments, "max_bytes").value_or(kDefaultMaxBytes), kMinMaxBytes, kMaxMaxBytes);

  const SessionMasker masker = masker_for(id);
  // Commands are rated by the rules of the shell that runs them: learned now if the session's
  // start has not learned it yet. A guarded command runs only where that shell still says, in
  // the same round trip, what it was rated for: when it says something else, nothing ran and the
  // command is rated again for what it said.
  co_await services_.sessions->learn_session_shell(id);
  const bool typed = mode == protocol::ExecMode::Pty;
  // Typed into the terminal (a peer's commands all are): what holds it is read first, without
  // typing into it, where the host allows.
  const bool into_terminal = typed || host.protocol == protocol::HostProtocol::Brisle;
  std::optional<ssh::TerminalHolder> holder;
  if (into_terminal) {
    auto reading = services_.sessions->terminal_holder(id);
    holder = co_await std::move(reading);
  }
  detail::ShellView view = shell_view(id, host, typed, holder, into_terminal);
  policy::ReadDependentRating rated = evaluate_reads_for_session(command, host, id, typed, view);
  protocol::PolicyEvaluationResult rating = rated.result;
  std::optional<detail::ReadCheck> read_check;  // the command is L1 because what it reads holds no secret
  // What the checks found in the files it reads, and what its shell said it exports when it ran:
  // masked in what it shows, whatever level it ran at.
  std::vector<policy::FoundSecret> found;
  std::optional<ssh::ShellExports> exports;
  const Redaction shown = masker.redact(command);
  auto row_of = [&](PolicyDecision decision) { return call.row(shown.text, rating.risk_level, decision, host, id); };
  // Refused as the rating says, with the operator's alert and the row.
  auto hard_deny = [&]() -> rt::awaitable<void> {
    protocol::PolicyAlertEvent alert = detail::l3_alert(host, id, call.client, shown.text, rating.reason);
    co_await alert_operator(std::move(alert));
    protocol::NewAuditLogEntry row = row_of(PolicyDecision::HardDenied);
    row.output_preview = detail::preview(rating.reason);
    row.redacted_count = static_cast<std::int64_t>(shown.count);
    co_await record_audit(std::move(row));
    throw McpError::policy_hard_denied(rating.reason).mark_audited();
  };

  if (rating.risk_level == RiskLevel::L3) {
    auto refusal = hard_deny();
    co_await std::move(refusal);
  }
  if (!into_terminal && view.exec_refused) {
    // The server refused the channel the shell is learned on, and a command would run on one too:
    // nothing can run in this mode, so nobody is asked.
    const std::string why = "the server refused an exec channel beside the session's terminal (" +
                            masker.redact(without_control_characters(*view.exec_refused)).text +
                            "; it may allow one session per connection, as sshd's MaxSessions 1 does): nothing ran; "
                            "run the command with mode 'pty'";
    protocol::NewAuditLogEntry row = row_of(PolicyDecision::HardDenied);
    row.output_preview = detail::preview("[not run] " + why);
    row.redacted_count = static_cast<std::int64_t>(shown.count);
    co_await record_audit(std::move(row));
    throw McpError::session_forbidden(why).mark_audited();
  }

  PolicyDecision decision = PolicyDecision::AutoAllow;
  std::optional<std::string> approved_for;  // the shell the operator approved the command for
  std::optional<protocol::ExecCommandResult> result;
  std::optional<ssh::SshError> failure;
  std::optional<detail::Interruption> interrupted_by;
  std::optional<std::string> changing;  // what the shell said when it kept changing
  bool asking_failed = false;           // the shell, asked what it is first, did not answer
  bool kept_typing = false;             // the operator kept typing in the terminal meanwhile
  const std::string mirror = mirror_line(call.client, shown.text);
  if (into_terminal) {
    detail::TypedOutcome start;
    start.view = std::move(view);
    start.rating = std::move(rating);
    auto typing = type_into_terminal(call, host, id, command, shown.text, mode, timeout_sec, max_bytes, mirror,
                                     std::move(start), std::move(holder));
    detail::TypedOutcome typed_run = co_await std::move(typing);
    view = std::move(typed_run.view);
    rating = std::move(typed_run.rating);
    decision = typed_run.decision;
    result = std::move(typed_run.result);
    failure = std::move(typed_run.failure);
    asking_failed = typed_run.asking_failed;
    interrupted_by = std::move(typed_run.interrupted_by);
    changing = std::move(typed_run.changing);
    kept_typing = typed_run.kept_typing;
    read_check = std::move(typed_run.read_check);
    found = std::move(typed_run.found);
    exports = std::move(typed_run.exports);
  }
  bool fresh = false;  // the shell has answered during this call
  // On an exec channel nothing is typed into the terminal: its shell is asked on the channel.
  for (int attempt = 0; !into_terminal && !result && !failure; ++attempt) {
    if (view.guarded && (view.expected.empty() || (rating.risk_level == RiskLevel::L2 && !fresh))) {
      // Nothing is known yet of what holds the terminal, or the operator is to be asked on what was
      // known before this call: the shell is asked first, by a line that runs nothing (and shows
      // the operator nothing), so that the rating and the card are of the shell there now.
      fresh = true;
      // Named first: a temporary inside a co_await expression is destroyed twice by GCC 12.
      auto asking =
          run_as_agent(call, id, shown.text, std::string(), mode, std::string(), timeout_sec, max_bytes, std::string());
      detail::AgentRun asked = co_await std::move(asking);
      failure = std::move(asked.failure);
      interrupted_by = std::move(asked.interrupted_by);
      if (failure) {
        asking_failed = true;
        break;
      }
      view = shell_view(id, host, typed);
      if (!asked.run.shell || view.expected.empty()) {
        view.guarded = false;
        view.unproven = std::string(detail::kNoAnswer);
      }
      rated = evaluate_reads_for_session(command, host, id, typed, view);
      rating = rated.result;
    }
    if (rating.risk_level == RiskLevel::L3) break;
    read_check.reset();
    if (rating.risk_level == RiskLevel::L2 && rated.condition && approved_for != view.expected) {
      // It asks only for how it shows what it reads: what it reads decides.
      std::string why;
      auto checking = detail::check_reads(*services_.sessions, id, *rated.condition, typed, view, masker, why, found);
      read_check = co_await std::move(checking);
      if (read_check) {
        rating = rated.condition->if_no_secret;
      } else {
        rating.reason += " (" + masker.redact(why).text + ")";
      }
    }
    if (rating.risk_level == RiskLevel::L2 && approved_for != view.expected) {
      decision = PolicyDecision::UserApproved;
      const bool granted = has_session_grant(call.client_id, id, protocol::ApprovalScope::SessionWrite) ||
                           (detail::read_only_eligible(rating) &&
                            has_session_grant(call.client_id, id, protocol::ApprovalScope::SessionReadonly));
      if (!granted) {
        // The operator judges the command as the agent wrote it; everything recorded is masked.
        protocol::CommandApprovalRequest request =
            approval_request(host, id, call, command, rating.reason, rating.requires_confirmation);
        request.terminal = view.terminal;
        request.startup_file = policy::startup_file_of(rating);
        ApprovalAuditContext context = call.approval_context(shown.text, id, host);
        std::optional<protocol::ApprovalScope> scope =
            co_await request_command_approval_with_timeout(std::move(request), std::move(context));
        if (scope) grant_session_scope(call.client_id, id, *scope);
      }
      approved_for = view.expected;
    }
    std::optional<std::string> expected;
    if (view.guarded) expected = view.expected;
    auto running =
        run_as_agent(call, id, shown.text, command, mode, std::move(expected), timeout_sec, max_bytes, mirror);
    detail::AgentRun ran = co_await std::move(running);
    fresh = true;
    failure = std::move(ran.failure);
    interrupted_by = std::move(ran.interrupted_by);
    result = std::move(ran.run.result);
    exports = std::move(ran.run.exports);
    if (result || failure) break;
    if (attempt == 2 || !ran.run.shell) {
      changing = ran.run.shell ? detail::described(*ran.run.shell) : std::string("no answer");
      break;
    }
    // The shell is not what the command was rated for (the operator started another, or changed
    // its options): nothing ran; rated again for what it said.
    view = shell_view(id, host, typed);
    rated = evaluate_reads_for_session(command, host, id, typed, view);
    rating = rated.result;
  }

  if (!failure && !result && rating.risk_level == RiskLevel::L3) {
    auto refusal = hard_deny();
    co_await std::move(refusal);
  }
  if (!failure && !result) {
    const std::string why =
        kept_typing
            ? std::string(
                  "the terminal was typed into each time the command was about to be typed (the "
                  "operator at work there); nothing was typed")
            : "the shell that would run the command kept changing (it last said: " + changing.value_or("no answer") +
                  "); nothing ran";
    // Nothing ran: a command no one was asked about was refused here, not allowed.
    protocol::NewAuditLogEntry row =
        row_of(decision == PolicyDecision::AutoAllow ? PolicyDecision::HardDenied : decision);
    row.output_preview = detail::preview("[not run] " + why);
    row.redacted_count = static_cast<std::int64_t>(shown.count);
    co_await record_audit(std::move(row));
    throw McpError::session_forbidden(why).mark_audited();
  }

  if (failure) {
    // The audit log reads the session layer's words in English, as the agent does.
    const Redaction error_text = masker.redact(failure->person_text().english());
    const bool interrupted = failure->kind() == ssh::SshError::Kind::Cancelled;
    const bool timed_out = failure->kind() == ssh::SshError::Kind::Timeout;
    // Refused before anything was typed or sent: the operator typing, another command, a pause.
    const bool busy = failure->kind() == ssh::SshError::Kind::SessionBusy;
    // The shell was asked what it is before the command and did not answer, or the asking was cut
    // short (another client's signal lands there as soon as the command shows as running): the
    // command never started, and what nobody allowed is not recorded as allowed.
    if (asking_failed) {
      if (timed_out && !interrupted) {
        decision = PolicyDecision::Timeout;
      } else if (decision == PolicyDecision::AutoAllow && rating.risk_level != RiskLevel::L1) {
        decision = PolicyDecision::HardDenied;
      }
    }
    protocol::NewAuditLogEntry row = row_of(decision);
    // The operator's Ctrl+C or takeover, or a client's signal or close, ended it: the shell's code
    // for an interrupted command, and who did it.
    const InterruptionText cause = interruption_text(call, interrupted_by);
    if (interrupted) row.exit_code = kInterruptedExitCode;
    const std::string head =
        interrupted     ? "[interrupted by " + cause.who + "] "
        : asking_failed ? std::string("[not run] the shell, asked what it is before the command, did not answer: ")
        : busy          ? std::string("[not run] ")
                        : std::string("[execution error] ");
    row.output_preview = detail::preview(head + error_text.text);
    row.redacted_count = static_cast<std::int64_t>(shown.count + error_text.count);
    co_await record_audit(std::move(row));
    if (interrupted) throw McpError::interrupted(*failure, cause.sentence).mark_audited();
    throw McpError::ssh(*failure).mark_audited();
  }

  if (read_check) {
    // Rated by what it read: a file replaced or written while it ran may have shown something else.
    auto comparing = reads_unchanged(*services_.sessions, id, *read_check);
    if (!co_await std::move(comparing)) {
      secure_wipe(result->stdout_text);
      secure_wipe(result->stderr_text);
      result->stdout_text = std::string(kWithheld);
      result->stderr_text.clear();
    }
  }
  // The values its shell exports under a secret's name are masked wherever its output shows them,
  // as `env` masks them by their names; a shell that exports more than it can tell leaves a
  // command no one approved nothing to show.
  if (exports && exports->too_large && decision == PolicyDecision::AutoAllow) {
    secure_wipe(result->stdout_text);
    secure_wipe(result->stderr_text);
    result->stdout_text = std::string(kExportsWithheld);
    result->stderr_text.clear();
  } else if (exports && !exports->text.empty()) {
    for (policy::FoundSecret& f :
         policy::exported_secrets(exports->text.view(), view.dialect == policy::ShellDialect::Posh)) {
      found.push_back(std::move(f));
    }
  }
  const SessionMasker run_masker = masker.with_found(found);
  Redaction out = run_masker.redact(result->stdout_text);
  Redaction err = run_masker.redact(result->stderr_text);
  std::string preview_text;
  if (err.text.empty()) {
    preview_text = out.text;
  } else if (out.text.empty()) {
    preview_text = "[stderr]\n" + err.text;
  } else {
    preview_text = out.text + "\n[stderr]\n" + err.text;
  }
  // A command that ended without a status is no success: the row says so first, as it says an
  // execution error, and keeps exit_code empty.
  const std::string no_status =
      result->exit_code ? std::string() : result->exit_reason.value_or(std::string(kNoExitStatus));
  if (!result->exit_code) preview_text = "[no exit status] " + no_status + "\n" + preview_text;
  // Typed into another shell than the session's own (the operator approved it so): the row says
  // where it ran.
  if (view.terminal && view.terminal->relation != "own") {
    preview_text = "[typed into " + view.terminal->shell +
                   (view.terminal->user.empty() ? "" : " as " + view.terminal->user + "@" + view.terminal->host) +
                   ", not the session's own shell]\n" + preview_text;
  }
  const std::uint64_t masked = out.count + err.count;
  protocol::NewAuditLogEntry row = row_of(decision);
  row.exit_code = result->exit_code;
  row.duration_ms = static_cast<std::int64_t>(result->duration_ms);
  row.output_preview = detail::preview(preview_text);
  row.redacted_count = static_cast<std::int64_t>(masked);
  co_await record_audit(std::move(row));

  Value answer = Value::object();
  answer["stdout"] = std::move(out.text);
  answer["stderr"] = std::move(err.text);
  answer["exit_code"] = result->exit_code ? Value(*result->exit_code) : Value(nullptr);
  if (!result->exit_code) answer["exit_reason"] = no_status;
  answer["duration_ms"] = result->duration_ms;
  answer["cwd"] = result->cwd ? Value(*result->cwd) : Value(nullptr);
  answer["truncated"] = result->truncated;
  answer["omitted_bytes"] = result->omitted_bytes;
  answer["redacted_count"] = masked;
  answer["risk_level"] = std::string(protocol::wire_name(rating.risk_level));
  answer["decision"] = std::string(protocol::wire_name(decision));
  co_return answer;
}

rt::awaitable<Value> McpGateway::tool_send_input(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "send_input");
  const SessionAndHost resolved = co_await resolve_authorized_session(arguments);
  const Host& host = resolved.second;
  const std::uint32_t id = resolved.first.session_id;
  if (resolved.first.ai_paused) throw McpError::session_forbidden(std::string(kPaused));
  std::string typed = required_str_allow_empty(arguments, "text");
  const bool press_enter = optional_bool(arguments, "press_enter").value_or(false);

  const SessionMasker masker = masker_for(id);
  const Redaction shown = masker.redact(typed);
  auto row_of = [&](RiskLevel risk, PolicyDecision decision) { return call.row(shown.text, risk, decision, host, id); };
  auto hard_deny = [&](std::string reason) -> rt::awaitable<void> {
    protocol::PolicyAlertEvent alert = detail::l3_alert(host, id, call.client, "send_input: " + shown.text, reason);
    co_await alert_operator(std::move(alert));
    protocol::NewAuditLogEntry row = row_of(RiskLevel::L3, PolicyDecision::HardDenied);
    row.output_preview = detail::preview(reason);
    row.redacted_count = static_cast<std::int64_t>(shown.count);
    co_await record_audit(std::move(row));
    throw McpError::policy_hard_denied(std::move(reason)).mark_audited();
  };

  if (host.mcp_policy_override == protocol::McpPolicyOverride::ReadonlyOnly) {
    auto refusal = hard_deny("host policy is readonly_only; interactive PTY input (send_input) is hard-denied");
    co_await std::move(refusal);
  }
  co_await services_.sessions->learn_session_shell(id);
  const protocol::PolicyEvaluationResult rating = evaluate_for_session(typed, host, id, true);
  if (rating.risk_level == RiskLevel::L3) {
    auto refusal = hard_deny(rating.reason);
    co_await std::move(refusal);
  }

  // Keystrokes can answer any prompt: even text rated L1 needs the operator, unless the session
  // was opened for writing.
  if (!has_session_grant(call.client_id, id, protocol::ApprovalScope::SessionWrite)) {
    protocol::CommandApprovalRequest request = approval_request(
        host, id, call, std::string("send_input(press_enter=") + detail::bool_text(press_enter) + "): " + shown.text,
        "interactive PTY input requires L2 operator approval", confirmation_required(host));
    ApprovalAuditContext context = call.approval_context(shown.text, id, host);
    std::optional<protocol::ApprovalScope> scope =
        co_await request_command_approval_with_timeout(std::move(request), std::move(context));
    if (scope) grant_session_scope(call.client_id, id, *scope);
  }

  std::string bytes = std::move(typed);
  if (press_enter) bytes.push_back('\r');
  const std::size_t sent = bytes.size();
  std::optional<ssh::SshError> failure;
  try {
    co_await services_.sessions->send_pty_input(id, std::move(bytes));
  } catch (const ssh::SshException& e) {
    failure = e.error();
  }

  protocol::NewAuditLogEntry row = row_of(RiskLevel::L2, PolicyDecision::UserApproved);
  if (failure) {
    // The audit log reads the session layer's words in English, as the agent does.
    const Redaction error_text = masker.redact(failure->person_text().english());
    row.output_preview = detail::preview("[send_input error] " + error_text.text);
    row.redacted_count = static_cast<std::int64_t>(shown.count + error_text.count);
    co_await record_audit(std::move(row));
    throw McpError::ssh(*failure).mark_audited();
  }
  row.output_preview = "sent " + std::to_string(sent) + " bytes (press_enter=" + detail::bool_text(press_enter) + ")";
  row.redacted_count = static_cast<std::int64_t>(shown.count);
  co_await record_audit(std::move(row));

  Value answer = Value::object();
  answer["bytes_sent"] = sent;
  answer["decision"] = "user_approved";
  answer["press_enter"] = press_enter;
  answer["risk_level"] = "L2";
  answer["session_id"] = id;
  co_return answer;
}

}  // namespace quarrin::mcp
