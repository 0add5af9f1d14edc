// An awk program read in full, the way gawk and mawk read it: strings with their escapes,
// comments, regular expression literals told from division the way each of the two tells them
// (gawk by its grammar, mawk by the token before the '/'), bracket expressions inside them,
// line continuations, and the grammar of items, statements and expressions around them. The
// reading stops at the first thing that is not read-only (system(), a pipe, an output
// redirection, getline from a file named at run time or from a device, an indirect call, a
// directive, ARGV, a write to ENVIRON or PROCINFO) and fails for whatever the reader does not
// know, or knows gawk and mawk to read differently.
#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "programs.hpp"

namespace quarrin::policy::programs {
namespace awk_reading {
namespace {

struct Refused {
  std::string why;
};
struct Found {
  AwkAct act;
  std::string what;
};

enum class T : std::uint8_t {
  End,
  Newline,
  Semi,
  LBrace,
  RBrace,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
  Number,
  String,
  Regex,
  Name,      // a variable, keyword or built-in function
  FuncName,  // a name directly followed by '(': a call of a user function
  Dollar,
  Not,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Caret,
  Incr,
  Decr,
  Assign,       // = += -= *= %= ^= **=
  SlashAssign,  // /=: a division, or the start of a regex /=.../
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Match,
  NoMatch,
  And,
  Or,
  Question,
  Colon,
  Pipe,    // | and |&
  Append,  // >>
  At,
};

struct Token {
  T type = T::End;
  std::string_view text;
  std::size_t start = 0;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::string_view, 24> kKeywords{"BEGIN",    "END",   "BEGINFILE", "ENDFILE", "function", "func",
                                                     "if",       "else",  "while",     "for",     "do",       "break",
                                                     "continue", "next",  "nextfile",  "exit",    "return",   "delete",
                                                     "getline",  "print", "printf",    "in",      "switch",   "case"};

constexpr std::array<std::string_view, 42> kBuiltins{
    "length",  "substr",   "index",  "split",     "sub",        "gsub",          "match",  "sprintf", "sin",
    "cos",     "atan2",    "exp",    "log",       "sqrt",       "int",           "rand",   "srand",   "tolower",
    "toupper", "close",    "fflush", "system",    "gensub",     "patsplit",      "asort",  "asorti",  "strftime",
    "systime", "mktime",   "and",    "or",        "xor",        "lshift",        "rshift", "compl",   "isarray",
    "typeof",  "strtonum", "mkbool", "dcgettext", "dcngettext", "bindtextdomain"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  for (std::string_view x : list) {
    if (x == s) return true;
  }
  return false;
}

// A name without its namespace: gawk's awk::NAME is NAME, and any other namespace is read as if
// it were the global one, which can only make a name more significant here.
std::string_view bare(std::string_view name) {
  const std::size_t at = name.rfind("::");
  return at == std::string_view::npos ? name : name.substr(at + 2);
}

class Lexer {
 public:
  explicit Lexer(std::string_view p) : p_(p) {}

  const Token& peek() {
    if (!ready_) {
      current_ = scan();
      ready_ = true;
    }
    return current_;
  }
  Token take() {
    peek();
    ready_ = false;
    previous_ = current_.type;
    previous_text_ = current_.text;
    return current_;
  }
  T previous() const { return previous_; }
  std::string_view previous_text() const { return previous_text_; }

  // The '/' (or '/=') just peeked starts a regular expression literal: read it as one.
  Token regex() {
    peek();
    std::size_t i = current_.start + 1;
    bool in_list = false;
    for (;;) {
      if (i >= p_.size()) throw Refused{"an unterminated regular expression"};
      const char c = p_[i];
      if (c == '\n') throw Refused{"a newline in a regular expression"};
      if (c == '\\') {
        if (i + 1 >= p_.size() || p_[i + 1] == '\n') throw Refused{"a backslash ending a regular expression line"};
        i += 2;
        continue;
      }
      if (c == '[' && !in_list) {
        in_list = true;
        ++i;
        if (i < p_.size() && p_[i] == '^') ++i;
        // gawk and mawk disagree on where "[]...]" and "[^]...]" end.
        if (i < p_.size() && p_[i] == ']') throw Refused{"a bracket expression starting with ']'"};
        continue;
      }
      if (c == '[' && in_list) {
        const char next = i + 1 < p_.size() ? p_[i + 1] : '\0';
        if (next == '.' || next == '=') throw Refused{"a collating element in a bracket expression"};
        if (next == ':') {
          std::size_t j = i + 2;
          while (j < p_.size() && p_[j] >= 'a' && p_[j] <= 'z') ++j;
          if (j + 1 >= p_.size() || p_[j] != ':' || p_[j + 1] != ']') {
            throw Refused{"a character class not closed"};
          }
          i = j + 2;
          continue;
        }
        ++i;
        continue;
      }
      if (c == ']') {
        // Outside a list gawk counts it as closing one and reads on differently from mawk.
        if (!in_list) throw Refused{"a ']' outside a bracket expression"};
        in_list = false;
        ++i;
        continue;
      }
      if (c == '/') {
        // Inside a list gawk and mawk read on, other awks end the literal here.
        if (in_list) throw Refused{"a '/' inside a bracket expression"};
        Token t{T::Regex, p_.substr(current_.start, i + 1 - current_.start), current_.start};
        at_ = i + 1;
        ready_ = false;
        previous_ = T::Regex;
        previous_text_ = t.text;
        return t;
      }
      ++i;
    }
  }

