#include "quarrin/ssh/shell_identity.hpp"

#include <algorithm>

namespace quarrin::ssh {
namespace {

constexpr std::string_view kVersionTag = "Q1";
constexpr std::size_t kFields = 12;  // the tag and the eleven compared fields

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

}  // namespace

std::string_view ShellIdentity::kind_name() const noexcept {
  switch (kind) {
    case Kind::Bash: return "bash";
    case Kind::Zsh: return "zsh";
    case Kind::Sh: break;
  }
  return "sh";
}

std::string ShellIdentity::shell_name() const {
  std::string out(kind_name());
  if (!version.empty()) out += " " + version;
  return out;
}

std::string shell_identity_script(bool with_pid) {
  // zsh's options go through a subshell: there kshoptionprint is turned off for setopt's usual
  // list (of the options not in their default state), whichever way the operator prints them.
  std::string s =
      R"q(__qn_i="Q1,${ZSH_EVAL_CONTEXT+z},${ZSH_VERSION-},${BASH_VERSION-},$PPID,${SSH_CONNECTION-},${EUID-},$-,)q"
      R"q(${BASHOPTS-},${SHELLOPTS-},"; [ -n "${ZSH_EVAL_CONTEXT+z}" ] && \eval '__qn_i=$__qn_i${(j: :)${(f)"$()q"
      R"q(\unsetopt kshoptionprint; \emulate; \setopt)"}}'; )q";
  s += with_pid ? R"(__qn_i="$__qn_i,$$")" : R"(__qn_i="$__qn_i,")";
  return s;
}

std::optional<ShellIdentity> parse_shell_identity(std::string_view printed) {
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.remove_suffix(1);
  const std::vector<std::string_view> f = split(printed, ',');
  if ((f.size() != kFields && f.size() != kFields + 2) || f[0] != kVersionTag) return std::nullopt;
  if (!std::all_of(f.begin(), f.end(), plain)) return std::nullopt;
  ShellIdentity id;
  const bool zsh = f[1] == "z";
  if (!zsh && !f[1].empty()) return std::nullopt;
  // BASHOPTS is bash's own and read-only there; a BASH_VERSION alone may be an exported copy.
  id.kind = zsh ? ShellIdentity::Kind::Zsh : !f[8].empty() ? ShellIdentity::Kind::Bash : ShellIdentity::Kind::Sh;
  id.version = std::string(zsh ? f[2] : id.kind == ShellIdentity::Kind::Bash ? f[3] : std::string_view());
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
  id.pid = std::string(f[11]);
  if (id.parent.empty() || id.parent.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (f.size() == kFields + 2) {
    id.user = std::string(f[12]);
    id.host = std::string(f[13]);
  }
  const std::size_t compared = f.size() == kFields ? printed.size() : f[12].data() - printed.data() - 1;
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
