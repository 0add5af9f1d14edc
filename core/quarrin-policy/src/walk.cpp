// The syntax walk: every simple command hidden in lists, pipelines, loops, functions,
// substitutions and redirections is found and rated, and the constructs that change the
// shell's state or write data are caught by their syntax.
#include <array>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "eval.hpp"
#include "quarrin/base/text.hpp"
#include "rules.hpp"

namespace quarrin::policy {

using namespace shell;

namespace {


// Characters that make a word more than its own text.
bool is_plain_word(std::string_view raw) {
  if (raw.empty() || raw[0] == '^' || raw[0] == '=') return raw.empty();
  return raw.find_first_of("$`'\"\\*?[<>(~#") == std::string_view::npos;
}

bool has_glob_chars(std::string_view text) {
  if (text.find_first_of("*?[") != std::string_view::npos) return true;
  // Extended globs: @(...), !(...), +(...).
  for (std::size_t i = text.find('('); i != std::string_view::npos; i = text.find('(', i + 1)) {
    if (i > 0 && (text[i - 1] == '@' || text[i - 1] == '!' || text[i - 1] == '+')) return true;
  }
  return false;
}

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool digits_then_optional_dash(std::string_view t) {
  if (t.empty()) return false;
  if (t.back() == '-') t.remove_suffix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "{name}", the form zsh and bash give a redirection's descriptor variable.
bool is_brace_name(std::string_view raw) {
  if (raw.size() < 3 || raw.front() != '{' || raw.back() != '}') return false;
  const std::string_view name = raw.substr(1, raw.size() - 2);
  return !(name[0] >= '0' && name[0] <= '9') && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Output thrown away (>/dev/null, 2>/dev/null, &>/dev/null): writing to /dev/null changes
// nothing. Only that path exactly, as written: no pattern, no "..", nothing expanded. A
// descriptor named by a variable ({fd}>/dev/null) sets that variable.
bool is_discard(const Redirect& r, const WordAnalysis& target) {
  if (!std::all_of(r.io_number.begin(), r.io_number.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return target.literal && !target.has_glob && target.text == "/dev/null";
}

// The session's own values (setting one on the command line is L2; PWD and OLDPWD are absolute
// paths wherever cd went, and $?, $$, $#, $! numbers): an expansion of one of them is known
// before the shell runs, as far as whether it can be an option goes.
bool is_fixed_parameter(std::string_view name) {
  static constexpr std::string_view kFixed[] = {"HOME", "USER", "LOGNAME", "PWD", "OLDPWD", "SHELL", "HOSTNAME",
                                                "UID",  "EUID", "PPID",    "?",   "$",      "#",     "!"};
  return std::find(std::begin(kFixed), std::end(kFixed), name) != std::end(kFixed);
}

// A directory's name may hold blanks ("x -delete"), and cd goes wherever the command says: outside
// double quotes the shell splits $PWD and $OLDPWD into words, and the later ones may be options.
// dash sets no HOSTNAME, UID or EUID, and $! is empty before a job starts: outside double quotes
// such a word is no word at all, and the next one takes its place (as the value of an option).
bool splits_into_any_words(std::string_view name) {
  return name == "PWD" || name == "OLDPWD" || name == "HOSTNAME" || name == "UID" || name == "EUID" || name == "!";
}

// zsh's unbraced expansion flags ($=x splits, $~x globs, $^x distributes, $+x tests): bash
// prints them as text, zsh expands them.
// $=, $~ and $^ are flags whatever follows ($=-x is $- and an x, a $= alone no word at all); $+
// only before a name.
bool has_zsh_dollar_flag(std::string_view text) {
  for (std::size_t i = text.find('$'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('$', i + 1)) {
    const char flag = text[i + 1], next = i + 2 < text.size() ? text[i + 2] : '\0';
    if (flag == '=' || flag == '~' || flag == '^') return true;
    if (flag == '+' && (std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '{')) return true;
  }
  return false;
}

// A pattern that matches any value: ${x/*/text} is the text whatever x holds.
bool matches_any_value(std::string_view pattern) {
  return pattern.find('*') != std::string_view::npos && pattern.find_first_not_of("*?") == std::string_view::npos;
}

// Arithmetic text (after the shell's first expansion) that evaluates without reading a variable:
// numbers (hexadecimal and base#digits included), operators and white space. bash evaluates a
// variable's value as arithmetic again, and an array subscript in that value expands whatever
// command substitution it holds.
bool inert_arithmetic(std::string_view t) {
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      while (i < t.size() &&
             (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '#' || t[i] == '@' || t[i] == '_')) {
        ++i;
      }
      continue;
    }
    if (std::string_view(" \t\n+-*/%()<>=!&|^~?:,").find(c) == std::string_view::npos) return false;
    ++i;
  }
  return true;
}

// The subscript of a variable name written "name[subscript]", or nothing.
std::optional<std::string_view> subscript_of(std::string_view name) {
  const auto open = name.find('[');
  const auto close = name.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return name.substr(open + 1, close - open - 1);
}

// ---- brace expansion ------------------------------------------------------------------------

constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

// Past one quoted or expanded unit starting at `i` ('...', "...", $'...', ${...}, $(...), `...`,
// a backslash escape), or `i` itself when none starts there.
std::size_t skip_unit(std::string_view s, std::size_t i) {
  const char c = s[i];
  auto to = [&](char close, std::size_t from) {
    for (std::size_t j = from; j < s.size(); ++j) {
      if (s[j] == '\\' && close != '\'') {
        ++j;
      } else if (s[j] == close) {
        return j + 1;
      }
    }
    return s.size();
  };
  auto balanced = [&](char open, char close, std::size_t from) {
    int depth = 1;
    for (std::size_t j = from; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == open) {
        ++depth;
      } else if (s[j] == close && --depth == 0) {
        return j + 1;
      }
    }
    return s.size();
  };
  if (c == '\\') return std::min(i + 2, s.size());
  if (c == '\'') return to('\'', i + 1);
  if (c == '"' || c == '`') return to(c, i + 1);
  if (c == '$' && i + 1 < s.size()) {
    // zsh reads $${1..3} as $$ and a brace expansion, bash as $ and ${1..3}: counted as zsh does,
    // which makes more words.
    if (s[i + 1] == '$') return i + 2;
    if (s[i + 1] == '\'') {
      // $'...' ends at a quote no backslash escapes.
      for (std::size_t j = i + 2; j < s.size(); ++j) {
        if (s[j] == '\\') {
          ++j;
        } else if (s[j] == '\'') {
          return j + 1;
        }
      }
      return s.size();
    }
    if (s[i + 1] == '{') return balanced('{', '}', i + 2);
    if (s[i + 1] == '(') return balanced('(', ')', i + 2);
  }
  return i;
}

bool parse_brace_number(std::string_view t, std::int64_t& out) {
  if (t.empty()) return false;
  std::size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
  if (i == t.size() || t.size() > 18) return false;
  std::int64_t v = 0;
  for (std::size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return false;
    v = v * 10 + (t[k] - '0');
  }
  out = t[0] == '-' ? -v : v;
  return true;
}

// The steps of a sequence {a..b} or {a..b..k}; nothing when the inside is no sequence.
std::optional<std::uint64_t> brace_sequence_words(std::string_view inner) {
  const auto dots = inner.find("..");
  if (dots == std::string_view::npos || inner.size() > 64) return std::nullopt;
  std::string_view from = inner.substr(0, dots), to = inner.substr(dots + 2), step = "1";
  if (const auto again = to.find(".."); again != std::string_view::npos) {
    step = to.substr(again + 2);
    to = to.substr(0, again);
  }
  std::int64_t a = 0, b = 0, k = 1;
  if (!parse_brace_number(step, k)) return std::nullopt;
  if (k == 0) k = 1;
  if (parse_brace_number(from, a) && parse_brace_number(to, b)) {
    return static_cast<std::uint64_t>((a > b ? a - b : b - a) / (k < 0 ? -k : k)) + 1;
  }
  if (from.size() == 1 && to.size() == 1)
    return static_cast<std::uint64_t>(std::abs(from[0] - to[0]) / std::abs(k)) + 1;
  return std::nullopt;
}

// A word's braces as bash pairs them: each '{' with its '}' (or none: then it is a letter), and
// the commas directly inside it. One pass, so that a word of many braces costs what its length does.
struct BracePairs {
  std::vector<std::size_t> close;                // per character; npos but for a paired '{'
  std::vector<std::vector<std::size_t>> commas;  // per pair, by the ordinal in `pair_of`
  std::vector<std::size_t> pair_of;              // per character: the pair a '{' opens
};

BracePairs pair_braces(std::string_view s) {
  BracePairs p;
  p.close.assign(s.size(), std::string_view::npos);
  p.pair_of.assign(s.size(), std::string_view::npos);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t past = skip_unit(s, i); past != i) {
      i = past;
      continue;
    }
    if (s[i] == '{') {
      p.pair_of[i] = p.commas.size();
      p.commas.emplace_back();
      open.push_back(i);
    } else if (s[i] == '}' && !open.empty()) {
      p.close[open.back()] = i;
      open.pop_back();
    } else if (s[i] == ',' && !open.empty()) {
      p.commas[p.pair_of[open.back()]].push_back(i);
    }
    ++i;
  }
  return p;
}

// How many words bash makes of s[from, to): a group with commas (directly inside it) adds up its
// alternatives, a sequence counts its steps, and any other brace is a letter whose inside is read
// on ({a{b,c}} is "{ab}" and "{ac}").
std::uint64_t brace_words_in(std::string_view s, const BracePairs& p, std::size_t from, std::size_t to,
                             unsigned nesting) {
  if (nesting > 64) return kSaturated;
  std::uint64_t total = 1;
  for (std::size_t i = from; i < to;) {
    if (const std::size_t past = skip_unit(s, i); past != i) {
      i = past;
      continue;
    }
    const std::size_t close = s[i] == '{' ? p.close[i] : std::string_view::npos;
    if (close == std::string_view::npos || close >= to) {
      ++i;
      continue;
    }
    const std::vector<std::size_t>& commas = p.commas[p.pair_of[i]];
    std::optional<std::uint64_t> words;
    if (!commas.empty()) {
      std::uint64_t sum = 0;
      std::size_t start = i + 1;
      for (std::size_t k = 0; k <= commas.size(); ++k) {
        const std::size_t end = k < commas.size() ? commas[k] : close;
        sum = std::min(kSaturated, sum + brace_words_in(s, p, start, end, nesting + 1));
        start = end + 1;
      }
      words = sum;
    } else {
      words = brace_sequence_words(s.substr(i + 1, close - i - 1));
    }
    if (!words) {
      ++i;
      continue;
    }
    total = saturating_mul(total, *words);
    i = close + 1;
  }
  return total;
}

// How many words the shell's brace expansion makes of one word as written.
std::uint64_t brace_words(std::string_view s) {
  // Most words have no brace outside their quotes ('{print $1}'): nothing to pair.
  bool open = false;
  for (std::size_t i = 0; i < s.size() && !open;) {
    if (const std::size_t past = skip_unit(s, i); past != i) {
      i = past;
      continue;
    }
    open = s[i++] == '{';
  }
  if (!open) return 1;
  const BracePairs p = pair_braces(s);
  return brace_words_in(s, p, 0, s.size(), 0);
}

// ---- the self-call scan behind the fork-bomb rule ----------------------------------------

struct SelfCalls {
  unsigned count = 0;
  bool background = false;
  bool piped = false;
};

void scan_compound(const CompoundCommand& cc, std::string_view name, bool bg, SelfCalls& acc);

void scan_pipeline(const Pipeline& p, std::string_view name, bool bg, SelfCalls& acc) {
  const unsigned before = acc.count;
  for (const Command& cmd : p.commands) {
    if (const auto* sc = std::get_if<SimpleCommand>(&cmd.v)) {
      if (sc->name && text::trim(*sc->name) == name) {
        ++acc.count;
        if (bg) acc.background = true;
      }
    } else if (const auto* cr = std::get_if<CompoundWithRedirects>(&cmd.v)) {
      scan_compound(*cr->compound, name, bg, acc);
    } else if (const auto* f = std::get_if<FunctionDef>(&cmd.v)) {
      if (const auto* body = std::get_if<CompoundWithRedirects>(&f->body->v))
        scan_compound(*body->compound, name, bg, acc);
    }
  }
  if (p.commands.size() >= 2 && acc.count - before >= 2) acc.piped = true;
}

void scan_list(const List& list, std::string_view name, bool bg, SelfCalls& acc) {
  for (const ListItem& item : list.items) {
    const bool effective = bg || item.background;
    scan_pipeline(item.and_or.first, name, effective, acc);
    for (const auto& [is_and, p] : item.and_or.rest) scan_pipeline(p, name, effective, acc);
  }
}

void scan_compound(const CompoundCommand& cc, std::string_view name, bool bg, SelfCalls& acc) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, BraceGroup> || std::is_same_v<T, Subshell>) {
          scan_list(c.list, name, bg, acc);
        } else if constexpr (std::is_same_v<T, ForLoop> || std::is_same_v<T, ArithFor>) {
          scan_list(c.body, name, bg, acc);
        } else if constexpr (std::is_same_v<T, WhileLoop>) {
          scan_list(c.cond, name, bg, acc);
          scan_list(c.body, name, bg, acc);
        } else if constexpr (std::is_same_v<T, IfCommand>) {
          scan_list(c.cond, name, bg, acc);
          scan_list(c.then_list, name, bg, acc);
          for (const IfClause& clause : c.clauses) {
            if (clause.cond) scan_list(*clause.cond, name, bg, acc);
            scan_list(clause.body, name, bg, acc);
          }
        } else if constexpr (std::is_same_v<T, CaseCommand>) {
          for (const CaseItem& item : c.items) scan_list(item.list, name, bg, acc);
        } else if constexpr (std::is_same_v<T, Coprocess>) {
          // Through nested coprocesses to a compound command, which runs in the background.
          const Command* inner = c.inner.get();
          while (const auto* cr = std::get_if<CompoundWithRedirects>(&inner->v)) {
            if (const auto* nested = std::get_if<Coprocess>(&cr->compound->v)) {
              inner = nested->inner.get();
              continue;
            }
            scan_compound(*cr->compound, name, true, acc);
            break;
          }
        }
      },
      cc.v);
}

}  // namespace

