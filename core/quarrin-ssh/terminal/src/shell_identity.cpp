#include "quarrin/ssh/shell_identity.hpp"

#include <algorithm>

#include "quarrin/ssh/shell_exports.hpp"

namespace quarrin::ssh {
namespace {

constexpr std::string_view kVersionTag = "Q4";
constexpr std::size_t kFields = 15;  // the tag and the fourteen compared fields

// What a field may hold: what the shells' own variables hold (versions such as 5.2.15(1)-release,
// addresses, option names) and nothing a shell or a program reading the terminal would act on
// when the identity is typed back between single quotes.
bool plain(std::string_view field) {
  return std::all_of(field.begin(), field.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" ._:()+/=@%-").find(c) != std::string_view::npos;
  });
}

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(by, at);
    out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

// The last segment of a program's path, without the mark the kernel adds to a file replaced or
// removed since the process started it.
std::string_view program_name(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

}  // namespace

ShellIdentity::Kind shell_kind_of_program(std::string_view path) {
  using Kind = ShellIdentity::Kind;
  // Only a path the kernel gave: a name alone says nothing of the file.
  if (!path.starts_with('/')) return Kind::Unknown;
  const std::string_view name = program_name(path);
  if (name.empty()) return Kind::Unknown;
  if (name == "bash") return Kind::Bash;
  // zsh installs itself as zsh and as zsh-<version>.
  if (name == "zsh" || name.starts_with("zsh-")) return Kind::Zsh;
  if (name == "dash") return Kind::Dash;
  if (name == "posh") return Kind::Posh;
  if (name == "yash") return Kind::Yash;
  // BusyBox's sh is ash (its applet runs whatever the link was named, sh or ash).
  if (name == "busybox") return Kind::Ash;
  return Kind::Other;
}

bool ShellIdentity::posix_mode() const {
  return kind == Kind::Bash && std::find(options.begin(), options.end(), "posix") != options.end();
}

std::string_view ShellIdentity::kind_name() const noexcept {
  switch (kind) {
    case Kind::Bash: return "bash";
    case Kind::Zsh: return "zsh";
    case Kind::Dash: return "dash";
    case Kind::Posh: return "posh";
    case Kind::Yash: return "yash";
    case Kind::Ash: return "ash";
    case Kind::Other: return program_name(program);
    case Kind::Unknown: break;
  }
  return "sh";
}

std::string ShellIdentity::shell_name() const {
  if (kind == Kind::Ash) return "BusyBox ash";
  std::string out(kind_name());
  if (!version.empty()) out += " " + version;
  if (posix_mode()) out += " (posix mode)";
  return out;
}

std::string shell_identity_script(bool with_pid) {
  // The program comes from the kernel: $$ is the shell's own process inside the command
  // substitution too, and `command -p` takes readlink from the system's own path. zsh's options go
  // through a subshell: there kshoptionprint is turned off for setopt's usual list (of the options
  // not in their default state), whichever way the operator prints them; only a zsh runs it.
  std::string s =
      R"q(__qn_x=$(\command -p readlink /proc/$$/exe 2>/dev/null); __qn_x=${__qn_x%" (deleted)"}; )q"
      R"q(__qn_i="Q4,$__qn_x,${ZSH_VERSION-},${BASH_VERSION-},$PPID,${SSH_CONNECTION-},${EUID-},$-,)q"
      R"q(${BASHOPTS-},${SHELLOPTS-},"; case $__qn_x in */zsh|*/zsh-*) \eval '__qn_i=$__qn_i${(j: :)${(f)"$()q"
      R"q(\unsetopt kshoptionprint; \emulate; \setopt)"}}';; esac; \unset __qn_x; )q";
  // git reads its configuration from HOME, and any variable of its own (GIT_DIR, GIT_CONFIG_*,
  // GIT_EXTERNAL_DIFF and the rest) or XDG_CONFIG_HOME may name another repository, file or
  // program: the home, and 1 where the shell exports any such variable (export -p lists what its
  // commands get; a value holding " GIT_" counts too), else 0. A home the answer could not carry
  // back is "-" (not known). Builtins only, and no '!' (a terminal's shell would expand it from
  // its history).
  // What it exports is kept too where it may name a secret (shell_exports.hpp).
  s += R"q(__qn_g=$(\export -p 2>/dev/null); )q" + shell_exports_keep_script() +
       R"q(case $__qn_g in *" GIT_"*|*" XDG_CONFIG_HOME="*) __qn_g=1;; )q"
       R"q('') __qn_g=;; *) __qn_g=0;; esac; __qn_h=${HOME:--}; __qn_r=$__qn_h; while :; do case $__qn_r in )q"
       R"q('') break;; [A-Za-z0-9._/@%+=:-]*) __qn_r=${__qn_r#?};; *) __qn_h=-; break;; esac; done; )q";
  // The directory the shell is in, which names without a leading '/' are read from.
  s += shell_directory_script();
  s += with_pid ? R"(__qn_i="$__qn_i,$__qn_h,$__qn_g,$$,$__qn_d"; \unset __qn_g __qn_h __qn_r __qn_d)"
                : R"(__qn_i="$__qn_i,$__qn_h,$__qn_g,,$__qn_d"; \unset __qn_g __qn_h __qn_r __qn_d)";
  return s;
}

