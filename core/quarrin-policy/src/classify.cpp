// Rates one simple command: records it, applies the hard-deny rules, unwraps wrappers and inline
// scripts and rates what they run one level deeper, then decides read-only (L1) or approval (L2).
#include <algorithm>
#include <optional>

#include "eval.hpp"
#include "programs/programs.hpp"
#include "quarrin/base/text.hpp"
#include "rules.hpp"

namespace quarrin::policy {

namespace {


bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string concat(std::string_view prefix, std::string_view name, std::string_view suffix);

// A read-only tool given an option not proven read-only: L2, and true.
bool unproven_option(std::string_view base, Args args, EvalState& state) {
  const std::optional<std::string> option = rules::first_unproven_option(base, args);
  if (!option) return false;
  state.elevate(RiskLevel::L2, concat("l2:option_not_proven_read_only:", base, ""),
                concat("option '", *option, "' of '") + std::string(base) +
                    "' is not proven read-only (it may execute, write or change state) and requires approval");
  return true;
}

std::string concat(std::string_view prefix, std::string_view name, std::string_view suffix) {
  std::string s;
  s.reserve(prefix.size() + name.size() + suffix.size());
  s.append(prefix).append(name).append(suffix);
  return s;
}

// printf's format (after "--" if given) and whether it converts an argument to a number (%d, %x,
// %f and the like) or takes a width or precision from one ('*').
std::optional<std::size_t> printf_numeric_format(Args args) {
  const std::size_t at = !args.empty() && args[0] == "--" ? 1 : 0;
  if (at >= args.size() || (at == 0 && args[0].starts_with('-'))) return std::nullopt;
  const std::string& f = args[at];
  for (std::size_t i = f.find('%'); i != std::string::npos && i + 1 < f.size(); i = f.find('%', i + 1)) {
    const std::size_t end = f.find_first_not_of("#0- +'.0123456789*", i + 1);
    if (end == std::string::npos) break;
    if (f[end] == '%') {
      i = end;
      continue;
    }
    if (f.find('*', i + 1) < end || std::string_view("diouxXeEfFgGaA").find(f[end]) != std::string_view::npos) {
      return at;
    }
  }
  return std::nullopt;
}

// printf's format cuts a string argument (a precision on %s, %b or %q) or prints its first
// character (%c).
bool printf_slicing_format(Args args) {
  const std::size_t at = !args.empty() && args[0] == "--" ? 1 : 0;
  if (at >= args.size() || (at == 0 && args[0].starts_with('-'))) return false;
  const std::string& f = args[at];
  for (std::size_t i = f.find('%'); i != std::string::npos && i + 1 < f.size(); i = f.find('%', i + 1)) {
    std::size_t j = f.find_first_not_of("#0- +'", i + 1);
    if (j == std::string::npos) break;
    if (f[j] == '%' && j == i + 1) {
      i = j;
      continue;
    }
    if (j < f.size() && f[j] == '*') ++j;
    j = f.find_first_not_of("0123456789", j);
    const bool precision = j != std::string::npos && f[j] == '.';
    if (precision) j = f.find_first_not_of("0123456789*", j + 1);
    if (j == std::string::npos) break;
    if (f[j] == 'c' || (precision && (f[j] == 's' || f[j] == 'b' || f[j] == 'q'))) return true;
  }
  return false;
}

}  // namespace

void Evaluator::startup_file_write(std::string_view path, EvalState& state) const {
  if (!rules::is_startup_file(path)) return;
  state.elevate(RiskLevel::L2, concat("l2:startup_file:", path, ""),
                concat("'", path,
                       "' is read by shells or tools when they start: changing it changes what later commands run, "
                       "unasked; requires approval"));
}

StageSummary Evaluator::eval_command_tokens(std::string_view name, Args args, bool name_is_dynamic, bool fetch,
                                            bool decode, EvalState& state, std::size_t depth, ArgFacts facts) const {
  const std::size_t asked = state.asked;
  StageSummary s = rate_command(name, args, name_is_dynamic, fetch, decode, state, depth, facts);
  // A command not proven read-only that names a start-up file may change it (cp x ~/.bashrc,
  // sed -i, an editor, dd of=): the operator is told what that changes.
  if (state.asked != asked) {
    for (const std::string& a : args) {
      if (auto file = rules::startup_file_in(a)) startup_file_write(*file, state);
    }
    if (auto file = rules::implicit_startup_file(rules::command_basename(name), args)) startup_file_write(*file, state);
  }
  return s;
}

StageSummary Evaluator::rate_command(std::string_view name, Args args, bool name_is_dynamic, bool fetch, bool decode,
                                     EvalState& state, std::size_t depth, ArgFacts facts) const {
  if (!spend(1)) return {};
  if (depth > config_.max_recursion_depth) {
    state.elevate(RiskLevel::L2, "l2:max_recursion_depth", "nested command wrappers exceeded maximum recursion depth");
    return {};
  }
  const std::string_view base = rules::command_basename(name);
  if (!base.empty()) state.extracted_commands.emplace_back(base);
  if (name_is_dynamic) {
    state.elevate(RiskLevel::L2, "l2:dynamic_command_name",
                  concat("dynamically expanded or globbed command '", name, "' requires approval"));
    return {};
  }
  if (facts.size() != args.size()) facts = {};
  // A program named by a path other than the system's own directories is whatever file is
  // there (a repository's ./ls, ~/bin/cat, a/../bin/grep): its name says nothing of what it does.
  if (name.find('/') != std::string_view::npos && !rules::is_system_program_path(name)) {
    state.elevate(RiskLevel::L2, "l2:command_path",
                  concat("command '", name,
                         "' is a file outside /usr/bin, /bin, /usr/sbin and /sbin, which may be any program of that "
                         "name; requires approval"));
  }
  // ll is no program but an alias or a function the shell defines as it likes: typed into the
  // operator's own shell, or run by zsh (which expands aliases in scripts too), it runs that.
  if (base == "ll" && name == base && (interactive_ || parens_run_code_)) {
    state.elevate(RiskLevel::L2, "l2:alias_or_function",
                  "'ll' is an alias or a function of the session's shell, which runs whatever its definition says; "
                  "requires approval");
  }
  inspect_builtin_arguments(base, args, facts, state, depth);
  if (listed(config_.extra_l3_commands, base)) {
    state.elevate(RiskLevel::L3, concat("l3:custom_blocked_command:", base, ""),
                  concat("command '", base, "' is configured as an L3 hard-deny command"));
  }

  // Hard-deny rules stay in force whatever the command turns out to wrap.
  std::optional<rules::Finding> destructive;
  if (base == "rm") {
    destructive = rules::check_rm_l3(args, config_.extra_protected_paths);
  } else if (base == "dd") {
    destructive = rules::check_dd_l3(args);
  } else if (base == "chmod") {
    destructive = rules::check_chmod_l3(args, config_.extra_protected_paths);
  } else if (base == "chown") {
    destructive = rules::check_chown_l3(args, config_.extra_protected_paths);
  }
  if (destructive) state.elevate(RiskLevel::L3, destructive->rule_id, destructive->reason);
  if (auto f = rules::check_disk_tool_l3(base, args)) state.elevate(RiskLevel::L3, f->rule_id, f->reason);
  if (auto f = rules::check_power_l3(base, args)) state.elevate(RiskLevel::L3, f->rule_id, f->reason);

  const bool interpreter = rules::is_shell_or_interpreter(base);
  if (interpreter) {
    if (fetch)
      state.elevate(RiskLevel::L3, "l3:remote_script_command_sub",
                    concat("remote script substituted directly into '", base, "'"));
    if (decode) {
      state.elevate(RiskLevel::L3, "l3:encoded_script_command_sub",
                    concat("base64-decoded payload substituted directly into '", base, "'"));
    }
  }

  // Everything a command runs on our behalf is rated one level deeper.
  const std::size_t inner = depth + 1;
  auto wrapped = [&](std::size_t index) {
    // A wrapped command named by a word the walk does not know is a command nobody rated.
    const bool dynamic = !facts.empty() && (facts[index] & (kArgUnknown | kArgLeadingWildcard)) != 0;
    return eval_command_tokens(args[index], args.subspan(index + 1), dynamic, fetch, decode, state, inner,
                               facts.empty() ? ArgFacts() : facts.subspan(index + 1));
  };

  if (base == "env") return eval_env(args, facts, fetch, decode, state, inner);
  if (base == "sudo") {
    state.elevate(RiskLevel::L2, "l2:sudo", "privileged sudo execution requires approval");
    if (auto index = rules::unwrap_sudo(args)) return wrapped(*index);
    return {};
  }
  if (base == "xargs") {
    state.elevate(RiskLevel::L2, "l2:xargs", "xargs executes dynamic commands from stdin and requires approval");
    StageSummary s;
    s.sensitive_sink = true;
    if (auto index = rules::unwrap_xargs(args)) s.merge(wrapped(*index));
    return s;
  }
  if (rules::is_generic_wrapper(base)) {
    state.elevate(RiskLevel::L2, concat("l2:wrapper:", base, ""),
                  concat("command wrapper '", base, "' requires approval"));
    if (auto index = rules::unwrap_generic_wrapper(base, args)) return wrapped(*index);
    StageSummary s;
    // A bare exec replaces the shell with what it reads.
    s.runs_stdin_as_script = s.sensitive_sink = base == "exec";
    return s;
  }
  if (base == "tee") {
    for (const std::string& a : args) {
      if ((a.empty() || a[0] != '-') && rules::is_block_device_path(a)) {
        state.elevate(RiskLevel::L3, "l3:block_device_write",
                      concat("tee writing to block device '", a, "' is hard-denied"));
      }
    }
    state.elevate(RiskLevel::L2, "l2:tee_write", "tee writes output to files and requires approval");
    StageSummary s;
    s.sensitive_sink = true;
    return s;
  }
  if (interpreter) {
    state.elevate(RiskLevel::L2, concat("l2:shell_interpreter:", base, ""),
                  concat("shell or scripting interpreter '", base, "' requires approval"));
    if (auto script = rules::extract_shell_c_script(base, args)) {
      (void)eval_snippet(*script, state, inner);
    } else if (auto code = rules::extract_interpreter_inline_code(base, args)) {
      check_interpreter_inline_l3(*code, state, inner);
    }
    StageSummary s;
    s.runs_stdin_as_script = s.sensitive_sink = true;
    return s;
  }
  if (rules::is_network_command(base)) {
    state.elevate(RiskLevel::L2, concat("l2:network_command:", base, ""),
                  concat("network transfer command '", base, "' requires approval"));
    StageSummary s;
    s.fetches_remote = rules::is_remote_fetcher(base);
    s.sensitive_sink = true;
    return s;
  }
  if (base == "base64") {
    // It prints what it reads in another form: read-only with its own options alone.
    rules::Finding f = rules::finding("l2:not_in_l1_allowlist:base64", "command 'base64' requires approval");
    f.shows_input = rules::base64_only_reads(args);
    (void)input_form(f, base, args, facts, state);
    StageSummary s;
    s.decodes_base64 = rules::is_base64_decode(base, args);
    return s;
  }

  // Everything else: the block list, the read-only allowlist, the tool rules, the custom list.
  if (listed(config_.blocked_l1_commands, base)) {
    state.elevate(RiskLevel::L2, concat("l2:blocked_from_l1:", base, ""),
                  concat("command '", base, "' is explicitly excluded from L1 allowlist"));
    return {};
  }
  if (base == "cd" && interactive_ && subshells_ == 0) {
    // The operator's prompt looks at the directory it is left in: a git-aware prompt runs what a
    // repository there configures (core.fsmonitor), zsh's chpwd hooks run on every change.
    state.elevate(RiskLevel::L2, "l2:prompt_directory",
                  "cd in the operator's own shell leaves it in a directory its prompt then inspects (a git-aware "
                  "prompt runs the programs a repository there configures); requires approval");
  }
  if (base == "cd" || base == "pushd" || base == "popd") state.cwd_moved = true;
  if (base == "cd") {
    // Where later commands of this line run: "-" (the previous directory) and an expansion are
    // unknown here.
    const auto target =
        std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-') || a == "-"; });
    if (target != args.end()) {
      const std::size_t at = static_cast<std::size_t>(target - args.begin());
      const bool unknown = *target == "-" || target->find_first_of("$`") != std::string::npos ||
                           (!facts.empty() && (facts[at] & (kArgUnknown | kArgLeadingWildcard)) != 0);
      const std::string n = rules::normalize_target_path(*target);
      state.cwd_shared |= unknown || rules::is_shared_or_unknown_directory(*target);
      state.cwd_devices |= unknown || n == "/dev" || n.starts_with("/dev/");
    }
  }
  if (rules::opens_file_operands(base, args)) {
    for (const std::string& a : args) {
      const bool relative = !a.empty() && a[0] != '-' && a[0] != '/' && a[0] != '~' && a[0] != '$';
      if (rules::is_acting_device_path(a) || (state.cwd_devices && relative)) {
        state.elevate(RiskLevel::L2, "l2:device_open",
                      concat("opening device '", a,
                             "' can act on it (a watchdog arms, a tape rewinds, a serial line resets what is attached, "
                             "a microphone records); requires approval"));
        break;
      }
    }
  }
  if (base == "git" && state.cwd_shared) {
    state.elevate(RiskLevel::L2, "l2:git_not_read_only",
                  "git in a directory others may write to runs what that repository's configuration names; requires "
                  "approval");
    return {};
  }
  if (base == "printf" && printf_slicing_format(args)) {
    // A part of what a substitution or a variable held: a key's line cut short is no longer one
    // the secret redactor knows. The format's own texts and words written out are the command's.
    const std::size_t format = !args.empty() && args[0] == "--" ? 1 : 0;
    for (std::size_t i = format + 1; i < args.size(); ++i) {
      if (!facts.empty() && (facts[i] & (kArgLiteral | kArgGlob)) == kArgLiteral) continue;
      state.elevate(RiskLevel::L2, "l2:slice_not_masked:printf",
                    "'printf' with a precision on a string or %c prints parts of what it is given, which the secret "
                    "redactor does not know for a key's or a secret's; requires approval");
      break;
    }
  }
  if (base == "printf") {
    // zsh's printf evaluates a number's argument as arithmetic, which runs the substitutions in a
    // subscript ('path[$(cmd)]'); bash's reads digits only.
    if (const auto format = printf_numeric_format(args)) {
      for (std::size_t i = *format + 1; i < args.size(); ++i) {
        // A pattern is replaced by names, which may hold a subscript.
        const bool literal = facts.empty() || (facts[i] & (kArgLiteral | kArgGlob)) == kArgLiteral;
        if (args[i].find('[') == std::string::npos && (literal || !parens_run_code_)) continue;
        state.elevate(RiskLevel::L2, "l2:printf_arithmetic",
                      "printf in zsh evaluates the argument of a numeric conversion as arithmetic, which runs the "
                      "commands in a subscript such as path[$(cmd)]; requires approval");
        break;
      }
    }
  }
  if (base == "less" && !rules::less_preprocessor_off(args)) {
    // The input preprocessor runs whatever LESSOPEN says, and ~/.lesskey (anybody's who wrote the
    // home) may set it; -L, before the first file, turns it off.
    state.elevate(RiskLevel::L2, "l2:less_preprocessor",
                  "less without -L (--no-lessopen) before its files runs the input preprocessor LESSOPEN names, "
                  "which the environment or a start-up file (~/.lesskey) sets; requires approval");
  }
  if (interactive_ && output_is_terminal_ && rules::starts_pager(base, args)) {
    state.elevate(RiskLevel::L2, "l2:terminal_pager",
                  concat("'", base,
                         "' in the operator's own terminal starts a pager (less), which keeps reading keys after the "
                         "command's time is up and whose prompts run commands; with --no-pager it does not; requires "
                         "approval"));
  }
  if (base == "less" && interactive_ && output_is_terminal_) {
    // In the operator's terminal less waits for keys and outlives the interrupt a time-out sends:
    // the next command typed goes to its prompts, which run what they are given through sh.
    state.elevate(RiskLevel::L2, "l2:terminal_pager",
                  "less in the operator's own terminal keeps reading keys after the command's time is up, and "
                  "its prompts run commands; requires approval");
  }
  if (auto layout = rules::check_unmasked_layout(base, args)) {
    if (input_form(*layout, base, args, facts, state)) return {};
  }
  if (auto sliced = rules::check_sliced_output(base, args)) {
    if (input_form(*sliced, base, args, facts, state)) return {};
  }
  if (rules::is_basic_l1_command(base) || rules::is_daily_read_only_command(base)) {
    const bool unproven = unproven_argument(base, args, facts, state);
    if (unproven_option(base, args, state)) return {};
    if (!unproven) state.record_l1(concat("l1:allowlist:", base, ""));
    StageSummary s;
    s.emitted_payloads = rules::extract_emitted_payloads(base, args);
    return s;
  }
  // What a tool with a rule of its own runs (find -exec, an awk program's commands) is rated
  // whatever its arguments.
  const bool has_rule = rules::find_tool_rule(base) || rules::is_sed(base) || rules::is_awk(base) || base == "find";
  const bool unproven =
      has_rule && (unproven_argument(base, args, facts, state) || glob_decides(base, args, facts, state));
  if (!unproven && base == "sort" && sort_reorders_read_files(args, facts, state)) return {};
  if (!classify_by_tool_rule(base, args, facts, !unproven, state, inner)) {
    if (listed(config_.custom_l1_allowlist, base)) {
      state.record_l1(concat("l1:custom_allowlist:", base, ""));
    } else {
      state.elevate(RiskLevel::L2, concat("l2:not_in_l1_allowlist:", base, ""),
                    concat("command '", base, "' is not in the L1 read-only allowlist"));
    }
  }
  StageSummary s;
  s.sensitive_sink = rules::is_sensitive_pipe_sink(base);
  return s;
}

void Evaluator::inspect_builtin_arguments(std::string_view base, Args args, ArgFacts facts, EvalState& state,
                                          std::size_t depth) const {
  // A pattern is no name written out: the shell puts the names it matches there (PATH among them).
  const auto is_literal = [&](std::size_t index) {
    return index >= facts.size() || (facts[index] & (kArgLiteral | kArgGlob)) == kArgLiteral;
  };
  // The variables the command assigns, each with whether its name is known.
  std::vector<std::pair<std::string_view, bool>> assigned;
  // The name in args[index] (or in part of it); its subscript is evaluated as arithmetic.
  const auto name = [&](std::string_view text, std::size_t index) {
    std::string_view n = text.substr(0, text.find('='));
    if (n.ends_with('+')) n.remove_suffix(1);
    const bool literal = is_literal(index);
    assigned.emplace_back(n.substr(0, n.find('[')), literal);
    if (const auto open = n.find('['); open != std::string_view::npos && n.ends_with(']')) {
      inspect_evaluated_text(n.substr(open + 1, n.size() - open - 2), literal,
                             "a subscript of a variable name given to '" + std::string(base) + "'", state, depth);
    } else if (!literal && text.find('[') != std::string_view::npos) {
      // A substitution inside the brackets left nothing of them in the flattened text.
      inspect_evaluated_text({}, false, "a subscript of a variable name given to '" + std::string(base) + "'", state,
                             depth);
    }
  };
  // A number the shell evaluates as arithmetic: only digits (and a decimal point) written out.
  const auto number = [&](std::string_view text, std::size_t index, std::string_view what) {
    if (is_literal(index) && !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos) return;
    inspect_evaluated_text(text, false, what, state, depth);
  };
  const auto options_then_names = [&](std::string_view valued, std::string_view names_of,
                                      bool positional_names = true) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        for (++i; positional_names && i < args.size(); ++i) name(args[i], i);
        return;
      }
      if (a.size() >= 2 && (a[0] == '-' || a[0] == '+')) {
        for (std::size_t k = 1; k < a.size(); ++k) {
          if (valued.find(a[k]) == std::string_view::npos) continue;
          const std::size_t at = k + 1 < a.size() ? i : i + 1;
          const std::string_view value = k + 1 < a.size()      ? std::string_view(a).substr(k + 1)
                                         : i + 1 < args.size() ? std::string_view(args[++i])
                                                               : std::string_view();
          if (names_of.find(a[k]) != std::string_view::npos) name(value, at);
          // zsh evaluates read's counts, time-outs and descriptors as arithmetic.
          if (base == "read" && std::string_view("tnNku").find(a[k]) != std::string_view::npos) {
            number(value, at, "a count, time-out or descriptor given to 'read'");
          }
          if (a[k] == 'C' && (base == "mapfile" || base == "readarray")) {
            (void)eval_snippet(value, state, depth + 1);  // the callback runs for each line
          }
          break;
        }
        continue;
      }
      if (!positional_names) return;
      name(a, i);
    }
  };
  if (base == "printf") {
    options_then_names("v", "v", false);  // the format and its arguments are not names
  } else if (base == "declare" || base == "typeset" || base == "local" || base == "export" || base == "readonly") {
    options_then_names("", "");
  } else if (base == "read") {
    options_then_names("adinNptu", "a");
  } else if (base == "mapfile" || base == "readarray") {
    options_then_names("dnOsuCc", "");
  } else if (base == "unset" || base == "getopts" || base == "wait") {
    options_then_names("p", "p");
  } else if (base == "let") {
    for (std::size_t i = 0; i < args.size(); ++i)
      inspect_evaluated_text(args[i], is_literal(i), "a let expression", state, depth);
  } else if (base == "test" || base == "[") {
    // posh evaluates both operands of a numeric comparison as arithmetic.
    static constexpr std::string_view kNumeric[] = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
    for (std::size_t i = 0; numbers_evaluated_ && i < args.size(); ++i) {
      if (std::find(std::begin(kNumeric), std::end(kNumeric), args[i]) == std::end(kNumeric)) continue;
      if (i > 0) number(args[i - 1], i - 1, "an operand of a numeric test");
      if (i + 1 < args.size()) number(args[i + 1], i + 1, "an operand of a numeric test");
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-v" || args[i] == "-R") {
        name(args[i + 1], i + 1);
        variable_name_operand(args[i + 1], is_literal(i + 1), state);
      }
      // zsh reads test -t's descriptor as arithmetic.
      if (args[i] == "-t") number(args[i + 1], i + 1, "test -t's descriptor");
    }
  } else if (base == "trap") {
    // The action runs later, on a signal or at exit.
    if (!args.empty() && args[0] != "-" && !args[0].starts_with('-')) (void)eval_snippet(args[0], state, depth + 1);
  } else if (base == "alias") {
    for (const std::string& a : args) {
      if (const auto eq = a.find('='); eq != std::string::npos) (void)eval_snippet(a.substr(eq + 1), state, depth + 1);
    }
  }
  // read and mapfile set variables from their input, printf -v from its arguments.
  if (base == "read" || base == "mapfile" || base == "readarray" || (base == "printf" && !assigned.empty())) {
    if (assigned.empty()) assigned.emplace_back(base == "read" ? "REPLY" : "MAPFILE", true);
    for (const auto& [n, known] : assigned) {
      shell_state_change(base, n, known, state);
      state.input_variables.emplace_back(n);
    }
  }
}