 private:
  Token make(T type, std::size_t start, std::size_t length) {
    at_ = start + length;
    return Token{type, p_.substr(start, length), start};
  }

  Token scan() {
    for (;;) {
      if (at_ >= p_.size()) return Token{T::End, {}, at_};
      const char c = p_[at_];
      if (c == ' ' || c == '\t') {
        ++at_;
      } else if (c == '\\' && at_ + 1 < p_.size() && p_[at_ + 1] == '\n') {
        at_ += 2;
      } else if (c == '#') {
        while (at_ < p_.size() && p_[at_] != '\n') ++at_;
      } else {
        break;
      }
    }
    const std::size_t s = at_;
    const char c = p_[s];
    const char n = s + 1 < p_.size() ? p_[s + 1] : '\0';
    const char n2 = s + 2 < p_.size() ? p_[s + 2] : '\0';
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') throw Refused{"a control character"};
    if (static_cast<unsigned char>(c) >= 0x7f) throw Refused{"a character outside ASCII in the program's code"};
    switch (c) {
      case '\n': return make(T::Newline, s, 1);
      case ';': return make(T::Semi, s, 1);
      case '{': return make(T::LBrace, s, 1);
      case '}': return make(T::RBrace, s, 1);
      case '(': return make(T::LParen, s, 1);
      case ')': return make(T::RParen, s, 1);
      case '[': return make(T::LBracket, s, 1);
      case ']': return make(T::RBracket, s, 1);
      case ',': return make(T::Comma, s, 1);
      case '$': return make(T::Dollar, s, 1);
      case '?': return make(T::Question, s, 1);
      case ':': return make(T::Colon, s, 1);
      case '~': return make(T::Match, s, 1);
      case '@': return make(T::At, s, 1);
      case '"': return string(s);
      case '+':
        if (n == '+') return make(T::Incr, s, 2);
        if (n == '=') return make(T::Assign, s, 2);
        return make(T::Plus, s, 1);
      case '-':
        if (n == '-') return make(T::Decr, s, 2);
        if (n == '=') return make(T::Assign, s, 2);
        return make(T::Minus, s, 1);
      case '*':
        if (n == '*' && n2 == '=') return make(T::Assign, s, 3);
        if (n == '*') return make(T::Caret, s, 2);
        if (n == '=') return make(T::Assign, s, 2);
        return make(T::Star, s, 1);
      case '/':
        if (n == '=') return make(T::SlashAssign, s, 2);
        return make(T::Slash, s, 1);
      case '%':
        if (n == '=') return make(T::Assign, s, 2);
        return make(T::Percent, s, 1);
      case '^':
        if (n == '=') return make(T::Assign, s, 2);
        return make(T::Caret, s, 1);
      case '!':
        if (n == '=') return make(T::Ne, s, 2);
        if (n == '~') return make(T::NoMatch, s, 2);
        return make(T::Not, s, 1);
      case '=':
        if (n == '=') return make(T::Eq, s, 2);
        return make(T::Assign, s, 1);
      case '<':
        if (n == '=') return make(T::Le, s, 2);
        return make(T::Lt, s, 1);
      case '>':
        if (n == '=') return make(T::Ge, s, 2);
        if (n == '>') return make(T::Append, s, 2);
        return make(T::Gt, s, 1);
      case '&':
        if (n == '&') return make(T::And, s, 2);
        throw Refused{"a lone '&'"};
      case '|':
        if (n == '|') return make(T::Or, s, 2);
        if (n == '&') return make(T::Pipe, s, 2);
        return make(T::Pipe, s, 1);
      default: break;
    }
    if (is_digit(c) || (c == '.' && is_digit(n))) return number(s);
    if (is_alpha(c)) return name(s);
    throw Refused{"an unexpected character '" + printable(std::string_view(&c, 1)) + "'"};
  }

  Token string(std::size_t s) {
    std::size_t i = s + 1;
    for (;;) {
      if (i >= p_.size()) throw Refused{"an unterminated string"};
      const char c = p_[i];
      if (c == '"') break;
      if (c == '\n') throw Refused{"a newline in a string"};
      if (c == '\\') {
        if (i + 1 >= p_.size()) throw Refused{"an unterminated string"};
        i += 2;
        continue;
      }
      ++i;
    }
    return make(T::String, s, i + 1 - s);
  }

  Token number(std::size_t s) {
    std::size_t i = s;
    while (i < p_.size() && is_digit(p_[i])) ++i;
    if (i < p_.size() && p_[i] == '.') {
      ++i;
      while (i < p_.size() && is_digit(p_[i])) ++i;
    }
    if (i < p_.size() && (p_[i] == 'e' || p_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < p_.size() && (p_[j] == '+' || p_[j] == '-')) ++j;
      if (j < p_.size() && is_digit(p_[j])) {
        while (j < p_.size() && is_digit(p_[j])) ++j;
        i = j;
      }
    }
    // gawk and mawk end a number at different places in "1e+x", "0x1f" or "1.2.3".
    if (i < p_.size() && (is_alpha(p_[i]) || is_digit(p_[i]) || p_[i] == '.')) {
      throw Refused{"a number followed by a letter or a point"};
    }
    return make(T::Number, s, i - s);
  }

