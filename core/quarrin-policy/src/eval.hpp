#pragma once
// One evaluation's accumulator and the walk that fills it: the syntax walk, the word analysis,
// the hidden-script checks and the command classifier all write their findings here.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/policy/config.hpp"
#include "quarrin/policy/engine.hpp"
#include "quarrin/protocol/models/oversight.hpp"
#include "regex.hpp"
#include "rules.hpp"
#include "shell/ast.hpp"
#include "shell/parser.hpp"

namespace quarrin::policy {

using protocol::RiskLevel;

// Brace expansions beyond this many words in one command are refused.
inline constexpr std::uint64_t kMaxBraceWords = 1'000'000;

struct EvalState {
  std::vector<std::string> matched_rules;
  std::vector<std::string> extracted_commands;
  std::optional<std::string> reason;
  bool parse_failed = false;
  RiskLevel level = RiskLevel::L1;
  // How many findings of L2 or above were recorded (each elevation counts, repeated ids too).
  std::size_t asked = 0;
  // A cd earlier in the command went into a directory others may write to (or one the shell
  // still expands): a repository there may be anybody's.
  bool cwd_shared = false;
  // A cd earlier in the command went into /dev (or somewhere the shell still expands): a
  // relative file name may be a device.
  bool cwd_devices = false;
  // Variables the command line sets from what it reads (a for loop's, read's, printf -v's):
  // their values may be a key's lines.
  std::vector<std::string> input_variables;
  // A cd (pushd, popd) earlier in the command: a relative file name is not known to name what
  // it named where the command began.
  bool cwd_moved = false;
  // A read-only command printed what it reads in a form the secret redactor does not read back
  // (a dump, a slice, a rewrite: rules::Finding::shows_input), which asked.
  bool shows_input = false;
  // Rated by what it reads (Evaluator's `by_reads`): the files those reads open, each once, as
  // the shell names them ("/x", "~/x", or relative to where the command runs).
  std::vector<std::string> read_files;
  // And the repositories git commands read (GitRepositoryRead), each as the command names it.
  std::vector<GitRepositoryRead> git_reads;

  // Records a finding: the rule id once, and the reason of the first finding at the highest level.
  void elevate(RiskLevel to, std::string_view rule_id, std::string_view why);
  // Records a positive read-only match; level and reason stay.
  void record_l1(std::string_view rule_id);
  // Adds what a read opens to `read_files`, each file once.
  void add_read_files(std::vector<std::string> files);

 private:
  void add_rule(std::string_view rule_id);
};

// What a command, pipeline or list tells its parent.
struct StageSummary {
  std::vector<std::string> emitted_payloads;  // texts it writes out that a shell downstream would run
  bool fetches_remote = false;
  bool decodes_base64 = false;
  bool runs_stdin_as_script = false;
  bool sensitive_sink = false;

  void merge(const StageSummary& other);
  void merge(StageSummary&& other);
};

struct WordAnalysis {
  std::string text;
  bool has_expansion = false;
  bool has_glob = false;
  bool substitution_fetches_remote = false;
  bool substitution_decodes_base64 = false;
  // No parameter expansion or command substitution anywhere in it (substitutions leave nothing
  // in `text`): its value is `text` and nothing else.
  bool literal = true;
  // What the shell makes of it is known before it runs: literal, or expanded only from the
  // session's own fixed values ($HOME, $PWD, $USER and the like, inert arithmetic). Not so for a
  // substitution's output, an expansion with an operator, a value set on this line or by an
  // earlier command, or a form of another shell: any of them may turn out to be "-delete".
  bool known = true;
  // `text` is the very bytes the program receives: nothing in it is expanded (no tilde,
  // arithmetic or parameter), and the quoting means the same in every shell the session may run.
  bool verbatim = true;
  // Its first character is an unquoted wildcard (*, ?, [, an extended glob): the names it
  // stands for may begin with '-' and be read as options.
  bool leading_wildcard = false;
  // It begins with an unquoted '~' the shell replaces with the home directory ("~", "~/x"; not
  // "~user"): `text` then begins with that '~'.
  bool home_tilde = false;
  // The shell puts another name in the place of a part of it, which `text` holds as written: a
  // tilde form other than the home's (~user, ~+, ~-, ~2, ~+1), a tilde after an assignment's '='
  // or a ':' (bash), one after empty quotes or zsh's =cmd (zsh).
  bool name_expanded = false;
};

// What the walk knows of each argument of a command, for the rules that judge arguments.
enum ArgFact : char {
  kArgLiteral = 1,          // WordAnalysis::literal
  kArgUnknown = 2,          // not WordAnalysis::known, or a brace expansion the walk does not expand
  kArgLeadingWildcard = 4,  // WordAnalysis::leading_wildcard
  kArgGlob = 8,             // an unquoted wildcard anywhere: the shell puts any number of names in its place
  kArgHomeTilde = 16,       // WordAnalysis::home_tilde
  kArgNameExpanded = 32,    // WordAnalysis::name_expanded
};
using ArgFacts = std::span<const char>;  // one per argument; empty: every argument literal

// An operator's extra L3 pattern: a regular expression, or a case-insensitive literal when the
// text does not compile as one.
struct CustomL3Pattern {
  std::string source;
  std::unique_ptr<Regex> regex;
  std::string lowered;  // literal form

