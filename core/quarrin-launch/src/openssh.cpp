// OpenSSH client command lines: an SSH session the application opens itself when the spec can
// express everything asked for, otherwise a local command running /usr/bin/ssh (or sftp) with
// the same arguments for the application to confirm.
#include <algorithm>

#include "internal.hpp"
#include "quarrin/launch/validate.hpp"

namespace quarrin::launch {

using namespace detail;

namespace detail {

namespace {

// What ssh's configuration reader takes for white space.
constexpr std::string_view kSshBlanks = " \t\r\n";

std::string_view skip_blanks(std::string_view s) {
  const auto n = s.find_first_not_of(kSshBlanks);
  return n == std::string_view::npos ? s.substr(s.size()) : s.substr(n);
}

// One word of a configuration line as ssh takes it: up to white space, '=' or a double quote,
// a quoted part running to the next quote (the quotes dropped), then the separator and the
// white space after it. `separated` is false when the word ran to the end of the line.
std::optional<std::string> take_openssh_word(std::string_view& s, bool& separated) {
  const auto p = s.find_first_of(" \t\r\n\"=");
  if (p == std::string_view::npos) {
    std::string word(s);
    s = s.substr(s.size());
    separated = false;
    return word;
  }
  separated = true;
  std::string word(s.substr(0, p));
  if (s[p] == '"') {
    const auto q = s.find('"', p + 1);
    if (q == std::string_view::npos) return std::nullopt;
    word.append(s.substr(p + 1, q - p - 1));
    s = skip_blanks(s.substr(q + 1));
    return word;
  }
  const bool equals = s[p] == '=';
  s = skip_blanks(s.substr(p + 1));
  if (!equals && !s.empty() && s.front() == '=') s = skip_blanks(s.substr(1));
  return word;
}

// Options of the OpenSSH clients that take a value, and those of them that run a local program
// or load code (a configuration file or batch file holding such settings included).
struct OpensshFlags {
  std::string_view with_value;
  std::string_view local_code;
};
constexpr OpensshFlags kSshFlags{"BDEFIJLOQRSWbceilmopw", "EFI"};
constexpr OpensshFlags kScpFlags{"DFJPSXcilo", "DFS"};
constexpr OpensshFlags kSftpFlags{"BDFJPRSXbcilos", "DFSb"};

const OpensshFlags& flags_of(std::string_view program) {
  if (program == "scp") return kScpFlags;
  if (program == "sftp") return kSftpFlags;
  return kSshFlags;
}

// One option word (a cluster of letters after '-') as getopt reads it: the value of a value
// letter is the rest of the word or the next word (then `i` moves past it).
void visit_local_code_cluster(Words words, std::size_t& i, const OpensshFlags& flags, const LocalCodeVisitor& visit) {
  const std::string_view word = words[i];
  for (std::size_t k = 1; k < word.size(); ++k) {
    const char letter = word[k];
    if (flags.with_value.find(letter) == std::string_view::npos) continue;
    std::string_view value;
    if (k + 1 < word.size()) {
      value = word.substr(k + 1);
    } else if (i + 1 < words.size()) {
      value = words[++i];
    }
    if (flags.local_code.find(letter) != std::string_view::npos) {
      visit({letter, {}, value});
    } else if (letter == 'o') {
      if (auto line = split_openssh_line(value); line && is_local_code_keyword(line->keyword)) {
        visit({'o', line->keyword, line->value.value_or("")});
      }
    }
    return;
  }
}

bool is_option_word(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w != "--"; }

// A setting handed on as a configuration line: only one with a value counts, so that a bare
// word ("match") in a tool's own option is not taken for one.
void visit_local_code_line(std::string_view line, const LocalCodeVisitor& visit) {
  const auto split = split_openssh_line(line);
  if (split && split->value && !split->value->empty() && is_local_code_keyword(split->keyword)) {
    visit({'o', split->keyword, *split->value});
  }
}

void throw_refusal(const LocalCodeFinding& f) {
  throw refused_local_code(f.keyword.empty() ? std::string("-") + f.letter : "-o " + f.keyword);
}

}  // namespace

Error refused_local_code(std::string_view what) {
  return Error::malformed("SSH option '" + std::string(what) +
                          "' runs local programs and is refused for launches from outside the user's own command line");
}

std::optional<OpensshLine> split_openssh_line(std::string_view line) {
  while (!line.empty() && (kSshBlanks.find(line.back()) != std::string_view::npos || line.back() == '\f')) {
    line.remove_suffix(1);
  }
  bool separated = false;
  std::optional<std::string> keyword = take_openssh_word(line, separated);
  if (keyword && keyword->empty() && separated) keyword = take_openssh_word(line, separated);
  if (!keyword || keyword->empty() || keyword->front() == '#') return std::nullopt;
  OpensshLine out;
  out.keyword = text::ascii_lower(*keyword);
  if (separated) out.value = line;
  return out;
}

std::optional<std::string> openssh_keyword(std::string_view line) {
  auto split = split_openssh_line(line);
  if (!split) return std::nullopt;
  return std::move(split->keyword);
}

bool is_local_code_keyword(std::string_view key) {
  // ssh_config(5): each names a program ssh runs or a library it loads, enables one, or reads
  // further settings that may.
  static constexpr std::string_view kKeys[] = {"proxycommand",        "localcommand",  "permitlocalcommand",
                                               "knownhostscommand",   "xauthlocation", "pkcs11provider",
                                               "securitykeyprovider", "match",         "include"};
  for (std::string_view k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

std::optional<std::string_view> openssh_family(std::string_view program) {
  const std::string lower = text::ascii_lower(program_basename(program));
  if (lower == "ssh" || lower == "slogin") return "ssh";
  if (lower == "scp") return "scp";
  if (lower == "sftp") return "sftp";
  return std::nullopt;
}

void visit_local_code_ssh_words(Words words, std::string_view program, const LocalCodeVisitor& visit) {
  const OpensshFlags& flags = flags_of(program);
  // Options come before the destination and, for ssh, again right after it; "--" ends them.
  bool destination_seen = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--") return;
    if (is_option_word(w)) {
      visit_local_code_cluster(words, i, flags, visit);
      continue;
    }
    if (destination_seen || program != "ssh") return;
    destination_seen = true;
  }
}

void visit_local_code_passed_words(Words words, const LocalCodeVisitor& visit) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w.starts_with("--")) {
      if (const auto eq = w.find('='); eq != std::string_view::npos) {
        // gcloud --ssh-flag="-o ProxyCommand=..." hands ssh the value's words.
        const std::string_view value = w.substr(eq + 1);
        std::vector<std::string_view> pieces;
        for (std::size_t a = 0; a < value.size();) {
          const auto b = std::min(value.find(' ', a), value.size());
          if (b > a) pieces.emplace_back(value.substr(a, b - a));
          a = b + 1;
        }
        visit_local_code_passed_words(pieces, visit);
        visit_local_code_line(value, visit);
      } else if (i + 1 < words.size()) {
        visit_local_code_line(words[i + 1], visit);
      }
      continue;
    }
    if (is_option_word(w)) visit_local_code_cluster(words, i, kSshFlags, visit);
  }
}