// ---- snippets ---------------------------------------------------------------------------------

std::uint64_t Evaluator::brace_words_of(std::string_view raw) const {
  return grammar_.brace_expansion ? brace_words(raw) : 1;
}

shell::Grammar Evaluator::grammar_of(ShellDialect shell) {
  switch (shell) {
    case ShellDialect::Dash: return Grammar::dash();
    case ShellDialect::Posh: return Grammar::posh();
    case ShellDialect::Yash: return Grammar::yash();
    case ShellDialect::Ash: return Grammar::ash();
    // bash in posix mode reads every form of its own mode; zsh's own forms are the walk's.
    case ShellDialect::Bash:
    case ShellDialect::BashPosix:
    case ShellDialect::Zsh:
    case ShellDialect::Unknown: break;
  }
  return Grammar::bash();
}

StageSummary Evaluator::eval_snippet(std::string_view text, EvalState& state, std::size_t depth) const {
  if (depth > config_.max_recursion_depth) {
    state.elevate(RiskLevel::L2, "l2:max_recursion_depth", "nested shell command exceeded maximum AST recursion depth");
    return {};
  }
  std::string_view t = text::trim(text);
  if (t.empty()) return {};
  // A blank escaped by a backslash at the end is part of the last word ("x\ " is "x ").
  if (const std::size_t end = static_cast<std::size_t>(t.data() - text.data()) + t.size(); end < text.size()) {
    std::size_t backslashes = 0;
    while (backslashes < t.size() && t[t.size() - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) t = std::string_view(t.data(), t.size() + 1);
  }
  if (!spend(1 + t.size() / 256)) return {};
  run_raw_l3_prechecks(t, state);
  auto parsed = parse_program(t, grammar_);
  if (auto* error = std::get_if<ParseError>(&parsed)) {
    state.parse_failed = true;
    state.elevate(RiskLevel::L2, "l2:parse_failed", "failed to parse shell AST (fail-closed to L2): " + error->message);
    return {};
  }
  const List& list = std::get<List>(parsed);
  if (list.has_comment && interactive_ && parens_run_code_) {
    // An interactive zsh reads '#' as a comment only under interactive_comments, which is off
    // unless the operator set it: "find c -name x # -delete" hands find "#" and "-delete".
    state.elevate(RiskLevel::L2, "l2:zsh_interactive_comment",
                  "a comment typed into zsh is a word there unless interactive_comments is set: the words after "
                  "'#' reach the command; requires approval");
  }
  return visit_list(list, state, depth);
}

void Evaluator::inspect_embedded_l3_snippet(std::string_view text, EvalState& state, std::size_t depth) const {
  const std::string_view t = text::trim(text);
  if (code_points(t) < 3) return;
  EvalState scratch;
  (void)eval_snippet(t, scratch, depth);
  if (scratch.level != RiskLevel::L3) return;
  const std::string_view why =
      scratch.reason ? std::string_view(*scratch.reason) : "embedded L3 shell payload detected";
  for (const std::string& id : scratch.matched_rules) {
    if (id.size() > 2 && id.starts_with("l3:")) state.elevate(RiskLevel::L3, id, why);
  }
}

void Evaluator::check_interpreter_inline_l3(std::string_view code, EvalState& state, std::size_t depth) const {
  run_raw_l3_prechecks(code, state);
  std::size_t i = 0;
  while (i < code.size()) {
    const char q = code[i];
    if (q != '"' && q != '\'') {
      ++i;
      continue;
    }
    std::string literal;
    std::size_t j = i + 1;
    while (j < code.size()) {
      const char c = code[j];
      if (c == '\\') {
        literal.push_back(j + 1 < code.size() ? code[j + 1] : '\\');
        j += 2;
        continue;
      }
      ++j;
      if (c == q) break;
      literal.push_back(c);
    }
    if (!literal.empty()) inspect_embedded_l3_snippet(literal, state, depth + 1);
    i = j;
  }
}

void Evaluator::inspect_evaluated_text(std::string_view text, bool literal, std::string_view what, EvalState& state,
                                       std::size_t depth) const {
  // A command's output or a variable's value is only known when the shell runs: a subscript in
  // it ("a[$(rm f)]", from a file someone else wrote) runs its own substitution. The flattened
  // text leaves substitutions out, so whether there was one comes from the word itself.
  if (text::is_blank(text) && literal) return;
  // What the first expansion left is expanded again: command substitutions in it run.
  if (!text::is_blank(text)) (void)analyze_raw_word_str(text, state, depth + 1);
  if (!literal || !inert_arithmetic(text)) {
    std::string why(what);
    why += " is evaluated by the shell, which runs commands hidden in the values it reads; requires approval";
    state.elevate(RiskLevel::L2, "l2:evaluated_expansion", why);
  }
}

// ---- lists and pipelines ----------------------------------------------------------------------

StageSummary Evaluator::visit_list(const List& list, EvalState& state, std::size_t depth) const {
  StageSummary out;
  for (const ListItem& item : list.items) {
    if (item.background) {
      state.elevate(RiskLevel::L2, "l2:background_async", "asynchronous background execution (&) requires approval");
    }
    out.merge(visit_pipeline(item.and_or.first, state, depth));
    for (const auto& [is_and, p] : item.and_or.rest) out.merge(visit_pipeline(p, state, depth));
  }
  return out;
}

StageSummary Evaluator::visit_pipeline(const Pipeline& pipeline, EvalState& state, std::size_t depth) const {
  std::vector<StageSummary> stages;
  stages.reserve(pipeline.commands.size());
  // Each stage after the first reads what the one before it writes (its words' substitutions
  // too); what a compound stage writes is not followed.
  const Source outer = stdin_;
  for (std::size_t i = 0; i < pipeline.commands.size(); ++i) {
    // A stage that writes into the next one does not write to the terminal.
    const bool saved = output_is_terminal_;
    if (i + 1 < pipeline.commands.size()) output_is_terminal_ = false;
    output_ = unknown_source("the output of a compound command");
    stages.push_back(visit_command(pipeline.commands[i], state, depth));
    if (!std::holds_alternative<SimpleCommand>(pipeline.commands[i].v)) {
      output_ = unknown_source("the output of a compound command");
    }
    if (i + 1 == pipeline.commands.size() && !output_.printed) {
      substituted_.printed = false;
      if (!output_.unknown.empty()) substituted_.unknown = output_.unknown;
      substituted_.files.insert(substituted_.files.end(), output_.files.begin(), output_.files.end());
    }
    stdin_ = std::move(output_);
    output_is_terminal_ = saved;
  }
  stdin_ = outer;
  if (stages.size() >= 2) {
    for (std::size_t i = 0; i < stages.size(); ++i) {
      bool feeds_script = false;
      for (std::size_t j = i + 1; j < stages.size(); ++j) {
        if (!stages[j].runs_stdin_as_script) continue;
        if (stages[i].fetches_remote) {
          state.elevate(RiskLevel::L3, "l3:remote_script_pipe",
                        "remote content fetched and piped directly into a shell or interpreter");
        }
        if (stages[i].decodes_base64) {
          state.elevate(RiskLevel::L3, "l3:encoded_script_pipe",
                        "base64-decoded payload piped directly into a shell or interpreter");
        }
        feeds_script = true;
      }
      // Inspecting a payload again for a further shell downstream would find the same.
      if (feeds_script) {
        const auto& payloads = stages[i].emitted_payloads;
        for (std::size_t k = 0; k < payloads.size(); ++k) {
          if (std::find(payloads.begin(), payloads.begin() + k, payloads[k]) != payloads.begin() + k) continue;
          inspect_embedded_l3_snippet(payloads[k], state, depth + 1);
        }
      }
      if (i > 0 && stages[i].sensitive_sink) {
        state.elevate(RiskLevel::L2, "l2:sensitive_pipe_sink",
                      "piping data into a shell, interpreter, network tool, xargs, or tee requires approval");
      }
    }
  }
  StageSummary out;
  for (StageSummary& s : stages) out.merge(std::move(s));
  return out;
}

// ---- commands ---------------------------------------------------------------------------------

StageSummary Evaluator::visit_command(const Command& command, EvalState& state, std::size_t depth) const {
  if (const auto* sc = std::get_if<SimpleCommand>(&command.v)) return visit_simple_command(*sc, state, depth);
  if (const auto* cr = std::get_if<CompoundWithRedirects>(&command.v)) {
    redirected_input_.reset();
    if (!cr->redirects.empty()) (void)visit_redirect_list(cr->redirects, state, depth);
    // The commands inside read what an input redirection of the whole gives them.
    std::optional<Source> input = std::move(redirected_input_);
    redirected_input_.reset();
    if (!input) return visit_compound(*cr->compound, state, depth);
    Source saved = std::exchange(stdin_, std::move(*input));
    StageSummary out = visit_compound(*cr->compound, state, depth);
    stdin_ = std::move(saved);
    return out;
  }
  if (const auto* f = std::get_if<FunctionDef>(&command.v)) {
    visit_function(*f, state, depth);
    return visit_command(*f->body, state, depth);
  }
  const auto& test = std::get<ExtendedTest>(command.v);
  if (!test.redirects.empty()) (void)visit_redirect_list(test.redirects, state, depth);
  if (test.expr) visit_extended_test(*test.expr, state, depth);
  return {};
}

void Evaluator::visit_function(const FunctionDef& f, EvalState& state, std::size_t) const {
  const std::string name(text::trim(f.name));
  state.elevate(RiskLevel::L2, "l2:function_definition", "defining shell function '" + name + "' requires approval");
  if (name.empty()) return;
  SelfCalls acc;
  if (const auto* body = std::get_if<CompoundWithRedirects>(&f.body->v))
    scan_compound(*body->compound, name, false, acc);
  if (acc.count > 1 || acc.background || acc.piped) {
    state.elevate(RiskLevel::L3, "l3:fork_bomb", "recursive fork bomb detected in function '" + name + "'");
  }
}

StageSummary Evaluator::visit_simple_command(const SimpleCommand& command, EvalState& state, std::size_t depth) const {
  // A command run inside one of this command's words leaves what the redirections of the command
  // around it found as it was.
  struct KeepRedirected {
    std::optional<Source>& slot;
    std::optional<Source> kept;
    ~KeepRedirected() { slot = std::move(kept); }
  } keep{redirected_input_, std::exchange(redirected_input_, std::nullopt)};
  std::vector<const Redirect*> redirects;
  std::vector<std::string> args;
  std::vector<char> facts;  // per argument: ArgFact
  std::vector<std::string> payloads;
  bool has_assignment = false, unsafe_env_prefix = false;
  bool procsub_fetch = false, procsub_decode = false, words_fetch = false, words_decode = false;

  auto word = [&](std::string_view raw) {
    WordAnalysis w = analyze_raw_word_str(raw, state, depth);
    words_fetch |= w.substitution_fetches_remote;
    words_decode |= w.substitution_decodes_base64;
    return w;
  };
  // Brace expansion makes other words of this one (-exec{,} is "-exec -exec"), which the rules
  // never see.
  const auto fact_of = [this](const WordAnalysis& w, std::string_view raw) -> char {
    char f = 0;
    if (w.literal) f |= kArgLiteral;
    if (!w.known || brace_words_of(raw) > 1) f |= kArgUnknown;
    // A pattern that begins with a wildcard, or with '-' itself (-*), may become option words.
    if (w.leading_wildcard || (w.has_glob && w.text.starts_with('-'))) f |= kArgLeadingWildcard;
    if (w.has_glob || w.leading_wildcard) f |= kArgGlob;
    if (w.home_tilde) f |= kArgHomeTilde;
    if (w.name_expanded) f |= kArgNameExpanded;
    return f;
  };
  auto procsub = [&](const ProcessSubst& ps) {
    if (ps.write)
      state.elevate(RiskLevel::L2, "l2:process_substitution_write",
                    "write process substitution >(...) requires approval");
    const SubshellScope scope(subshells_);
    StageSummary s = visit_list(*ps.list, state, depth);
    procsub_fetch |= s.fetches_remote;
    procsub_decode |= s.decodes_base64;
    if (!ps.write) std::move(s.emitted_payloads.begin(), s.emitted_payloads.end(), std::back_inserter(payloads));
  };

  for (const CommandItem& item : command.prefix) {
    if (const auto* r = std::get_if<Redirect>(&item)) {
      redirects.push_back(r);
    } else if (const auto* w = std::get_if<WordItem>(&item)) {
      (void)word(w->raw);
    } else if (const auto* a = std::get_if<Assignment>(&item)) {
      if (a->index) {
        const WordAnalysis index = analyze_raw_word_str(*a->index, state, depth);
        inspect_evaluated_text(index.text, index.literal, "an array subscript", state, depth);
      }
      inspect_assignment_value(*a, state, depth);
      has_assignment = true;
      if (!rules::is_safe_env_prefix_var(a->name)) unsafe_env_prefix = true;
    } else {
      procsub(std::get<ProcessSubst>(item));
    }
  }

  WordAnalysis name;
  if (command.name) name = analyze_raw_word_str(*command.name, state, depth);
  // By index: the commands of substitutions in the words are recorded meanwhile.
  std::optional<std::size_t> rated;
  const auto rate = [&](const WordAnalysis& w, std::string_view raw) {
    if (rated) {
      (*recorded_)[*rated].args.push_back(
          RatedWord{w.text, w.known && brace_words_of(raw) <= 1, w.verbatim, w.has_glob || w.leading_wildcard});
    }
  };
  if (recorded_ && command.name) {
    rated = recorded_->size();
    RatedCommand& c = recorded_->emplace_back();
    c.depth = depth;
    c.raw_name = *command.name;
    c.name = RatedWord{name.text, name.known && brace_words_of(*command.name) <= 1, name.verbatim,
                       name.has_glob || name.leading_wildcard};
  }

  for (std::size_t at = 0; at < command.suffix.size(); ++at) {
    const CommandItem& item = command.suffix[at];
    if (const auto* r = std::get_if<Redirect>(&item)) {
      redirects.push_back(r);
    } else if (const auto* w = std::get_if<WordItem>(&item)) {
      // zsh takes "{name}" before a redirection as the variable that gets its descriptor, blank
      // between or not: no word there, and the words after it move up.
      if (parens_run_code_ && at + 1 < command.suffix.size() &&
          std::holds_alternative<Redirect>(command.suffix[at + 1]) && is_brace_name(w->raw)) {
        state.elevate(RiskLevel::L2, "l2:zsh_named_descriptor",
                      "'" + std::string(w->raw) +
                          "' before a redirection names a variable for the descriptor in zsh, which takes it out of "
                          "the command's words; requires approval");
      }
      WordAnalysis analysed = word(w->raw);
      facts.push_back(fact_of(analysed, w->raw));
      rate(analysed, w->raw);
      args.push_back(std::move(analysed.text));
    } else if (const auto* a = std::get_if<Assignment>(&item)) {
      inspect_assignment_value(*a, state, depth);
      WordAnalysis analysed = word(a->raw);
      facts.push_back(fact_of(analysed, a->raw));
      rate(analysed, a->raw);
      args.push_back(std::move(analysed.text));
    } else {
      // The command receives the path of a pipe (/dev/fd/63) in its place: an operand like any
      // other (uniq <(cmd) out writes out).
      procsub(std::get<ProcessSubst>(item));
      facts.push_back(0);
      if (rated) (*recorded_)[*rated].args.push_back(RatedWord{"/dev/fd/63", true, false, false});
      args.emplace_back("/dev/fd/63");
    }
  }

  // Brace expansion happens before anything runs: a few characters can ask for millions of words.
  std::uint64_t brace_total = command.name ? brace_words_of(*command.name) : 0;
  for (const auto* items : {&command.prefix, &command.suffix}) {
    for (const CommandItem& item : *items) {
      if (const auto* w = std::get_if<WordItem>(&item))
        brace_total = std::min(kSaturated, brace_total + brace_words_of(w->raw));
    }
  }
  if (brace_total > kMaxBraceWords) {
    state.elevate(RiskLevel::L3, "l3:brace_expansion_bomb",
                  "brace expansion to " + std::to_string(brace_total) + " words exhausts the shell and is refused");
  }

  const std::string_view base = rules::command_basename(name.text);
  const bool command_is_shell = command.name && !name.has_expansion && rules::is_shell(base);
  redirected_input_.reset();
  for (const Redirect* r : redirects) {
    StageSummary s = visit_redirect(*r, command_is_shell, state, depth);
    std::move(s.emitted_payloads.begin(), s.emitted_payloads.end(), std::back_inserter(payloads));
    procsub_fetch |= s.fetches_remote;
    procsub_decode |= s.decodes_base64;
  }

  if (!command.name) {
    if (has_assignment) {
      state.elevate(RiskLevel::L2, "l2:shell_assignment",
                    "shell variable assignment modifies session state and requires approval");
    }
    return {};
  }
  if (unsafe_env_prefix) {
    state.elevate(RiskLevel::L2, "l2:env_override",
                  "overriding non-locale environment variables before command execution requires approval");
  }
  const bool name_is_dynamic = name.has_expansion || name.has_glob;
  if (!name_is_dynamic && rules::is_shell_or_interpreter(base)) {
    if (procsub_fetch) {
      state.elevate(RiskLevel::L3, "l3:remote_script_process_sub",
                    "remote script executed via process substitution into shell/interpreter");
    }
    if (procsub_decode) {
      state.elevate(RiskLevel::L3, "l3:encoded_script_process_sub",
                    "base64-decoded script executed via process substitution into shell/interpreter");
    }
    for (std::size_t k = 0; k < payloads.size(); ++k) {
      if (std::find(payloads.begin(), payloads.begin() + k, payloads[k]) != payloads.begin() + k) continue;
      inspect_embedded_l3_snippet(payloads[k], state, depth + 1);
    }
  }
  const bool saved = output_is_terminal_;
  for (const Redirect* r : redirects) {
    const bool stdout_fd = r->io_number.empty() || r->io_number == "1";
    if (r->kind == Redirect::Kind::OutputAndError ||
        (r->kind == Redirect::Kind::File && stdout_fd && r->op != RedirOp::Input && r->op != RedirOp::DupInput &&
         r->op != RedirOp::DupOutput)) {
      output_is_terminal_ = false;
    }
  }
  // The command reads what its input redirection names rather than what it was given.
  std::optional<Source> input = std::move(redirected_input_);
  redirected_input_.reset();
  Source outer;
  if (input) outer = std::exchange(stdin_, std::move(*input));
  StageSummary out =
      eval_command_tokens(name.text, args, name_is_dynamic, words_fetch, words_decode, state, depth, facts);
  // What it writes, for the command its output is piped into: the files it reads where they are
  // known; else what a file read may have passed on (a file not known here, or an input that held
  // a file's lines, which a tool not read here may hand on as it is); else what it printed itself.
  // A tool whose reads are not followed here but that opens its operands (strings, zcat -f) may
  // print a file's lines as they are.
  output_ = unknown_source("the output of '" + std::string(base) + "', made of what it reads");
  std::vector<std::string> files;
  if (!name_is_dynamic && by_reads_ && inputs_of(base, args, facts, state, files).empty()) {
    output_ = Source{std::move(files), {}};
  } else if (!name_is_dynamic && stdin_.printed) {
    const rules::ToolInputs in = rules::read_inputs(base, args);
    if (in.unknown.empty() ? in.files.empty() : !rules::opens_file_operands(base, args)) {
      output_ = printed_by("the output of '" + std::string(base) + "'");
    }
  }
  if (input) stdin_ = std::move(outer);
  output_is_terminal_ = saved;
  return out;
}

StageSummary Evaluator::visit_compound(const CompoundCommand& compound, EvalState& state, std::size_t depth) const {
  return std::visit(
      [&](const auto& c) -> StageSummary {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ArithCommand>) {
          state.elevate(RiskLevel::L2, "l2:arithmetic_command",
                        "arithmetic evaluation command ((...)) requires approval");
          const WordAnalysis expr = analyze_raw_word_str(c.expr, state, depth);
          inspect_evaluated_text(expr.text, expr.literal, "an arithmetic command", state, depth);
          return {};
        } else if constexpr (std::is_same_v<T, ArithFor>) {
          state.elevate(RiskLevel::L2, "l2:arithmetic_loop", "arithmetic for-loop requires approval");
          for (std::string_view e : {c.init, c.cond, c.step}) {
            if (!text::is_blank(e)) {
              const WordAnalysis expr = analyze_raw_word_str(e, state, depth);
              inspect_evaluated_text(expr.text, expr.literal, "an arithmetic loop", state, depth);
            }
          }
          return visit_list(c.body, state, depth);
        } else if constexpr (std::is_same_v<T, BraceGroup>) {
          return visit_list(c.list, state, depth);
        } else if constexpr (std::is_same_v<T, Subshell>) {
          const SubshellScope scope(subshells_);
          return visit_list(c.list, state, depth);
        } else if constexpr (std::is_same_v<T, ForLoop>) {
          // The loop's variable keeps its last value after the loop, and holds each value while
          // the body runs: "for PATH in dir" or "for PROMPT_COMMAND in cmd" as much as read does.
          shell_state_change(c.select ? "select" : "for", c.var, true, state);
          bool fetch = false, decode = false, read = !c.words;  // without words: the positional parameters
          if (c.words) {
            for (std::string_view w : *c.words) {
              WordAnalysis a = analyze_raw_word_str(w, state, depth);
              fetch |= a.substitution_fetches_remote;
              decode |= a.substitution_decodes_base64;
              read |= a.has_expansion;  // a substitution's output or a variable's value, not names a pattern gave
            }
          }
          if (read) state.input_variables.emplace_back(c.var);
          StageSummary s = visit_list(c.body, state, depth);
          s.fetches_remote |= fetch;
          s.decodes_base64 |= decode;
          // select reads its choices from the terminal, round after round: a loop like while.
          if (c.select)
            state.elevate(RiskLevel::L2, "l2:loop_construct", "while/until loop construct requires approval");
          return s;
        } else if constexpr (std::is_same_v<T, CaseCommand>) {
          StageSummary s;
          auto note = [&](std::string_view w) {
            WordAnalysis a = analyze_raw_word_str(w, state, depth);
            s.fetches_remote |= a.substitution_fetches_remote;
            s.decodes_base64 |= a.substitution_decodes_base64;
          };
          note(c.word);
          for (const CaseItem& item : c.items) {
            for (std::string_view p : item.patterns) note(p);
          }
          for (const CaseItem& item : c.items) s.merge(visit_list(item.list, state, depth));
          return s;
        } else if constexpr (std::is_same_v<T, IfCommand>) {
          StageSummary s = visit_list(c.cond, state, depth);
          s.merge(visit_list(c.then_list, state, depth));
          for (const IfClause& clause : c.clauses) {
            if (clause.cond) s.merge(visit_list(*clause.cond, state, depth));
            s.merge(visit_list(clause.body, state, depth));
          }
          return s;
        } else if constexpr (std::is_same_v<T, WhileLoop>) {
          state.elevate(RiskLevel::L2, "l2:loop_construct", "while/until loop construct requires approval");
          StageSummary s = visit_list(c.cond, state, depth);
          s.merge(visit_list(c.body, state, depth));
          return s;
        } else {
          state.elevate(RiskLevel::L2, "l2:coprocess", "asynchronous coprocess command requires approval");
          return visit_command(*c.inner, state, depth);
        }
      },
      compound.v);
}