void Evaluator::variable_name_operand(std::string_view text, bool literal, EvalState& state) const {
  // A name, or a name with a number for its subscript: anything else is evaluated, and
  // a subscript read from a file or a loop's value ('a[$(rm -f f)]') runs its substitutions.
  const std::size_t open = text.find('[');
  const std::string_view name = text.substr(0, open);
  bool plain =
      !name.empty() && !(name[0] >= '0' && name[0] <= '9') && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
  if (open != std::string_view::npos) {
    const std::string_view subscript = text.substr(open + 1);
    plain = plain && subscript.size() >= 2 && subscript.back() == ']' &&
            subscript.substr(0, subscript.size() - 1).find_first_not_of("0123456789") == std::string_view::npos;
  }
  if (literal && plain) return;
  state.elevate(RiskLevel::L2, "l2:computed_variable_name",
                "a variable name the shell evaluates (test -v, [[ -v ]]) that is not a plain name written out: a "
                "subscript in it runs the commands it holds; requires approval");
}

void Evaluator::shell_state_change(std::string_view what, std::string_view name, bool name_known,
                                   EvalState& state) const {
  if (interactive_) {
    state.elevate(RiskLevel::L2, "l2:shell_state_change",
                  concat("'", what, "' sets the variable '") + std::string(name) +
                      "' in the operator's own shell, which keeps it for the commands and prompts that follow; "
                      "requires approval");
  } else if (!name_known || rules::is_shell_significant_name(name)) {
    state.elevate(RiskLevel::L2, "l2:shell_state_change",
                  concat("'", what, "' sets the variable '") + std::string(name) +
                      "', which the shell acts on later (prompts, the command path, history, field splitting, "
                      "start-up files, the programs tools start); requires approval");
  }
}