void refuse_local_code_ssh_words(Words words, std::string_view program) {
  visit_local_code_ssh_words(words, program, throw_refusal);
}

void refuse_local_code_passed_words(Words words) { visit_local_code_passed_words(words, throw_refusal); }

}  // namespace detail

namespace {

constexpr std::string_view kValueLetters = "pPliJoBDEFILOQRSWbcemw";
constexpr std::string_view kPlainFlags = "46ACTXYakqtvxy";
constexpr std::string_view kSystemFlags = "GKMNfs";

constexpr std::string_view kIgnoredKeys[] = {"loglevel",
                                             "compression",
                                             "tcpkeepalive",
                                             "forwardagent",
                                             "connecttimeout",
                                             "identitiesonly",
                                             "userknownhostsfile",
                                             "serveraliveinterval",
                                             "serveralivecountmax",
                                             "pubkeyauthentication",
                                             "stricthostkeychecking",
                                             "passwordauthentication",
                                             "preferredauthentications",
                                             "kbdinteractiveauthentication"};

// What the command line sets explicitly. ssh keeps the first value it is given for each (from
// -p, -l, -i, -J or -o alike), so a later one is checked but does not replace it.
struct Slots {
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> identity;
  std::optional<std::string> jump;
  std::optional<std::string> hostname;
};

template <class T>
void first_wins(std::optional<T>& slot, T value) {
  if (!slot) slot = std::move(value);
}

// Key and value of one -o setting, read as ssh reads it ("Key=Value", "Key Value", a quoted
// key); the value trimmed and without surrounding double quotes.
std::pair<std::string, std::string> split_o_option(std::string_view given) {
  std::optional<OpensshLine> line = split_openssh_line(given);
  if (!line || !line->value) throw Error::malformed("malformed -o option '" + std::string(given) + "'");
  std::string_view value = text::trim(*line->value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return {std::move(line->keyword), std::string(value)};
}

// True when the setting is honoured by the spec, false when only the system client can.
bool apply_openssh_o_option(std::string_view given, Slots& slots, CommandLineTrust trust) {
  auto [key, value] = split_o_option(given);
  if (trust == CommandLineTrust::Outside && is_local_code_keyword(key)) throw refused_local_code("-o " + key);
  if (key == "port") {
    first_wins(slots.port, parse_port_str(value));
  } else if (key == "user") {
    first_wins(slots.user, validate_safe_username(value));
  } else if (key == "hostname") {
    first_wins(slots.hostname, validate_safe_host(value));
  } else if (key == "proxyjump") {
    first_wins(slots.jump, validate_safe_jump_spec(value));
  } else if (key == "identityfile") {
    first_wins(slots.identity, validate_safe_path_arg(value));
  } else {
    for (std::string_view k : kIgnoredKeys) {
      if (key == k) return true;
    }
    return false;
  }
  return true;
}

}  // namespace

static LaunchSocketWireRequest parse_openssh_cli_unshown(std::span<const std::string> args,
                                                         std::optional<std::string_view> cwd, PasswordView password,
                                                         std::string_view origin, std::string_view dialect, bool sftp,
                                                         CommandLineTrust trust) {
  if (args.empty()) throw Error::empty_input();
  if (args.size() == 1 && (args[0].starts_with("ssh://") || args[0].starts_with("sftp://"))) {
    return apply_fallback_password(parse_launch_url_with_origin(args[0], origin, dialect), password);
  }
  const bool native = dialect == "native";
  // sftp's own grammar, not ssh's with the panel open (--sftp).
  const bool sftp_program = sftp;
  std::vector<std::string> forwarded;
  std::vector<std::string> command;
  std::optional<std::string> destination;
  std::size_t destination_at = 0;  // its index in `forwarded`
  // ssh reads options before the destination and, unless a "--" came right before it, again
  // after it until a word that is no option or a "--"; everything after that is the remote
  // command. sftp reads options before its destination only.
  enum class Reading : std::uint8_t { BeforeDestination, AfterDestination, Command };
  Reading reading = Reading::BeforeDestination;
  bool after_double_dash = false, dashes_before_destination = false;
  Slots slots;
  std::string proxy_type = "none";
  std::optional<std::string> proxy_addr, badge;
  bool needs_system_client = false;

  const auto take_long_value = [&](std::size_t& i, std::string_view option) -> const std::string& {
    if (i + 1 >= args.size()) throw Error::malformed("missing value for " + std::string(option));
    return args[++i];
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.find('\0') != std::string::npos) throw Error::malformed("NUL byte forbidden in SSH arguments");
    if (reading == Reading::Command) {
      command.push_back(arg);
      forwarded.push_back(arg);
      continue;
    }
    if (after_double_dash) {
      destination = arg;
      destination_at = forwarded.size();
      dashes_before_destination = true;
      forwarded.push_back(arg);
      reading = Reading::Command;
      continue;
    }
    if (arg == "--") {
      forwarded.push_back(arg);
      if (reading == Reading::BeforeDestination) {
        after_double_dash = true;
      } else {
        reading = Reading::Command;
      }
      continue;
    }
    if (native && (arg == "--sftp" || arg == "--proxy" || arg == "--badge" || arg == "--proxy-addr")) {
      if (arg == "--sftp") {
        sftp = true;
      } else if (arg == "--proxy") {
        const std::string word = text::ascii_lower(take_long_value(i, arg));
        if (word == "tovan") {
          proxy_type = "tovan";
          proxy_addr = std::string(kTovanProxyAddr);
        } else if (word == "http" || word == "socks5") {
          proxy_type = word;
        } else {
          throw Error::malformed("unsupported --proxy '" + word + "'");
        }
      } else if (arg == "--badge") {
        const std::string& value = take_long_value(i, arg);
        ensure_no_control_chars("badge", value);
        badge = value;
      } else {
        const std::string& value = take_long_value(i, arg);
        ensure_no_control_chars("proxy_addr", value);
        proxy_addr = value;
      }
      continue;
    }
    if (arg.size() >= 2 && arg[0] == '-') {
      forwarded.push_back(arg);
      // A cluster of flags as getopt reads it (-tt, -4A): a letter that takes a value takes the
      // rest of the word (-p2222, -tp2222) or the next word (-tp 2222), and ends the cluster.
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const char letter = arg[k];
        // -P is sftp's port; ssh releases disagree on it (a flag without a value before 9.4, a
        // configuration tag since), so which word is the destination cannot be told.
        if (letter == 'P' && !sftp) throw Error::malformed("unsupported or unsafe SSH option '" + arg + "'");
        // sftp's -X takes a setting of its own protocol (-X buffer=N), and -Y is no option of
        // sftp (it is ssh's trusted X11 forwarding): sftp itself refuses it.
        if (letter == 'Y' && sftp_program) throw Error::malformed("unsupported or unsafe SSH option '" + arg + "'");
        const bool takes_value =
            kValueLetters.find(letter) != std::string_view::npos || (letter == 'X' && sftp_program);
        if (!takes_value) {
          if (kSystemFlags.find(letter) != std::string_view::npos) {
            needs_system_client = true;
          } else if (kPlainFlags.find(letter) == std::string_view::npos) {
            throw Error::malformed("unsupported or unsafe SSH option '" + arg + "'");
          }
          continue;
        }
        // A configuration file, a key library, a log file (a shell's startup file would run
        // what ssh writes there), and for sftp its ssh program, server program and batch file.
        const std::string_view local_code = sftp ? "DEFISb" : "EFI";
        if (trust == CommandLineTrust::Outside && local_code.find(letter) != std::string_view::npos) {
          throw refused_local_code(std::string("-") + letter);
        }
        std::string value;
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else {
          if (i + 1 >= args.size()) throw Error::malformed("missing argument for '-" + std::string(1, letter) + "'");
          value = args[++i];
          forwarded.push_back(value);
        }
        switch (letter) {
          case 'p': first_wins(slots.port, parse_port_str(value)); break;
          case 'P': first_wins(slots.port, parse_port_str(value)); break;
          case 'l': first_wins(slots.user, validate_safe_username(value)); break;
          case 'i': first_wins(slots.identity, validate_safe_path_arg(value)); break;
          case 'J': first_wins(slots.jump, validate_safe_jump_spec(value)); break;
          case 'o':
            ensure_no_control_chars("-o option", value);
            if (!apply_openssh_o_option(value, slots, trust)) needs_system_client = true;
            break;
          default: ensure_no_control_chars("SSH flag value", value); needs_system_client = true;
        }
        break;
      }
      continue;
    }
    if (reading == Reading::AfterDestination) {
      reading = Reading::Command;
      command.push_back(arg);
      forwarded.push_back(arg);
      continue;
    }
    // ssh looks at the word before the destination as it was handed on: a "--" there, even as
    // the value of an option (-l --), ends its options for good.
    const bool options_ended = !forwarded.empty() && forwarded.back() == "--";
    destination = arg;
    destination_at = forwarded.size();
    forwarded.push_back(arg);
    reading = sftp || options_ended ? Reading::Command : Reading::AfterDestination;
  }

  if (!destination) throw Error::unsafe_host("missing target host in SSH invocation");
  if (destination->starts_with('-')) throw Error::unsafe_host(*destination);
  std::optional<std::string> destination_user;
  std::string_view host_part = *destination;
  if (const auto at = host_part.rfind('@'); at != std::string_view::npos) {
    destination_user = validate_safe_username(host_part.substr(0, at));
    host_part = host_part.substr(at + 1);
  }
  std::optional<std::string> remote_path;
  if (sftp) {
    // sftp's [user@]host[:path]: an IPv6 host in brackets keeps its own colons.
    std::size_t colon = std::string_view::npos;
    if (!host_part.starts_with('[')) {
      colon = host_part.find(':');
    } else if (const auto close = host_part.find(']');
               close != std::string_view::npos && close + 1 < host_part.size() && host_part[close + 1] == ':') {
      colon = close + 1;
    }
    if (colon != std::string_view::npos) {
      const std::string_view after = host_part.substr(colon + 1);
      bool is_port = !after.empty() && after.size() <= 5;
      for (char c : after) is_port = is_port && textkit::is_ascii_digit(c);
      is_port = is_port && std::stoul(std::string(after)) <= 65535;
      if (after.empty()) {
        host_part = host_part.substr(0, colon);
      } else if (after.starts_with('/') || !is_port) {
        remote_path = std::string(after);
        host_part = host_part.substr(0, colon);
      }
    }
  }
  const HostPort target = split_host_and_optional_port(host_part);
  const std::string host = validate_safe_host(slots.hostname.value_or(target.host));
  const std::string user =
      validate_safe_username(slots.user.value_or(destination_user.value_or(default_local_username())));

  if (command.empty() && !needs_system_client) {
    LaunchSshWireSpec spec;
    spec.display_name = Text(user_at_host(user, host));
    spec.hostname = Text(host);
    spec.port = slots.port.value_or(target.port.value_or(kSshPort));
    spec.username = Text(user);
    if (password && !password->empty()) spec.password = Text(*password);
    if (slots.identity) spec.private_key_path = Text(*slots.identity);
    if (slots.jump) spec.jump_spec = Text(*slots.jump);
    spec.proxy_type = Text(proxy_type);
    if (proxy_addr) spec.proxy_addr = Text(*proxy_addr);
    spec.open_sftp_panel = sftp;
    if (remote_path) {
      spec.initial_sftp_path =
          Text(validate_safe_remote_path(remote_path->starts_with('/') ? *remote_path : "/" + *remote_path));
    }
    if (badge) {
      spec.badge_label = Text(*badge);
    } else if (auto inferred =
                   native ? infer_command_line_badge(host, proxy_type) : infer_network_badge(host, proxy_type)) {
      spec.badge_label = Text(*inferred);
    }
    LaunchSocketWireRequest request = make_request(origin, dialect, "ssh");
    request.ssh = std::move(spec);
    return request;
  }

  // The arguments go to ssh as they were given: it reads them as they were read here. sftp read
  // none after its destination, but with remote command words it is ssh that runs, which would
  // read options there: a "--" before the destination keeps them the remote command.
  if (sftp && !command.empty() && !dashes_before_destination)
    forwarded.insert(forwarded.begin() + static_cast<std::ptrdiff_t>(destination_at), "--");
  LaunchLocalCommandWireSpec local;
  const std::string executable = sftp && command.empty() ? "/usr/bin/sftp" : "/usr/bin/ssh";
  local.display_name = Text(user_at_host(user, host));
  local.executable = Text(executable);
  local.display_command = Text(textkit::format_display_command(executable, forwarded));
  for (auto& a : forwarded) local.arguments.push_back(SecretString::take(std::move(a)));
  if (cwd) local.working_directory = Text(textkit::utf8_lossy(*cwd));
  local.badge_label = Text(badge.value_or("OpenSSH"));
  LaunchSocketWireRequest request = make_request(origin, dialect, "local_command");
  request.local_command = std::move(local);
  return request;
}