  static CustomL3Pattern compile(std::string source);
};

using Args = std::span<const std::string>;

// What the walk made of one simple command's words, kept only for the tests that hold it against
// the words a real shell hands the program.
struct RatedWord {
  std::string text;
  bool known = true;     // WordAnalysis::known, and no brace expansion into other words
  bool verbatim = true;  // WordAnalysis::verbatim
  bool glob = false;     // an unquoted wildcard: the shell may replace it with file names
};
struct RatedCommand {
  std::size_t depth = 0;
  std::string_view raw_name;  // the command word as written, a view into the text evaluated
  RatedWord name;
  std::vector<RatedWord> args;
};

// The engine's walk over one command text. Holds only references to the engine's read-only
// configuration; every call gets the evaluation's state.
class Evaluator {
 public:
  // `shell`: the line is read in its grammar (zsh's with bash's); zsh, or a shell not known, runs
  // code from a '(' inside a word, so such a word is at least L2 there. `interactive`: the command
  // is typed into the operator's own shell, which expands history designators and keeps every
  // variable, option, alias and trap the command sets for the operator's next commands and prompts.
  // `by_reads`: a read that prints what it reads in a form the redactor does not read back is
  // rated as if it did not, and the files it reads are recorded (EvalState::read_files): the
  // verdict that holds where none of them holds a secret. A read whose inputs are not known from
  // its words stays as asked.
  Evaluator(const PolicyConfig& config, const std::vector<CustomL3Pattern>& patterns,
            ShellDialect shell = ShellDialect::Bash, bool interactive = false, bool by_reads = false)
      : config_(config),
        patterns_(patterns),
        grammar_(grammar_of(shell)),
        parens_run_code_(shell == ShellDialect::Zsh || shell == ShellDialect::Unknown),
        zsh_(shell == ShellDialect::Zsh),
        numbers_evaluated_(shell == ShellDialect::Posh),
        interactive_(interactive),
        by_reads_(by_reads) {}

  // The grammar a dialect's lines are read in.
  static shell::Grammar grammar_of(ShellDialect shell);

  // The one entry into the walk, for the whole command and every nested script.
  StageSummary eval_snippet(std::string_view text, EvalState& state, std::size_t depth) const;
  void run_raw_l3_prechecks(std::string_view text, EvalState& state) const;

  // Rates one simple command: name as written, flattened arguments.
  // `facts`, when given, says for each argument what the walk knows of its word (ArgFact);
  // without it every argument counts as literal.
  StageSummary eval_command_tokens(std::string_view name, Args args, bool name_is_dynamic,
                                   bool substitution_fetches_remote, bool substitution_decodes_base64, EvalState& state,
                                   std::size_t depth, ArgFacts facts = {}) const;