bool Evaluator::unproven_argument(std::string_view base, Args args, ArgFacts facts, EvalState& state) const {
  if (facts.empty() || rules::arguments_only_shape_output(base)) return false;
  const bool dashes_end_options = rules::operands_after_dashes_only_read(base);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const char f = facts[i];
    if (dashes_end_options && args[i] == "--" && (f & kArgLiteral) != 0) return false;
    // printf takes options only before its format: what follows a known format is printed.
    if (base == "printf" && i > 0 && (facts[i - 1] & (kArgUnknown | kArgLeadingWildcard)) == 0 &&
        !args[i - 1].starts_with('-') && (i < 2 || args[i - 2] != "-v")) {
      return false;
    }
    if ((f & (kArgUnknown | kArgLeadingWildcard)) == 0) continue;
    const std::string which = "argument " + std::to_string(i + 1) + " of '" + std::string(base) + "'";
    state.elevate(RiskLevel::L2, concat("l2:unproven_argument:", base, ""),
                  (f & kArgUnknown) != 0
                      ? which +
                            " is not known before the shell runs it (a substitution's output, an expansion with an "
                            "operator or of a variable set elsewhere, a brace expansion) and may be an option "
                            "that writes, deletes or runs a program; requires approval"
                      : which +
                            " is a pattern whose file names may begin with '-' and be read as options that "
                            "write, delete or run a program (write it as ./* or after --); requires approval");
    return true;
  }
  return false;
}