// ---- redirections -----------------------------------------------------------------------------

StageSummary Evaluator::visit_redirect_list(const std::vector<Redirect>& list, EvalState& state,
                                            std::size_t depth) const {
  StageSummary out;
  for (const Redirect& r : list) out.merge(visit_redirect(r, false, state, depth));
  return out;
}

void Evaluator::block_device_write(std::string_view target, EvalState& state) const {
  if (rules::is_block_device_path(target)) {
    state.elevate(RiskLevel::L3, "l3:block_device_write",
                  "redirecting output to block device '" + std::string(target) + "' is hard-denied");
  }
}

void Evaluator::control_in_word(EvalState& state) const {
  state.elevate(RiskLevel::L2, "l2:control_character_in_word",
                "a NUL or control character inside a word ($'...\\0...'): bash and zsh end the word at the NUL "
                "(find c $'-delete\\0' deletes), and each shell reads the others its own way; requires approval");
}

StageSummary Evaluator::visit_redirect(const Redirect& r, bool command_is_shell, EvalState& state,
                                       std::size_t depth) const {
  StageSummary out;
  // {name}>file sets name to the descriptor's number, in the shell itself for a builtin: typed
  // into the operator's shell, {HISTFILE}>&1 sends the history to a file named 10 at exit.
  if (r.io_number.size() > 2 && r.io_number.front() == '{' && r.io_number.back() == '}') {
    const std::string_view name = std::string_view(r.io_number).substr(1, r.io_number.size() - 2);
    shell_state_change("a redirection {" + std::string(name) + "}", name, true, state);
  }
  switch (r.kind) {
    case Redirect::Kind::File: {
      std::optional<std::string> target;
      bool discarded = false;
      char fact = 0;  // of the target word, as for a command's arguments
      if (r.target == Redirect::Target::Word || r.target == Redirect::Target::DupWord) {
        WordAnalysis w = analyze_raw_word_str(r.word, state, depth);
        discarded = is_discard(r, w);
        if (w.literal && w.known && !w.has_glob && !w.leading_wildcard) fact |= kArgLiteral;
        if (w.home_tilde) fact |= kArgHomeTilde;
        if (w.name_expanded) fact |= kArgNameExpanded;
        target = std::move(w.text);
      } else if (r.target == Redirect::Target::ProcessSubst) {
        if (r.procsub->write) {
          state.elevate(RiskLevel::L2, "l2:process_substitution_write",
                        "write process substitution >(...) requires approval");
        }
        const SubshellScope scope(subshells_);
        out = visit_list(*r.procsub->list, state, depth);
      }
      switch (r.op) {
        case RedirOp::Input:
          if (!by_reads_ && (r.io_number.empty() || r.io_number == "0")) {
            // Not followed here, but never what nobody's file holds.
            redirected_input_ = unknown_source("what it is given to read");
          } else if (by_reads_ && (r.io_number.empty() || r.io_number == "0")) {
            if (!target) {
              redirected_input_ = unknown_source("a process substitution's output");
            } else {
              std::string file, why;
              if (!file_of(*target, fact, state, file, why)) {
                redirected_input_ = unknown_source(why);
              } else {
                redirected_input_ = Source{};
                if (!file.empty()) redirected_input_->files.push_back(std::move(file));
              }
            }
          }
          if (target && rules::is_acting_device_path(*target)) {
            state.elevate(RiskLevel::L2, "l2:device_open",
                          "opening device '" + *target +
                              "' can act on it (a watchdog arms, a tape rewinds, a serial line resets what is "
                              "attached, a microphone records); requires approval");
          }
          break;
        case RedirOp::DupInput:
          if (by_reads_ && (r.io_number.empty() || r.io_number == "0")) {
            redirected_input_ = unknown_source("a descriptor it is given");
          }
          break;
        case RedirOp::DupOutput:
          if (r.target == Redirect::Target::FdNumber) break;
          if (target && (*target == "-" || digits_then_optional_dash(*target))) break;
          if (discarded) break;
          if (target) block_device_write(*target, state);
          state.elevate(RiskLevel::L2, "l2:output_redirect", "output redirection to a file requires approval");
          if (target) startup_file_write(*target, state);
          break;
        default:
          if (discarded) break;
          if (target) block_device_write(*target, state);
          state.elevate(RiskLevel::L2, "l2:output_redirect", "output redirection (>, >>, >|, <>) requires approval");
          if (target) startup_file_write(*target, state);
          break;
      }
      break;
    }
    case Redirect::Kind::HereDoc:
      // Its text is the command line's own; expanded, it holds what the expansions give.
      if (by_reads_ && (r.io_number.empty() || r.io_number == "0")) {
        redirected_input_ = r.heredoc->expand && r.heredoc->body.find_first_of("$`\\") != std::string::npos
                                ? unknown_source("a here-document's expansions")
                                : Source{};
      }
      if (r.heredoc->expand) {
        if (auto pieces = split_word(r.heredoc->body, SplitMode::HereDoc, grammar_)) {
          WordAnalysis discarded;
          walk_word_pieces(*pieces, true, discarded, state, depth);
        }
      }
      if (command_is_shell) out = eval_snippet(r.heredoc->body, state, depth + 1);
      break;
    case Redirect::Kind::HereString: {
      WordAnalysis w = analyze_raw_word_str(r.word, state, depth);
      if (by_reads_ && (r.io_number.empty() || r.io_number == "0")) {
        redirected_input_ = w.literal ? Source{} : unknown_source("a here-string's expansions");
      }
      if (command_is_shell) out = eval_snippet(w.text, state, depth + 1);
      break;
    }
    case Redirect::Kind::OutputAndError: {
      WordAnalysis w = analyze_raw_word_str(r.word, state, depth);
      if (is_discard(r, w)) break;
      block_device_write(w.text, state);
      state.elevate(RiskLevel::L2, "l2:output_redirect", "combined output redirection (&>, &>>) requires approval");
      startup_file_write(w.text, state);
      break;
    }
  }
  return out;
}

