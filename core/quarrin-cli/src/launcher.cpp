/*
 * Turns one command line into one launch request. run_launcher checks the words and has
 * scan_invocation split the launcher's own options from the words meant for a subcommand or
 * another client; the launch parser turns the latter into the request, and send_wire_request
 * delivers it. The program's name decides how the line is read: quarrin's own names get the full
 * option set, other names are bridges. Start-only, help and version lines end before a password is
 * read. The password is taken after them and dropped once parsing is over, before the request is
 * sent.
 */
#include "quarrin/cli/launcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarrin/base/secret.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/cli/socket_client.hpp"
#include "quarrin/launch/parse.hpp"

// Scanned directly by take_environment_password, which needs the writable entry itself to
// overwrite it, name and value.
extern char** environ;

namespace quarrin::cli {

namespace {

constexpr std::string_view kBridgePrefix = "--bridge=";
constexpr std::string_view kSocketPrefix = "--socket=";
constexpr std::string_view kPasswordVariable = "QUARRIN_LAUNCH_PASSWORD";

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The size test comes first because the subtraction in substr would wrap around for a text shorter
// than the suffix.
bool ends_with_ascii_nocase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

// "--bridge=putty", "--bridge=--bridge=putty": every leading copy of the prefix goes.
std::string attached_value(std::string_view argument, std::string_view prefix) {
  while (argument.starts_with(prefix)) argument.remove_prefix(prefix.size());
  // A value made of nothing but prefixes or blanks, such as "--bridge=--bridge=", comes out empty;
  // scan_invocation reports that as a usage error.
  return trimmed(argument);
}

// The whole line is built first and goes out in one unbuffered write, so it is not pieced together
// on a stderr shared with other processes. The write's result is ignored, since there is nowhere
// left to report it.
void complain(std::string_view message) {
  std::string line;
  line.append(kProgram).append(": ").append(message).append("\n");
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Goes through stdio, so it is flushed at once and does not depend on how the process ends.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Keeps an unset variable (none) apart from one set to nothing (an empty string), which
// default_socket_path reports with different messages. The value is copied, so later changes to
// the environment do not touch it.
std::optional<std::string> lookup(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A password read from somewhere, or the message of its failure.
struct PasswordIntake {
  // Both fields empty means that no password was given, which is no error. When failure is set,
  // run_launcher prints it and exits with 1.
  std::optional<SecretString> password;
  std::optional<std::string> failure;
};

// QUARRIN_LAUNCH_PASSWORD, taken out of the environment at once. unsetenv alone leaves the bytes
// in the process's environment block (readable in /proc/<pid>/environ), so they are overwritten
// in place first.
PasswordIntake take_environment_password() {
  PasswordIntake out;
  char* entry = nullptr;
  for (char** e = environ; e && *e; ++e) {
    // The size test guards the index that follows, and the '=' test keeps out longer names: an
    // entry starting "QUARRIN_LAUNCH_PASSWORD_X=" has '_' at that place.
    const std::string_view item(*e);
    if (item.size() > kPasswordVariable.size() && item.starts_with(kPasswordVariable) &&
        item[kPasswordVariable.size()] == '=') {
      entry = *e;
      break;
    }
  }
  if (!entry) return out;
  // Skips the name and its '=' to reach the value, which runs to the terminating NUL.
  char* value = entry + kPasswordVariable.size() + 1;
  const std::size_t length = std::strlen(value);
  // The order of these steps matters. The value is copied before it is wiped. unsetenv runs while
  // the name is still readable, because it finds the entry by that name. The name and '=' are
  // wiped last, through the pointer kept from the scan, once the entry is out of the list.
  SecretString taken{std::string_view(value, length)};
  secure_wipe(value, length);
  ::unsetenv(std::string(kPasswordVariable).c_str());
  secure_wipe(entry, kPasswordVariable.size() + 1);
  if (!text::is_valid_utf8(taken.view())) {
    out.failure = "QUARRIN_LAUNCH_PASSWORD is not valid UTF-8";
    return out;
  }
  // A value filled from a file or a command often ends in a line break: "pw\r\n" becomes "pw".
  // Line breaks inside the value stay. A value of line breaks alone counts as no password.
  std::string_view kept = taken.view();
  while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.remove_suffix(1);
  if (!kept.empty()) out.password = SecretString(kept);
  return out;
}

// One line of standard input, read a byte at a time so that nothing after it is consumed.
PasswordIntake read_stdin_password() {
  PasswordIntake out;
  SecretString buffer;  // wiped on growth and release, whatever the outcome
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      // A signal interrupted the read before a byte arrived; the same byte is asked for again.
      if (errno == EINTR) continue;
      out.failure = "failed reading password from stdin";
      return out;
    }
    // The end of input closes the line as a newline does, so a password piped without a final
    // newline is accepted whole.
    if (n == 0 || c == '\n') break;
    // Tested after the newline check and before the byte is stored, so a line of exactly
    // kMaxStdinPassword bytes passes and one byte more fails. A trailing '\r' counts towards the
    // limit, as it is removed later.
    if (buffer.size() >= kMaxStdinPassword) {
      out.failure = "password on stdin exceeds maximum length (4096 bytes)";
      return out;
    }
    buffer.push_back(c);
  }
  // Lines ending in CR LF leave their '\r' behind, as the loop stops at the '\n' only.
  std::string_view line = buffer.view();
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return out;
  if (!text::is_valid_utf8(line)) {
    out.failure = "password on stdin is not valid UTF-8";
    return out;
  }
  out.password = SecretString(line);
  return out;
}

// The launcher's own options, which a person may put after the subcommand by habit.
bool is_own_option(std::string_view arg) {
  for (std::string_view o : {"--password-stdin", "--no-launch", "--dry-run-json", "--socket", "--bridge"}) {
    if (arg == o || (arg.starts_with(o) && arg.size() > o.size() && arg[o.size()] == '=')) return true;
  }
  return false;
}

}  // namespace

// Returns a hint when one of the launcher's own options stands after the subcommand. run_launcher
// calls it in two ways: after a parse failure with the error text and no request, and after a
// successful parse with an empty text and the request. The later checks need a request, so a
// failed parse is judged by its error text alone.
std::optional<std::string> misplaced_own_option(const Invocation& inv, std::string_view parse_error,
                                                const launch::LaunchSocketWireRequest* parsed) {
  const auto& args = inv.meta.pass_through;
  // args[0] is the subcommand, so with fewer than two words nothing can be misplaced. A bridge's
  // line belongs to another client's grammar and gets no hint.
  if (inv.mode != Mode::Native || args.size() < 2) return std::nullopt;
  std::optional<std::string> misplaced;
  for (std::size_t i = 1; i < args.size() && !misplaced; ++i) {
    // The word counts only if the parser's message quotes it in full between single quotes, so an
    // unrelated failure gets no misleading hint. With the empty text of a successful parse this
    // matches nothing.
    if (is_own_option(args[i]) && parse_error.find("'" + args[i] + "'") != std::string_view::npos) misplaced = args[i];
  }
  if (!misplaced && parsed && args[0] == "open") {
    // "open" reads one URL or file and ignores what follows: an option there would be lost.
    for (std::size_t i = 2; i < args.size() && !misplaced; ++i) {
      if (is_own_option(args[i])) misplaced = args[i];
    }
  }
  if (!misplaced && parsed && (args[0] == "ssh" || args[0] == "sftp") && parsed->local_command) {
    // After a "--" and the destination ssh takes it for the remote command, whose program it
    // cannot be.
    const auto& words = parsed->local_command->arguments;
    // Written as i + 2 < size so that a short list cannot wrap around. For the words "--", "host",
    // "--no-launch", i is 0 and the word two places on is the one tested. The search ends at the
    // first "--", as later ones belong to the remote command.
    for (std::size_t i = 0; i + 2 < words.size(); ++i) {
      if (words[i].view() != "--") continue;
      if (is_own_option(words[i + 2].view())) misplaced = std::string(words[i + 2].view());
      break;
    }
  }
  if (!misplaced) return std::nullopt;
  // Drops an attached value, so "--bridge=putty" is named as "--bridge" in the hint and its value
  // is shown as a placeholder.
  const std::string name = misplaced->substr(0, misplaced->find('='));
  return "quarrin's own option " + name + " goes before the subcommand: quarrin " + name +
         (name == "--socket" || name == "--bridge" ? " <value>" : "") + " " + args[0] + " ...";
}

// Cuts at either kind of slash, drops a final ".exe" in any case and lowers the rest:
// "/opt/x/PLINK.EXE" becomes "plink". A file named just ".exe" keeps its name, and a path ending
// in a slash gives an empty one.
std::string normalized_program_name(std::string_view program_argument) {
  std::string_view base = program_argument;
  if (const auto cut = base.find_last_of("/\\"); cut != std::string_view::npos) base = base.substr(cut + 1);
  if (base.size() > 4 && ends_with_ascii_nocase(base, ".exe")) base.remove_suffix(4);
  return text::ascii_lower(base);
}

// An empty name counts as the launcher's own, so a missing or odd program argument does not turn
// the line into a bridge.
Mode mode_of(std::string_view normalized_name) {
  return normalized_name.empty() || normalized_name == "quarrin" || normalized_name == "quarrin-cli" ? Mode::Native
                                                                                                     : Mode::Bridge;
}

// Splits the line into the launcher's options and the words passed on, and chooses the dialect.
// The string alternative of the result is a usage error to print. Nothing is read from the process
// here: the environment's dialect comes in as an argument.
std::variant<Invocation, std::string> scan_invocation(std::span<const std::string> argv,
                                                      std::optional<std::string_view> environment_dialect) {
  Invocation inv;
  inv.program = argv.empty() ? std::string(kProgram) : argv.front();
  inv.normalized_name = normalized_program_name(inv.program);
  inv.mode = mode_of(inv.normalized_name);
  const bool native = inv.mode == Mode::Native;
  MetaCli& meta = inv.meta;

  for (std::size_t i = argv.empty() ? 0 : 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // The first word that is no option of the launcher ends the scan, and from there words are
    // kept as typed. In "quarrin ssh --no-launch host" the option therefore reaches the parser,
    // which is the case misplaced_own_option explains.
    if (!meta.pass_through.empty()) {
      meta.pass_through.push_back(arg);
      continue;
    }
    if (arg.starts_with("-psn_0_")) continue;  // a process serial number some launchers add
    // These three long options are read in both modes. The ones below need native mode, because
    // under another client's name "-h" or "-V" may be that client's own option and must be passed
    // on.
    if (arg == "--no-launch") {
      meta.no_launch = true;
    } else if (arg == "--password-stdin") {
      meta.password_stdin = true;
    } else if (arg == "--dry-run-json") {
      meta.dry_run = true;
    } else if (native && (arg == "-h" || arg == "--help")) {
      meta.help = true;
    } else if (native && (arg == "-V" || arg == "--version")) {
      meta.version = true;
    } else if (native && (arg == "--bridge" || arg == "--socket")) {
      const bool bridge = arg == "--bridge";
      std::optional<std::string> value;
      // Takes the next word whatever it looks like and moves i past it, so it is not scanned
      // again. A value of blanks alone is reported like a missing one.
      if (i + 1 < argv.size()) value = trimmed(argv[++i]);
      if (!value || value->empty()) {
        return std::string(bridge ? "missing value for --bridge <kind>" : "missing value for --socket <path>");
      }
      (bridge ? meta.bridge_dialect : meta.socket_path) = std::move(value);
    } else if (native && (arg.starts_with(kBridgePrefix) || arg.starts_with(kSocketPrefix))) {
      const bool bridge = arg.starts_with(kBridgePrefix);
      std::string value = attached_value(arg, bridge ? kBridgePrefix : kSocketPrefix);
      if (value.empty())
        return std::string(bridge ? "--bridge value cannot be empty" : "--socket path cannot be empty");
      (bridge ? meta.bridge_dialect : meta.socket_path) = std::move(value);
    } else {
      meta.pass_through.push_back(arg);
    }
  }

  // --bridge wins over the environment, and a blank environment value counts as unset.
  if (meta.bridge_dialect) {
    inv.dialect = meta.bridge_dialect;
  } else if (environment_dialect && !text::is_blank(*environment_dialect)) {
    inv.dialect = trimmed(*environment_dialect);
  }
  // With no words to pass on, an iTerm name or dialect, in any case, only asks for Quarrin to be
  // started. Any word passed on makes it an ordinary request.
  if (meta.pass_through.empty()) {
    const std::string dialect = inv.dialect ? text::ascii_lower(*inv.dialect) : std::string();
    inv.start_only =
        inv.normalized_name == "iterm" || inv.normalized_name == "iterm2" || dialect == "iterm" || dialect == "iterm2";
  }
  // Runs after start_only is known, so that an iTerm line without words does not print help.
  // "quarrin" alone and "quarrin --no-launch" both end here with the general help.
  if (native && meta.pass_through.empty() && !inv.start_only && !meta.version) meta.help = true;
  // With a foreign dialect the first word is no subcommand of quarrin's, so "-h" there is left to
  // that dialect. No dialect and "native" both mean quarrin's own grammar.
  const bool own_grammar = !inv.dialect || text::ascii_lower(*inv.dialect) == "native";
  if (native && own_grammar && asks_for_subcommand_help(meta.pass_through)) meta.help_for = meta.pass_through.front();
  return inv;
}

// Tells a request for help from a "-h" that is an option's value or belongs to a program or remote
// command. It must know which options take a value: one added to a subcommand's parser but not
// here would have its value read as a word of its own.
bool asks_for_subcommand_help(std::span<const std::string> args) {
  if (args.empty()) return false;
  const std::string& sub = args.front();
  const auto is_help = [](std::string_view a) { return a == "-h" || a == "--help"; };
  // Only the word right after "open" counts, since the words after that are ignored.
  if (sub == "open") return args.size() >= 2 && is_help(args[1]);
  if (sub == "rdp") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string_view a = args[i];
      if (is_help(a)) return true;
      static constexpr std::string_view kWithValue[] = {
          "-p", "--port",    "-u",      "--user",   "--username", "-d",           "--domain",
          "-g", "--gateway", "--width", "--height", "--proxy",    "--proxy-addr", "--badge"};
      // Steps over the option's value: in "rdp -u -h host" the "-h" is a user name and does not
      // ask for help. Unlike exec and ssh, the search goes on past the host.
      if (std::find(std::begin(kWithValue), std::end(kWithValue), a) != std::end(kWithValue)) ++i;
    }
    return false;
  }
  if (sub == "exec") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string_view a = args[i];
      if (is_help(a)) return true;
      // The value of these options is skipped, while "--hold" takes none. In "exec --cwd /tmp ls
      // --help" the scan stops at "ls", and the "--help" stays with that program.
      if (a == "--name" || a == "--badge" || a == "--cwd") {
        ++i;
      } else if (a != "--hold") {
        return false;  // "--", the program, or a word the parser refuses
      }
    }
    return false;
  }
  if (sub == "ssh" || sub == "sftp") {
    // OpenSSH's options as getopt reads them, up to the destination: a letter that takes a value
    // takes the rest of its word or the next one.
    constexpr std::string_view kValueLetters = "pPliJoBDEFILOQRSWbcemw";
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string_view a = args[i];
      if (is_help(a)) return true;
      if (a == "--proxy" || a == "--badge" || a == "--proxy-addr") {
        ++i;
        continue;
      }
      if (a == "--sftp") continue;
      // A word without a leading dash is the destination; it, a lone "-" and "--" end the options.
      // So "ssh host -h" does not ask for quarrin's help.
      if (a.size() < 2 || a[0] != '-' || a == "--") return false;
      // Walks a group of letters up to the first that takes a value. In "-vp 22" the p is the last
      // letter, so the next word is skipped as its value; in "-p22" the value is inside the word
      // and nothing is skipped.
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (kValueLetters.find(a[k]) == std::string_view::npos) continue;
        if (k + 1 == a.size()) ++i;
        break;
      }
    }
  }
  return false;
}