namespace {

// Whether the tool's own rule finds the command line read-only (for the rules that count or
// place its words).
bool rule_says_safe(std::string_view base, Args args) {
  if (base == "git") return !rules::check_git(args, false);
  if (rules::is_sed(base)) return !rules::check_sed_safe(args);
  if (rules::is_awk(base)) return !rules::check_awk_safe(args);
  if (base == "find") return rules::check_find_safe(args).safe;
  const rules::ToolRule* rule = rules::find_tool_rule(base);
  return rule && rule->safe(args);
}

}  // namespace

bool Evaluator::glob_decides(std::string_view base, Args args, ArgFacts facts, EvalState& state) const {
  if (facts.empty()) return false;
  std::optional<std::size_t> glob;
  for (std::size_t i = 0; i < args.size() && !glob; ++i) {
    if ((facts[i] & kArgGlob) != 0) glob = i;
  }
  if (!glob) return false;
  const auto decides = [&](std::size_t i, std::string_view why) {
    state.elevate(RiskLevel::L2, concat("l2:glob_operand:", base, ""),
                  "argument " + std::to_string(i + 1) + " of '" + std::string(base) +
                      "' is a pattern the shell replaces with every name it matches, " + std::string(why) +
                      "; requires approval");
    return true;
  };
  // A name may hold what the rule looks for: the '=' of a setting or a definition.
  static constexpr std::string_view kReadsNames[] = {"sysctl", "alias", "declare", "typeset"};
  if (std::find(std::begin(kReadsNames), std::end(kReadsNames), base) != std::end(kReadsNames))
    return decides(*glob, "and a name may be an assignment ('key=value') that it carries out");
  // sed and awk take their program from the first operand: a pattern there or before it (an
  // option's value) makes a file's name the program.
  if (rules::is_sed(base) || rules::is_awk(base)) {
    const std::vector<std::string_view> programs =
        rules::is_sed(base) ? rules::scan_sed_args(args).programs : rules::scan_awk_args(args).programs;
    std::size_t last = 0;
    bool any = false;
    for (std::string_view p : programs) {
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (p.data() >= a.data() && p.data() <= a.data() + a.size()) {
          last = std::max(last, i);
          any = true;
          break;
        }
      }
    }
    if (!any || *glob <= last) return decides(*glob, "and a file's name then stands where its program is read");
  }
  // More names than one move the words after the pattern: into the place of a verb, of a program
  // or of a file the tool writes (uniq IN OUT). Read-only with the pattern once, the line must stay
  // so with it twice.
  if (!rule_says_safe(base, args)) return false;
  std::vector<std::string> twice;
  for (std::size_t i = 0; i < args.size(); ++i) {
    twice.push_back(args[i]);
    if ((facts[i] & kArgGlob) != 0) twice.push_back(args[i]);
  }
  if (rule_says_safe(base, twice)) return false;
  return decides(*glob,
                 "and more names than one move the words after it (into the place of a verb, a program or a file it "
                 "writes)");
}

