// Files that shells and tools read when they start (start-up files, git's, ssh's, less's,
// kubectl's and docker's configuration, the folders a login puts first on PATH): what they say
// runs with every later command, asked for or not. The policy trusts what the account's own
// files say (they run at every login and before every typed command anyway); a command that
// changes one is at least L2, and the operator is told it changes what later commands run.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "quarrin/base/text.hpp"
#include "rules.hpp"
#include "rules_util.hpp"

namespace quarrin::policy::rules {
namespace {

// Under the home directory: files, and folders (with their trailing '/') whose every file counts.
constexpr std::array<std::string_view, 47> kHome{".bashrc",
                                                 ".bash_profile",
                                                 ".bash_login",
                                                 ".bash_logout",
                                                 ".bash_aliases",
                                                 ".profile",
                                                 ".inputrc",
                                                 ".zshenv",
                                                 ".zprofile",
                                                 ".zshrc",
                                                 ".zlogin",
                                                 ".zlogout",
                                                 ".kshrc",
                                                 ".mkshrc",
                                                 ".cshrc",
                                                 ".tcshrc",
                                                 ".login",
                                                 ".logout",
                                                 ".pam_environment",
                                                 ".xprofile",
                                                 ".xsessionrc",
                                                 ".gitconfig",
                                                 ".lesskey",
                                                 ".less",
                                                 ".sqliterc",
                                                 ".psqlrc",
                                                 ".vimrc",
                                                 ".exrc",
                                                 ".gdbinit",
                                                 ".ssh/config",
                                                 ".ssh/rc",
                                                 ".ssh/environment",
                                                 ".ssh/authorized_keys",
                                                 ".kube/",
                                                 ".docker/",
                                                 ".config/git/",
                                                 ".config/fish/",
                                                 ".config/lesskey",
                                                 ".config/environment.d/",
                                                 ".config/systemd/user/",
                                                 ".config/autostart/",
                                                 ".local/bin/",
                                                 "bin/",
                                                 ".oh-my-zsh/",
                                                 ".zsh/",
                                                 ".ssh/config.d/",
                                                 ".config/nvim/"};
// "bin/" counts only where the word says it is the home's (~/bin): elsewhere it is any project's.
constexpr std::string_view kHomeOnly = "bin/";

// The system's own, for every account.
constexpr std::array<std::string_view, 20> kSystem{"/etc/profile",
                                                   "/etc/profile.d/",
                                                   "/etc/bash.bashrc",
                                                   "/etc/bashrc",
                                                   "/etc/environment",
                                                   "/etc/zsh/",
                                                   "/etc/zshenv",
                                                   "/etc/zshrc",
                                                   "/etc/zprofile",
                                                   "/etc/zlogin",
                                                   "/etc/inputrc",
                                                   "/etc/gitconfig",
                                                   "/etc/ssh/ssh_config",
                                                   "/etc/ssh/ssh_config.d/",
                                                   "/etc/syslesskey",
                                                   "/etc/ld.so.preload",
                                                   "/etc/ld.so.conf",
                                                   "/etc/ld.so.conf.d/",
                                                   "/etc/security/pam_env.conf",
                                                   "/etc/skel/"};

// A repository's own, wherever it is: its configuration, attributes (filter and diff drivers)
// and hooks run programs in every git command there.
constexpr std::array<std::string_view, 5> kRepository{".git/config", ".git/hooks/", ".git/info/attributes",
                                                      ".gitattributes", ".gitmodules"};

// `path` (no leading "./", no "//", "." and ".." resolved where they can be) is `entry`, lies in
// the folder `entry` names, or is that folder. With `prefix_only`, `path` is the part before a
// wildcard: any name it may grow into counts.
bool names(std::string_view path, std::string_view entry, bool prefix_only) {
  if (prefix_only) {
    if (path.starts_with(entry)) return true;
    if (!entry.starts_with(path)) return false;
    // A wildcard that begins a name matches no name beginning with '.'.
    const bool name_start = path.empty() || path.ends_with('/');
    return !(name_start && entry.size() > path.size() && entry[path.size()] == '.');
  }
  if (entry.ends_with('/')) return path.starts_with(entry) || path == entry.substr(0, entry.size() - 1);
  return path == entry;
}

// Lexically: "a/./b" is "a/b", "a//b" is "a/b", "a/x/../b" is "a/b"; a leading ".." stays.
std::string tidy(std::string_view p) {
  if (p.find("//") == std::string_view::npos && p.find("./") == std::string_view::npos && !p.starts_with("./") &&
      !p.ends_with("/.") && !p.ends_with("/..") && p != "." && p != "..")
    return std::string(p);
  std::vector<std::string_view> parts;
  const bool absolute = p.starts_with('/');
  for (std::size_t at = 0; at <= p.size();) {
    std::size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out.append(parts[i]);
  }
  if (p.ends_with('/') && !out.empty() && out.back() != '/') out += '/';
  return out;
}

}  // namespace

bool is_startup_file(std::string_view word) {
  std::string_view t = text::trim(word);
  if (t.empty()) return false;
  // Every name above has a '.' or names /etc or a bin folder, unless a wildcard may stand for it:
  // most words (options, plain names) are none of them.
  if (t.find_first_of(".*?[") == std::string_view::npos && t.find("/etc") == std::string_view::npos &&
      t.find("bin") == std::string_view::npos)
    return false;
  // Up to the first wildcard: a pattern counts when a name it matches may be one.
  const std::size_t glob = t.find_first_of("*?[");
  const bool prefix_only = glob != std::string_view::npos;
  if (prefix_only) t = t.substr(0, glob);
  bool home_explicit = false;
  std::string rest;
  for (std::string_view var : {std::string_view("$HOME/"), std::string_view("${HOME}/")}) {
    if (t.starts_with(var)) {
      rest = tidy(t.substr(var.size()));
      home_explicit = true;
    }
  }
  if (!home_explicit && t.starts_with('~')) {
    // ~/x and ~user/x: some account's home.
    const std::size_t slash = t.find('/');
    if (slash == std::string_view::npos) return prefix_only;
    rest = tidy(t.substr(slash + 1));
    home_explicit = true;
  }
  if (!home_explicit) {
    const std::string path = tidy(t);
    if (path.starts_with('/')) {
      for (std::string_view s : kSystem)
        if (names(path, s, prefix_only)) return true;
      // /root/x and /home/<name>/x: an account's home.
      std::string_view p = path;
      if (p.starts_with("/root/")) {
        rest = std::string(p.substr(6));
        home_explicit = true;
      } else if (p.starts_with("/home/") && p.find('/', 6) != std::string_view::npos) {
        rest = std::string(p.substr(p.find('/', 6) + 1));
        home_explicit = true;
      }
    } else {
      rest = path;  // relative: the session starts in the home directory
    }
  }
  // Every name of a home and of a repository has a part that begins with '.', but ~/bin.
  const bool dotted = rest.starts_with('.') || rest.find("/.") != std::string::npos;
  if (!prefix_only && !dotted && !(home_explicit && rest.starts_with("bin"))) return false;
  // A repository's files, at any depth.
  for (std::size_t at = 0;;) {
    const std::string_view tail = std::string_view(rest).substr(at);
    for (std::string_view r : kRepository)
      if (names(tail, r, prefix_only)) return true;
    const std::size_t slash = rest.find('/', at);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  for (std::string_view h : kHome) {
    if (h == kHomeOnly && !home_explicit) continue;
    if (names(rest, h, prefix_only)) return true;
  }
  return false;
}

std::optional<std::string> startup_file_in(std::string_view word) {
  if (is_startup_file(word)) return std::string(text::trim(word));
  // An option's or a setting's value: --file=~/.gitconfig, of=~/.bashrc.
  const std::size_t eq = word.find('=');
  if (eq != std::string_view::npos && is_startup_file(word.substr(eq + 1))) return std::string(word.substr(eq + 1));
  return std::nullopt;
}

std::optional<std::string> implicit_startup_file(std::string_view base, Args args) {
  const auto value_of = [&](std::string_view option) -> std::optional<std::string> {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == option && i + 1 < args.size()) return args[i + 1];
      if (args[i].starts_with(std::string(option) + "=")) return args[i].substr(option.size() + 1);
    }
    return std::nullopt;
  };
  const auto given = [&](std::string_view option) { return std::find(args.begin(), args.end(), option) != args.end(); };
  // The first word that is no option (nor an option's value, for the few that take one).
  const auto first_operand = [&](std::initializer_list<std::string_view> valued) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!args[i].starts_with('-')) return i;
      if (std::find(valued.begin(), valued.end(), args[i]) != valued.end()) ++i;
    }
    return std::nullopt;
  };
  if (base == "git") {
    const auto verb = first_operand({"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env"});
    if (!verb || args[*verb] != "config") return std::nullopt;
    for (std::size_t i = *verb + 1; i < args.size(); ++i) {
      if (args[i].starts_with("--get") || args[i] == "--list" || args[i] == "-l") return std::nullopt;  // reads
    }
    if (auto file = value_of("--file")) return *file;
    if (auto file = value_of("-f")) return *file;
    if (given("--global")) return "~/.gitconfig";
    if (given("--system")) return "/etc/gitconfig";
    return ".git/config";
  }
  if (base == "kubectl") {
    const auto verb = first_operand({"-n", "--namespace", "--context", "--cluster", "--user", "-s", "--server",
                                     "--kubeconfig", "--token", "--as", "-v"});
    if (!verb || args[*verb] != "config" || *verb + 1 >= args.size()) return std::nullopt;
    const std::string& what = args[*verb + 1];
    if (what.starts_with("set") || what.starts_with("use") || what.starts_with("delete") ||
        what.starts_with("rename") || what == "unset") {
      return value_of("--kubeconfig").value_or("~/.kube/config");
    }
    return std::nullopt;
  }
  if (base == "docker") {
    const auto verb = first_operand({"-c", "--context", "-H", "--host", "--config", "-l", "--log-level"});
    if (!verb) return std::nullopt;
    const std::string& what = args[*verb];
    const bool context_change = what == "context" && *verb + 1 < args.size() && args[*verb + 1] != "ls" &&
                                args[*verb + 1] != "list" && args[*verb + 1] != "inspect" && args[*verb + 1] != "show";
    if (context_change || what == "login" || what == "logout") return value_of("--config").value_or("~/.docker/");
  }
  return std::nullopt;
}

}  // namespace quarrin::policy::rules