// Builds the help of one subcommand as a list of lines, joined at the end. The ssh and sftp texts
// share one list, which is adjusted after it is filled.
std::string subcommand_usage(std::string_view subcommand) {
  auto option = [](std::string_view name, std::string_view what) {
    std::string line = "\t";
    line.append(name);
    // Pads the name to 30 columns, with at least one blank for a longer one: "-h, --help" has 10
    // characters and gets 20. An empty name gives a continuation line under the descriptions.
    line.append(name.size() < 30 ? 30 - name.size() : 1, ' ');
    line.append(what);
    return line;
  };
  std::vector<std::string> lines;
  if (subcommand == "open") {
    lines = {"Usage: quarrin open <LINK | FILE>", "",
             "Opens one ssh://, sftp://, rdp://, ms-rd:, jms:// or quarrin:// link, or one .rdp or .xsh",
             "connection file, in Quarrin. Words after it are ignored."};
  } else if (subcommand == "ssh" || subcommand == "sftp") {
    const bool sftp = subcommand == "sftp";
    lines = {sftp ? "Usage: quarrin sftp [OPENSSH-OPTIONS] [user@]host[:/path]"
                  : "Usage: quarrin ssh [OPENSSH-OPTIONS] [user@]host [OPENSSH-OPTIONS] [command...]",
             "",
             sftp ? "Opens an SSH tab with its SFTP panel, at the path when one is given."
                  : "Opens an SSH tab. From the first word after the host that is no option (or after \"--\") the",
             sftp ? "" : "words are a remote command, which runs through the system's ssh after confirmation.",
             "",
             sftp ? "OpenSSH's options are read as sftp reads them (-P, -i, -J, -o ...). Options only the system's"
                  : "OpenSSH's options are read as ssh reads them (-p, -l, -i, -J, -o ...). Options only the system's",
             sftp ? "sftp has (-b, -D, -S ...) and those that run local programs or load code (ProxyCommand,"
                  : "ssh has (-L, -N ...) and those that run local programs or load code (ProxyCommand, LocalCommand,",
             sftp ? "LocalCommand, Match, Include, -F, -I ...) hand the command line, as typed, to the system's sftp"
                  : "Match, Include, -F, -I, -E ...) hand the command line, as typed, to the system's ssh in a",
             sftp ? "in a Quarrin tab after confirmation in Quarrin's Launch Guard."
                  : "Quarrin tab after confirmation in Quarrin's Launch Guard.",
             "",
             "OPTIONS OF QUARRIN'S OWN:",
             option("--sftp", "Open the SFTP panel beside the terminal"),
             option("--proxy <kind>", "Reach the host through a proxy: http, socks5 or tovan"),
             option("--proxy-addr <host:port>", "The proxy's address"),
             option("--badge <text>", "The label the tab wears"),
             option("-h, --help", "Print this help message")};
    // What OpenSSH's forwarding options do here: Quarrin's own sessions forward neither the agent
    // nor the display, and a line handed to the system's client keeps them as typed.
    const std::vector<std::string> forwarding =
        sftp
            ? std::vector<std::string>{"FORWARDING:",
                                       option("-A",
                                              "Agent forwarding: Quarrin's SFTP panel forwards no agent; the system's"),
                                       option("", "sftp forwards your ssh-agent when the line goes to it"),
                                       option("-X <sftp_option>",
                                              "sftp's own protocol setting (buffer=N, nrequests=N), not X11: the"),
                                       option("", "line goes to the system's sftp"),
                                       option("-Y", "No option of sftp (ssh's trusted X11 forwarding): refused"),
                                       ""}
            : std::vector<std::string>{
                  "FORWARDING:",
                  option("-A", "Agent forwarding: not done in a Quarrin tab; the system's ssh forwards"),
                  option("", "your ssh-agent when the line goes to it"),
                  option("-X", "X11 forwarding: not done in a Quarrin tab; the system's ssh forwards"),
                  option("", "your display when the line goes to it"),
                  option("-Y", "Trusted X11 forwarding: as -X, with the server's X programs not held"),
                  option("", "to the X11 SECURITY extension's limits"),
                  "\tQuarrin's own sessions forward neither: a server handed your agent could sign with your",
                  "\tkeys, one handed your display could read what you type.",
                  ""};
    // The heading is found by its exact text, which must match the one in the list above; if it
    // did not, find would give the end and the section would land after the options.
    lines.insert(std::find(lines.begin(), lines.end(), "OPTIONS OF QUARRIN'S OWN:"), forwarding.begin(),
                 forwarding.end());
    if (sftp) {
      // The sftp text has one sentence where ssh's has two lines, which leaves two blank lines in
      // a row at indexes 3 and 4; one of them goes. The index must follow any change to the lines
      // before it.
      lines.erase(lines.begin() + 3);
      // sftp always opens the panel.
      std::erase_if(lines, [](const std::string& line) { return line.starts_with("\t--sftp "); });
    }
  } else if (subcommand == "rdp") {
    lines = {"Usage: quarrin rdp [OPTIONS] [user@]host[:port]",
             "       quarrin rdp <file.rdp | rdp:// link>",
             "",
             "Opens a remote desktop, unsaved; its secrets stay in memory only.",
             "",
             "OPTIONS:",
             option("-p, --port <port>", "The port (default 3389)"),
             option("-u, --user <name>", "The user (wins over a user before the host)"),
             option("-d, --domain <domain>", "The Windows domain"),
             option("-g, --gateway <host[:port]>", "An RD Gateway to go through"),
             option("--width <px>", "The desktop's width"),
             option("--height <px>", "The desktop's height"),
             option("--proxy <kind>", "Reach the host through a proxy: http, socks5 or tovan"),
             option("--proxy-addr <host:port>", "The proxy's address"),
             option("--badge <text>", "The label the tab wears"),
             option("-h, --help", "Print this help message")};
  } else if (subcommand == "exec") {
    lines = {"Usage: quarrin exec [OPTIONS] [--] <program> [args...]",
             "",
             "Runs a local program in a Quarrin tab, after confirmation in Quarrin's Launch Guard. Every word",
             "after the program is its own.",
             "",
             "OPTIONS:",
             option("--hold", "Keep the tab open with an exit notice until Return"),
             option("--cwd <dir>", "The program's working directory"),
             option("--name <text>", "The tab's name"),
             option("--badge <text>", "The label the tab wears"),
             option("-h, --help", "Print this help message")};
  }
  lines.emplace_back("");
  lines.emplace_back("See quarrin(1).");
  std::string out;
  for (const auto& line : lines) {
    // The separator is left out while the text is empty, so leading blank lines vanish. A
    // subcommand not known here has just the two closing lines and yields "See quarrin(1)." alone.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Returns either a path or an error text, never both. The environment comes in as a function, so
// the result depends on that lookup alone. No file is touched.
ResolvedPath default_socket_path(const EnvLookup& getenv) {
  const std::string tail = "Quarrin/launch.sock";
  auto under = [&](std::string dir, std::string_view middle) {
    if (!dir.ends_with('/')) dir += '/';
    return ResolvedPath{dir.append(middle).append(tail), {}};
  };
  // A relative or empty XDG_DATA_HOME is passed over without an error and HOME is tried. "/data"
  // gives "/data/Quarrin/launch.sock"; a HOME of "/home/u" gives
  // "/home/u/.local/share/Quarrin/launch.sock".
  if (auto data = getenv("XDG_DATA_HOME"); data && data->starts_with('/')) return under(*data, "");
  const std::string prefix = "cannot resolve Quarrin launch.sock path: ";
  const auto home = getenv("HOME");
  if (!home) return {{}, prefix + "HOME environment variable is not set"};
  if (home->empty()) return {{}, prefix + "HOME environment variable is empty"};
  if (!home->starts_with('/')) return {{}, prefix + "HOME must be an absolute path"};
  return under(*home, ".local/share/");
}

std::string help_text() {
  auto option = [](std::string_view name, std::string_view what) {
    std::string line = "\t";
    line.append(name);
    // Same layout as in subcommand_usage, but with a column of 20.
    line.append(name.size() < 20 ? 20 - name.size() : 1, ' ');
    line.append(what);
    return line;
  };
  const std::string title = std::string(kProgram) + " " + std::string(kVersion) +
                            " \u2014 Universal Bastion, VPN & SSH/SFTP/RDP Launcher for Quarrin";
  const std::string lines[] = {
      title,
      "",
      "Hands one launch request to the running Quarrin on launch.sock, starting Quarrin (beside this",
      "program, else from PATH) and waiting up to 8 s for it. Started under another client's name",
      "(ssh, putty, plink, SecureCRT, Xshell, mstsc, iTerm, ...) it reads that client's command line.",
      "",
      "USAGE:",
      "\tquarrin [META-OPTIONS] <SUBCOMMAND | URL | FILE | SSH-ARGS...>",
      "\tquarrin open <ssh:// | sftp:// | rdp:// | jms:// | quarrin:// | file.rdp | file.xsh>",
      "\tquarrin ssh [OpenSSH flags] [user@]host [OpenSSH flags] [command...]",
      "\tquarrin sftp [OpenSSH flags] [user@]host[:/path]",
      "\tquarrin rdp [options] [user@]host[:port]",
      "\tquarrin exec [--hold] [--cwd <dir>] [--] <program> [args...]",
      "",
      "META-OPTIONS (before the subcommand, URL or file):",
      option("--bridge <kind>",
             "Dialect bridge mode (openssh|securecrt|putty|xshell|mstsc|iterm|vpn_cli|url_or_file|native)"),
      option("--socket <path>",
             "Path to Quarrin launch.sock (default: $XDG_DATA_HOME/Quarrin/launch.sock, else "
             "~/.local/share/Quarrin/launch.sock)"),
      option("--no-launch", "Fail immediately instead of launching Quarrin when not running"),
      option("--password-stdin", "Read ephemeral session password from stdin (one line, at most 4096 bytes)"),
      option("--dry-run-json", "Validate and print redacted wire JSON without connecting to launch.sock"),
      option("-V, --version", "Print version information"),
      option("-h, --help", "Print this help message"),
      "",
      "ENVIRONMENT:",
      "\tQUARRIN_LAUNCH_PASSWORD  Ephemeral session password, taken out of the environment at once",
      "\tQUARRIN_BRIDGE_DIALECT   Dialect to read when no --bridge is given",
      "",
      "EXIT STATUS:",
      "\t0 the request was handed over; 1 Quarrin refused it or could not be reached, or the password",
      "\tcould not be read; 2 a usage error or a command line the parser refused.",
      "",
      "See quarrin(1).",
  };
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Returns the exit status. The order of the steps is part of its behaviour: the line is scanned
// first, the cases that need no request end next, and the password is read only when a request
// will be built.
int run_launcher(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Starts at 1, so the program's own name is not checked. The number in the message is the word's
  // position, counted from 1.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!text::is_valid_utf8(args[i])) {
      complain("argument " + std::to_string(i) + " is not valid UTF-8");
      return 2;
    }
  }
  std::optional<std::string> environment_dialect = lookup("QUARRIN_BRIDGE_DIALECT");
  if (environment_dialect && !text::is_valid_utf8(*environment_dialect)) {
    complain("QUARRIN_BRIDGE_DIALECT is not valid UTF-8");
    return 2;
  }
  auto scanned = scan_invocation(args, environment_dialect);
  if (auto* error = std::get_if<std::string>(&scanned)) {
    complain(*error);
    return 2;
  }
  const Invocation inv = std::get<Invocation>(std::move(scanned));
  const MetaCli& meta = inv.meta;

  std::optional<std::string> socket_path = meta.socket_path;
  // A default path is looked for only when a connection will follow, so help, version and dry runs
  // work without a usable HOME. A path given with --socket skips the lookup.
  if (!socket_path && !meta.help && !meta.help_for && !meta.version && !inv.start_only && !meta.dry_run) {
    auto resolved = default_socket_path(lookup);
    if (!resolved.error.empty()) {
      complain(resolved.error);
      return 2;
    }
    socket_path = std::move(resolved.path);
  }

  if (inv.start_only) {
    if (!meta.no_launch && !meta.dry_run) {
      try {
        spawn_quarrin_app();
      } catch (const ClientError&) {
        // A start-only invocation says nothing either way.
      }
    }
    return 0;
  }
  // Several of these can be set at once; the order of the tests decides. "quarrin --version
  // --help" prints the help.
  if (meta.help) {
    print(help_text());
    return 0;
  }
  if (meta.help_for) {
    print(subcommand_usage(*meta.help_for));
    return 0;
  }
  if (meta.version) {
    print(std::string(kProgram) + " " + std::string(kVersion));
    return 0;
  }

  std::optional<SecretString> password;
  {
    // Taken even when --password-stdin is given, so the variable leaves the environment in either
    // case. It also happens before send_wire_request may start Quarrin, so that process finds no
    // such variable to inherit.
    PasswordIntake env = take_environment_password();
    if (env.failure) {
      complain(*env.failure);
      return 1;
    }
    password = std::move(env.password);
  }
  if (meta.password_stdin) {
    PasswordIntake in = read_stdin_password();
    if (in.failure) {
      complain(*in.failure);
      return 1;
    }
    // A password from stdin replaces the environment's. An empty line on stdin leaves the
    // environment's in place.
    if (in.password) password = std::move(in.password);
  }

  std::optional<std::string> cwd;
  {
    // Uses the form that reports by error code: a folder that was deleted or cannot be read gives
    // no cwd, and the launch goes on without one.
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    if (!ec) cwd = here.string();
  }
  launch::LaunchSocketWireRequest request;
  try {
    // Tells the parser whether the line was typed for quarrin itself or came under another
    // client's name. It depends on the program's name alone; a --bridge option does not change it.
    const auto trust =
        inv.mode == Mode::Native ? launch::CommandLineTrust::UserTyped : launch::CommandLineTrust::Outside;
    // Taken from password, which is therefore reset only after the parser has returned or thrown.
    launch::PasswordView view;
    if (password) view = password->view();
    request = launch::parse_cli_invocation_with_dialect(
        inv.program, meta.pass_through, cwd ? std::optional<std::string_view>(*cwd) : std::nullopt, view,
        inv.dialect ? std::optional<std::string_view>(*inv.dialect) : std::nullopt, trust);
  } catch (const launch::LaunchParseError& e) {
    password.reset();
    const auto hint = misplaced_own_option(inv, e.what(), nullptr);
    complain(hint ? std::string(e.what()) + "; " + *hint : std::string(e.what()));
    return 2;
  }
  password.reset();  // only the parser's fallback: the request holds what it took
  // The line parsed, but an option of the launcher may have been ignored or taken as a remote
  // command. It is refused here, before a request with a lost option goes out.
  if (const auto hint = misplaced_own_option(inv, {}, &request)) {
    complain(*hint);
    return 2;
  }

  const pid_t parent = ::getppid();
  // A parent of 1 means the caller has ended and init adopted this process, and 0 a parent outside
  // this PID namespace. Neither names the caller, so the launcher's own pid is used.
  request.caller_pid = parent > 1 ? parent : ::getpid();

  // Stops before the socket path is needed, so socket_path may be empty here. A redacted copy is
  // printed in place of the request itself.
  if (meta.dry_run) {
    print(launch::to_pretty_json(request.redacted_clone()).view());
    return 0;
  }
  // The cases that skip the path lookup above have all returned by now; the test guards the
  // dereference below if another such case is added.
  if (!socket_path) {
    complain("launch.sock path could not be resolved");
    return 2;
  }
  try {
    const auto reply = send_wire_request(*socket_path, meta.no_launch, request);
    if (reply.ok) return 0;
    // The reply's error text is preferred, then its message, then a fixed text, so a refusal
    // prints something even when the reply gives no reason.
    complain(reply.error ? *reply.error : reply.message ? *reply.message : "launch rejected by Quarrin");
    return 1;
  } catch (const ClientError& e) {
    complain(e.what());
    return 1;
  }
}

}  // namespace quarrin::cli