bool Evaluator::classify_by_tool_rule(std::string_view base, Args args, ArgFacts facts, bool proven, EvalState& state,
                                      std::size_t inner) const {
  const std::string l1 = concat("l1:allowlist:", base, "");
  const auto record_l1 = [&](std::string_view id) {
    if (proven) state.record_l1(id);
  };
  if (base == "git") {
    std::optional<GitRepositoryRead> repository;
    if (auto f = rules::check_git(args, interactive_ && output_is_terminal_, &repository)) {
      // A read of a repository asks only for what its configuration may name: rated by what git
      // reads there, where the directory it starts from is known.
      if (repository && proven && by_reads_ && !state.cwd_moved) {
        state.git_reads.push_back(std::move(*repository));
        state.record_l1("l1:repository_names_no_program:git");
        return true;
      }
      state.elevate(RiskLevel::L2, f->rule_id, f->reason);
      state.shows_input = state.shows_input || (repository && proven);
    } else {
      record_l1(l1);
    }
    return true;
  }
  if (const rules::ToolRule* rule = rules::find_tool_rule(base)) {
    if (auto loads = rules::check_loads_code(base, args)) {
      state.elevate(RiskLevel::L2, loads->rule_id, loads->reason);
      return true;
    }
    // The tool's own rule names what it found; options it does not look at come after.
    if (!rule->safe(args)) {
      rules::Finding f = rules::finding(rule->l2_rule, std::string(rule->l2_reason));
      f.shows_input = rule->l2_rule.starts_with("l2:layout_not_masked:");
      if (input_form(f, base, args, facts, state)) return true;
    }
    if (!unproven_option(base, args, state)) record_l1(l1);
    return true;
  }
  if (rules::is_sed(base) || rules::is_awk(base)) {
    auto finding = rules::is_sed(base) ? rules::check_sed_safe(args) : rules::check_awk_safe(args);
    if (!finding || !input_form(*finding, base, args, facts, state)) record_l1(l1);
    // An awk program runs what its strings say through system() and pipes: a hard-deny
    // command hidden there is as refused as one typed directly. A program that runs nothing
    // is rated by what it does, not by the words it compares ($0 ~ "reboot").
    if (rules::is_awk(base) && finding &&
        (finding->rule_id == "l2:awk_system_exec" || finding->rule_id == "l2:awk_getline_pipe" ||
         finding->rule_id == "l2:awk_output_redirect" || finding->rule_id == "l2:awk_indirect_call" ||
         finding->rule_id == "l2:awk_program_source" || finding->rule_id == "l2:awk_program_unproven")) {
      for (std::string_view program : rules::scan_awk_args(args).programs)
        check_interpreter_inline_l3(program, state, inner);
    }
    return true;
  }
  if (base == "find") {
    apply_find_rule(args, proven, state, inner);
    return true;
  }
  return false;
}