  WordAnalysis analyze_raw_word_str(std::string_view raw, EvalState& state, std::size_t depth) const;
  void inspect_embedded_l3_snippet(std::string_view text, EvalState& state, std::size_t depth) const;
  void check_interpreter_inline_l3(std::string_view code, EvalState& state, std::size_t depth) const;
  // Text the shell expands once more and evaluates (a subscript, an arithmetic expression, a
  // name given to a builtin): the commands it would run are rated, and anything but plain
  // numbers and operators is at least L2. `what` names it in the reason.
  // `literal` is false when the text came from a word with an expansion or substitution in it.
  void inspect_evaluated_text(std::string_view text, bool literal, std::string_view what, EvalState& state,
                              std::size_t depth) const;
  // Builtins that take variable names (and run what a subscript in them holds) or scripts for
  // later (trap, alias): what those would run is rated.
  void inspect_builtin_arguments(std::string_view base, Args args, ArgFacts facts, EvalState& state,
                                 std::size_t depth) const;

  // Whether the evaluation ran out of its budget of nested text (see spend).
  bool exhausted() const { return exhausted_; }

  // Every simple command rated from here on is added to `into` (nothing when null).
  void record_commands(std::vector<RatedCommand>* into) { recorded_ = into; }

 private:
  // Nested scripts can repeat their text (echo -e prints a text twice, find -exec runs its
  // command once per path), so one evaluation examines a bounded amount: a unit per command
  // rated and per 256 bytes parsed. False once the budget is gone.
  bool spend(std::size_t units) const {
    work_ += units;
    if (work_ > kWorkBudget) exhausted_ = true;
    return !exhausted_;
  }
  static constexpr std::size_t kWorkBudget = 50'000;

  // How many words brace expansion makes of a word as written: one in a shell without it.
  std::uint64_t brace_words_of(std::string_view raw) const;

  StageSummary visit_list(const shell::List& list, EvalState& state, std::size_t depth) const;
  StageSummary visit_pipeline(const shell::Pipeline& pipeline, EvalState& state, std::size_t depth) const;
  StageSummary visit_command(const shell::Command& command, EvalState& state, std::size_t depth) const;
  StageSummary visit_simple_command(const shell::SimpleCommand& command, EvalState& state, std::size_t depth) const;
  StageSummary visit_compound(const shell::CompoundCommand& compound, EvalState& state, std::size_t depth) const;
  StageSummary visit_redirect_list(const std::vector<shell::Redirect>& list, EvalState& state, std::size_t depth) const;
  StageSummary visit_redirect(const shell::Redirect& redirect, bool command_is_shell, EvalState& state,
                              std::size_t depth) const;
  void visit_function(const shell::FunctionDef& f, EvalState& state, std::size_t depth) const;
  void walk_word_pieces(const std::vector<shell::WordPiece>& pieces, bool inside_double_quotes, WordAnalysis& acc,
                        EvalState& state, std::size_t depth) const;
  void inspect_assignment_value(const shell::Assignment& a, EvalState& state, std::size_t depth) const;
  void visit_extended_test(const shell::TestExpr& e, EvalState& state, std::size_t depth) const;
  void block_device_write(std::string_view target, EvalState& state) const;
  // A write to a file shells or tools read when they start: L2, with a rule id that names it
  // ("l2:startup_file:<path>") and a reason that says it changes what later commands run.
  void startup_file_write(std::string_view path, EvalState& state) const;
  // eval_command_tokens without the start-up files its words name.
  StageSummary rate_command(std::string_view name, Args args, bool name_is_dynamic, bool substitution_fetches_remote,
                            bool substitution_decodes_base64, EvalState& state, std::size_t depth,
                            ArgFacts facts) const;
  // A NUL or another control character inside a word (from $'...'): the shells end the word at
  // the NUL, and read the others in ways of their own.
  void control_in_word(EvalState& state) const;

  // The per-tool rules of the classifier; false when the tool has none. `inner` is the depth
  // of what the tool runs.
  // `proven`: every argument is known (unproven_argument found nothing), so a read-only use
  // may be recorded as such.
  bool classify_by_tool_rule(std::string_view base, Args args, ArgFacts facts, bool proven, EvalState& state,
                             std::size_t inner) const;
  // An argument of a tool whose options can write, delete or run that the walk does not know
  // (ArgFact): L2, and true.
  bool unproven_argument(std::string_view base, Args args, ArgFacts facts, EvalState& state) const;
  // A pattern among the arguments of a tool whose rule counts or reads its words (ArgFact
  // kArgGlob): L2 where the names it stands for could move or be what the rule looks for, and true.
  bool glob_decides(std::string_view base, Args args, ArgFacts facts, EvalState& state) const;
  // A variable a command sets that the shell acts on later (a prompt, PATH, HISTFILE; in the
  // operator's own shell, any): L2.
  void shell_state_change(std::string_view what, std::string_view name, bool name_known, EvalState& state) const;
  // The operand of test -v or [[ -v ]]: L2 unless a plain name (with a number for its subscript).
  void variable_name_operand(std::string_view text, bool literal, EvalState& state) const;
  void apply_find_rule(Args args, bool proven, EvalState& state, std::size_t inner) const;
  // env: its options as getopt_long reads them, its -S strings, and the command it runs.
  StageSummary eval_env(Args args, ArgFacts facts, bool fetch, bool decode, EvalState& state, std::size_t inner) const;

