// The option tables against the tools' own help: each tool's --help (and manual page) lists its
// long options and which take a value. For systemctl, docker and kubectl, whose value-taking
// options must be passed over before the subcommand is looked for, the tables know every option
// listed, with its arity; for every other tool, each option the table holds exists with the
// arity the table says (one it does not hold is not proven read-only, whatever it does). Debian's
// tools are asked here; docker's and kubectl's (not Debian's) help texts are recorded with the
// tests (data/help/, with the version that printed them), so their check is the same everywhere.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quarrin/base/text.hpp"
#include "rules.hpp"

namespace quarrin::policy {
namespace {

using rules::KnownOption;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Recorded help texts: the sections of data/help/<file>, each under a line "=== <command>".
constexpr std::string_view kRecordedDocker = "docker-28.2.2.txt";
constexpr std::string_view kRecordedKubectl = "kubectl-1.32.4.txt";

std::map<std::string, std::string> recorded_sections(std::string_view file) {
  std::ifstream in(std::string(QUARRIN_TEST_DATA_DIR "/help/") + std::string(file));
  std::map<std::string, std::string> out;
  std::string line, *section = nullptr;
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      section = &out[line.substr(4)];
    } else if (section) {
      *section += line + "\n";
    }
  }
  return out;
}

// The long options a help text lists: "--name" takes no value, "--name=X", "--name X" (Go's and
// Python's style) one, "--name[=X]" only one joined by '='; kubectl writes "--name=default:", a
// flag's default being true or false. A manual page's option lines are indented seven blanks and
// join their forms with ", " or " or ".
std::map<std::string, KnownOption> long_options_in(const std::string& text, bool manual, bool kubectl) {
  std::map<std::string, KnownOption> out;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  for (std::string_view line : lines) {
    if (manual && !(line.starts_with("       -") && !line.starts_with("        "))) continue;
    std::string_view s = text::trim(line);
    if (!s.starts_with('-')) continue;
    if (kubectl) {
      const std::size_t dashes = s.find("--"), eq = s.find('=');
      if (dashes == std::string_view::npos || eq == std::string_view::npos || !s.ends_with(':')) continue;
      const std::string_view def = s.substr(eq + 1, s.size() - eq - 2);
      out[std::string(s.substr(dashes, eq - dashes))] =
          def == "true" || def == "false" ? KnownOption::Flag : KnownOption::Value;
      continue;
    }
    // The forms end where two blanks (or a tab) begin the description.
    const std::size_t gap = std::min(s.find("  "), s.find('\t'));
    std::string head(s.substr(0, gap));
    for (std::size_t at; (at = head.find(" or ")) != std::string::npos;) head.replace(at, 4, ", ");
    std::vector<std::string> forms;
    for (std::size_t start = 0; start <= head.size();) {
      std::size_t end = head.find(", ", start);
      if (end == std::string::npos) end = head.size();
      forms.push_back(head.substr(start, end - start));
      start = end + 2;
    }
    // systemd writes "-t --type=TYPE".
    if (forms.size() == 1 && forms[0].size() > 3 && forms[0][0] == '-' && forms[0][1] != '-' && forms[0][2] == ' ')
      forms = {forms[0].substr(0, 2), forms[0].substr(3)};
    std::map<std::string, KnownOption> in_line;
    for (const std::string& f : forms) {
      if (!f.starts_with("--") || f.size() < 3) continue;
      std::size_t end = 2;
      while (end < f.size() && (std::isalnum(static_cast<unsigned char>(f[end])) || f[end] == '-' || f[end] == '_'))
        ++end;
      const std::string name = f.substr(0, end);
      const std::string_view rest = std::string_view(f).substr(end);
      // A value's name after one blank is one word ("--format string"); more words are the
      // description after a single blank.
      const bool metavar =
          rest.size() > 1 && rest[0] == ' ' && rest[1] != '-' && rest.find(' ', 1) == std::string::npos;
      KnownOption arity = rest.starts_with('=') || metavar ? KnownOption::Value : KnownOption::Flag;
      if (rest.starts_with('[')) arity = KnownOption::Flag;
      if (name.size() <= 2) continue;
      // Listed with and without a value ("--check, --check=diagnose-first"): the value is optional.
      if (const auto seen = in_line.find(name); seen != in_line.end() && seen->second != arity)
        arity = KnownOption::Flag;
      in_line[name] = arity;
    }
    for (const auto& [name, arity] : in_line) {
      const auto [at, fresh] = out.emplace(name, arity);
      if (!fresh && at->second != arity) at->second = KnownOption::Flag;
    }
  }
  return out;
}

// What the help texts do not say, checked by hand against the tools: options whose value the help
// does not show, and options the tools accept that their help names only by a pattern or not at all.
const std::map<std::string, KnownOption> kUnwritten{
    {"ss --net", KnownOption::Value},                // -N NSNAME
    {"file --parameter", KnownOption::Value},        // -P name=value
    {"diff --old-line-format", KnownOption::Value},  // --LTYPE-line-format=LFMT
    {"diff --new-line-format", KnownOption::Value},
    {"diff --unchanged-line-format", KnownOption::Value},
    {"diff --old-group-format", KnownOption::Value},  // --GTYPE-group-format=GFMT
    {"diff --new-group-format", KnownOption::Value},
    {"diff --unchanged-group-format", KnownOption::Value},
    {"diff --changed-group-format", KnownOption::Value},
    {"date --rfc-2822", KnownOption::Flag},  // an alias of --rfc-email
    {"less --shift", KnownOption::Value},    // the manual writes "-# or --shift"
    {"less --line-num-width", KnownOption::Value},
    {"less --status-col-width", KnownOption::Value},
    {"less --rscroll", KnownOption::Value},
    {"systemctl --no-legend", KnownOption::Flag},  // compatibility aliases
    {"systemctl --irreversible", KnownOption::Flag},
    {"systemctl --ignore-dependencies", KnownOption::Flag},
    {"systemctl --ignore-inhibitors", KnownOption::Flag},
};

