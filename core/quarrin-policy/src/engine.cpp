// The engine's entry points, the accumulator's two operations, the final verdict and the raw
// checks that run on every text before it is parsed.
#include "quarrin/policy/engine.hpp"

#include <algorithm>


#include "eval.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"
#include "rules.hpp"

namespace quarrin::policy {

using protocol::McpPolicyOverride;

// Rule ids keep the order in which they were first matched, and a repeated id is dropped, so one
// rule that fires for several commands is listed once.
void EvalState::add_rule(std::string_view rule_id) {
  if (std::find(matched_rules.begin(), matched_rules.end(), rule_id) == matched_rules.end()) {
    matched_rules.emplace_back(rule_id);
  }
}

// The level can only rise. The reason belongs to the first call that reached the current level:
// after L2 "a", L2 "b" and L3 "c", the reason goes "a", "a", "c", while all three rule ids are
// recorded.
void EvalState::elevate(RiskLevel to, std::string_view rule_id, std::string_view why) {
  add_rule(rule_id);
  // Counts calls, not distinct rules: the same rule raised twice at L2 adds two, even though the
  // level and the rule list stay as they were.
  if (to >= RiskLevel::L2) ++asked;
  if (to > level) {
    level = to;
    reason = std::string(why);
  } else if (to == level && !reason) {
    reason = std::string(why);
  }
}

// Records the rule without giving a reason, so a command that matches nothing else gets the
// default L1 text in finalize.
void EvalState::record_l1(std::string_view rule_id) { add_rule(rule_id); }

// Takes the list by value so that new names can be moved out of it. Order of first sight is kept,
// which matters because hold_against later compares the file lists of two readings.
void EvalState::add_read_files(std::vector<std::string> files) {
  for (std::string& file : files) {
    if (std::find(read_files.begin(), read_files.end(), file) == read_files.end())
      read_files.push_back(std::move(file));
  }
}

// Flags are or-ed, so one that is set stays set whatever is merged later. Payloads are appended in
// order, duplicates included, and the other summary is left untouched.
void StageSummary::merge(const StageSummary& other) {
  fetches_remote |= other.fetches_remote;
  decodes_base64 |= other.decodes_base64;
  runs_stdin_as_script |= other.runs_stdin_as_script;
  sensitive_sink |= other.sensitive_sink;
  emitted_payloads.insert(emitted_payloads.end(), other.emitted_payloads.begin(), other.emitted_payloads.end());
}

void StageSummary::merge(StageSummary&& other) {
  fetches_remote |= other.fetches_remote;
  decodes_base64 |= other.decodes_base64;
  runs_stdin_as_script |= other.runs_stdin_as_script;
  sensitive_sink |= other.sensitive_sink;
  // With nothing collected yet the whole list is taken over; otherwise the strings are moved one
  // by one behind those already there, which keeps the same order as the copying overload.
  if (emitted_payloads.empty()) {
    emitted_payloads = std::move(other.emitted_payloads);
  } else {
    std::move(other.emitted_payloads.begin(), other.emitted_payloads.end(), std::back_inserter(emitted_payloads));
  }
}

// A bad pattern does not fail the load. The result has either a regex or, when that did not
// compile, a lowered literal, and run_raw_l3_prechecks chooses between them by testing the regex
// pointer.
CustomL3Pattern CustomL3Pattern::compile(std::string source) {
  CustomL3Pattern p;
  std::string error;
  p.regex = Regex::compile(source, &error);
  if (!p.regex) {
    log::get("quarrin_policy::engine")
        ->warn("invalid regex in extra_l3_patterns; falling back to case-insensitive literal match pattern={} error={}",
               source, error);
    // Only the fallback fills this. For example "Foo(" with its unclosed group becomes the literal
    // "foo(", which then matches "x FOO(1)" because the text is lowered too. Letters outside ASCII
    // must match exactly.
    p.lowered = text::ascii_lower(source);
  }
  // Moved last, since compiling, logging and lowering above all still read the source.
  p.source = std::move(source);
  return p;
}

// No hit ends the checks early, so the matched rules name every pattern that fired and not just
// the first.
void Evaluator::run_raw_l3_prechecks(std::string_view text, EvalState& state) const {
  const PrecheckPatterns& pp = precheck_patterns();
  bool limited = false;
  // A search that hits its limit counts as no match here but is remembered, so that the check
  // after the loop can still ask for approval.
  auto hit = [&](const std::unique_ptr<Regex>& re) {
    const Regex::Outcome o = re->search(text);
    limited |= o == Regex::Outcome::Limit;
    return o == Regex::Outcome::Match;
  };
  if (hit(pp.fork_bomb)) state.elevate(RiskLevel::L3, "l3:fork_bomb", "fork bomb pattern detected");
  if (hit(pp.dangerous_sql)) {
    state.elevate(RiskLevel::L3, "l3:dangerous_sql", "destructive SQL DDL/DML statement (DROP/TRUNCATE) detected");
  }
  if (auto windows = rules::matches_windows_l3_raw(text, limited)) {
    state.elevate(RiskLevel::L3, windows->rule_id, windows->reason);
  }
  std::string lowered;
  for (const CustomL3Pattern& p : patterns_) {
    bool matched = false;
    if (p.regex) {
      matched = hit(p.regex);
    } else {
      // The text is lowered at most once, and only if some pattern needs the literal comparison.
      if (lowered.empty() && !text.empty()) lowered = text::ascii_lower(text);
      matched = lowered.find(p.lowered) != std::string::npos;
    }
    if (matched) {
      // The pattern's source is part of the rule id, so two custom patterns that both match stay
      // two separate entries.
      state.elevate(RiskLevel::L3, "l3:custom_pattern:" + p.source,
                    "command matched custom L3 redline pattern '" + p.source + "'");
    }
  }
  // A search that gave up proved nothing either way.
  if (limited) {
    // If another pattern already raised L3, this only adds its rule id; the level and its reason
    // stay.
    state.elevate(RiskLevel::L2, "l2:pattern_match_limit",
                  "raw text pattern check exceeded its match limit; fail-closed to L2");
  }
}

// ---- the engine -------------------------------------------------------------------------------

struct PolicyEngine::Impl {
  PolicyConfig config;
  std::vector<CustomL3Pattern> patterns;
};

PolicyEngine::PolicyEngine(PolicyConfig config) : impl_(std::make_unique<Impl>()) {
  (void)precheck_patterns();
  for (const std::string& source : config.extra_l3_patterns)
    impl_->patterns.push_back(CustomL3Pattern::compile(source));
  // The config is moved only after the loop, which reads the patterns from it.
  impl_->config = std::move(config);
}

// Destructor and moves are defaulted here because Impl is complete only in this file. An engine
// that was moved from holds no Impl, so neither config() nor an evaluation may be called on it.
PolicyEngine::~PolicyEngine() = default;
PolicyEngine::PolicyEngine(PolicyEngine&&) noexcept = default;
PolicyEngine& PolicyEngine::operator=(PolicyEngine&&) noexcept = default;

const PolicyConfig& PolicyEngine::config() const { return impl_->config; }

namespace {

// The first place where an interactive bash or zsh would expand history: a '!' outside single
// quotes and not escaped that is followed by something (bash leaves "! ", "!=", "!(", "${!" and
// a '!' at the end alone), or a line that begins with '^' (^old^new). Quoting is followed as history
// expansion itself follows it: single quotes and backslashes hide a '!', double quotes do not
// (and a single quote inside them is a letter).
std::optional<std::string_view> history_designator(std::string_view text) {
  // One pass over the bytes with three states. The view returned points into the text, so it must
  // not outlive it, and is cut to at most 8 bytes because it is only quoted in a message.
  bool single = false, dquote = false, line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Leading blanks do not end the start of the line, so in "  ^a^b" the '^' at index 2 is still
    // found.
    if (line_start && (c == ' ' || c == '\t')) continue;
    if (line_start && c == '^' && !single) return text.substr(i, std::min<std::size_t>(8, text.size() - i));
    line_start = c == '\n';
    // Inside single quotes a backslash is an ordinary character, so this test has to come before
    // the one for backslashes.
    if (single) {
      single = c != '\'';
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') dquote = !dquote;
    if (c == '\'' && !dquote) {
      single = true;
      continue;
    }
    if (c != '!' || i + 1 >= text.size()) continue;
    if (i >= 2 && text[i - 1] == '{' && text[i - 2] == '$') continue;  // ${!name}: bash's indirection
    const char next = text[i + 1];
    if (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '=' || next == '(') continue;
    // A '!' just before the closing double quote stays as it is, as in "hi!", whereas in "a !12 b"
    // the '!' is followed by a digit and is reported.
    if (dquote && next == '"') continue;
    return text.substr(i, std::min<std::size_t>(8, text.size() - i));
  }
  return std::nullopt;
}

// The host's override is applied first, because the reason and the need for confirmation are both
// taken from the level it leaves. At most one step is made: L1 becomes L2 under strict_approve, or
// L2 becomes L3 under readonly_only.
protocol::PolicyEvaluationResult finalize(EvalState state, const PolicyContext& context) {
  if (state.level != RiskLevel::L3 && context.policy_override) {
    if (*context.policy_override == McpPolicyOverride::StrictApprove && state.level == RiskLevel::L1) {
      state.elevate(RiskLevel::L2, "policy_override:strict_approve",
                    "host policy is strict_approve; all commands require approval");
    } else if (*context.policy_override == McpPolicyOverride::ReadonlyOnly && state.level == RiskLevel::L2) {
      state.elevate(RiskLevel::L3, "policy_override:readonly_only",
                    "host policy is readonly_only; write/mutating commands are denied");
    }
  }
  protocol::PolicyEvaluationResult r;
  r.risk_level = state.level;
  // No reason is set when only record_l1 or add_rule was used, so a general text for the level is
  // filled in.
  if (state.reason) {
    r.reason = std::move(*state.reason);
  } else {
    switch (state.level) {
      case RiskLevel::L1: r.reason = "all commands match L1 read-only allowlist"; break;
      case RiskLevel::L2: r.reason = "command requires human approval"; break;
      case RiskLevel::L3: r.reason = "command violates L3 hard-deny security redline"; break;
    }
  }
  // Uses the level after the override: an L1 command under strict_approve in Prod needs
  // confirmation if the context asks for it, while one that ended at L3 does not, being denied
  // anyway.
  r.requires_confirmation =
      state.level == RiskLevel::L2 && context.env == protocol::HostEnv::Prod && context.require_confirmation_for_prod;
  r.matched_rules = std::move(state.matched_rules);
  r.extracted_commands = std::move(state.extracted_commands);
  r.parse_failed = state.parse_failed;
  return r;
}

}  // namespace

namespace {

std::string_view dialect_name(ShellDialect d) {
  switch (d) {
    case ShellDialect::Bash: return "bash";
    case ShellDialect::BashPosix: return "bash in posix mode";
    case ShellDialect::Dash: return "dash";
    case ShellDialect::Posh: return "posh";
    case ShellDialect::Yash: return "yash";
    case ShellDialect::Ash: return "BusyBox ash";
    case ShellDialect::Zsh: return "zsh";
    case ShellDialect::Unknown: break;
  }
  return "an unknown shell";
}

// The rating of `first` (in the context's own grammar) held against the same line read in
// `other`: where the other asks more, or reads other commands or files, its verdict stands.
void hold_against(ReadDependentRating& first, ReadDependentRating other, ShellDialect in) {
  const auto level = [](RiskLevel l) { return static_cast<int>(l); };
  // The stricter reading replaces the whole rating, its condition included. On equal levels the
  // first reading stays and is only weakened by the checks below.
  if (level(other.result.risk_level) > level(first.result.risk_level)) {
    other.result.reason =
        "read in " + std::string(dialect_name(in)) + "'s grammar, which the shell may have: " + other.result.reason;
    first = std::move(other);
    return;
  }
  // The other reading is not stricter, so both are L1 here. Different command lists mean the line
  // is not understood alike, and no content of the files read could settle that, so the condition
  // goes as well. Since the level is now L2, a further dialect cannot add this rule a second time.
  if (first.result.risk_level == RiskLevel::L1 && first.result.extracted_commands != other.result.extracted_commands) {
    first.result.risk_level = RiskLevel::L2;
    first.result.matched_rules.push_back("l2:shell_grammars_differ");
    first.result.reason = "the shell may be " + std::string(dialect_name(in)) +
                          ", which reads this line as other commands; requires approval";
    first.condition.reset();
    return;
  }
  // Compares length and order as well as content: the same repositories listed in another order
  // count as different.
  const auto same_repositories = [](const std::vector<GitRepositoryRead>& a, const std::vector<GitRepositoryRead>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const GitRepositoryRead& x, const GitRepositoryRead& y) {
                        return x.directories == y.directories && x.worktree == y.worktree && x.history == y.history;
                      });
  };
  // The condition survives only if both readings have one and agree on files, repositories and the
  // level that would follow. Otherwise checking the files of one reading would say nothing about
  // the other.
  if (first.condition && (!other.condition || other.condition->files != first.condition->files ||
                          !same_repositories(other.condition->repositories, first.condition->repositories) ||
                          other.condition->if_no_secret.risk_level != first.condition->if_no_secret.risk_level)) {
    first.condition.reset();
  }
}

}  // namespace