// ---- words ------------------------------------------------------------------------------------

WordAnalysis Evaluator::analyze_raw_word_str(std::string_view raw, EvalState& state, std::size_t depth) const {
  WordAnalysis acc;
  if (is_plain_word(raw)) {
    acc.text = std::string(raw);
    return acc;
  }
  auto pieces = split_word(raw, SplitMode::Word, grammar_);
  if (!pieces) {
    state.parse_failed = true;
    state.elevate(RiskLevel::L2, "l2:word_parse_failed", "failed to parse shell word expansion (fail-closed to L2)");
    acc.text = std::string(raw);
    acc.has_expansion = true;
    acc.has_glob = true;
    acc.literal = acc.known = acc.verbatim = false;
    return acc;
  }
  walk_word_pieces(*pieces, false, acc, state, depth);
  return acc;
}

void Evaluator::walk_word_pieces(const std::vector<WordPiece>& pieces, bool inside_double_quotes, WordAnalysis& acc,
                                 EvalState& state, std::size_t depth) const {
  int in_quotes = inside_double_quotes ? 1 : 0;
  auto nested = [&](std::string_view raw) {
    WordAnalysis a = analyze_raw_word_str(raw, state, depth + 1);
    acc.substitution_fetches_remote |= a.substitution_fetches_remote;
    acc.substitution_decodes_base64 |= a.substitution_decodes_base64;
  };
  // Text the shell expands and then evaluates as arithmetic: expanded once here, then again.
  // True when the result is a number known from the text alone.
  auto evaluated = [&](std::string_view raw, std::string_view what) {
    WordAnalysis a = analyze_raw_word_str(raw, state, depth + 1);
    acc.substitution_fetches_remote |= a.substitution_fetches_remote;
    acc.substitution_decodes_base64 |= a.substitution_decodes_base64;
    inspect_evaluated_text(a.text, a.literal, what, state, depth + 1);
    return a.literal && inert_arithmetic(a.text);
  };
  auto substitution = [&](std::string_view script) {
    acc.has_expansion = true;
    acc.literal = acc.verbatim = false;
    acc.known = false;
    const bool saved = output_is_terminal_;
    output_is_terminal_ = false;  // the shell reads what it writes
    const SubshellScope scope(subshells_);
    Source outer = std::exchange(substituted_, Source{{}, {}, true});
    StageSummary s = eval_snippet(script, state, depth + 1);
    output_is_terminal_ = saved;
    acc.substitution_fetches_remote |= s.fetches_remote;
    acc.substitution_decodes_base64 |= s.decodes_base64;
    // A file's lines in a substitution become words: the shell's word splitting runs them
    // together, and what takes the words may print them joined (printf '%s') or one alone (a
    // for loop's), which the secret redactor does not find a secret in. Rated by what the files
    // hold where they are known; else it asks.
    Source made = std::exchange(substituted_, std::move(outer));
    if (!made.printed) {
      if (by_reads_ && made.unknown.empty()) {
        state.add_read_files(std::move(made.files));
        state.record_l1("l1:reads_no_secret:substitution");
      } else {
        state.elevate(RiskLevel::L2, "l2:layout_not_masked:substitution",
                      "a command substitution holds what a file holds (" +
                          (made.unknown.empty() ? std::string("its lines") : made.unknown) +
                          "): the shell splits it into words, which the command may print joined or one alone, "
                          "where the secret redactor does not find a secret; requires approval");
        state.shows_input = true;
      }
    }
  };
  auto other_shell = [&](std::string_view what) {
    acc.known = false;
    state.elevate(RiskLevel::L2, "l2:zsh_expansion",
                  std::string(what) +
                      " is an error in bash but expanded by zsh (parameter flags such as (e) evaluate the value "
                      "again, a nested expansion runs the substitutions inside it); requires approval");
  };
  if (parens_run_code_) {
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (pieces[i].kind == WordPiece::Kind::Param && pieces[i].form == WordPiece::ParamForm::Special &&
          pieces[i].name == "$" && pieces[i + 1].kind == WordPiece::Kind::Text && pieces[i + 1].text.starts_with('{')) {
        acc.known = false;
        state.elevate(RiskLevel::L2, "l2:zsh_expansion",
                      "$${ is $$ and a brace in bash, but zsh reads it as one word up to the brace that closes it; "
                      "requires approval");
      }
    }
  }
  for (const WordPiece& p : pieces) {
    switch (p.kind) {
      case WordPiece::Kind::Text:
        if (in_quotes == 0 && acc.text.empty() && !p.text.empty()) {
          const char first = p.text[0];
          const char second = p.text.size() > 1 ? p.text[1] : '\0';
          // '^' is zsh's negation under extended_glob (^x: every name but x), which operators set.
          acc.leading_wildcard |= first == '*' || first == '?' || first == '[' || (first == '^' && second != '\0') ||
                                  ((first == '@' || first == '!' || first == '+') && second == '(');
          if (first == '~' && second == '[') other_shell("a named directory ~[...]");
          // bash ends a tilde prefix at ':' too (~:x is $HOME:x); zsh's EQUALS makes =ls the
          // path of ls. Neither can be an option: a value the text does not spell.
          if ((first == '~' && second == ':') || (first == '=' && parens_run_code_ && second != '\0')) {
            acc.verbatim = false;
            acc.name_expanded = true;
          }
        }
        // zsh expands a tilde that only empty quotes precede (''~ is $HOME).
        if (in_quotes == 0 && acc.text.empty() && p.text.starts_with('~')) {
          acc.verbatim = false;
          acc.name_expanded = true;
        }
        // bash expands a tilde after the '=' (and a ':') of a word shaped like an assignment.
        if (in_quotes == 0 &&
            (p.text.find("=~") != std::string_view::npos || p.text.find(":~") != std::string_view::npos)) {
          acc.verbatim = false;
          acc.name_expanded = true;
        }
        if (in_quotes == 0 && parens_run_code_) {
          // zsh's extended_glob, which many set, makes '#' and '~' inside a word pattern operators
          // (c/x# is c/, c/x, c/xx, ...; a~b is a but not b).
          const std::size_t at = p.text.find_first_of("#~", acc.text.empty() ? 1 : 0);
          if (at != std::string_view::npos) acc.has_glob = true;
        }
        acc.text.append(p.text);
        if (in_quotes == 0 && has_glob_chars(p.text)) acc.has_glob = true;
        if (parens_run_code_ && in_quotes == 0 && p.text.find('(') != std::string_view::npos) {
          state.elevate(RiskLevel::L2, "l2:shell_dialect_parenthesis",
                        "a '(' in a word runs a command in fish and zsh (command substitution, glob qualifiers) and "
                        "this session's shell is zsh or not known; requires approval");
        }
        if (has_zsh_dollar_flag(p.text)) other_shell("an expansion flag ($=name, $~name, $^name, $+name)");
        break;
      case WordPiece::Kind::SingleQuoted:
      case WordPiece::Kind::Escape: acc.text.append(p.text); break;
      case WordPiece::Kind::AnsiC: {
        rules::AnsiCText a = rules::read_ansi_c_quoted(p.text);
        if (a.control) control_in_word(state);
        // The shells that have $'...' read some escapes their own way (zsh's \-x is -x, BusyBox
        // ash leaves \u41 and \e as they are): the word is known only where the shell is known to
        // be zsh and zsh agrees with bash.
        if (!zsh_ || !a.same_in_zsh) acc.literal = acc.known = acc.verbatim = false;
        if (!a.same_in_zsh && parens_run_code_) acc.has_expansion = true;
        acc.text.append(a.bytes);
        break;
      }
      case WordPiece::Kind::DqBegin:
        // $"...": bash looks the text up in the session's message catalogue (TEXTDOMAIN), dash
        // and zsh read a dollar sign before a quoted text.
        if (!p.text.empty()) {
          acc.literal = acc.known = acc.verbatim = false;
          acc.has_expansion = true;
        }
        ++in_quotes;
        break;
      case WordPiece::Kind::DqEnd: --in_quotes; break;
      case WordPiece::Kind::Tilde:
        acc.verbatim = false;
        if (in_quotes == 0 && acc.text.empty() && p.text.empty()) {
          acc.home_tilde = true;
        } else {
          acc.name_expanded = true;  // ~user, ~+, ~-, a directory stack entry
        }
        acc.text.push_back('~');
        acc.text.append(p.text);
        break;
      case WordPiece::Kind::Param:
        acc.has_expansion = true;
        acc.literal = acc.verbatim = false;
        if (p.form == WordPiece::ParamForm::Names || p.form == WordPiece::ParamForm::Element || !p.op.empty() ||
            p.indirect || p.transform || !is_fixed_parameter(p.name) ||
            (in_quotes == 0 && splits_into_any_words(p.name))) {
          acc.known = false;
        }
        if (p.not_in_grammar) {
          acc.known = false;
          state.elevate(RiskLevel::L2, "l2:shell_dialect_expansion",
                        "the expansion ${" + std::string(p.body) +
                            "} is one of bash's that the shell running the command does not have (an error there, "
                            "or a form of its own); requires approval");
        }
        if (p.not_bash) {
          other_shell("an expansion such as ${(e)x}, ${${x}}, ${=x} or ${:-x}");
          // What zsh would expand inside: the flags (or the leading $ of a nested expansion)
          // off, the rest a word; what that word leaves is expanded once more, as (e) does.
          std::string_view inner = p.body;
          if (inner.starts_with('(')) {
            const std::size_t close = inner.find(')');
            inner = close == std::string_view::npos ? std::string_view() : inner.substr(close + 1);
          } else if (!inner.empty() && std::string_view("=~^+").find(inner[0]) != std::string_view::npos) {
            inner.remove_prefix(1);
          }
          // Each level may hold the next twice (as written and as expanded): the work is counted.
          if (!text::is_blank(inner) && depth < config_.max_recursion_depth && spend(1 + inner.size() / 256)) {
            WordAnalysis a = analyze_raw_word_str(inner, state, depth + 1);
            acc.substitution_fetches_remote |= a.substitution_fetches_remote;
            acc.substitution_decodes_base64 |= a.substitution_decodes_base64;
            if (!text::is_blank(a.text) && a.text.size() < inner.size())
              (void)analyze_raw_word_str(a.text, state, depth + 1);
          }
        }
        if ((p.op == "/" || p.op == "//" || p.op == "/#" || p.op == "/%") && !p.operands.empty() &&
            matches_any_value(p.operands[0])) {
          state.elevate(RiskLevel::L2, "l2:expansion_replaces_value",
                        "an expansion that replaces a variable's whole value with a text of its own (${x/*/text}) is "
                        "a word disguised as an expansion; requires approval");
        }
        if (p.op == ":=" || p.op == "=") shell_state_change("${name:=value}", p.name, true, state);
        {
          // A part of a value, or the value changed (${l:3}, ${l#??}, ${l//A/@}, ${l^^}, ${l@U}),
          // of a variable this line set from what it read, and BASH_REMATCH's captures: a key's
          // line cut or changed is no longer one the secret redactor knows.
          static constexpr std::array<std::string_view, 14> kRewriting{"#",  "##", "%",  "%%", "/",  "//", "/#",
                                                                       "/%", "^",  "^^", ",",  ",,", "~",  "~~"};
          const bool rewrites = p.arithmetic_operands || p.transform != 0 ||
                                std::find(kRewriting.begin(), kRewriting.end(), p.op) != kRewriting.end();
          const bool from_input = std::find(state.input_variables.begin(), state.input_variables.end(), p.name) !=
                                  state.input_variables.end();
          if (p.name == "BASH_REMATCH" || (rewrites && from_input)) {
            state.elevate(RiskLevel::L2, "l2:expansion_rewrites_output",
                          p.name == "BASH_REMATCH"
                              ? "BASH_REMATCH holds the parts of a text a [[ =~ ]] test matched, which the secret "
                                "redactor does not know for a key's or a secret's; requires approval"
                              : "an expansion that cuts or changes the value of '" + std::string(p.name) +
                                    "', which this command line read, prints a form of it the secret redactor does "
                                    "not know; requires approval");
          }
        }
        switch (p.form) {
          case WordPiece::ParamForm::Named:
          case WordPiece::ParamForm::Special:
            acc.text.push_back('$');
            acc.text.append(p.name);
            break;
          case WordPiece::ParamForm::Element:
            acc.text.append("${").append(p.name).append("[").append(p.index).append("]}");
            break;
          case WordPiece::ParamForm::Names: break;
        }
        if (p.transform == 'P') {
          state.elevate(RiskLevel::L2, "l2:prompt_expansion",
                        "prompt expansion ${var@P} runs the command substitutions in the variable's value and requires "
                        "approval");
        }
        if (p.indirect) {
          state.elevate(RiskLevel::L2, "l2:indirect_expansion",
                        "indirect expansion ${!var} evaluates a name taken from a value (a subscript in it may run "
                        "commands) and requires approval");
        }
        if (!p.index.empty() && p.index != "@" && p.index != "*") evaluated(p.index, "an array subscript");
        for (std::string_view operand : p.operands) {
          if (p.arithmetic_operands) {
            evaluated(operand, "a substring offset or length");
          } else {
            nested(operand);
          }
        }
        break;
      case WordPiece::Kind::CommandSubst:
      case WordPiece::Kind::ProcessSubst:
        if (p.kind == WordPiece::Kind::ProcessSubst && p.write) {
          state.elevate(RiskLevel::L2, "l2:process_substitution_write",
                        "write process substitution >(...) requires approval");
        }
        substitution(p.text);
        break;
      case WordPiece::Kind::Backquote: substitution(p.owned); break;
      case WordPiece::Kind::Arith:
        acc.has_expansion = true;
        acc.verbatim = false;
        if (!evaluated(p.text, "an arithmetic expansion")) acc.literal = acc.known = false;
        break;
    }
  }
}

