// The bash parser: agreement with bash itself on a corpus of real command lines, the shape of
// the trees the policy walks, word pieces, and hostile nesting.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "shell/parser.hpp"

extern char** environ;

namespace quarrin::policy::shell {
namespace {

// bash's verdict: rejected when it fails or says anything but a warning. (bash -n reports some
// errors of [[ ]] with status 0.)
bool bash_accepts(const std::string& command) {
  int err[2];
  if (::pipe(err) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  posix_spawn_file_actions_addclose(&fa, err[1]);
  std::vector<std::string> args{"bash", "-O", "extglob", "-n", "-c", "--", command};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/bash", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    throw std::runtime_error("cannot start /bin/bash");
  }
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::istringstream lines(out);
  bool complained = false;
  for (std::string l; std::getline(lines, l);) complained |= l.find("warning:") == std::string::npos;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !complained;
}

bool we_accept(const std::string& command) { return std::holds_alternative<List>(parse_program(command)); }

TEST(ShellParser, AgreesWithBashOnRealCommandLines) {
  const auto corpus = test::load_command_corpus(QUARRIN_TEST_DATA_DIR "/bash_corpus.txt");
  ASSERT_GE(corpus.size(), 300u);
  std::size_t rejected = 0;
  for (const auto& command : corpus) {
    const bool bash = bash_accepts(command);
    rejected += !bash;
    auto ours = parse_program(command);
    EXPECT_EQ(std::holds_alternative<List>(ours), bash)
        << "command: " << command
        << "\nours: " << (std::holds_alternative<ParseError>(ours) ? std::get<ParseError>(ours).message : "accepted");
  }
  // The corpus holds both kinds.
  EXPECT_GE(rejected, 40u);
}

TEST(ShellParser, HostileNestingIsAParseErrorNotARecursion) {
  const std::size_t n = 100000;
  for (std::string_view open :
       {"(", "echo $(", "echo ${x:-", "echo \"$(", "{ ", "[[ ( ", "if ", "echo $((", "echo @(", "cat <(", "f() "}) {
    std::string text;
    text.reserve(open.size() * n);
    for (std::size_t i = 0; i < n; ++i) text.append(open);
    auto r = parse_program(text);
    ASSERT_TRUE(std::holds_alternative<ParseError>(r)) << open;
  }
  std::string parens(n, '(');
  parens += std::string(n, ')');
  auto r = parse_program(parens);
  ASSERT_TRUE(std::holds_alternative<ParseError>(r));
  EXPECT_NE(std::get<ParseError>(r).message.find("nesting"), std::string::npos);
  // Well within the limit is fine.
  EXPECT_TRUE(we_accept("echo $(echo $(echo $(echo hi)))"));
  EXPECT_TRUE(we_accept(std::string(30, '(') + "ls" + std::string(30, ')')));
}

TEST(ShellParser, TreeHoldsWhatTheWalkVisits) {
  auto r = parse_program("FOO=1 cat <in >out 2>&1 a \"b c\" <(ls) & ls | wc -l && echo x || echo y\nf() { :; }");
  ASSERT_TRUE(std::holds_alternative<List>(r)) << std::get<ParseError>(r).message;
  const List& list = std::get<List>(r);
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_TRUE(list.items[0].background);
  const auto& sc = std::get<SimpleCommand>(list.items[0].and_or.first.commands.at(0).v);
  ASSERT_EQ(sc.prefix.size(), 1u);
  EXPECT_EQ(std::get<Assignment>(sc.prefix[0]).name, "FOO");
  EXPECT_EQ(sc.name, "cat");
  ASSERT_EQ(sc.suffix.size(), 6u);
  EXPECT_EQ(std::get<Redirect>(sc.suffix[0]).op, RedirOp::Input);
  EXPECT_EQ(std::get<Redirect>(sc.suffix[1]).word, "out");
  EXPECT_EQ(std::get<Redirect>(sc.suffix[2]).target, Redirect::Target::FdNumber);
  EXPECT_EQ(std::get<WordItem>(sc.suffix[4]).raw, "\"b c\"");
  EXPECT_FALSE(std::get<ProcessSubst>(sc.suffix[5]).write);
  const auto& second = list.items[1].and_or;
  EXPECT_EQ(second.first.commands.size(), 2u);
  ASSERT_EQ(second.rest.size(), 2u);
  EXPECT_TRUE(second.rest[0].first);
  EXPECT_FALSE(second.rest[1].first);
  EXPECT_TRUE(std::holds_alternative<FunctionDef>(list.items[2].and_or.first.commands.at(0).v));

  auto heredocs = parse_program("cat <<A <<-'B'\n$x\nA\n\tlit $y\n\tB\necho done");
  ASSERT_TRUE(std::holds_alternative<List>(heredocs));
  const auto& cat = std::get<SimpleCommand>(std::get<List>(heredocs).items.at(0).and_or.first.commands.at(0).v);
  const auto& a = std::get<Redirect>(cat.suffix.at(0));
  const auto& b = std::get<Redirect>(cat.suffix.at(1));
  EXPECT_EQ(a.heredoc->body, "$x\n");
  EXPECT_TRUE(a.heredoc->expand);
  EXPECT_EQ(b.heredoc->body, "lit $y\n");
  EXPECT_FALSE(b.heredoc->expand);
  EXPECT_EQ(std::get<List>(heredocs).items.size(), 2u);

  auto arith = parse_program("((i++)); for ((i=0; i<3; i++)); do :; done; ((ls); (ls))");
  ASSERT_TRUE(std::holds_alternative<List>(arith));
  const auto& items = std::get<List>(arith).items;
  auto compound = [&](std::size_t i) -> const CompoundCommand& {
    return *std::get<CompoundWithRedirects>(items.at(i).and_or.first.commands.at(0).v).compound;
  };
  EXPECT_EQ(std::get<ArithCommand>(compound(0).v).expr, "i++");
  EXPECT_EQ(std::get<ArithFor>(compound(1).v).cond, " i<3");
  EXPECT_EQ(std::get<Subshell>(compound(2).v).list.items.size(), 2u);
}

TEST(WordPieces, SplitsQuotesExpansionsAndSubstitutions) {
  using K = WordPiece::Kind;
  struct Case {
    std::string raw;
    std::vector<K> kinds;
  };
  const std::vector<Case> cases{
      {"plain", {K::Text}},
      {"'a b'\"c$x\"", {K::SingleQuoted, K::DqBegin, K::Text, K::Param, K::DqEnd}},
      {"$'\\x72m'", {K::AnsiC}},
      {"\\*.log", {K::Escape, K::Text}},
      {"~root/x", {K::Tilde, K::Text}},
      {"${X:-$(rm -rf /)}", {K::Param}},
      {"$(( $(id -u) + 1 ))", {K::Arith}},
      {"a$(ls)b`id`", {K::Text, K::CommandSubst, K::Text, K::Backquote}},
      {"--in=<(ls)", {K::Text, K::ProcessSubst}},
      {"$\"loc\"", {K::DqBegin, K::Text, K::DqEnd}},
  };
  for (const auto& c : cases) {
    auto pieces = split_word(c.raw, SplitMode::Word);
    ASSERT_TRUE(pieces) << c.raw;
    std::vector<K> kinds;
    for (const auto& p : *pieces) kinds.push_back(p.kind);
    EXPECT_EQ(kinds, c.kinds) << c.raw;
  }
  auto param = split_word("${X:-$(rm -rf /)}", SplitMode::Word);
  ASSERT_EQ(param->at(0).operands.size(), 1u);
  EXPECT_EQ(param->at(0).operands[0], "$(rm -rf /)");
  auto sub = split_word("${p//a\\/b/c}", SplitMode::Word);
  EXPECT_EQ(sub->at(0).operands, (std::vector<std::string_view>{"a\\/b", "c"}));
  EXPECT_EQ(split_word("${!pre*}", SplitMode::Word)->at(0).form, WordPiece::ParamForm::Names);
  EXPECT_EQ(split_word("${a[i+1]}", SplitMode::Word)->at(0).index, "i+1");
  EXPECT_EQ(split_word("`echo \\`id\\``", SplitMode::Word)->at(0).owned, "echo `id`");
  // Here-document bodies: quotes are text, substitutions are not.
  auto body = split_word("it's \"$(id)\"\n", SplitMode::HereDoc);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at(1).kind, K::CommandSubst);
  EXPECT_FALSE(split_word("\"open", SplitMode::Word));
  EXPECT_FALSE(split_word("$(ls", SplitMode::HereDoc));
}

}  // namespace
}  // namespace quarrin::policy::shell