  // What a stream is made of: the files named, where all of it is known (a redirection from a
  // file, a pipe from a command whose output is what it reads), else why not.
  struct Source {
    std::vector<std::string> files;
    std::string unknown;  // not empty: not known, and why
    // What a program printed that read no file here (ps, env), or what the session or the person
    // gives: no file's lines in it. Not so for whatever holds what a file read may have passed on.
    bool printed = false;
  };
  static Source unknown_source(std::string why) { return Source{{}, std::move(why)}; }
  static Source printed_by(std::string why) { return Source{{}, std::move(why), true}; }
  // A read-only command's finding `f`: raised (true) unless it only says the command shows what it
  // reads and the walk rates by reads, where the files it reads are recorded instead (false: the
  // command is rated on as if the finding had not been made).
  bool input_form(const rules::Finding& f, std::string_view base, Args args, ArgFacts facts, EvalState& state) const;
  // sort reading files: rated by what they hold (true: it asks).
  bool sort_reorders_read_files(Args args, ArgFacts facts, EvalState& state) const;
  // The files `base` reads with these arguments, and from its standard input: added to `into`;
  // empty when all are known, else why not.
  std::string inputs_of(std::string_view base, Args args, ArgFacts facts, const EvalState& state,
                        std::vector<std::string>& into) const;
  // A word that names a file, as the shell opens it: "/x", "~/x", "x" ("./~x" for a name that
  // begins with '~'), into `path`; left empty for a device that holds nothing (/dev/null, /dev/zero).
  // False, with `why`, when it is not known.
  static bool file_of(std::string_view text, char fact, const EvalState& state, std::string& path, std::string& why);

  const PolicyConfig& config_;
  const std::vector<CustomL3Pattern>& patterns_;
  const shell::Grammar grammar_;
  const bool parens_run_code_;
  // The shell is known to be zsh, whose $'...' escapes mostly read as bash's.
  const bool zsh_;
  // posh evaluates the numbers its builtins take (test's -eq operands, shift's count) as
  // arithmetic, whose array subscripts run the command substitutions in them.
  const bool numbers_evaluated_;
  const bool interactive_;
  const bool by_reads_;
  // What the command being rated reads from its standard input, and (set once it is rated) what
  // its output is made of; an input redirection's source as its redirection is visited.
  // What the session or the person gives it: printed by nobody's file.
  mutable Source stdin_ = printed_by("its standard input, the session's or the terminal's");
  mutable Source output_ = unknown_source("the output of a command");
  mutable std::optional<Source> redirected_input_;
  // What the commands of the substitution being walked write, together (what each pipeline's last
  // stage writes): the words the substitution gives. Nothing yet: no file's lines, nothing unknown.
  mutable Source substituted_{{}, {}, true};
  // Whether the command being rated writes its output to the terminal (in a pipeline, a
  // substitution or redirected it does not): a pager starts only there.
  mutable bool output_is_terminal_ = true;
  // How many subshells the command being rated runs in ((...), substitutions): a cd there
  // leaves the operator's shell where it was.
  mutable int subshells_ = 0;
  struct SubshellScope {
    explicit SubshellScope(int& n) : n_(n) { ++n_; }
    ~SubshellScope() { --n_; }
    SubshellScope(const SubshellScope&) = delete;
    SubshellScope& operator=(const SubshellScope&) = delete;
    int& n_;
  };
  std::vector<RatedCommand>* recorded_ = nullptr;
  mutable std::size_t work_ = 0;
  mutable bool exhausted_ = false;
};

}  // namespace quarrin::policy