struct Source {
  std::string tool;     // as the tables name it
  std::string program;  // what must be installed
  std::vector<std::string> help;
  bool manual_too = true;
  bool complete = false;  // the table must know every option listed
  bool kubectl = false;
  std::string_view recorded = {};  // the help texts are the sections of this file under data/help
};

std::string name_of(KnownOption k) {
  return k == KnownOption::Value ? "takes a value" : k == KnownOption::Flag ? "takes none" : "unknown";
}

TEST(OptionTables, EveryOptionWithItsArityAsTheToolListsIt) {
  std::vector<Source> sources;
  for (const char* tool :
       {"df", "ss", "file", "diff", "hostname", "sort", "uniq", "date", "journalctl", "dmesg", "less"}) {
    sources.push_back({tool, tool, {std::string(tool) + " --help"}});
  }
  sources.back().help.clear();  // less --help is its interactive help screen: the manual only
  sources.push_back({"systemctl", "systemctl", {"systemctl --help"}, true, true});
  sources.push_back({"docker", "docker", {"docker --help"}, false, true, false, kRecordedDocker});
  for (const char* sub :
       {"ps", "logs", "info", "images", "inspect", "version", "stats", "image ls", "image inspect", "volume ls",
        "volume inspect", "network ls", "network inspect", "container ls", "container logs", "container inspect"}) {
    sources.push_back({std::string("docker ") + sub,
                       "docker",
                       {std::string("docker ") + sub + " --help"},
                       false,
                       true,
                       false,
                       kRecordedDocker});
  }
  sources.push_back({"kubectl", "kubectl", {"kubectl options"}, false, true, true, kRecordedKubectl});
  for (const char* sub :
       {"get", "top pod", "top node", "logs", "version", "describe", "cluster-info", "api-versions", "api-resources",
        "config view", "config current-context", "config get-contexts", "config get-clusters"}) {
    sources.push_back({std::string("kubectl ") + sub,
                       "kubectl",
                       {std::string("kubectl ") + sub + " --help"},
                       false,
                       true,
                       true,
                       kRecordedKubectl});
  }

  std::size_t checked = 0, recorded = 0;
  for (const Source& s : sources) {
    std::map<std::string, std::string> sections;
    if (!s.recorded.empty()) {
      sections = recorded_sections(s.recorded);
    } else if (output_of("command -v " + s.program).empty()) {
      // A Debian tool this system was installed without: its table stands on the others' checks.
      std::cout << "option tables: " << s.program << " is not installed here; " << s.tool << " not checked\n";
      continue;
    }
    std::map<std::string, KnownOption> listed;
    for (const std::string& h : s.help) {
      std::string text;
      if (!s.recorded.empty()) {
        const auto it = sections.find(h);
        ASSERT_NE(it, sections.end()) << "no section '" << h << "' in data/help/" << s.recorded;
        text = it->second;
        ++recorded;
      } else {
        text = output_of(h);
      }
      for (auto& [name, arity] : long_options_in(text, false, s.kubectl)) listed[name] = arity;
    }
    // Without its manual page (a system installed without them) an option only the page lists
    // cannot be told from one the tool lacks.
    bool whole = !s.manual_too;
    if (s.manual_too) {
      const std::string page = output_of("MANWIDTH=250 man -P cat " + s.program + " | col -b");
      for (auto& [name, arity] : long_options_in(page, true, false)) listed.emplace(name, arity);
      whole = !page.empty();
    }
    for (const auto& [key, arity] : kUnwritten) {
      if (key.starts_with(s.tool + " --")) listed[key.substr(s.tool.size() + 1)] = arity;
    }
    EXPECT_TRUE(!listed.empty() || rules::long_options_of(s.tool).empty())
        << s.tool << ": no options read from its help";
    for (const auto& [name, arity] : listed) {
      ++checked;
      const KnownOption known = rules::known_long_option(s.tool, name);
      if (known == KnownOption::Unknown) {
        EXPECT_FALSE(s.complete) << s.tool << " " << name << " (" << name_of(arity) << ") is not in the table";
        continue;
      }
      EXPECT_EQ(known, arity) << s.tool << " " << name << ": the tool's help says it " << name_of(arity)
                              << ", the table that it " << name_of(known);
    }
    for (const auto& [name, known] : rules::long_options_of(s.tool)) {
      if (!whole || name == "--help" || name == "--version") continue;
      EXPECT_TRUE(listed.count(std::string(name)))
          << s.tool << " " << name << " is in the table, not in the tool's help";
    }
  }
  std::cout << "option tables: " << checked << " long options checked against the tools' help (" << recorded
            << " help texts recorded)\n";
}

}  // namespace
}  // namespace quarrin::policy