StageSummary Evaluator::eval_env(Args args, ArgFacts facts, bool fetch, bool decode, EvalState& state,
                                 std::size_t inner) const {
  const programs::EnvInvocation env = programs::read_env(args);
  bool asks = false, split_flagged = false;
  std::optional<StageSummary> summary;
  const auto split_string = [&] {
    asks = true;
    if (split_flagged) return;
    split_flagged = true;
    state.elevate(RiskLevel::L2, "l2:env_split_string",
                  "env -S / --split-string executes parsed arguments and requires approval");
  };
  // The -S text read as a shell would read it: what a line written for sh -c hides there is
  // rated as well as what env itself makes of it.
  const std::optional<std::string> script = rules::extract_env_split_string(args);
  if (script) {
    split_string();
    if (!text::is_blank(*script)) summary = eval_snippet(*script, state, inner);
  }
  for (const std::string& text : env.split_texts) {  // also under an abbreviation, --s=...
    split_string();
    if (!text::is_blank(text) && (!script || text != *script)) (void)eval_snippet(text, state, inner);
  }
  // (A line with a -S text is L2 for it already, and env refuses what it cannot read.)
  if (!env.understood && !split_flagged) {
    asks = true;
    state.elevate(RiskLevel::L2, "l2:env_unproven",
                  concat("env arguments are not proven (", env.problem, "); requires approval"));
  }
  // A word of env's own the walk does not know may be an option that runs something.
  const std::size_t own =
      env.split_texts.empty() && env.command.size() <= args.size() ? args.size() - env.command.size() : args.size();
  if (!facts.empty() && facts.size() == args.size()) {
    for (std::size_t i = 0; i < own; ++i) {
      if ((facts[i] & (kArgUnknown | kArgLeadingWildcard)) == 0) continue;
      asks = true;
      state.elevate(RiskLevel::L2, "l2:unproven_argument:env",
                    concat("argument ", std::to_string(i + 1),
                           " of 'env' is not known before the shell runs it and may be an option that runs a "
                           "program; requires approval"));
      break;
    }
  }
  const auto wrapped = [&](std::size_t index) {
    const bool dynamic =
        !facts.empty() && index < facts.size() && (facts[index] & (kArgUnknown | kArgLeadingWildcard)) != 0;
    return eval_command_tokens(args[index], args.subspan(index + 1), dynamic, fetch, decode, state, inner,
                               facts.empty() ? ArgFacts() : facts.subspan(index + 1));
  };
  if (!env.command.empty()) {
    StageSummary s;
    if (env.split_texts.empty()) {
      state.elevate(RiskLevel::L2, "l2:env_exec", "env executing a subcommand requires approval");
      s = wrapped(args.size() - env.command.size());
    } else {
      s = eval_command_tokens(env.command[0], Args(env.command).subspan(1), false, fetch, decode, state, inner);
    }
    return summary ? *summary : s;
  }
  // What env refused to read is rated as the simple reading would have it run.
  if (!env.understood && env.split_texts.empty()) {
    if (auto index = rules::unwrap_env(args)) {
      state.elevate(RiskLevel::L2, "l2:env_exec", "env executing a subcommand requires approval");
      return wrapped(*index);
    }
  }
  if (asks) return summary.value_or(StageSummary{});
  if (listed(config_.blocked_l1_commands, "env")) {
    state.elevate(RiskLevel::L2, "l2:blocked_from_l1:env", "command 'env' is blocked from L1 allowlist");
  } else {
    state.record_l1("l1:allowlist:env");
  }
  return {};
}