  Token name(std::size_t s) {
    std::size_t i = s;
    const auto word = [&] {
      while (i < p_.size() && (is_alpha(p_[i]) || is_digit(p_[i]))) ++i;
    };
    word();
    // gawk's namespace-qualified name: ns::name.
    if (i + 2 < p_.size() && p_[i] == ':' && p_[i + 1] == ':' && is_alpha(p_[i + 2])) {
      i += 2;
      word();
    }
    const std::string_view text = p_.substr(s, i - s);
    if (i < p_.size() && p_[i] == '(' && !listed(kKeywords, text) && !listed(kBuiltins, bare(text))) {
      return make(T::FuncName, s, i - s);
    }
    return make(T::Name, s, i - s);
  }

  std::string_view p_;
  std::size_t at_ = 0;
  Token current_;
  bool ready_ = false;
  T previous_ = T::Newline;
  std::string_view previous_text_;
};

// What an expression turned out to be, as far as the statements around it need to know.
struct Expr {
  bool lvalue = false;       // a variable, an array element or a field
  std::string_view base;     // the variable or array of an lvalue (empty for a field)
  bool bare_name = false;    // a plain variable name
  bool list = false;         // a parenthesised list "(a, b)", only right before "in" or as print's arguments
  bool in_test = false;      // "x in array", at its top
  std::string_view in_name;  // the x of "x in array", when it is a plain name
  std::string_view literal;  // a string literal as written, quotes included (of a list: its first element)
  bool record = false;       // $0
};

// Variables whose value decides where records and fields are cut, or how numbers print.
bool cuts_records(std::string_view name) {
  return name == "FS" || name == "RS" || name == "FIELDWIDTHS" || name == "FPAT" || name == "OFMT" || name == "CONVFMT";
}

// In print's argument list a '>' outside parentheses is a redirection, not a comparison.
struct Ctx {
  bool print_args = false;
};

class Parser {
 public:
  explicit Parser(std::string_view program) : lex_(program) {}
  const std::string& rewrites() const { return rewrites_; }
  const std::string& beyond_input() const { return beyond_input_; }
  // The first field it may print apart from its record: one an action reads, or one a pattern
  // reads where the pattern assigns (`($0 = $5)` prints the fifth field as the record).
  const std::string& fields() const { return fields_.empty() && pattern_assigns_ ? pattern_fields_ : fields_; }

  void program() {
    terminators();
    while (lex_.peek().type != T::End) {
      item();
      terminators();
    }
  }

 private:
  [[noreturn]] void refuse(std::string why) { throw Refused{std::move(why)}; }

  // Nesting is bounded, so that no program can take the reader's stack.
  static constexpr int kMaxDepth = 150;
  struct Deeper {
    explicit Deeper(int& depth) : depth_(depth) {
      if (++depth_ > kMaxDepth) throw Refused{"nesting too deep"};
    }
    ~Deeper() { --depth_; }
    int& depth_;
  };
  int depth_ = 0;
  [[noreturn]] void found(AwkAct act, std::string_view what) { throw Found{act, std::string(what)}; }
  // What the program prints is not its input as it is: noted, and the reading goes on (an act
  // found later still counts).
  void rewrite(std::string what) {
    if (rewrites_.empty()) rewrites_ = std::move(what);
  }
  std::string rewrites_;
  // A field read apart from the record: noted, the reading goes on. A pattern's fields decide only
  // the records printed whole, unless the pattern assigns.
  void field(std::string what) {
    std::string& into = in_pattern_ ? pattern_fields_ : fields_;
    if (into.empty()) into = std::move(what);
  }
  std::string fields_, pattern_fields_;
  bool in_pattern_ = false, pattern_assigns_ = false;
  // What the program prints may come from elsewhere than its input: noted, the reading goes on.
  void elsewhere(std::string what) {
    if (beyond_input_.empty()) beyond_input_ = std::move(what);
  }
  std::string beyond_input_;
  // A printf or sprintf format, as the literal `literal` (empty: not a literal).
  void format(std::string_view literal, std::string_view who) {
    if (literal.size() < 2) {
      rewrite(std::string(who) + " with a format computed at run time");
      return;
    }
    const std::string problem = awk_format_problem(awk_unescape(literal.substr(1, literal.size() - 2)));
    if (!problem.empty()) rewrite(std::string(who) + " " + std::string(literal) + ": " + problem);
  }

  bool at(T t) { return lex_.peek().type == t; }
  bool at_name(std::string_view n) { return lex_.peek().type == T::Name && lex_.peek().text == n; }
  Token expect(T t, const char* what) {
    if (!at(t)) refuse(std::string("expected ") + what);
    return lex_.take();
  }
  void newlines() {
    while (at(T::Newline)) lex_.take();
  }
  void terminators() {
    while (at(T::Newline) || at(T::Semi)) lex_.take();
  }

  void item() {
    const Token& t = lex_.peek();
    if (t.type == T::At) directive_or_call();
    if (t.type == T::Name) {
      const std::string_view n = t.text;
      if (n == "function") {
        function_definition();
        return;
      }
      if (n == "func" || n == "switch" || n == "case" || n == "default") refuse("gawk's " + std::string(n));
      if (n == "BEGIN" || n == "END" || n == "BEGINFILE" || n == "ENDFILE") {
        lex_.take();
        block();
        return;
      }
    }
    if (at(T::LBrace)) {
      block();
      return;
    }
    in_pattern_ = true;
    (void)expression(Ctx{});
    if (at(T::Comma)) {
      lex_.take();
      newlines();
      (void)expression(Ctx{});
    }
    in_pattern_ = false;
    if (at(T::LBrace)) {
      block();
    } else if (!at(T::Newline) && !at(T::Semi) && !at(T::End)) {
      refuse("a pattern followed by something other than an action");
    }
  }

