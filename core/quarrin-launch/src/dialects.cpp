// Other clients' command lines as bridge applications hand them over: PuTTY (and plink, KiTTY,
// klink), SecureCRT, Xshell and Xftp, iTerm and mstsc.
#include "dialects.hpp"

#include "internal.hpp"
#include "quarrin/launch/validate.hpp"

namespace quarrin::launch::detail {

namespace {

// The origin handed to every parser and every `make_request` call in this file.
constexpr std::string_view kBridge = "bridge_stub";

// Unlike `chosen_password`, an empty password in `given` still wins over the fallback here. The
// result refers to the text inside `given`, which must stay alive while the view is used.
PasswordView view_of(const OptText& given, PasswordView fallback) {
  return given ? PasswordView(given->view()) : fallback;
}

// A password from the command line, else the one given apart; empty counts as none.
OptText chosen_password(const OptText& given, PasswordView fallback) {
  if (given && !given->empty()) return given;
  if (fallback && !fallback->empty()) return Text(*fallback);
  return std::nullopt;
}

// The parts of a `[user@]host[:port]` word. User and port stay unset when the word lacks them, so
// that each caller can put its flags first and its own default last.
struct Target {
  std::optional<std::string> user;
  std::string host;
  std::optional<std::uint16_t> port;
};

// Only the host is validated here; the user part is returned raw, because SSH and RDP callers
// check it differently. For example `root@db1:2222` gives user `root`, host `db1` and port 2222.
Target split_target(std::string_view target) {
  Target t;
  std::string_view host_part = target;
  // The last `@` divides the word, so `a@b@host` gives user `a@b` and host `host`. A leading `@`
  // yields an empty user, which is not the same as an unset one.
  if (const auto at = target.rfind('@'); at != std::string_view::npos) {
    t.user = std::string(target.substr(0, at));
    host_part = target.substr(at + 1);
  }
  const HostPort hp = split_host_and_optional_port(host_part);
  t.host = validate_safe_host(hp.host);
  t.port = hp.port;
  return t;
}

// The next argument as the value of the flag at `i`, or `missing` as the error.
const std::string& next_value(std::span<const std::string> args, std::size_t& i, std::string_view missing) {
  if (i + 1 >= args.size()) throw Error::malformed(missing);
  // Moves the caller's index onto the value, so the loop's own increment then steps past it and
  // the value is not read again as a flag or host.
  return args[++i];
}

LaunchSocketWireRequest url_launch(std::string_view url, std::string_view dialect, PasswordView password) {
  return apply_fallback_password(parse_launch_url_with_origin(url, kBridge, dialect), password);
}

LaunchSocketWireRequest file_launch(std::string_view path, std::optional<std::string_view> cwd,
                                    std::string_view dialect, PasswordView password) {
  // The path is resolved against the caller's working directory before the file is parsed, since
  // the parser gets no directory of its own.
  const std::string resolved = resolve_path_with_cwd(path, cwd);
  return apply_fallback_password(parse_launch_file_with_origin(resolved, kBridge, dialect), password);
}

LaunchSocketWireRequest local_command(std::string display_name, std::string executable,
                                      std::span<const std::string> arguments, std::optional<std::string_view> cwd) {
  LaunchLocalCommandWireSpec local;
  local.display_name = Text(display_name);
  // Built from the executable and arguments separately, for display; the record keeps them as
  // separate values too, so nothing has to split this text again.
  local.display_command = Text(textkit::format_display_command(executable, arguments));
  local.executable = Text(executable);
  for (const auto& a : arguments) local.arguments.emplace_back(a);
  if (cwd) local.working_directory = Text(textkit::utf8_lossy(*cwd));
  local.badge_label = Text("iTerm2");
  LaunchSocketWireRequest request = make_request(kBridge, "iterm", "local_command");
  request.local_command = std::move(local);
  return request;
}

LaunchSocketWireRequest with_ssh_badge(LaunchSocketWireRequest request, std::string_view badge) {
  // Fills in a badge only where the parser left none. Requests without an SSH record pass through
  // unchanged.
  if (request.ssh && !request.ssh->badge_label) request.ssh->badge_label = Text(badge);
  return request;
}

}  // namespace

// ---- PuTTY -------------------------------------------------------------------------------------

LaunchSocketWireRequest parse_putty_cli(std::span<const std::string> args, PasswordView password,
                                        std::string_view program) {
  // Relies on `program` being lower-cased: `kitty` and `klink` get the KiTTY badge, while `putty`
  // and `plink` get the PuTTY one.
  const std::string_view badge = program.starts_with('k') ? "KiTTY" : "PuTTY";
  std::optional<std::uint16_t> port;
  std::optional<std::string> user, key, jump, target;
  OptText given_password;
  bool sftp = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    ensure_no_control_chars("PuTTY argument", arg);
    // Accepted without effect. Each is skipped as a single word, so a flag that takes a value must
    // not be added here: its value would then be read as the host.
    if (one_of(arg, {"-ssh", "-1", "-2", "-4", "-6", "-A", "-a", "-C", "-v", "-t", "-T", "-agent", "-noagent", "-batch",
                     "-no-antispoof"})) {
      continue;
    }
    if (arg == "-sftp") {
      sftp = true;
    } else if (arg == "-pw") {
      const std::string& value = next_value(args, i, "missing password after -pw");
      // `next_value` has moved past this word, so the check at the top of the loop does not see it
      // and it is repeated here.
      ensure_no_control_chars("password", value);
      given_password = Text(value);
    } else if (arg == "-P" || arg == "-p") {
      port = parse_port_str(next_value(args, i, "missing port after " + arg));
    } else if (arg == "-l") {
      user = validate_safe_username(next_value(args, i, "missing username after -l"));
    } else if (arg == "-i") {
      key = validate_safe_path_arg(next_value(args, i, "missing key file after -i"));
    } else if (arg == "-J" || arg == "-proxyjump") {
      jump = validate_safe_jump_spec(next_value(args, i, "missing jump host after -J"));
    } else if (one_of(arg, {"-telnet", "-rlogin", "-serial", "-raw"})) {
      // Has to come before the general dash case below, which would report these protocols as
      // malformed input rather than as unsupported.
      throw Error::unsupported(arg);
    } else if (!target && looks_like_url(arg)) {
      // A URL settles the launch at once: the words after it are not read, and the password is the
      // one earlier option passed along.
      LaunchSocketWireRequest request = url_launch(arg, "putty", view_of(given_password, password));
      // Set unconditionally, unlike `with_ssh_badge`, so it also replaces a badge that came from
      // the URL.
      if (request.ssh) request.ssh->badge_label = Text(badge);
      return request;
    } else if (arg.starts_with('-')) {
      throw Error::malformed("unsupported PuTTY flag '" + arg + "'");
    } else if (target) {
      // The first bare word is the host; a second one, as in `box uptime`, would be a command to
      // run there.
      throw Error::malformed("remote command execution is not supported in PuTTY bridge mode");
    } else {
      target = arg;
    }
  }
  if (!target) throw Error::unsafe_host("missing host in PuTTY invocation");
  const Target t = split_target(*target);
  // The order is `-l`, then the user part of the target, then the local user name. `value_or`
  // evaluates its argument in any case, so with `-l bob alice@box` the login is `bob`, yet `alice`
  // is validated as well.
  const std::string login =
      validate_safe_username(user.value_or(t.user ? validate_safe_username(*t.user) : default_local_username()));
  LaunchSshWireSpec spec;
  spec.display_name = Text(user_at_host(login, t.host));
  spec.hostname = Text(t.host);
  // `-P` beats the port in the target, which beats the default: `-P 2222 box:2200` connects to
  // 2222, plain `box:2200` to 2200.
  spec.port = port.value_or(t.port.value_or(kSshPort));
  spec.username = Text(login);
  spec.password = chosen_password(given_password, password);
  if (key) spec.private_key_path = Text(*key);
  if (jump) spec.jump_spec = Text(*jump);
  spec.open_sftp_panel = sftp;
  spec.badge_label = Text(badge);
  LaunchSocketWireRequest request = make_request(kBridge, "putty", "ssh");
  request.ssh = std::move(spec);
  return request;
}