namespace {

std::string describe_local_code(const LocalCodeFinding& f) {
  std::string value(text::trim(f.value));
  if (textkit::any_code_point(value, textkit::is_hidden_format)) value = textkit::show_hidden_format(value);
  if (value.empty()) value = "(no value given)";
  if (f.keyword.empty()) {
    switch (f.letter) {
      case 'F': return "-F reads ssh settings, which can run local programs, from " + value;
      case 'I': return "-I loads a PKCS#11 library into ssh: " + value;
      case 'E': return "-E appends ssh's log to a local file: " + value;
      case 'S': return "-S runs a local program in place of ssh: " + value;
      case 'D': return "-D runs a local program as the SFTP server: " + value;
      case 'b': return "-b runs the commands of a batch file, which can run local programs: " + value;
      default: return std::string("-") + f.letter + " runs local programs: " + value;
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kSentences[] = {
      {"proxycommand", "ProxyCommand runs a local program: "},
      {"localcommand", "LocalCommand runs a local program after login: "},
      {"permitlocalcommand", "PermitLocalCommand lets LocalCommand run local programs: "},
      {"knownhostscommand", "KnownHostsCommand runs a local program: "},
      {"xauthlocation", "XAuthLocation names the local xauth program ssh runs: "},
      {"pkcs11provider", "PKCS11Provider loads a local library into ssh: "},
      {"securitykeyprovider", "SecurityKeyProvider loads a local library into ssh: "},
      {"match", "Match can run local programs (Match exec) and change any setting: "},
      {"include", "Include reads further ssh settings, which can run local programs, from "},
  };
  for (const auto& [key, sentence] : kSentences) {
    if (f.keyword == key) return std::string(sentence) + value;
  }
  return f.keyword + " runs local programs: " + value;
}

}  // namespace

std::vector<std::string> describe_local_code_options(std::string_view executable,
                                                     std::span<const std::string> arguments) {
  std::vector<std::string> notes;
  const auto note = [&](const LocalCodeFinding& f) {
    std::string sentence = describe_local_code(f);
    if (std::find(notes.begin(), notes.end(), sentence) == notes.end()) notes.push_back(std::move(sentence));
  };
  const std::vector<std::string_view> words = views_of(arguments);
  if (const auto family = openssh_family(executable)) {
    visit_local_code_ssh_words(words, *family, note);
  } else if (is_vpn_tool(text::ascii_lower(program_basename(executable)))) {
    visit_local_code_passed_words(words, note);
  }
  return notes;
}

LaunchSocketWireRequest parse_openssh_cli(std::span<const std::string> args, std::optional<std::string_view> cwd,
                                          PasswordView password, std::string_view origin, std::string_view dialect,
                                          bool sftp, CommandLineTrust trust) {
  LaunchSocketWireRequest request = parse_openssh_cli_unshown(args, cwd, password, origin, dialect, sftp, trust);
  show_hidden_characters(request);
  return request;
}

}  // namespace quarrin::launch
