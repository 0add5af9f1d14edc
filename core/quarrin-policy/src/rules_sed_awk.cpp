// sed and awk read and reshape text, but both can write files, run commands or load code, by
// options and from inside their programs. The scans are simple and err towards approval.
#include "regex.hpp"
#include "rules.hpp"
#include "rules_util.hpp"

namespace quarrin::policy::rules {
namespace {

const Finding& sed_in_place_short() {
  static const Finding f = finding("l2:sed_in_place", "sed -i modifies files in-place");
  return f;
}

// Past the next `delim` not preceded by a backslash.
std::size_t skip_delimited(std::string_view p, std::size_t i, char delim) {
  for (; i < p.size(); ++i) {
    if (p[i] == delim && p[i - 1] != '\\') return i + 1;
  }
  return p.size();
}

bool is_separator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';' || c == '{' || c == '}';
}

// Whether a sed program runs a command (e) or writes a file (w, W).
bool sed_program_dangerous(std::string_view p) {
  std::size_t i = 0;
  while (i < p.size()) {
    if (is_separator(p[i])) {
      ++i;
      continue;
    }
    if (p[i] == '#') {
      const std::size_t nl = p.find('\n', i);
      i = nl == std::string_view::npos ? p.size() : nl;
      continue;
    }
    // Address.
    while (i < p.size()) {
      const char c = p[i];
      if (c == '\t' || c == ' ' || c == '!' || c == '+' || c == ',' || c == '~') {
        ++i;
      } else if ((c >= '0' && c <= '9') || c == '$') {
        while (i < p.size() && ((p[i] >= '0' && p[i] <= '9') || p[i] == '$')) ++i;
      } else if (c == '/') {
        i = skip_delimited(p, i + 1, '/');
        while (i < p.size() && (p[i] == 'I' || p[i] == 'M')) ++i;
      } else if (c == '\\' && i + 1 < p.size()) {
        i = skip_delimited(p, i + 2, p[i + 1]);
      } else {
        break;
      }
    }
    if (i >= p.size()) return false;
    const char cmd = p[i];
    if (cmd == 'e' || cmd == 'w' || cmd == 'W') return true;
    if (cmd == '{') {
      // A block opens after an address: its commands follow directly, as in `1{w out}`.
      ++i;
      continue;
    }
    if (cmd == 's' || cmd == 'y') {
      if (i + 1 >= p.size()) return false;
      const char delim = p[i + 1];
      i = skip_delimited(p, i + 2, delim);
      i = skip_delimited(p, i, delim);
      if (cmd == 'y') continue;
      for (; i < p.size() && p[i] != '\n' && p[i] != ';' && p[i] != '}'; ++i) {
        if (p[i] == 'e' || p[i] == 'w' || p[i] == 'W') return true;
      }
      continue;
    }
    while (i < p.size() && p[i] != '\n' && p[i] != ';' && p[i] != '}') ++i;
  }
  return false;
}

// Comments gone, double-quoted strings emptied, backslash-newline continuations joined.
std::string awk_normalized(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '#') {
      const std::size_t nl = p.find('\n', i);
      if (nl == std::string_view::npos) break;
      i = nl - 1;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < p.size() && p[j] != '"'; ++j) {
        if (p[j] == '\\') ++j;
      }
      if (j >= p.size()) break;
      out.append("\"\"");
      i = j;
    } else if (c == '\\' && i + 1 < p.size() && p[i + 1] == '\n') {
      out.push_back(' ');
      ++i;
    } else if (c == '\\' && i + 2 < p.size() && p[i + 1] == '\r' && p[i + 2] == '\n') {
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A pattern that gave up on its match limit counts as a hit: these findings only ask for approval.
bool hits(const std::unique_ptr<Regex>& re, std::string_view text) {
  return re->search(text) != Regex::Outcome::NoMatch;
}

std::optional<Finding> awk_program_finding(std::string_view text) {
  const PrecheckPatterns& pp = precheck_patterns();
  if (hits(pp.awk_system, text)) return finding("l2:awk_system_exec", "awk program invokes system() command execution");
  if (hits(pp.awk_getline_pipe, text)) {
    return finding("l2:awk_getline_pipe", "awk program uses piped getline command execution");
  }
  if (text.find(">>") != std::string_view::npos || text.find("|&") != std::string_view::npos ||
      hits(pp.awk_print_redir, text)) {
    return finding("l2:awk_output_redirect", "awk program performs file output redirection or command piping");
  }
  if (text.find("@load") != std::string_view::npos || text.find("@include") != std::string_view::npos) {
    return finding("l2:awk_load_or_inplace", "awk program uses @load/@include directive");
  }
  return std::nullopt;
}

}  // namespace