// ---- SecureCRT ---------------------------------------------------------------------------------

LaunchSocketWireRequest parse_securecrt_cli(std::span<const std::string> args, std::optional<std::string_view> cwd,
                                            PasswordView password) {
  // Flags are collected first and bare words go into `plain`; the record is built only after the
  // loop, because `/RDP` may come after the host and decides which kind is made. A URL or
  // connection file as the first bare word returns early instead.
  std::optional<std::uint16_t> port;
  std::optional<std::string> user, key, title;
  OptText given_password;
  bool sftp = false, rdp = false;
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    ensure_no_control_chars("SecureCRT argument", arg);
    const bool slash = arg.starts_with('/'), dash = arg.starts_with('-');
    // Drops the leading slash or dash and the letter case, so `/ssh2` and `-SSH2` both compare as
    // `SSH2`. Words that are not flags leave this empty.
    const std::string flag = slash || dash ? textkit::ascii_upper(std::string_view(arg).substr(1)) : std::string();
    if (slash || dash) {
      if (one_of(flag,
                 {"ACCEPTHOSTKEYS", "SSH2", "SSH1", "T", "TOOLBAR", "NOMENU", "NOSAVE", "NOTOOLBAR", "STATUSBAR"})) {
        continue;
      }
      if (flag == "SFTP") {
        sftp = true;
        continue;
      }
      if (flag == "RDP") {
        rdp = true;
        continue;
      }
      if (flag == "PW" || flag == "PASSWORD") {
        const std::string& value = next_value(args, i, "missing password after /PASSWORD");
        ensure_no_control_chars("password", value);
        given_password = Text(value);
        continue;
      }
      if (flag == "L") {
        const std::string& value = next_value(args, i, "missing username after /L");
        ensure_no_control_chars("username", value);
        user = value;
        continue;
      }
      if (flag == "P") {
        port = parse_port_str(next_value(args, i, "missing port after /P"));
        continue;
      }
      if (flag == "I") {
        key = validate_safe_path_arg(next_value(args, i, "missing identity file after /I"));
        continue;
      }
      // Recognised only with a slash; `-N` falls through to the unsupported flag error below.
      if (slash && (flag == "N" || flag == "TITLEBAR")) {
        const std::string& value = next_value(args, i, "missing title after " + arg);
        ensure_no_control_chars("display_name", value);
        title = value;
        continue;
      }
      if (slash && flag == "URL") {
        // Returns at once, so only a password given before `/URL` is used; otherwise the separate
        // one applies.
        return url_launch(next_value(args, i, "missing URL after /URL"), "securecrt",
                          view_of(given_password, password));
      }
      if (slash && one_of(flag, {"RAW", "TELNET", "RLOGIN", "SERIAL"})) throw Error::unsupported("/" + flag);
    }
    if (plain.empty() && looks_like_url(arg)) return url_launch(arg, "securecrt", view_of(given_password, password));
    // An absolute path also starts with a slash, so this test must stay ahead of the refusal of
    // unknown flags. Once a bare word has been stored, later words are no longer tried as a URL or
    // file.
    if (plain.empty() && looks_like_connection_file(arg)) {
      return file_launch(arg, cwd, "securecrt", view_of(given_password, password));
    }
    if (slash || dash) throw Error::malformed("unsupported SecureCRT flag '" + arg + "'");
    plain.push_back(arg);
  }
  if (plain.empty()) throw Error::unsafe_host("missing host in SecureCRT invocation");
  // A second bare word is the port unless `/P` was given. As it is stored in `port`, it also beats
  // one joined to the host: `box:22 2222` gives 2222.
  if (plain.size() >= 2 && !port) port = parse_port_str(plain[1]);
  const Target t = split_target(plain[0]);

  LaunchSocketWireRequest request = make_request(kBridge, "securecrt", rdp ? "rdp" : "ssh");
  if (rdp) {
    // With no user given the name is empty, not the local user as for SSH. The user may carry a
    // domain, so it goes through the RDP normaliser, which returns the two apart.
    const RdpUser login = normalize_rdp_user_and_domain(user.value_or(t.user.value_or("")), std::nullopt);
    LaunchRdpWireSpec spec;
    // Without a title the name is `user@host`, or the host alone if there is no user, which avoids
    // a bare leading `@`.
    spec.display_name = Text(title.value_or(login.user.empty() ? t.host : user_at_host(login.user, t.host)));
    spec.hostname = Text(t.host);
    spec.port = port.value_or(t.port.value_or(kRdpPort));
    spec.username = Text(login.user);
    if (login.domain) spec.domain = Text(*login.domain);
    spec.password = chosen_password(given_password, password);
    spec.badge_label = Text("SecureCRT");
    request.rdp = std::move(spec);
  } else {
    // Validation runs on the chosen name only: with `/L bob` a user part in the target is ignored
    // and not checked.
    const std::string login = validate_safe_username(user.value_or(t.user.value_or(default_local_username())));
    LaunchSshWireSpec spec;
    spec.display_name = Text(title.value_or(user_at_host(login, t.host)));
    spec.hostname = Text(t.host);
    spec.port = port.value_or(t.port.value_or(kSshPort));
    spec.username = Text(login);
    spec.password = chosen_password(given_password, password);
    if (key) spec.private_key_path = Text(*key);
    spec.open_sftp_panel = sftp;
    spec.badge_label = Text("SecureCRT");
    request.ssh = std::move(spec);
  }
  return request;
}