protocol::PolicyEvaluationResult PolicyEngine::evaluate_command(std::string_view command,
                                                                const PolicyContext& context) const {
  // With a single grammar to read, or a shell outside these grammars, one plain evaluation is
  // enough and the second pass for the reads is spared.
  if (context.also_read_as.empty() || context.non_posix_shell)
    return evaluate(command, context, false, nullptr, nullptr);
  return evaluate_command_reads(command, context).result;
}

ReadDependentRating PolicyEngine::evaluate_command_reads(std::string_view command, const PolicyContext& context) const {
  ReadDependentRating out = evaluate_reads_in(command, context);
  if (context.non_posix_shell) return out;
  for (const ShellDialect other : context.also_read_as) {
    // The context's own shell was rated above, so listing it again adds nothing.
    if (other == context.shell) continue;
    PolicyContext in = context;
    in.shell = other;
    in.also_read_as.clear();
    // Each dialect is held against the outcome so far, so a level raised by one dialect is kept
    // through the later ones.
    hold_against(out, evaluate_reads_in(command, in), other);
  }
  return out;
}

// Rates the command normally and, if it asked because of how it shows its input, once more with
// by_reads set. The normal result is what the caller gets; the second is attached as what would
// hold if the reads contain no secret.
ReadDependentRating PolicyEngine::evaluate_reads_in(std::string_view command, const PolicyContext& context) const {
  ReadDependentRating out;
  bool shows_input = false;
  out.result = evaluate(command, context, false, &shows_input, nullptr);
  // Only a command that asked because of how it shows what it reads is rated again.
  if (!shows_input || out.result.risk_level == RiskLevel::L1) return out;
  ReadCondition reads;
  protocol::PolicyEvaluationResult clean = evaluate(command, context, true, nullptr, &reads);
  // Any rule beyond the L1 ones shows that the command asks for some other reason, so no condition
  // is offered. The strict_approve rule is let through because it comes from the host's policy and
  // not from the command; the second rating may therefore be L2.
  const bool read_only =
      !clean.parse_failed &&
      std::all_of(clean.matched_rules.begin(), clean.matched_rules.end(), [](const std::string& rule) {
        return rule.starts_with("l1:") || rule == "policy_override:strict_approve";
      });
  if (clean.risk_level == RiskLevel::L3 || !read_only) return out;
  reads.if_no_secret = std::move(clean);
  out.condition = std::move(reads);
  return out;
}