  void function_definition() {
    lex_.take();
    if (!at(T::Name) && !at(T::FuncName)) refuse("a function without a name");
    const Token name = lex_.take();
    if (listed(kKeywords, name.text) || listed(kBuiltins, bare(name.text))) refuse("a function named like a keyword");
    expect(T::LParen, "'(' after a function's name");
    newlines();
    if (!at(T::RParen)) {
      for (;;) {
        expect(T::Name, "a parameter name");
        newlines();
        if (!at(T::Comma)) break;
        lex_.take();
        newlines();
      }
    }
    expect(T::RParen, "')' after a function's parameters");
    newlines();
    block();
  }

  [[noreturn]] void directive_or_call() {
    lex_.take();
    const std::string_view n = at(T::Name) || at(T::FuncName) ? lex_.peek().text : std::string_view();
    if (n == "include" || n == "load" || n == "namespace" || n == "nsinclude") found(AwkAct::LoadsCode, n);
    found(AwkAct::CallsByName, n);
  }

  void block() {
    expect(T::LBrace, "'{'");
    statements();
    expect(T::RBrace, "'}'");
  }

  void statements() {
    for (;;) {
      terminators();
      if (at(T::RBrace) || at(T::End)) return;
      statement();
    }
  }

  // After a simple statement: ';' or a newline, or the '}' that closes its block.
  void end_simple() {
    if (at(T::Semi) || at(T::Newline)) {
      lex_.take();
    } else if (!at(T::RBrace) && !at(T::End)) {
      refuse("a statement followed by more than a separator");
    }
  }

  // The body of if, while and for: on the same line or the next.
  void body() {
    newlines();
    if (at(T::Semi)) {
      lex_.take();
      return;
    }
    statement();
  }

  void condition() {
    expect(T::LParen, "'('");
    (void)expression(Ctx{});
    expect(T::RParen, "')'");
  }

  void statement() {
    const Deeper deeper(depth_);
    if (at(T::LBrace)) {
      block();
      return;
    }
    if (at(T::At)) directive_or_call();
    if (at(T::Name)) {
      const std::string_view n = lex_.peek().text;
      if (n == "if") {
        lex_.take();
        condition();
        body();
        // else may follow the then-statement's separator, on this line or a later one.
        newlines();
        if (at_name("else")) {
          lex_.take();
          body();
        }
        return;
      }
      if (n == "while") {
        lex_.take();
        condition();
        body();
        return;
      }
      if (n == "do") {
        lex_.take();
        body();
        terminators();
        if (!at_name("while")) refuse("do without its while");
        lex_.take();
        condition();
        end_simple();
        return;
      }
      if (n == "for") {
        lex_.take();
        for_header();
        body();
        return;
      }
      if (n == "break" || n == "continue" || n == "next" || n == "nextfile") {
        lex_.take();
        end_simple();
        return;
      }
      if (n == "exit" || n == "return") {
        lex_.take();
        if (!at(T::Semi) && !at(T::Newline) && !at(T::RBrace) && !at(T::End)) (void)expression(Ctx{});
        end_simple();
        return;
      }
      if (n == "delete") {
        lex_.take();
        const Token array = expect(T::Name, "an array after delete");
        special_name(array.text);
        written(array.text);
        if (at(T::LBracket)) subscript();
        end_simple();
        return;
      }
      if (n == "print" || n == "printf") {
        print_statement();
        return;
      }
      if (n == "func" || n == "switch" || n == "case" || n == "default") refuse("gawk's " + std::string(n));
    }
    (void)expression(Ctx{});
    end_simple();
  }

  void for_header() {
    expect(T::LParen, "'(' after for");
    if (!at(T::Semi)) {
      const Expr init = expression(Ctx{});
      if (init.in_test && at(T::RParen)) {
        if (cuts_records(bare(init.in_name))) rewrite(std::string(init.in_name) + " set at run time");
        set_.emplace(bare(init.in_name));  // each key of the array in turn
        lex_.take();
        return;
      }
    }
    expect(T::Semi, "';' in for");
    newlines();
    if (!at(T::Semi)) (void)expression(Ctx{});
    expect(T::Semi, "';' in for");
    newlines();
    if (!at(T::RParen)) (void)expression(Ctx{});
    expect(T::RParen, "')' after for");
  }

  void print_statement() {
    const bool printf = lex_.take().text == "printf";
    const auto ends = [&] {
      return at(T::Semi) || at(T::Newline) || at(T::RBrace) || at(T::End) || at(T::Gt) || at(T::Append) || at(T::Pipe);
    };
    if (printf && ends()) format({}, "printf");
    struct Printing {
      bool& on;
      bool was;
      explicit Printing(bool& flag) : on(flag), was(flag) { on = true; }
      ~Printing() { on = was; }
    };
    if (!ends()) {
      const Printing printing(printing_);
      const Expr first = expression(Ctx{true});
      if (printf) format(first.literal, "printf");
      if (printf && first.literal.size() >= 2 &&
          awk_unescape(first.literal.substr(1, first.literal.size() - 2)).find('\n') == std::string::npos) {
        rewrite("printf " + std::string(first.literal) + " without a line end, which runs records together");
      }
      bool several = false;
      while (at(T::Comma)) {
        lex_.take();
        newlines();
        (void)expression(Ctx{true});
        several = true;
      }
      if (first.list && several) refuse("a parenthesised list among print's arguments");
    }
    if (at(T::Gt) || at(T::Append)) found(AwkAct::WritesFile, lex_.peek().text);
    if (at(T::Pipe)) found(AwkAct::PipesOutput, lex_.peek().text);
    end_simple();
  }