// ---- Xshell and Xftp ---------------------------------------------------------------------------

LaunchSocketWireRequest parse_xshell_cli(std::span<const std::string> args, std::optional<std::string_view> cwd,
                                         PasswordView password, std::string_view program) {
  // The same grammar serves both programs. `xftp` changes the badge, the scheme put before a bare
  // host, and whether the SFTP panel opens.
  const bool sftp = program == "xftp";
  const std::string_view badge = sftp ? "Xftp" : "Xshell";
  if (args.empty()) throw Error::empty_input();
  OptText url;  // it may carry a password
  std::optional<std::uint16_t> port;
  std::optional<std::string> target;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    ensure_no_control_chars("Xshell argument", arg);
    // Lower-cased for comparison only; values and error messages keep the word as it was typed.
    const std::string flag = text::ascii_lower(arg);
    if (flag == "-url") {
      url = Text(next_value(args, i, "missing URL after -url"));
    } else if (flag == "-p" || flag == "-port") {
      port = parse_port_str(next_value(args, i, "missing port after -p"));
    } else if (one_of(flag, {"-register", "-nosplash", "-newtab", "-newwin"})) {
      continue;
    } else if (arg.starts_with('-')) {
      throw Error::malformed("unsupported Xshell flag '" + arg + "'");
    } else {
      // The last bare word wins, and it is used only if there is no `-url`.
      target = arg;
    }
  }
  const auto scheme_url = [&](std::string_view rest) {
    SecretString text(sftp ? "sftp://" : "ssh://");
    text.append(rest);
    return text;
  };
  // Applies the command line on top of a parsed request. Only an SSH record is touched, so an RDP
  // request made from a file passes through as parsed.
  const auto finish = [&](LaunchSocketWireRequest request, bool with_port, bool with_badge) {
    if (request.ssh) {
      // Sets the flag but does not clear it, so a panel already requested by the parsed input
      // stays on under Xshell.
      if (sftp) request.ssh->open_sftp_panel = true;
      if (with_port && port) request.ssh->port = *port;
      if (with_badge) request.ssh->badge_label = Text(badge);
    }
    return request;
  };
  if (url) {
    // Accepts a value with or without a scheme. The local copy keeps the text alive for the view
    // passed on the next line.
    const SecretString text = looks_like_url(url->view()) ? *url : scheme_url(url->view());
    return finish(url_launch(text.view(), "xshell", password), true, true);
  }
  if (!target) throw Error::empty_input();
  if (looks_like_url(*target)) return finish(url_launch(*target, "xshell", password), false, true);
  const std::string lower = text::ascii_lower(*target);
  // Saved sessions keep the port and badge read from the file; of the adjustments in `finish`,
  // only the SFTP panel can apply to them.
  if (lower.ends_with(".xsh") || lower.ends_with(".rdp")) {
    return finish(file_launch(*target, cwd, "xshell", password), false, false);
  }
  // A bare host is turned into a URL so that user, password and port are parsed in one place; `-p`
  // then replaces a port written in it.
  return finish(url_launch(scheme_url(*target).view(), "xshell", password), true, true);
}

