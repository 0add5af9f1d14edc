#pragma once
// Our shell parser: a command line in, its syntax tree or a parse error out, in the grammar of
// the shell that runs it. Bash's is the whole of it, with extended globbing, as `bash -O extglob
// -n` reads it; the other shells have parts of it (Grammar), and where one lacks a part the line
// reads as that shell reads it (dash's `&>` is `&` and then a redirection, its `[[` a command's
// name, its `$'` a dollar sign before a quoted text). Command substitutions and process
// substitutions are parsed when they are read, backquoted ones only when they run.
//
// Outside input: nesting deeper than kMaxNesting is a parse error, never a deep recursion.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/ast.hpp"

namespace quarrin::policy::shell {

inline constexpr int kMaxNesting = 100;

struct ParseError {
  std::string message;
};

// The parameter expansions a shell has beyond POSIX's (${x:-w}, ${x#p}, ${#x} and the like).
enum class ParamForms : std::uint8_t {
  Posix,  // dash: every other form is "Bad substitution"
  Posh,   // and array elements ${a[i]}
  Yash,   // and array elements, pattern substitution ${x/p/r}
  Ash,    // and pattern substitution, substrings ${x:1:2} (BusyBox ash)
  Bash,   // every form of bash's
};

// What a shell reads of bash's grammar beyond POSIX's. What it lacks reads as POSIX has it:
// `&>` is `&` and then a redirection, `[[` and `((` begin a command's name and subshells, `$'`
// and `$"` are a dollar sign and a quoted text, `;&` and `|&` are syntax errors.
struct Grammar {
  bool ansi_c_quotes = true;          // $'...'
  bool locale_quotes = true;          // $"..."
  bool and_great = true;              // &> word
  bool and_dgreat = true;             // &>> word
  bool pipe_amp = true;               // |&
  bool case_fallthrough = true;       // ;& and ;;&
  bool double_brackets = true;        // [[ ... ]] as a reserved word
  bool arith_command = true;          // (( ... )) and for (( ...; ...; ... ))
  bool arith_or_substitution = true;  // $((...) ...) not closed by `))` is $( (...) ...)
  bool here_strings = true;           // <<< word
  bool function_keyword = true;       // function name { ...; }
  bool arrays = true;                 // name=(...)
  bool declaration_arrays = true;     // declare, local, export and the like take name=(...) too
  bool subscript_assign = true;       // name[subscript]=value
  bool append_assign = true;          // name+=value
  bool process_subst = true;          // <(...) and >(...) as words
  bool process_redirection = false;   // yash: <(...) and >(...) are redirections, not words
  bool extglob = true;                // @(...), !(...), +(...), *(...), ?(...)
  bool named_fds = true;              // {name}>file
  bool dollar_brackets = true;        // $[ ... ] arithmetic
  bool bash_keywords = true;          // select, coproc and time as reserved words
  bool brace_loop_body = true;        // for x in a; { ...; }
  bool brace_expansion = true;        // {a,b} and {1..3}
  bool tilde_dirs = true;             // ~+ and ~- for the working directories
  ParamForms params = ParamForms::Bash;
  // Parts that versions or builds of the shell read apart (yash has [[ ]] only since 2.49, and
  // here-strings not in every release, BusyBox ash has $'...' and &> only when built with bash's
  // extensions): a line that uses one is not read, since the shell on the host may read it the
  // other way.
  bool double_brackets_vary = false;
  bool here_strings_vary = false;
  bool ansi_c_quotes_vary = false;
  bool and_great_vary = false;

  static Grammar bash() { return {}; }
  static Grammar dash();
  static Grammar posh();
  static Grammar yash();
  static Grammar ash();  // BusyBox's
};

// The tree's texts are views into `text`.
std::variant<List, ParseError> parse_program(std::string_view text, const Grammar& grammar = Grammar::bash());

// One piece of a word, for the word analysis. Texts are views into the split text, except the
// inner text of a backquoted substitution, whose own escapes are resolved.
struct WordPiece {
  enum class Kind : std::uint8_t {
    Text,          // plain text (unquoted, or inside double quotes)
    SingleQuoted,  // text: between the quotes
    AnsiC,         // $'...': text between the quotes, escapes not yet decoded
    DqBegin,       // "..." or $"..." (text "$"): the pieces up to the matching DqEnd are inside it
    DqEnd,
    Tilde,         // text: what follows the ~ (a user name, "+", "-" or empty)
    Param,         // see the param fields
    CommandSubst,  // $(...): text is the inner script
    Backquote,     // `...`: owned is the inner script
    Escape,        // text: the escaped character (empty for a line continuation)
    Arith,         // $((...)) or $[...]: text is the expression
    ProcessSubst,  // <(...) or >(...) inside a longer word: text is the inner script
  };
  enum class ParamForm : std::uint8_t { Named, Element, Special, Names };

  Kind kind = Kind::Text;
  std::string_view text;
  std::string owned;
  // Param
  ParamForm form = ParamForm::Named;
  std::string_view name;
  std::string_view index;  // Element
  std::vector<std::string_view> operands;
  bool indirect = false;             // ${!name...}: the value names what is expanded
  char transform = 0;                // ${name@X}: the operator letter X
  bool arithmetic_operands = false;  // ${name:offset:length}: the operands are evaluated
  std::string_view op;               // the operator after the name (":-", "//", "^^", "@Q", ...), or empty
  std::string_view body;             // ${...}: everything between the braces
  // ${...} that bash refuses ("bad substitution") but zsh expands: parameter flags ${(e)x},
  // nested ${${x}}, ${=x}, ${~x}, ${^x}, an empty name ${:-x} and the like.
  bool not_bash = false;
  // A form of bash's that the shell of the grammar does not have (dash's ${x/p/r}, ${x:1},
  // ${!x}): an error there, or a form of its own.
  bool not_in_grammar = false;
  // ProcessSubst
  bool write = false;
};

enum class SplitMode : std::uint8_t {
  Word,     // a shell word as written on a command line
  HereDoc,  // an expanding here-document body: only $, ` and \ are special
};

// Nothing when the text is not a well-formed word.
std::optional<std::vector<WordPiece>> split_word(std::string_view raw, SplitMode mode,
                                                 const Grammar& grammar = Grammar::bash());

}  // namespace quarrin::policy::shell