  // ---- expressions --------------------------------------------------------------------------

  static bool assigns(const Token& t) { return t.type == T::Assign || t.type == T::SlashAssign; }

  Expr expression(Ctx ctx) {
    const Deeper deeper(depth_);
    Expr lhs = ternary(ctx);
    if (assigns(lex_.peek())) {
      if (!lhs.lvalue) refuse("an assignment to something that is not a variable");
      const std::string_view name = bare(lhs.base);
      const bool separator = lhs.bare_name && cuts_records(name);
      pattern_assigns_ = pattern_assigns_ || in_pattern_;
      if (!separator) written(lhs.base);
      // `x /= 2` divides; what follows is read as an expression either way.
      const bool plain = lex_.take().text == "=";
      const Expr value = expression(ctx);
      // A copy of what may be a record (not a string written out, nor a sum or a count).
      if (plain && !separator && value.literal.empty()) set_.emplace(bare(lhs.base));
      // Records printed without a line end between them run together.
      if (lhs.bare_name && name == "ORS" &&
          (!plain || value.literal.size() < 2 ||
           awk_unescape(value.literal.substr(1, value.literal.size() - 2)).find('\n') == std::string::npos)) {
        rewrite("ORS without a line end, which runs records together");
      }
      if (separator) {
        if (!plain || value.literal.size() < 2) {
          rewrite(std::string(name) + " set at run time");
        } else if (const std::string problem =
                       awk_separator_problem(name, awk_unescape(value.literal.substr(1, value.literal.size() - 2)));
                   !problem.empty() || name == "OFMT" || name == "CONVFMT") {
          rewrite(std::string(name) + " = " + std::string(value.literal) +
                  (problem.empty() ? ", which formats numbers" : ": " + problem));
        }
      }
      return Expr{};
    }
    return lhs;
  }

  Expr ternary(Ctx ctx) {
    Expr c = or_expr(ctx);
    if (!at(T::Question)) return c;
    lex_.take();
    (void)expression(ctx);
    expect(T::Colon, "':' of ?:");
    (void)expression(ctx);
    return Expr{};
  }

  Expr or_expr(Ctx ctx) {
    Expr e = and_expr(ctx);
    while (at(T::Or)) {
      lex_.take();
      newlines();
      (void)and_expr(ctx);
      e = Expr{};
    }
    return e;
  }

  Expr and_expr(Ctx ctx) {
    Expr e = in_expr(ctx);
    while (at(T::And)) {
      lex_.take();
      newlines();
      (void)in_expr(ctx);
      e = Expr{};
    }
    return e;
  }

  Expr in_expr(Ctx ctx) {
    Expr e = match_expr(ctx);
    while (at_name("in")) {
      lex_.take();
      const Token array = expect(T::Name, "an array after in");
      if (listed(kKeywords, array.text) || listed(kBuiltins, bare(array.text))) refuse("a keyword after in");
      special_name(array.text);
      const std::string_view name = e.bare_name ? e.base : std::string_view();
      e = Expr{};
      e.in_test = true;
      e.in_name = name;
    }
    return e;
  }

  Expr match_expr(Ctx ctx) {
    Expr e = comparison(ctx);
    while (at(T::Match) || at(T::NoMatch)) {
      lex_.take();
      (void)comparison(ctx);
      e = Expr{};
    }
    return e;
  }

  Expr comparison(Ctx ctx) {
    Expr e = concatenation(ctx);
    const T t = lex_.peek().type;
    if (t == T::Pipe) {
      if (ctx.print_args) return e;  // print ... | command: the statement says so
      found(AwkAct::PipesInput, lex_.peek().text);
    }
    if (t == T::Append) found(AwkAct::WritesFile, lex_.peek().text);
    if (t == T::Lt || t == T::Le || t == T::Ne || t == T::Eq || t == T::Ge || (t == T::Gt && !ctx.print_args)) {
      lex_.take();
      (void)concatenation(ctx);
      const T after = lex_.peek().type;
      if (after == T::Lt || after == T::Le || after == T::Ne || after == T::Eq || after == T::Gt || after == T::Ge) {
        refuse("comparisons in a row");
      }
      return Expr{};
    }
    return e;
  }

  // Whether the token can begin an operand of a concatenation (a '/' there is a division).
  bool starts_operand() {
    const Token& t = lex_.peek();
    switch (t.type) {
      case T::Number:
      case T::String:
      case T::FuncName:
      case T::Dollar:
      case T::LParen:
      case T::Not:
      case T::Incr:
      case T::Decr: return true;
      case T::Name: return !listed(kKeywords, t.text);
      default: return false;
    }
  }