// ---- iTerm -------------------------------------------------------------------------------------

LaunchSocketWireRequest parse_iterm_cli(std::span<const std::string> all_args, std::optional<std::string_view> cwd,
                                        PasswordView password, CommandLineTrust trust) {
  // The filtered copy owns the words; `rest` and the spans derived from it point into this vector,
  // so it must not be changed after they are taken.
  std::vector<std::string> args;
  for (const auto& a : all_args) {
    // The process serial number the system adds when it starts an application bundle.
    if (!a.starts_with("-psn_0_")) args.push_back(a);
  }
  if (args.empty()) throw Error::empty_input();
  const std::string& first = args[0];
  ensure_no_control_chars("iTerm argument", first);
  // Only a lone word can be a URL or connection file. This comes before the path case below, so a
  // single connection file is opened rather than run as a program.
  if (args.size() == 1) {
    if (looks_like_url(first)) return with_ssh_badge(url_launch(first, "iterm", password), "iTerm2");
    if (looks_like_connection_file(first)) return file_launch(first, cwd, "iterm", password);
  }
  const std::span<const std::string> rest = std::span<const std::string>(args).subspan(1);
  if (first == "ssh" || first == "sftp") {
    return with_ssh_badge(parse_openssh_cli(rest, cwd, password, kBridge, "iterm", first == "sftp", trust), "iTerm2");
  }
  if (first == "--command" || first == "-c") {
    if (args.size() < 2 || text::is_blank(args[1])) throw Error::malformed("missing command after " + first);
    ensure_no_control_chars("iTerm command", args[1]);
    if (trust == CommandLineTrust::Outside) {
      // A shell line starting an OpenSSH client is held to the client's rules.
      std::vector<std::string> words;
      if (accepts([&] { words = split_simple_command_line(args[1]); }) && !words.empty()) {
        refuse_local_code_in_command(words[0], views_of(std::span<const std::string>(words).subspan(1)));
      }
    }
    // The command stays one argument, so zsh does the splitting and expansion, as a login shell
    // because of the `l` in `-lc`. The words split above serve the check only.
    const std::string shell_args[] = {"-lc", args[1]};
    return local_command("iTerm2 Command", "/bin/zsh", shell_args, cwd);
  }
  if (first == "-e") {
    if (args.size() < 2) throw Error::malformed("missing executable after -e");
    validate_executable(args[1]);
    // `rest` already starts after `-e`, so this drops the executable too: for `-e /usr/bin/top -o
    // cpu` it leaves `-o` and `cpu`. The size check above keeps the subspan in range.
    const auto program_args = rest.subspan(1);
    for (const auto& a : program_args) {
      // Other control characters may be legitimate in an argument, but a NUL would end it early
      // once it is passed to a process as a C string.
      if (a.find('\0') != std::string::npos) throw Error::malformed("NUL byte forbidden in iTerm arguments");
    }
    if (trust == CommandLineTrust::Outside) refuse_local_code_in_command(args[1], views_of(program_args));
    return local_command(std::string(program_basename(args[1])), args[1], program_args, cwd);
  }
  // Only a word written as a path is run locally. A bare word such as `top` goes on to the OpenSSH
  // parser below.
  if (first.starts_with('/') || first.starts_with("./") || first.starts_with("~/")) {
    validate_executable(first);
    for (const auto& a : rest) {
      if (a.find('\0') != std::string::npos) throw Error::malformed("NUL byte forbidden in iTerm script arguments");
    }
    if (trust == CommandLineTrust::Outside) refuse_local_code_in_command(first, views_of(rest));
    return local_command(std::string(program_basename(first)), first, rest, cwd);
  }
  // Passes all the words, not `rest`, because here the first one is itself part of the OpenSSH
  // arguments.
  return with_ssh_badge(parse_openssh_cli(args, cwd, password, kBridge, "iterm", false, trust), "iTerm2");
}

