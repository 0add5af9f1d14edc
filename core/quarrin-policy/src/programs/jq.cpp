// A jq filter read in full into its tokens as jq's lexer makes them (strings with their escapes
// and the filters interpolated in them, numbers, names, fields, variables, formats, operators,
// comments), with the nesting of its brackets, so that every function it calls, every format it
// applies, every slice it takes and every division it makes is known. What jq prints of its input
// is then its values as they are (JSON text, raw strings, objects and arrays built from them,
// numbers) unless the filter changes, cuts or splits a string, or gives a position in one.
#include <algorithm>
#include <array>

#include "programs.hpp"

namespace quarrin::policy::programs {
namespace jq_reading {
namespace {

struct Refused {
  std::string why;
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class T { Name, Field, Variable, Format, Number, String, Open, Close, Colon, Comma, Semi, Pipe, Divide, Other };

struct Token {
  T type;
  std::string_view text;
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  for (std::string_view x : list) {
    if (x == s) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 17> kKeywords{"def",   "if",     "then",    "elif", "else",  "end",
                                                     "as",    "reduce", "foreach", "try",  "catch", "label",
                                                     "break", "import", "include", "and",  "or"};

// Builtins whose results are their input's values as they are, values built from them, numbers,
// booleans, or nothing: what they print is read as their input is. Anything else (ascii_downcase,
// explode, ltrimstr, split, sub, match, index, reverse, implode, ...) changes, cuts or splits a
// string or gives a position in one.
constexpr std::string_view kKeeping =
    " ALL ANY GROUP_BY IN INDEX UNIQUE_BY abs add all any arrays booleans builtins ceil combinations "
    "contains date dateadd datesub debug del delpaths drem empty endswith env error exp exp10 exp2 fabs "
    "finites first flatten floor frexp from_entries fromdate fromdateiso8601 fromjson fromstream gamma "
    "get_jq_origin get_prog_origin get_search_list getpath gmtime group_by halt halt_error has "
    "have_decnum have_literal_numbers in infinite input input_filename input_line_number inputs inside "
    "isempty isinfinite isnan isnormal isvalid iterables join keys keys_unsorted last ldexp leaf_paths "
    "length lgamma lgamma_r limit localtime log log10 log2 logb ltrim map map_values max max_by min "
    "min_by mktime modf nan nearbyint normals not now nth nulls numbers objects path paths pick pow "
    "range recurse recurse_down repeat rint round rtrim scalars select setpath significand sort sort_by "
    "sqrt startswith stderr strflocaltime strftime strings strptime test tgamma to_entries toarray "
    "todate todateiso8601 tojson tonumber tostream tostring transpose trim trunc truncate_stream type "
    "unique unique_by until utf8bytelength values walk while with_entries ";

// Formats that write a value as JSON or a table's cell, as it is; the others encode or escape it.
constexpr std::array<std::string_view, 4> kKeepingFormats{"text", "json", "csv", "tsv"};

class Lexer {
 public:
  explicit Lexer(std::string_view f) : f_(f) {}

  // All of the filter's tokens; those of a string's interpolated filters in its place, each
  // between an Open and a Close.
  std::vector<Token> tokens() {
    std::vector<Token> out;
    read(out, false);
    return out;
  }

 private:
  // Reads tokens into `out`; inside an interpolation, up to its closing ')', which it takes.
  void read(std::vector<Token>& out, bool interpolation) {
    int depth = 0;
    for (;;) {
      while (at_ < f_.size() && (f_[at_] == ' ' || f_[at_] == '\t' || f_[at_] == '\n' || f_[at_] == '\r')) ++at_;
      if (at_ < f_.size() && f_[at_] == '#') {
        while (at_ < f_.size() && f_[at_] != '\n') ++at_;
        continue;
      }
      if (at_ >= f_.size()) {
        if (interpolation) throw Refused{"an unterminated interpolation"};
        return;
      }
      const std::size_t s = at_;
      const char c = f_[s];
      const char n = s + 1 < f_.size() ? f_[s + 1] : '\0';
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
        throw Refused{"a character outside printable ASCII outside a string"};
      if (c == '"') {
        string(out);
        continue;
      }
      if (c == '(' || c == '[' || c == '{') {
        if (c == '(') ++depth;
        out.push_back({T::Open, f_.substr(s, 1)});
        ++at_;
        continue;
      }
      if (c == ')' || c == ']' || c == '}') {
        if (c == ')' && interpolation && depth == 0) {
          ++at_;
          return;
        }
        if (c == ')') --depth;
        out.push_back({T::Close, f_.substr(s, 1)});
        ++at_;
        continue;
      }
      if (c == '.' && is_name_start(n)) {
        std::size_t e = s + 1;
        while (e < f_.size() && is_name_char(f_[e])) ++e;
        take(out, T::Field, s, e);
        continue;
      }
      if (c == '$' || c == '@') {
        std::size_t e = s + 1;
        if (c == '$' && f_.substr(e).starts_with("__loc__")) {
          take(out, T::Variable, s, e + 7);
          continue;
        }
        if (e >= f_.size() || !is_name_start(f_[e])) throw Refused{std::string("a lone '") + c + "'"};
        while (e < f_.size() && (is_name_char(f_[e]) || (f_[e] == ':' && e + 1 < f_.size() && f_[e + 1] == ':'))) {
          e += f_[e] == ':' ? 2 : 1;
        }
        take(out, c == '$' ? T::Variable : T::Format, s, e);
        continue;
      }
      if (is_digit(c) || (c == '.' && is_digit(n))) {
        std::size_t e = s;
        while (e < f_.size() && (is_digit(f_[e]) || f_[e] == '.')) ++e;
        if (e < f_.size() && (f_[e] == 'e' || f_[e] == 'E')) {
          ++e;
          if (e < f_.size() && (f_[e] == '+' || f_[e] == '-')) ++e;
          while (e < f_.size() && is_digit(f_[e])) ++e;
        }
        if (e < f_.size() && is_name_char(f_[e])) throw Refused{"a number followed by a letter"};
        take(out, T::Number, s, e);
        continue;
      }
      if (is_name_start(c)) {
        std::size_t e = s;
        // A module's function: mod::name.
        while (e < f_.size() && (is_name_char(f_[e]) ||
                                 (f_[e] == ':' && e + 2 < f_.size() && f_[e + 1] == ':' && is_name_start(f_[e + 2])))) {
          e += f_[e] == ':' ? 2 : 1;
        }
        take(out, T::Name, s, e);
        continue;
      }
      // Operators, longest first.
      static constexpr std::array<std::string_view, 23> kOperators{"?//", "//=", "|=", "+=", "-=", "*=", "/=", "%=",
                                                                   "==",  "!=",  "<=", ">=", "//", "..", "|",  ",",
                                                                   ":",   ";",   "+",  "-",  "*",  "%",  "?"};
      bool matched = false;
      for (std::string_view op : kOperators) {
        if (f_.substr(s).starts_with(op)) {
          const T type = op == "|"   ? T::Pipe
                         : op == "," ? T::Comma
                         : op == ":" ? T::Colon
                         : op == ";" ? T::Semi
                                     : T::Other;
          take(out, type, s, s + op.size());
          matched = true;
          break;
        }
      }
      if (matched) continue;
      if (c == '/') {
        take(out, T::Divide, s, s + 1);
        continue;
      }
      if (c == '.' || c == '<' || c == '>' || c == '=') {
        take(out, T::Other, s, s + 1);
        continue;
      }
      throw Refused{"an unexpected character '" + printable(std::string_view(&c, 1)) + "'"};
    }
  }

  // A string from its opening quote: its escapes, and each interpolated filter read in place.
  void string(std::vector<Token>& out) {
    const std::size_t s = at_++;
    for (;;) {
      if (at_ >= f_.size()) throw Refused{"an unterminated string"};
      const char c = f_[at_];
      if (c == '"') {
        ++at_;
        out.push_back({T::String, f_.substr(s, at_ - s)});
        return;
      }
      if (c == '\\') {
        const char d = at_ + 1 < f_.size() ? f_[at_ + 1] : '\0';
        if (d == '(') {
          at_ += 2;
          out.push_back({T::Open, "("});
          read(out, true);
          out.push_back({T::Close, ")"});
          continue;
        }
        if (d == 'u') {
          for (int k = 2; k < 6; ++k) {
            const char h = at_ + k < f_.size() ? f_[at_ + k] : '\0';
            if (!is_digit(h) && !((h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) throw Refused{"a bad \\u escape"};
          }
          at_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(d) == std::string_view::npos || d == '\0')
          throw Refused{"an escape jq does not know"};
        at_ += 2;
        continue;
      }
      ++at_;
    }
  }

  void take(std::vector<Token>& out, T type, std::size_t s, std::size_t e) {
    out.push_back({type, f_.substr(s, e - s)});
    at_ = e;
  }

  std::string_view f_;
  std::size_t at_ = 0;
};

}  // namespace
}  // namespace jq_reading

JqFilter read_jq(std::string_view filter) {
  using namespace jq_reading;
  JqFilter out;
  std::vector<Token> tokens;
  try {
    tokens = Lexer(filter).tokens();
  } catch (const Refused& r) {
    out.problem = r.why;
    return out;
  }
  const auto rewrite = [&](std::string what) {
    if (out.rewrites.empty()) out.rewrites = std::move(what);
  };
  // Functions the filter defines (def name(params): ...;) and the filter parameters they take,
  // which are called by name: what they do is read where they are defined.
  std::vector<std::string_view> defined;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].type != T::Name || tokens[i].text != "def") continue;
    if (tokens[i + 1].type != T::Name) {
      out.problem = "def without a name";
      return out;
    }
    defined.push_back(tokens[i + 1].text);
    if (i + 2 < tokens.size() && tokens[i + 2].text == "(") {
      for (std::size_t k = i + 3; k < tokens.size() && tokens[k].text != ")"; ++k) {
        if (tokens[k].type == T::Name) defined.push_back(tokens[k].text);
      }
    }
  }
  std::vector<char> open;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    const Token* before = i > 0 ? &tokens[i - 1] : nullptr;
    const Token* after = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
    switch (t.type) {
      case T::Open: open.push_back(t.text[0]); break;
      case T::Close: {
        const char want = t.text[0] == ')' ? '(' : t.text[0] == ']' ? '[' : '{';
        if (open.empty() || open.back() != want) {
          out.problem = "brackets that do not match";
          return out;
        }
        open.pop_back();
        break;
      }
      case T::Colon:
        // Inside brackets a ':' takes a slice: part of a string or an array.
        if (!open.empty() && open.back() == '[') rewrite("a slice [m:n], which cuts a string");
        break;
      case T::Divide:
        // A string divided by a string is split by it.
        if (!after || after->type != T::Number) rewrite("a division by what is not a number, which splits a string");
        break;
      case T::Format: {
        const std::string_view name = t.text.substr(1);
        if (!listed(kKeepingFormats, name)) rewrite("the format " + std::string(t.text));
        break;
      }
      case T::Variable:
        if (t.text == "$ENV" && out.beyond_input.empty()) out.beyond_input = "$ENV";
        break;
      case T::Name: {
        const std::string_view name = t.text;
        if (name == "env" && out.beyond_input.empty()) out.beyond_input = "env";
        if (name == "import" || name == "include") {
          out.problem = "a module loaded from a file";
          return out;
        }
        // An object's key: {name: ...}, {name}.
        const bool key_position =
            !open.empty() && open.back() == '{' && before && (before->text == "{" || before->type == T::Comma);
        if (key_position && after && (after->type == T::Colon || after->type == T::Comma || after->text == "}")) break;
        if (listed(kKeywords, name)) break;
        if (before && before->type == T::Name && before->text == "def") break;
        if (std::find(defined.begin(), defined.end(), name) != defined.end()) break;
        if (kKeeping.find(" " + std::string(name) + " ") != std::string_view::npos) break;
        rewrite("the function " + std::string(name));
        break;
      }
      default: break;
    }
  }
  if (!open.empty()) {
    out.problem = "an unclosed bracket";
    return out;
  }
  out.understood = true;
  return out;
}

}  // namespace quarrin::policy::programs