bool is_sed(std::string_view base) { return base == "sed" || base == "gsed"; }
bool is_awk(std::string_view base) { return base == "awk" || base == "gawk" || base == "mawk" || base == "nawk"; }

std::optional<Finding> check_sed_safe(Args args) {
  std::vector<std::string_view> programs;
  bool explicit_program = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (!explicit_program && programs.empty() && i + 1 < args.size()) programs.push_back(args[i + 1]);
      break;
    }
    if (is_short_group(a)) {
      for (std::size_t j = 1; j < a.size(); ++j) {
        const char c = a[j];
        if (c == 'e') {
          if (j + 1 < a.size()) {
            programs.push_back(std::string_view(a).substr(j + 1));
          } else if (i + 1 < args.size()) {
            programs.push_back(args[++i]);
          }
          explicit_program = true;
          break;
        }
        if (c == 'f')
          return finding("l2:sed_external_script", "sed loading external script file (-f) requires approval");
        if (c == 'i') return sed_in_place_short();
        if (c == 'l') {
          if (j + 1 == a.size() && i + 1 < args.size() && !args[i + 1].empty() &&
              args[i + 1].find_first_not_of("0123456789") == std::string::npos) {
            ++i;
          }
          break;
        }
      }
      continue;
    }
    if (a == "--in-place" || a.starts_with("--in-place=")) {
      return finding("l2:sed_in_place", "sed --in-place mutates files on disk");
    }
    if (a == "--file" || a.starts_with("--file=")) {
      return finding("l2:sed_external_script", "sed loading external script file (-f) requires approval");
    }
    if (a == "--expression") {
      if (i + 1 < args.size()) programs.push_back(args[++i]);
      explicit_program = true;
      continue;
    }
    if (a.starts_with("--expression=")) {
      programs.push_back(std::string_view(a).substr(13));
      explicit_program = true;
      continue;
    }
    if (a.starts_with("--")) continue;
    if (!explicit_program && programs.empty()) programs.push_back(a);
  }
  for (std::string_view p : programs) {
    if (sed_program_dangerous(p)) {
      return finding("l2:sed_exec_or_write", "sed expression uses execute (e) or file write (w/W) command");
    }
  }
  return std::nullopt;
}

AwkScan scan_awk_args(Args args) {
  AwkScan scan;
  bool explicit_program = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (!explicit_program && i + 1 < args.size()) scan.programs.push_back(args[i + 1]);
      break;
    }
    if (a == "--file" || a == "--exec" || a.starts_with("-f") || a.starts_with("-E") || a.starts_with("--file=") ||
        a.starts_with("--exec=")) {
      scan.option_finding =
          finding("l2:awk_external_script", "awk loading external script file (-f / -E) requires approval");
      return scan;
    }
    if (a == "--include" || a == "--load" || a.starts_with("-i") || a.starts_with("-l") ||
        a.starts_with("--include=") || a.starts_with("--load=")) {
      scan.option_finding = finding("l2:awk_load_or_inplace", "awk include/load/inplace extension requires approval");
      return scan;
    }
    if (a == "--pretty-print" || a == "--profile" || a == "--dump-variables" || a.starts_with("-o") ||
        a.starts_with("-p") || a.starts_with("-d") || a.starts_with("--pretty-print=") || a.starts_with("--profile=") ||
        a.starts_with("--dump-variables=")) {
      scan.option_finding =
          finding("l2:awk_file_output_flag", "awk profile/pretty-print/dump flag writes output files to disk");
      return scan;
    }
    if (a == "-e" || a == "--source") {
      if (i + 1 < args.size()) scan.programs.push_back(args[++i]);
      explicit_program = true;
      continue;
    }
    if (a.size() > 2 && a.starts_with("-e")) {
      scan.programs.push_back(std::string_view(a).substr(2));
      explicit_program = true;
      continue;
    }
    if (a.starts_with("--source=")) {
      scan.programs.push_back(std::string_view(a).substr(9));
      explicit_program = true;
      continue;
    }
    if (a == "-F" || a == "-v") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    if (!explicit_program && scan.programs.empty()) scan.programs.push_back(a);
  }
  return scan;
}

std::optional<Finding> check_awk_safe(Args args) {
  AwkScan scan = scan_awk_args(args);
  if (scan.option_finding) return scan.option_finding;
  for (std::string_view p : scan.programs) {
    if (auto f = awk_program_finding(p)) return f;
    if (auto f = awk_program_finding(awk_normalized(p))) return f;
  }
  return std::nullopt;
}

}  // namespace quarrin::policy::rules