void Evaluator::apply_find_rule(Args args, bool proven, EvalState& state, std::size_t inner) const {
  rules::FindInspection f = rules::check_find_safe(args);
  if (f.safe) {
    if (proven) state.record_l1("l1:allowlist:find");
    return;
  }
  if (f.first_unsafe_flag || !f.unproven) {
    state.elevate(RiskLevel::L2, "l2:find_unsafe_flag",
                  concat("find with ", f.first_unsafe_flag ? std::string_view(*f.first_unsafe_flag) : "unsafe flag",
                         " can mutate or execute commands and requires approval"));
  }
  if (f.unproven) {
    state.elevate(RiskLevel::L2, "l2:find_expression_unproven",
                  concat("find expression is not proven read-only (", *f.unproven, "); requires approval"));
  }
  if (f.deletes) {
    for (const std::string& path : f.paths) {
      if (rules::is_protected_path(path, config_.extra_protected_paths)) {
        state.elevate(RiskLevel::L3, "l3:find_delete_protected_path",
                      concat("find -delete targeting protected path '", path, "' is hard-denied"));
      }
    }
  }
  for (const std::vector<std::string>& command : f.exec_commands) {
    const Args rest = Args(command).subspan(1);
    (void)eval_command_tokens(command[0], rest, false, false, false, state, inner);
    const bool placeholder =
        std::any_of(rest.begin(), rest.end(), [](const std::string& t) { return t.find("{}") != std::string::npos; });
    if (!placeholder) continue;
    for (const std::string& path : f.paths) {
      if (rules::command_basename(command[0]) == "rm" &&
          rules::is_protected_path(path, config_.extra_protected_paths)) {
        state.elevate(RiskLevel::L3, "l3:find_exec_rm_protected_path",
                      concat("find -exec rm targeting protected path '", path, "' is hard-denied"));
      }
      std::vector<std::string> substituted(rest.begin(), rest.end());
      for (std::string& token : substituted) {
        for (std::size_t at = token.find("{}"); at != std::string::npos; at = token.find("{}", at + path.size())) {
          token.replace(at, 2, path);
        }
      }
      (void)eval_command_tokens(command[0], substituted, false, false, false, state, inner);
    }
  }
}