std::optional<ShellIdentity> parse_shell_identity(std::string_view printed) {
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.remove_suffix(1);
  const std::vector<std::string_view> f = split(printed, ',');
  if ((f.size() != kFields && f.size() != kFields + 2) || f[0] != kVersionTag) return std::nullopt;
  if (!std::all_of(f.begin(), f.end(), plain)) return std::nullopt;
  ShellIdentity id;
  id.program = std::string(f[1]);
  id.kind = shell_kind_of_program(f[1]);
  const bool zsh = id.kind == ShellIdentity::Kind::Zsh;
  // Only a zsh lists zsh's options.
  if (!zsh && !f[10].empty()) return std::nullopt;
  // A variable is only the program's own in that program: BASH_VERSION exported into dash is not
  // dash's version, nor BASHOPTS its options.
  if (zsh) id.version = std::string(f[2]);
  if (id.kind == ShellIdentity::Kind::Bash) id.version = std::string(f[3]);
  id.parent = std::string(f[4]);
  id.ssh_connection = std::string(f[5]);
  id.uid = std::string(f[6]);
  id.flags = std::string(f[7]);
  if (id.kind == ShellIdentity::Kind::Bash) {
    for (std::string_view list : {f[8], f[9]}) {
      for (std::string_view o : split(list, ':'))
        if (!o.empty()) id.options.emplace_back(o);
    }
  } else if (zsh) {
    for (std::string_view o : split(f[10], ' '))
      if (!o.empty()) id.options.emplace_back(o);
    // The emulation comes first; a zsh that named none is not read.
    if (id.options.empty()) return std::nullopt;
  }
  id.home = std::string(f[11]);
  id.git_variables = std::string(f[12]);
  id.pid = std::string(f[13]);
  id.cwd = std::string(f[14]);
  if (id.parent.empty() || id.parent.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (!id.pid.empty() && id.pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (f.size() == kFields + 2) {
    id.user = std::string(f[15]);
    id.host = std::string(f[16]);
  }
  const std::size_t compared = f.size() == kFields ? printed.size() : f[15].data() - printed.data() - 1;
  id.text = std::string(printed.substr(0, compared));
  return id;
}

std::string make_guarded_exec_command(std::string_view command, std::string_view marker_id, std::string_view expected) {
  std::string line = shell_identity_script(false);
  line += R"(; if [ "$__qn_i" != ')";
  line += expected;
  line += R"(' ]; then \printf '__QN_I_%s_n__%s,%s,%s\n' ')";
  line += marker_id;
  line += R"q(' "$__qn_i" "$(\id -un 2>/dev/null)" "$(\uname -n 2>/dev/null)"; exit 0; fi; \unset __qn_i; )q";
  // What it exports, before anything of the command's (ShellExportsCut takes it out).
  line += shell_exports_print_script(marker_id, kMaxExportsBytes);
  line += command;
  return line;
}

std::optional<std::string> exec_guard_refusal(std::string_view stdout_text, std::string_view marker_id) {
  const std::string prefix = "__QN_I_" + std::string(marker_id) + "_n__";
  if (!stdout_text.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = stdout_text.substr(prefix.size());
  return std::string(rest.substr(0, rest.find('\n')));
}

}  // namespace quarrin::ssh