  Expr concatenation(Ctx ctx) {
    Expr e = additive(ctx);
    bool record = e.record;
    while (starts_operand()) {
      if (at(T::Not) || at(T::Incr) || at(T::Decr)) refuse("a concatenation awks read differently");
      const Expr next = additive(ctx);
      // What is glued after a record printed runs its last value into it ($0 $0 runs a setting's
      // value into its name again), where a string written out in the program does not.
      if (printing_ && record && next.literal.empty()) rewrite("the record printed with more glued after it");
      record = record || next.record;
      e = Expr{};
    }
    return e;
  }

  Expr additive(Ctx ctx) {
    Expr e = multiplicative(ctx);
    while (at(T::Plus) || at(T::Minus)) {
      lex_.take();
      (void)multiplicative(ctx);
      e = Expr{};
    }
    return e;
  }

  // mawk tells a regular expression from a division by the token before the '/': after these
  // it divides (and after `++` or `--` it misreads either), after any other a regex begins.
  bool mawk_divides() {
    switch (lex_.previous()) {
      case T::Number:
      case T::String:
      case T::RParen:
      case T::Regex:
      case T::RBracket:
      case T::Incr:
      case T::Decr: return true;
      case T::Name: {
        const std::string_view p = lex_.previous_text();
        return p == "getline" || (!listed(kKeywords, p) && !listed(kBuiltins, bare(p)));
      }
      default: return false;
    }
  }

  // A '/' after an operand divides, in gawk by its grammar; where mawk would begin a regex
  // instead (after `length`, a function's name) the program is refused.
  void division_here() {
    if (!mawk_divides()) refuse("a '/' that gawk and mawk read differently");
  }

  Expr multiplicative(Ctx ctx) {
    Expr e = unary(ctx);
    while (at(T::Star) || at(T::Slash) || at(T::Percent)) {
      if (at(T::Slash)) division_here();
      lex_.take();
      (void)unary(ctx);
      e = Expr{};
    }
    if (at(T::SlashAssign)) division_here();
    return e;
  }

  Expr unary(Ctx ctx) {
    const Deeper deeper(depth_);
    if (at(T::Not) || at(T::Minus) || at(T::Plus)) {
      lex_.take();
      (void)unary(ctx);
      return Expr{};
    }
    return power(ctx);
  }

  Expr power(Ctx ctx) {
    const Deeper deeper(depth_);
    Expr e = postfix(ctx);
    if (at(T::Caret)) {
      lex_.take();
      if (at(T::Minus) || at(T::Plus) || at(T::Not)) lex_.take();
      (void)power(ctx);
      return Expr{};
    }
    return e;
  }

  Expr postfix(Ctx ctx) {
    Expr e = primary(ctx);
    if (e.lvalue && (at(T::Incr) || at(T::Decr))) {
      written(e.base);
      lex_.take();
      if (at(T::Slash) || at(T::SlashAssign)) refuse("a '/' after ++ or --, which mawk reads as a regex");
      return Expr{};
    }
    return e;
  }

  // An lvalue as getline, ++ and -- take it: a name, an element or a field.
  Expr lvalue() {
    if (at(T::Dollar)) {
      lex_.take();
      (void)field_operand();
      Expr e;
      e.lvalue = true;
      return e;
    }
    const Token n = expect(T::Name, "a variable");
    if (listed(kKeywords, n.text) || listed(kBuiltins, bare(n.text))) refuse("a keyword where a variable belongs");
    return variable(n);
  }

  // What follows '$': a high-precedence operand.
  Expr field_operand() {
    const Deeper deeper(depth_);
    if (at(T::Incr) || at(T::Decr)) {
      lex_.take();
      written(lvalue().base);
      return Expr{};
    }
    if (at(T::Minus) || at(T::Plus) || at(T::Not)) {
      lex_.take();
      return field_operand();
    }
    return primary(Ctx{});
  }

  Expr variable(const Token& n) {
    special_name(n.text);
    if (printing_) printed_.emplace(bare(n.text));
    Expr e;
    e.lvalue = true;
    e.base = n.text;
    if (at(T::LBracket)) {
      subscript();
    } else {
      e.bare_name = true;
    }
    return e;
  }

  void subscript() {
    expect(T::LBracket, "'['");
    for (;;) {
      newlines();
      (void)expression(Ctx{});
      if (!at(T::Comma)) break;
      lex_.take();
    }
    expect(T::RBracket, "']'");
  }

  std::vector<Expr> arguments() {
    std::vector<Expr> args;
    expect(T::LParen, "'('");
    newlines();
    if (!at(T::RParen)) {
      for (;;) {
        args.push_back(expression(Ctx{}));
        newlines();
        if (!at(T::Comma)) break;
        lex_.take();
        newlines();
      }
    }
    expect(T::RParen, "')'");
    return args;
  }