// Throws PolicyError before touching the outputs if the context is not enabled. Both output
// pointers may be null. The stages share one state whose level can only rise, so a later stage
// cannot undo an earlier finding.
protocol::PolicyEvaluationResult PolicyEngine::evaluate(std::string_view command, const PolicyContext& context,
                                                        bool by_reads, bool* shows_input, ReadCondition* reads) const {
  if (!context.mcp_enabled) throw PolicyError();
  EvalState state;
  // Whatever way it ends, the caller learns what the walk found of the reads.
  const auto finish = [&](EvalState& st) {
    // Has to happen before the state is moved into finalize.
    if (shows_input) *shows_input = st.shows_input;
    if (reads) {
      reads->files = std::move(st.read_files);
      reads->repositories = std::move(st.git_reads);
    }
    return finalize(std::move(st), context);
  };
  // Ends before any parsing. Under a readonly_only override finalize turns this L2 into L3, as it
  // does for the other early return.
  if (text::is_blank(command)) {
    state.parse_failed = true;
    state.elevate(RiskLevel::L2, "l2:empty_command", "empty or whitespace-only command cannot be auto-allowed");
    return finish(state);
  }
  // Tested before the regex searches and the parser, so neither sees more than the limit; a
  // command of exactly kMaxCommandBytes is still examined.
  if (command.size() > kMaxCommandBytes) {
    state.parse_failed = true;
    state.elevate(
        RiskLevel::L2, "l2:command_too_long",
        "command longer than " + std::to_string(kMaxCommandBytes) + " bytes is not examined (fail-closed to L2)");
    return finish(state);
  }
  const Evaluator eval(impl_->config, impl_->patterns, context.shell, context.typed_into_shell, by_reads);
  // A hit here does not end the evaluation: for a POSIX shell the walk still runs and collects
  // commands and rules for the result.
  eval.run_raw_l3_prechecks(command, state);
  {
    // A command run by a shell reads a line feed as the parser does; one typed into the shell
    // submits the line there. Every other control character means something else to each.
    const bool control = std::any_of(command.begin(), command.end(), [&](char c) {
      // Plain char may be signed, in which case the bytes of a UTF-8 letter would be negative and
      // pass for control characters below 0x20.
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && u != '\t' && (u != '\n' || context.typed_into_shell)) || u == 0x7f;
    });
    // C1 controls (U+0080 to U+009F) as UTF-8, which a terminal may read as CSI and the like.
    bool c1 = false;
    for (std::size_t i = 0; i + 1 < command.size(); ++i) {
      c1 |= static_cast<unsigned char>(command[i]) == 0xC2 && static_cast<unsigned char>(command[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(command[i + 1]) <= 0x9F;
    }
    if (control || c1) {
      state.elevate(RiskLevel::L2, "l2:control_character",
                    "a control character in the command is acted on by the shell or its line editor (Enter, erase, "
                    "escape sequences) unlike what the policy reads; requires approval");
    }
  }
  if (context.typed_into_shell) {
    if (auto designator = history_designator(command)) {
      state.elevate(RiskLevel::L2, "l2:history_expansion",
                    "'" + std::string(*designator) +
                        "' is a history designator in the operator's shell, which puts text of earlier lines (the "
                        "daemon's own among them) into this one before anything runs; requires approval");
    }
  }
  if (!context.non_posix_shell) {
    (void)eval.eval_snippet(command, state, 0);
    // L1 with no command found means that nothing was proven, not that everything was allowed. At
    // a higher level approval or denial is already settled, so the rule is not added.
    if (state.extracted_commands.empty() && state.level == RiskLevel::L1) {
      state.parse_failed = true;
      state.elevate(RiskLevel::L2, "l2:no_executable_commands",
                    "no executable commands extracted from input; fail-closed to L2");
    }
  } else if (state.level != RiskLevel::L3) {
    (void)eval.eval_snippet(command, state, 0);
    // The walk can only make things stricter here; an L1 outcome is not accepted, so a non-POSIX
    // shell ends at L2 or above.
    if (state.level == RiskLevel::L1) {
      state.elevate(RiskLevel::L2, "l2:non_posix_shell_dialect",
                    "non-POSIX shell (PowerShell / CMD / Fish) session cannot be AST-proven read-only; L2 operator "
                    "approval is required");
    }
  }
  // Both passes of evaluate_reads_in record this rule, and as it is not an L1 rule, a command for
  // an unproven shell gets no condition.
  if (context.shell_unproven) state.elevate(RiskLevel::L2, "l2:shell_not_proven", *context.shell_unproven);
  // Each shell reads a line its own way (dash's `$'` is a dollar sign and a quoted text, its `&>`
  // a `&` and a redirection): one not known may read it in any of them.
  if (!context.non_posix_shell && context.shell == ShellDialect::Unknown) {
    state.elevate(RiskLevel::L2, "l2:shell_grammar_not_read",
                  "the shell that runs the command is not known, and shells read a line each in its own grammar; "
                  "requires approval");
  }
  // Asked last, after the walk that uses up the limit, and of the same Evaluator that did the
  // walking.
  if (eval.exhausted()) {
    state.parse_failed = true;
    state.elevate(RiskLevel::L2, "l2:evaluation_limit",
                  "command nests more scripts than the policy examines; fail-closed to L2");
  }
  return finish(state);
}

bool is_startup_file(std::string_view path) { return rules::is_startup_file(path); }

// Returns what follows the prefix in the first such rule: "l2:startup_file:~/.bashrc" gives
// "~/.bashrc". Callers depend on this form of the rule id, so the prefix must match wherever the
// rule is raised.
std::optional<std::string> startup_file_of(const protocol::PolicyEvaluationResult& result) {
  constexpr std::string_view kRule = "l2:startup_file:";
  for (const std::string& rule : result.matched_rules) {
    if (rule.starts_with(kRule)) return rule.substr(kRule.size());
  }
  return std::nullopt;
}

// With strict_approve a command that would be L1 comes out as L2, so a launch is never rated as
// free to run. Confirmation for Prod is switched off, so the evaluation itself leaves
// requires_confirmation false.
protocol::PolicyEvaluationResult PolicyEngine::evaluate_external_launch_command(std::string_view command) const {
  PolicyContext context;
  // Without this evaluate would throw, and each launch would end in the handler below.
  context.mcp_enabled = true;
  context.require_confirmation_for_prod = false;
  context.non_posix_shell = false;
  context.env = protocol::HostEnv::Prod;
  context.policy_override = McpPolicyOverride::StrictApprove;
  try {
    return evaluate_command(command, context);
  } catch (const std::exception& e) {
    // Not reachable with this context; a launch is never let through unrated.
    protocol::PolicyEvaluationResult r;
    r.risk_level = RiskLevel::L2;
    r.reason = std::string("external launch policy evaluation failed (fail-closed): ") + e.what();
    r.matched_rules = {"l2:external_launch_eval_error"};
    return r;
  }
}

}  // namespace quarrin::policy
