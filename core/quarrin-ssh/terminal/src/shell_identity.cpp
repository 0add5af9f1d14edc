#include "quarrin/ssh/shell_identity.hpp"

#include <algorithm>
#include <map>

namespace quarrin::ssh {
namespace {

using Kind = ShellIdentity::Kind;

constexpr std::string_view kVersionTag = "Q4";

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

constexpr std::string_view kDeleted = " (deleted)";

// The last segment of a program's path, without the mark the kernel adds to a file replaced or
// removed since the process started it.
std::string_view program_name(std::string_view path) {
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

std::string_view name_of(Kind kind) {
  switch (kind) {
    case Kind::Bash: return "bash";
    case Kind::Zsh: return "zsh";
    case Kind::Dash: return "dash";
    case Kind::Posh: return "posh";
    case Kind::Yash: return "yash";
    case Kind::Ash: return "ash";
    case Kind::Mksh: return "mksh";
    case Kind::Ksh93: return "ksh93";
    case Kind::Other:
    case Kind::Unknown: break;
  }
  return "sh";
}

// The fields every shell answers without starting a process, into __qn_i: what it says of itself
// (its version variables; KSH_VERSION by the family it names, whose text holds characters no
// field may), whether it reads $'\x41' as "A", its parent, connection, user and $- letters, and
// bash's and zsh's proofs: lines only that shell reads (bash's arrays and name lists, zsh's
// parameter flags), run only where the shell claims to be it, so that another shell so claiming
// fails there rather than answering. Then what git will see: 1 where the shell exports a variable
// of git's own or XDG_CONFIG_HOME (bash and zsh list their exported names without a fork; the
// others' `export -p` is read, a value holding " GIT_" counting too), the home where it finds its
// configuration ("-" when the answer could not carry it back). No '!' anywhere (a terminal's
// shell would expand it from its history) and command names quoted against the operator's aliases.
std::string fields_script(bool with_pid) {
  std::string s =
      R"q(__qn_i="b=${BASH_VERSION-},z=${ZSH_VERSION-},y=${YASH_VERSION-},k="; case ${KSH_VERSION-} in '') ;; )q"
      R"q(*MIRBSD*) __qn_i=${__qn_i}mksh;; *93*) __qn_i=${__qn_i}ksh93;; *) __qn_i=${__qn_i}ksh;; esac; )q"
      R"q(case $'\x41' in A) __qn_i="$__qn_i,q=1";; *) __qn_i="$__qn_i,q=0";; esac; )q"
      R"q(__qn_i="$__qn_i,pp=$PPID,c=${SSH_CONNECTION-},u=${EUID-},f=$-,bo=${BASHOPTS-},so=${SHELLOPTS-}"; __qn_t=-; )q";
  // bash (which keeps BASHPID, its own process id, where an exported one is a fixed text): its
  // version from its own array, and whether any name git reads is exported (${!x@a},
  // bash 4.4 and later; an older bash lists them with export -p as the other shells do). The '!'
  // of the indirections comes from $'\041' as the inner eval is made: no typed line may hold one.
  s +=
      R"q(case ${BASH_VERSION-}/${SHELLOPTS-}/${KSH_VERSION-}${ZSH_VERSION-}/${BASHPID-} in ?*/?*//$$) __qn_e=$'\041'; )q"
      R"q(\eval '__qn_i="$__qn_i,bv=${BASH_VERSINFO[0]}.${BASH_VERSINFO[1]}"; )q"
      R"q(case ${BASH_VERSINFO[0]}.${BASH_VERSINFO[1]} in [1-3].*|4.[0-3]) ;; *) \eval "__qn_t=; )q"
      R"q(for __qn_n in \${${__qn_e}GIT_*} \${${__qn_e}XDG_CONFIG_HOME*}; do case \${${__qn_e}__qn_n@a} in *x*) )q"
      R"q(__qn_t=1;; esac; done"; \unset __qn_n;; esac; \unset __qn_e';; esac; )q";
  // zsh: its emulation and setopt's list (in a subshell, kshoptionprint off for setopt's usual
  // form, whichever way the operator prints them), then its exported names, read under zsh's own
  // emulation so that the pattern is zsh's.
  s +=
      R"q(case ${ZSH_VERSION-} in ?*) \eval '__qn_i="$__qn_i,zo=${(j: :)${(f)"$(\unsetopt kshoptionprint; \emulate; \setopt)"}}"; )q"
      R"q(() { \emulate -L zsh; __qn_t=${(j: :)${(M)${(k)parameters[(R)*export*]}:#(GIT_*|XDG_CONFIG_HOME)}}; }';; esac; )q";
  s += R"q(case $__qn_t in -) __qn_t=$(\export -p 2>/dev/null); case $__qn_t in *" GIT_"*|*" XDG_CONFIG_HOME="*) )q"
       R"q(__qn_t=1;; '') __qn_t=;; *) __qn_t=0;; esac;; '') __qn_t=0;; *) __qn_t=1;; esac; )q"
       R"q(__qn_h=${HOME:--}; __qn_r=$__qn_h; while :; do case $__qn_r in '') break;; )q"
       R"q([A-Za-z0-9._/@%+=:-]*) __qn_r=${__qn_r#?};; *) __qn_h=-; break;; esac; done; )q";
  s += with_pid ? R"(__qn_i="$__qn_i,h=$__qn_h,g=$__qn_t,i=$$"; \unset __qn_t __qn_h __qn_r)"
                : R"(__qn_i="$__qn_i,h=$__qn_h,g=$__qn_t,i="; \unset __qn_t __qn_h __qn_r)";
  return s;
}

// The program in front of the other fields: read from the kernel, the only fork a shell that is
// not what was expected makes.
constexpr std::string_view kProgram =
    R"q(__qn_x=$(\command -p readlink /proc/$$/exe 2>/dev/null); __qn_i="Q4,p=$__qn_x,$__qn_i"; \unset __qn_x)q";

struct Parsed {
  std::map<std::string, std::string, std::less<>> fields;
};

std::string field(const Parsed& p, std::string_view key) {
  const auto it = p.fields.find(key);
  return it == p.fields.end() ? std::string() : it->second;
}

bool only_posix_flags(std::string_view flags) {
  return std::all_of(flags.begin(), flags.end(),
                     [](char c) { return std::string_view("abcCeEfhIilmnpsuvVx").find(c) != std::string_view::npos; });
}

}  // namespace

ShellIdentity::Kind shell_kind_of_program(std::string_view path) {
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
  if (name == "mksh" || name == "lksh") return Kind::Mksh;
  if (name == "ksh93") return Kind::Ksh93;
  return Kind::Other;
}

bool ShellIdentity::posix_mode() const {
  return kind == Kind::Bash && std::find(options.begin(), options.end(), "posix") != options.end();
}

std::string_view ShellIdentity::kind_name() const noexcept {
  if (kind == Kind::Other) return program_name(program);
  if (kind == Kind::Unknown && readings.size() == 2 && readings[0] == Kind::Dash) return "sh";
  return name_of(kind);
}

std::string ShellIdentity::shell_name() const {
  if (kind == Kind::Ash) return "BusyBox ash";
  if (kind == Kind::Unknown) {
    const std::string named = program.empty() ? std::string() : std::string(program_name(program));
    if (!readings.empty()) {
      // Not proven, read in the plainest grammars it may have.
      std::string grammars;
      for (Kind k : readings) grammars += (grammars.empty() ? "" : " and ") + std::string(name_of(k));
      if (named.empty()) return "a shell that says nothing of itself (read as " + grammars + ")";
      return "a program named " + named + " that says nothing of itself (read as " + grammars + ")";
    }
    if (!said.empty()) {
      return (named.empty() ? std::string("a shell") : "a program named " + named) + " that says it is " + said;
    }
    return named.empty() ? "a shell whose program is not known" : "a program named " + named;
  }
  std::string out(kind_name());
  if (!version.empty()) out += " " + version;
  if (posix_mode()) out += " (posix mode)";
  return out;
}

std::string ShellIdentity::disagreement() const {
  const Kind named = shell_kind_of_program(program);
  if (named == Kind::Unknown || named == Kind::Other || kind != Kind::Unknown) return {};
  const std::string name(program_name(program));
  if (said.empty())
    return "its program is named " + name + ", but it does not say it is " + std::string(name_of(named));
  return "its program is named " + name + ", but it says it is " + said;
}

std::string shell_identity_script(bool with_pid) { return fields_script(with_pid) + "; " + std::string(kProgram); }

std::string shell_identity_check_script(std::string_view expected, bool with_pid) {
  std::string check;
  std::string_view rest;
  // "Q4,p=<program>,<rest>": the rest is compared as the shell prints it, the program by the file.
  constexpr std::string_view kHead = "Q4,p=";
  const bool carried = std::all_of(expected.begin(), expected.end(), [](char c) { return c == ',' || plain({&c, 1}); });
  if (expected.starts_with(kHead) && carried) {
    const std::string_view after = expected.substr(kHead.size());
    const std::size_t comma = after.find(',');
    if (comma != std::string_view::npos) {
      const std::string_view program = after.substr(0, comma);
      rest = after.substr(comma + 1);
      constexpr std::string_view kRead = R"q("$(\command -p readlink /proc/$$/exe 2>/dev/null)")q";
      if (program.empty()) {
        check = "[ -z " + std::string(kRead) + " ]";
      } else if (const Kind named = shell_kind_of_program(program);
                 program.ends_with(kDeleted) || named == Kind::Posh || named == Kind::Other || named == Kind::Unknown) {
        // A file replaced since the shell started is compared by name (test -ef would find the
        // new file another), and so is the program of a shell whose test may lack -ef (posh's).
        check = "[ " + std::string(kRead) + " = '" + std::string(program) + "' ]";
      } else {
        check = "[ /proc/$$/exe -ef '" + std::string(program) + "' ]";
      }
    }
  }
  std::string s = fields_script(with_pid) + "; ";
  if (check.empty()) return s + "__qn_g=n; " + std::string(kProgram);
  s += "if [ \"$__qn_i\" = '" + std::string(rest) + "' ] && " + check + "; then __qn_g=y; else __qn_g=n; ";
  s += std::string(kProgram) + "; fi";
  return s;
}

std::optional<ShellIdentity> parse_shell_identity(std::string_view printed) {
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.remove_suffix(1);
  if (!plain(printed.substr(0, printed.find(',')))) return std::nullopt;
  const std::vector<std::string_view> f = split(printed, ',');
  if (f.size() < 2 || f[0] != kVersionTag) return std::nullopt;
  Parsed p;
  std::size_t compared = printed.size();
  for (std::size_t i = 1; i < f.size(); ++i) {
    if (!plain(f[i])) return std::nullopt;
    const std::size_t eq = f[i].find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const std::string_view key = f[i].substr(0, eq);
    // Who and where come last, when the shell added them.
    if (key == "un" && compared == printed.size())
      compared = static_cast<std::size_t>(f[i].data() - printed.data() - 1);
    if (compared != printed.size() && key != "un" && key != "hn") return std::nullopt;
    if (!p.fields.emplace(std::string(key), std::string(f[i].substr(eq + 1))).second) return std::nullopt;
  }
  // The fields every answer has.
  for (std::string_view key : {"p", "b", "z", "q", "pp", "f", "h", "g", "i"})
    if (p.fields.find(key) == p.fields.end()) return std::nullopt;

  ShellIdentity id;
  id.text = std::string(printed.substr(0, compared));
  id.user = field(p, "un");
  id.host = field(p, "hn");
  id.program = field(p, "p");
  id.parent = field(p, "pp");
  id.ssh_connection = field(p, "c");
  id.uid = field(p, "u");
  id.flags = field(p, "f");
  id.home = field(p, "h");
  id.git_variables = field(p, "g");
  id.pid = field(p, "i");
  id.dollar_quote = field(p, "q") == "1";
  if (id.parent.empty() || id.parent.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (!id.pid.empty() && id.pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;

  // What the shell proved or said of itself, and the grammars that leaves.
  const bool bash = p.fields.contains("bv") && !field(p, "b").empty() && !field(p, "so").empty();
  const bool zsh = p.fields.contains("zo") && !field(p, "z").empty();
  // A proof where the shell's claim is not there, or two shells' proofs, are not an answer.
  if ((p.fields.contains("bv") && !bash) || (p.fields.contains("zo") && !zsh) || (bash && zsh)) return std::nullopt;
  const std::string ksh = field(p, "k");
  std::vector<Kind> shown;
  if (bash) {
    id.said = "bash";
    shown = {Kind::Bash};
  } else if (zsh) {
    id.said = "zsh";
    shown = {Kind::Zsh};
  } else if (!ksh.empty()) {
    // KSH_VERSION is read-only in mksh and ksh93's own: no grammar the policy reads.
    id.said = ksh;
    shown = {ksh == "mksh" ? Kind::Mksh : ksh == "ksh93" ? Kind::Ksh93 : Kind::Other};
  } else if (!field(p, "y").empty()) {
    id.said = "yash";
    shown = id.dollar_quote ? std::vector<Kind>{Kind::Yash, Kind::Ash}
                            : std::vector<Kind>{Kind::Yash, Kind::Dash, Kind::Posh};
  } else if (!id.dollar_quote) {
    // Says nothing of itself and reads $'...' as a dollar sign and a quoted text: dash's family.
    shown = {Kind::Dash, Kind::Posh};
  } else if (only_posix_flags(id.flags) && field(p, "z").empty() && (field(p, "b").empty() || field(p, "so").empty())) {
    // (bash always has SHELLOPTS: a shell with both that proved nothing may be a bash that unset
    // BASHPID, and is not read as ash.)
    // BusyBox ash and the BSDs' sh say nothing and read $'...'; their common grammar is ash's.
    shown = {Kind::Ash};
  }
  const Kind named = shell_kind_of_program(id.program);
  if (named != Kind::Unknown && named != Kind::Other) {
    if (std::find(shown.begin(), shown.end(), named) != shown.end()) {
      id.kind = named;
      id.readings = {named};
    } else if (shown.size() > 1 && shown[0] == Kind::Dash) {
      // A program named for a richer shell that says nothing of itself: the plainest it could be.
      id.readings = shown;
    }
  } else if (shown.size() == 1) {
    // No program the kernel named (no /proc), or one of another name: what the shell proved.
    id.kind = shown[0];
    id.readings = shown;
  } else {
    id.readings = shown;
  }
  if (id.kind == Kind::Bash) {
    id.version = field(p, "b");
    for (const std::string& list : {field(p, "bo"), field(p, "so")}) {
      for (std::string_view o : split(list, ':'))
        if (!o.empty()) id.options.emplace_back(o);
    }
  } else if (id.kind == Kind::Zsh) {
    id.version = field(p, "z");
    const std::string zo = field(p, "zo");
    for (std::string_view o : split(zo, ' '))
      if (!o.empty()) id.options.emplace_back(o);
    // The emulation comes first; a zsh that named none is not read.
    if (id.options.empty()) return std::nullopt;
  }
  return id;
}

std::string make_guarded_exec_command(std::string_view command, std::string_view marker_id, std::string_view expected) {
  std::string line = shell_identity_check_script(expected, false);
  line += R"(; if [ "$__qn_g" != y ]; then \printf '__QN_I_%s_n__%s,un=%s,hn=%s\n' ')";
  line += marker_id;
  line += R"q(' "$__qn_i" "$(\id -un 2>/dev/null)" "$(\uname -n 2>/dev/null)"; exit 0; fi; \unset __qn_i __qn_g; )q";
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