void Evaluator::inspect_assignment_value(const Assignment& a, EvalState& state, std::size_t depth) const {
  if (!a.is_array) {
    (void)analyze_raw_word_str(a.value, state, depth);
    return;
  }
  for (const ArrayElement& e : a.elements) {
    if (e.key) {
      const WordAnalysis key = analyze_raw_word_str(*e.key, state, depth);
      inspect_evaluated_text(key.text, key.literal, "an array subscript", state, depth);
    }
    (void)analyze_raw_word_str(e.value, state, depth);
  }
}

void Evaluator::visit_extended_test(const TestExpr& e, EvalState& state, std::size_t depth) const {
  switch (e.kind) {
    case TestExpr::Kind::And:
    case TestExpr::Kind::Or:
      visit_extended_test(*e.a, state, depth);
      visit_extended_test(*e.b, state, depth);
      break;
    case TestExpr::Kind::Not:
    case TestExpr::Kind::Group: visit_extended_test(*e.a, state, depth); break;
    case TestExpr::Kind::Unary: {
      const WordAnalysis operand = analyze_raw_word_str(e.left, state, depth);
      // -v and -R name a variable: its subscript is evaluated.
      if (e.op == "-v" || e.op == "-R") {
        if (auto subscript = subscript_of(operand.text))
          inspect_evaluated_text(*subscript, operand.literal, "a [[ -v ]] subscript", state, depth);
        variable_name_operand(operand.text, operand.literal, state);
      }
      // zsh evaluates -t's descriptor as arithmetic.
      if (e.op == "-t") inspect_evaluated_text(operand.text, operand.literal, "[[ -t ]]'s descriptor", state, depth);
      break;
    }
    case TestExpr::Kind::Word: (void)analyze_raw_word_str(e.left, state, depth); break;
    case TestExpr::Kind::Binary: {
      const WordAnalysis left = analyze_raw_word_str(e.left, state, depth);
      const WordAnalysis right = analyze_raw_word_str(e.right, state, depth);
      static constexpr std::string_view kArithmetic[] = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
      if (std::find(std::begin(kArithmetic), std::end(kArithmetic), e.op) != std::end(kArithmetic)) {
        inspect_evaluated_text(left.text, left.literal, "a [[ ]] arithmetic comparison", state, depth);
        inspect_evaluated_text(right.text, right.literal, "a [[ ]] arithmetic comparison", state, depth);
      }
      break;
    }
  }
}

}  // namespace quarrin::policy