// ---- reads rated by what they read -----------------------------------------------------------

bool Evaluator::file_of(std::string_view text, char fact, const EvalState& state, std::string& path, std::string& why) {
  path.clear();
  if ((fact & kArgLiteral) == 0 || (fact & (kArgUnknown | kArgGlob | kArgLeadingWildcard)) != 0) {
    why =
        "'" + std::string(text) + "' is not known before the command runs (or the shell puts other names in its place)";
    return false;
  }
  if (text.empty()) {
    why = "an empty file name";
    return false;
  }
  if ((fact & kArgNameExpanded) != 0) {
    // ~user (a home the passwd database or zsh's named directories give), ~+ and ~- (a variable,
    // and a name of its own in shells without them), a directory stack entry: not resolved here.
    why = "'" + std::string(text) +
          "' is a name the shell expands (another user's home, ~+, ~-, a directory stack "
          "entry), which the check does not resolve";
    return false;
  }
  if ((fact & kArgHomeTilde) != 0) {
    path = text;  // "~" or "~/..."
    return true;
  }
  if (text[0] != '/') {
    if (state.cwd_moved) {
      why = "'" + std::string(text) + "' is named from a directory a cd earlier in the line may have left";
      return false;
    }
    // A name that begins with '~' is no home here (it was quoted).
    path = text[0] == '~' ? "./" + std::string(text) : std::string(text);
    return true;
  }
  const std::string n = rules::normalize_target_path(text);
  if (n == "/dev/null" || n == "/dev/zero") return true;
  for (std::string_view special : {"/dev", "/proc", "/sys"}) {
    if (n == special || (n.starts_with(special) && n[special.size()] == '/')) {
      why = "'" + std::string(text) + "' is a device or a kernel file, which shows each reader something else";
      return false;
    }
  }
  path = text;
  return true;
}

std::string Evaluator::inputs_of(std::string_view base, Args args, ArgFacts facts, const EvalState& state,
                                 std::vector<std::string>& into) const {
  const bool literal_words = facts.size() == args.size();
  if (base == "echo" || base == "printf") {
    // Its output is the command line's own words.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!literal_words || (facts[i] & (kArgLiteral | kArgGlob)) != kArgLiteral) {
        return "the words '" + std::string(base) + "' prints are not known before it runs";
      }
    }
    return {};
  }
  const rules::ToolInputs in = rules::read_inputs(base, args);
  if (!in.unknown.empty()) return in.unknown;
  for (const std::size_t i : in.files) {
    std::string path, why;
    if (!file_of(args[i], literal_words ? facts[i] : 0, state, path, why)) return why;
    if (!path.empty()) into.push_back(std::move(path));
  }
  if (in.reads_stdin) {
    if (!stdin_.unknown.empty()) return "it reads " + stdin_.unknown;
    into.insert(into.end(), stdin_.files.begin(), stdin_.files.end());
  }
  return {};
}

// sort takes a key's lines out of the order the secret redactor knows a key's body by (its armour
// lines first, its short last line among the others), so the lines it reads from files, or from an
// input it cannot tell from one, are rated by what those files hold: true where that made it ask.
// What another program printed is read as that program's output is.
bool Evaluator::sort_reorders_read_files(Args args, ArgFacts facts, EvalState& state) const {
  const rules::ToolInputs in = rules::read_inputs("sort", args);
  if (!in.unknown.empty() || (in.files.empty() && stdin_.printed)) return false;
  const rules::Finding reordered = rules::input_form_finding(
      "l2:lines_reordered:sort",
      "'sort' prints the lines it reads in another order, which takes a key's lines out of the block the secret "
      "redactor finds it by; requires approval");
  return input_form(reordered, "sort", args, facts, state);
}

bool Evaluator::input_form(const rules::Finding& f, std::string_view base, Args args, ArgFacts facts,
                           EvalState& state) const {
  if (f.shows_input && by_reads_) {
    std::vector<std::string> files;
    if (inputs_of(base, args, facts, state, files).empty()) {
      state.add_read_files(std::move(files));
      state.record_l1(concat("l1:reads_no_secret:", base, ""));
      return false;
    }
  }
  state.elevate(RiskLevel::L2, f.rule_id, f.reason);
  state.shows_input = state.shows_input || f.shows_input;
  return true;
}

}  // namespace quarrin::policy