// ---- mstsc -------------------------------------------------------------------------------------

LaunchSocketWireRequest parse_mstsc_cli(std::span<const std::string> args, std::optional<std::string_view> cwd,
                                        PasswordView password) {
  // Collects the flags first, so their order relative to the file name does not matter. They then
  // either override the values of the file or, without one, fill a new record that needs `/v:`.
  std::optional<HostPort> host, gateway;
  std::optional<std::uint32_t> width, height;
  std::optional<std::string> file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    ensure_no_control_chars("mstsc argument", arg);
    const std::string lower = text::ascii_lower(arg);
    const auto flag_value = [&](std::string_view missing) -> std::string {
      // A flag of exactly three characters, such as `/v:`, has its value in the next word;
      // `/v:box` carries it after the colon. `arg` stays bound to the flag even though
      // `next_value` advances the index.
      if (arg.size() == 3) return std::string(text::trim(next_value(args, i, missing)));
      return std::string(text::trim(std::string_view(arg).substr(3)));
    };
    const auto dimension = [&]() -> std::optional<std::uint32_t> {
      const auto n = parse_u32(text::trim(std::string_view(arg).substr(3)));
      // Zero or an unreadable number counts as not given and raises no error: `/w:1920` gives
      // 1920, while `/w:0` leaves the width unset.
      return n && *n > 0 ? n : std::nullopt;
    };
    if (lower.starts_with("/v:") || lower.starts_with("-v:")) {
      HostPort hp = split_host_and_optional_port(flag_value("missing host after /v:"));
      hp.host = validate_safe_host(hp.host);
      host = std::move(hp);
    } else if (lower.starts_with("/g:") || lower.starts_with("-g:")) {
      HostPort hp = split_host_and_optional_port(flag_value("missing gateway after /g:"));
      hp.host = validate_safe_host(hp.host);
      gateway = std::move(hp);
    } else if (lower.starts_with("/w:") || lower.starts_with("-w:")) {
      width = dimension();
    } else if (lower.starts_with("/h:") || lower.starts_with("-h:")) {
      height = dimension();
    } else if (one_of(lower, {"/f", "-f", "/admin", "-admin", "/public", "/span", "/console", "/multimon"})) {
      // `/f:` style values are not covered, since these are compared as whole words; they are
      // accepted and leave the request unchanged.
      continue;
    } else if (arg.starts_with('/') && !(lower.size() >= 4 && lower.ends_with(".rdp"))) {
      // A path such as `/Users/me/box.rdp` also begins with a slash, so the ending decides whether
      // the word is a file or an unknown flag.
      throw Error::malformed("unsupported mstsc flag '" + arg + "'");
    } else if (arg.starts_with('-')) {
      throw Error::malformed("unsupported mstsc flag '" + arg + "'");
    } else {
      file = arg;
    }
  }
  // Keeps a badge the record already has, otherwise infers one from host and proxy, with `mstsc`
  // as the last choice. Call it after the hostname is final.
  const auto apply_badge = [](LaunchRdpWireSpec& spec) {
    if (spec.badge_label) return;
    spec.badge_label = Text(infer_network_badge(spec.hostname.view(), spec.proxy_type.view()).value_or("mstsc"));
  };
  if (file) {
    const std::string resolved = resolve_path_with_cwd(*file, cwd);
    LaunchSocketWireRequest request = parse_launch_file_with_origin(resolved, kBridge, "mstsc");
    if (request.rdp) {
      LaunchRdpWireSpec& spec = *request.rdp;
      if (host) {
        spec.hostname = Text(host->host);
        // `/v:box` without a port keeps the port from the file; `/v:box:3390` replaces both.
        if (host->port) spec.port = *host->port;
      }
      if (gateway) {
        spec.gateway_hostname = Text(gateway->host);
        // Assigned even when unset, so a new gateway without a port does not inherit the port of
        // the one in the file.
        spec.gateway_port = gateway->port;
        // A usage method set by the file is kept; the value is supplied only where there is none.
        if (!spec.gateway_usage_method) spec.gateway_usage_method = 1;
      }
      if (width) spec.width = width;
      if (height) spec.height = height;
      apply_badge(spec);
    }
    // Runs for every request read from a file, including one without an RDP record, which skips
    // the overrides above.
    return apply_fallback_password(std::move(request), password);
  }
  if (!host) throw Error::unsafe_host("mstsc requires /v:<host[:port]> or a .rdp file");
  LaunchRdpWireSpec spec;
  spec.display_name = Text(host->host);
  spec.hostname = Text(host->host);
  spec.port = host->port.value_or(kRdpPort);
  if (password && !password->empty()) spec.password = Text(*password);
  if (gateway) {
    spec.gateway_hostname = Text(gateway->host);
    spec.gateway_port = gateway->port;
    // As for a file: a gateway given on the command line is one to use.
    spec.gateway_usage_method = 1;
  }
  spec.width = width;
  spec.height = height;
  apply_badge(spec);
  LaunchSocketWireRequest request = make_request(kBridge, "mstsc", "rdp");
  request.rdp = std::move(spec);
  return request;
}

}  // namespace quarrin::launch::detail