  Expr primary(Ctx ctx) {
    const Token& t = lex_.peek();
    switch (t.type) {
      case T::Number: lex_.take(); return Expr{};
      case T::String: {
        Expr e;
        e.literal = lex_.take().text;
        return e;
      }
      case T::Slash:
      case T::SlashAssign: {
        // A regular expression literal, unless mawk would divide here (`if (x) /re/`).
        if (mawk_divides()) refuse("a regular expression where mawk reads a division");
        (void)lex_.regex();
        return Expr{};
      }
      case T::LParen: {
        lex_.take();
        newlines();
        const std::string_view first = expression(Ctx{}).literal;
        bool list = false;
        while (at(T::Comma)) {
          lex_.take();
          newlines();
          (void)expression(Ctx{});
          list = true;
        }
        newlines();
        expect(T::RParen, "')'");
        Expr e;
        e.list = list;
        e.literal = first;
        // A list stands only before `in`, or as the whole of print's arguments.
        if (list && !at_name("in") &&
            !(ctx.print_args && (at(T::Semi) || at(T::Newline) || at(T::RBrace) || at(T::End) || at(T::Gt) ||
                                 at(T::Append) || at(T::Pipe)))) {
          refuse("a parenthesised list not followed by in");
        }
        return e;
      }
      case T::Dollar: {
        lex_.take();
        // $0 is the record, printed whole; any other field is a part of it.
        const Token& next = lex_.peek();
        const bool record = next.type == T::Number && next.text == "0";
        if (!record) field("$" + std::string(next.type == T::Number || next.type == T::Name ? next.text : "(...)"));
        (void)field_operand();
        Expr e;
        e.lvalue = true;
        e.record = record;
        return e;
      }
      case T::Incr:
      case T::Decr: {
        lex_.take();
        written(lvalue().base);
        return Expr{};
      }
      case T::At: directive_or_call();
      case T::FuncName: {
        lex_.take();
        for (const Expr& a : arguments()) {
          // An array handed to a function may be changed there.
          if (a.bare_name) passed_whole(a.base);
        }
        return Expr{};
      }
      case T::Name: break;
      default: refuse("an expression expected");
    }
    const std::string_view n = t.text;
    if (n == "getline") return getline();
    if (listed(kKeywords, n)) refuse("a keyword inside an expression");
    if (bare(n) == "system") found(AwkAct::RunsCommand, n);
    if (listed(kBuiltins, bare(n))) return builtin();
    return variable(lex_.take());
  }

  Expr builtin() {
    const Token name = lex_.take();
    const std::string_view n = bare(name.text);
    if (n == "length" && !at(T::LParen)) return Expr{};
    const std::vector<Expr> args = arguments();
    // Functions that give a string changed, cut or split, or a position in one.
    static constexpr std::array<std::string_view, 13> kRewriting{
        "sub",      "gsub",  "gensub", "toupper",   "tolower",    "substr",        "split",
        "patsplit", "index", "match",  "dcgettext", "dcngettext", "bindtextdomain"};
    if (listed(kRewriting, n)) rewrite(std::string(n) + "()");
    if (n == "sprintf") format(args.empty() ? std::string_view() : args[0].literal, "sprintf");
    // sub and gsub change their third argument.
    if ((n == "sub" || n == "gsub") && args.size() >= 3 && args[2].lvalue) written(args[2].base);
    for (const Expr& a : args) {
      if (a.bare_name) passed_whole(a.base);
    }
    return Expr{};
  }

  // getline [lvalue] [< file]: a file only when named by a plain string that is no device and
  // no network special file.
  Expr getline() {
    lex_.take();
    if (at(T::Dollar) ||
        (at(T::Name) && !listed(kKeywords, lex_.peek().text) && !listed(kBuiltins, bare(lex_.peek().text)))) {
      written(lvalue().base);
    } else if (at(T::Slash) || at(T::SlashAssign)) {
      refuse("a '/' after getline");
    }
    if (at(T::Lt)) {
      lex_.take();
      if (!at(T::String)) found(AwkAct::ReadsNamedFile, "getline <");
      const std::string_view file = lex_.take().text;
      elsewhere("getline < " + std::string(file));
      const std::string_view inner = file.substr(1, file.size() - 2);
      if (inner.find('\\') != std::string_view::npos || inner.find("/inet") != std::string_view::npos ||
          (inner.starts_with("/dev/") && inner != "/dev/stdin")) {
        found(AwkAct::ReadsNamedFile, file);
      }
      // `getline < "a" b` names "a" in gawk and "ab" in mawk.
      if (!at(T::RParen) && !at(T::Semi) && !at(T::Newline) && !at(T::RBrace) && !at(T::End)) {
        found(AwkAct::ReadsNamedFile, file);
      }
    }
    return Expr{};
  }

  // Names whose mere use is not read-only.
  void special_name(std::string_view name) {
    const std::string_view n = bare(name);
    if (n == "ARGV" || n == "SYMTAB" || n == "FUNCTAB") found(AwkAct::TouchesArgv, name);
    if (n == "ENVIRON" || n == "PROCINFO") elsewhere(std::string(n));
    if (n == "system") found(AwkAct::RunsCommand, name);
  }
  void written(std::string_view base) {
    pattern_assigns_ = pattern_assigns_ || in_pattern_;
    const std::string_view n = bare(base);
    if (n == "ENVIRON" || n == "PROCINFO") found(AwkAct::ChangesEnvironment, base);
    if (cuts_records(n)) rewrite(std::string(base) + " set at run time");
  }
  void passed_whole(std::string_view base) { written(base); }

 public:
  // A variable or an array the program sets to a copy of a value (or a for loop to an array's
  // keys), printed: it may hold a record read before, printed out of its place (a key's short last
  // line alone, its lines in reverse or in an array's order).
  void held_records() {
    for (const std::string& name : printed_) {
      if (set_.contains(name)) {
        rewrite("'" + name + "', which the program sets, printed: a record it holds prints out of its place");
        return;
      }
    }
  }

 private:
  bool printing_ = false;  // reading print's or printf's arguments
  std::set<std::string, std::less<>> printed_, set_;
  Lexer lex_;
};

}  // namespace
}  // namespace awk_reading

AwkProgram read_awk(std::string_view program) {
  using namespace awk_reading;
  AwkProgram out;
  Parser parser(program);
  try {
    if (locale_may_join(program)) throw Refused{"a byte a multibyte locale may join with the next"};
    parser.program();
    parser.held_records();
    out.understood = true;
  } catch (const Found& f) {
    out.understood = true;
    out.act = f.act;
    out.what = f.what;
  } catch (const Refused& r) {
    out.problem = r.why;
  }
  out.rewrites = parser.rewrites();
  out.beyond_input = parser.beyond_input();
  out.fields = parser.fields();
  return out;
}

namespace {

// base64's alphabet, which a key's body is written in.
bool in_key_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

}  // namespace

std::string awk_unescape(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\' || i + 1 == t.size()) {
      out.push_back(t[i]);
      continue;
    }
    const char d = t[++i];
    switch (d) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case '\\':
      case '"':
      case '/': out.push_back(d); break;
      case 'x': {
        int v = 0, digits = 0;
        for (; digits < 2 && i + 1 < t.size(); ++digits) {
          const char h = t[i + 1];
          const int x = h >= '0' && h <= '9'   ? h - '0'
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                               : -1;
          if (x < 0) break;
          v = v * 16 + x;
          ++i;
        }
        if (digits == 0) {
          out.append("\\x");
        } else {
          out.push_back(static_cast<char>(v));
        }
        break;
      }
      default:
        if (d >= '0' && d <= '7') {
          int v = d - '0';
          for (int k = 0; k < 2 && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '7'; ++k)
            v = v * 8 + (t[++i] - '0');
          out.push_back(static_cast<char>(v));
        } else {
          // gawk and mawk differ here (the letter alone, or the backslash kept): both are kept,
          // so that what is checked is at least what either holds.
          out.push_back('\\');
          out.push_back(d);
        }
    }
  }
  return out;
}

std::string awk_separator_problem(std::string_view name, std::string_view value) {
  if (name == "FIELDWIDTHS" || name == "FPAT") return "fields cut by width or by a pattern";
  if (name != "FS" && name != "RS") return {};
  if (name == "FS" && value == " ") return {};  // blanks, the default
  if (value.empty()) return name == "RS" ? std::string() : "an empty FS, which makes each character a field";
  const auto letter = [](char c) {
    return "'" + printable(std::string_view(&c, 1)) + "', a character of base64's alphabet";
  };
  if (value.size() == 1) return in_key_alphabet(value[0]) ? letter(value[0]) : std::string();
  // A regular expression: each of its characters and classes outside the alphabet.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '.') return "'.', which matches any character";
    if (c == '\\') {
      if (i + 1 == value.size()) return "a lone backslash";
      const char d = value[++i];
      if (d == 't' || d == 'n' || d == 'r' || d == 'f' || d == 'v' || d == 's') continue;
      if (in_key_alphabet(d)) return "'\\" + std::string(1, d) + "', which may match a character of base64's alphabet";
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      if (j < value.size() && value[j] == '^') return "a negated bracket expression";
      if (j < value.size() && value[j] == ']') ++j;
      for (; j < value.size() && value[j] != ']'; ++j) {
        const std::string_view rest = value.substr(j);
        if (rest.starts_with("[:space:]") || rest.starts_with("[:blank:]")) {
          j += 8;
        } else if (value[j] == '[' || value[j] == '\\') {
          return "a class or an escape inside brackets";
        } else if (value[j] == '-' && j > i + 1 && j + 1 < value.size() && value[j + 1] != ']') {
          return "a range inside brackets";
        } else if (in_key_alphabet(value[j])) {
          return letter(value[j]);
        }
      }
      if (j >= value.size()) return "an unclosed bracket expression";
      i = j;
      continue;
    }
    if (in_key_alphabet(c)) return letter(c);
  }
  return {};
}

std::string awk_format_problem(std::string_view f) {
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    std::size_t j = i + 1;
    if (j < f.size() && f[j] == '%') {
      i = j;
      continue;
    }
    std::size_t k = j;
    while (k < f.size() && f[k] >= '0' && f[k] <= '9') ++k;
    if (k < f.size() && k > j && f[k] == '$') j = k + 1;  // gawk's positional argument
    while (j < f.size() && std::string_view("-+ #0'").find(f[j]) != std::string_view::npos) ++j;
    if (j < f.size() && f[j] == '*') {
      ++j;
    } else {
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') ++j;
    }
    bool precision = false;
    if (j < f.size() && f[j] == '.') {
      precision = true;
      ++j;
      if (j < f.size() && f[j] == '*') {
        ++j;
      } else {
        while (j < f.size() && f[j] >= '0' && f[j] <= '9') ++j;
      }
    }
    if (j == f.size()) return "an unfinished conversion";
    const char conversion = f[j];
    if (conversion == 's') {
      if (precision) return "a precision on %s, which cuts the string";
    } else if (conversion == 'c') {
      return "%c, which prints a string's first character";
    } else if (std::string_view("diouxXeEfFgGaA").find(conversion) == std::string_view::npos) {
      return "a conversion not known";
    }
    i = j;
  }
  return {};
}

}  // namespace quarrin::policy::programs
