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
#include "quarrin/testing/peers.hpp"
#include "shell/parser.hpp"
#include "shells.hpp"

// posix_spawn takes the environment as an argument and POSIX leaves this declaration to the
// program. It has to stay outside the namespaces: inside one it would name another variable, which
// nothing defines.
extern char** environ;

namespace quarrin::policy::shell {
namespace {

// A shell's verdict (`<argv> -n -c -- command`): rejected when it fails or says anything but a
// warning. (bash -n reports some errors of [[ ]] with status 0.)
bool shell_accepts(const std::vector<std::string>& shell, const std::string& command) {
  // The child writes its complaints to err[1] and this function reads them from err[0]. Standard
  // output goes to /dev/null, so it has no part in the verdict.
  int err[2];
  if (::pipe(err) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The child carries these out in the order they were added: err[1] has to become descriptor 2
  // before it is closed, or there would be nothing left to duplicate.
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  posix_spawn_file_actions_addclose(&fa, err[1]);
  std::vector<std::string> args = shell;
  // After "--" a command line that itself begins with '-' is still taken as the text to read and
  // not as one more option. With -n the shell reads the text without running it.
  for (const char* a : {"-n", "-c", "--"}) args.emplace_back(a);
  args.push_back(command);
  // The pointers lead into the strings of `args`, so they are taken only once `args` is complete;
  // a later push_back could move the strings and leave them dangling. The null pointer ends the
  // list, as exec expects.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so shell[0] must be a path. It returns the error number
  // instead of setting errno.
  const int rc = posix_spawn(&pid, shell[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  // A shell that cannot be started throws: returning false here would pass for the shell's refusal
  // of the line.
  if (rc != 0) {
    ::close(err[0]);
    throw std::runtime_error("cannot start " + shell[0]);
  }
  // Read to the end before waiting: a child with more to say than the pipe holds would block in
  // its write while we waited for it to exit. The end is only seen because our own copy of err[1]
  // is closed by now.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::istringstream lines(out);
  bool complained = false;
  // One line without "warning:" is enough to reject. A here-document ended by the end of the text
  // gives only a warning in bash and stays accepted; a syntax error's message does not.
  for (std::string l; std::getline(lines, l);) complained |= l.find("warning:") == std::string::npos;
  // The exit status means something only after a normal exit, so that is asked first; a shell
  // killed by a signal counts as a refusal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !complained;
}

// extglob has to be on from the start: with -n a `shopt` in the line would not run, and bash would
// refuse patterns such as @(a|b) that our bash grammar reads.
bool bash_accepts(const std::string& command) { return shell_accepts({"/bin/bash", "-O", "extglob"}, command); }

// parse_program gives either a List or a ParseError; with no grammar named it is held to bash's
// reading.
bool we_accept(const std::string& command) { return std::holds_alternative<List>(parse_program(command)); }

TEST(ShellParser, AgreesWithBashOnRealCommandLines) {
  const auto corpus = test::load_command_corpus(QUARRIN_TEST_DATA_DIR "/bash_corpus.txt");
  // A floor on the size, since a loop over an empty or cut-off corpus would pass with nothing
  // compared.
  ASSERT_GE(corpus.size(), 300u);
  std::size_t rejected = 0;
  for (const auto& command : corpus) {
    const bool bash = bash_accepts(command);
    rejected += !bash;
    auto ours = parse_program(command);
    // Equality tests both directions: reading a line bash refuses fails just as refusing one bash
    // reads.
    EXPECT_EQ(std::holds_alternative<List>(ours), bash)
        << "command: " << command
        << "\nours: " << (std::holds_alternative<ParseError>(ours) ? std::get<ParseError>(ours).message : "accepted");
  }
  // The corpus holds both kinds.
  EXPECT_GE(rejected, 40u);
}

// Dialects without a case of their own get bash's grammar. In the test below that serves
// BashPosix, as Bash and Zsh are passed over there.
Grammar grammar_of(ShellDialect d) {
  switch (d) {
    case ShellDialect::Dash: return Grammar::dash();
    case ShellDialect::Posh: return Grammar::posh();
    case ShellDialect::Yash: return Grammar::yash();
    case ShellDialect::Ash: return Grammar::ash();
    default: return Grammar::bash();
  }
}

// Each shell's own parser against ours in its grammar, on real command lines and on lines built
// around what the grammars read differently. The lines they part on are known, each for a reason
// that leaves nothing run unrated: where we refuse a line the shell reads, it is not L1; where we
// read a line the shell refuses, nothing of it runs there.
TEST(ShellParser, AgreesWithEachShellInItsGrammar) {
  // The dialect lines are counted before they are joined to the corpus, so that a large corpus
  // cannot hide a short dialect file.
  std::vector<std::string> corpus = test::load_command_corpus(QUARRIN_TEST_DATA_DIR "/bash_corpus.txt");
  const std::vector<std::string> dialects = test::load_command_corpus(QUARRIN_TEST_DATA_DIR "/shell_dialects.txt");
  ASSERT_GE(dialects.size(), 100u);
  corpus.insert(corpus.end(), dialects.begin(), dialects.end());
  struct Known {
    std::string_view shells;  // the shells, by name, among which it is known
    std::string_view line;
    bool we_accept;
  };
  // Each entry excuses one exact line in one direction, for the shells it names. `we_accept` is
  // our side of it: true where we read the line and the shell refuses it. The same line parting
  // the other way round still fails.
  static constexpr Known kKnown[] = {
      // Refused there: ':' is no function name, '!' does not repeat, an unfinished here-document.
      {"dash posh yash BusyBox ash", ":(){ :|:& };:", true},
      {"dash posh yash BusyBox ash", "! ! ", true},
      {"dash yash BusyBox ash", "! ! true", true},
      {"yash", "cat << EOF < c/f.txt", true},
      // bash's expansions, which yash refuses before anything runs and we read as not its own (L2).
      {"yash", "echo \"${arr[@]:1:2}\"", true},
      {"yash", "echo \"${var,,}\"", true},
      {"yash", "echo \"${!prefix@}\"", true},
      {"yash", "echo ${x:1:2} ${x:1}", true},
      {"yash", "echo ${x^^} ${x,,} ${x~}", true},
      {"yash", "echo ${!x} ${!x*}", true},
      {"yash", "echo ${x@Q}", true},
      // Read there, refused here: a function body that is a simple command, empty groups, '!'
      // after a '|', posh's subscript left open, yash's `]]` outside [[, `>>|` and a redirection's
      // target read as a number.
      {"dash BusyBox ash", "f() ls", false},
      {"dash BusyBox ash", "f() echo fn", false},
      {"posh yash", "( )", false},
      {"posh yash", "{ }", false},
      {"posh", "ls | ! grep x", false},
      {"posh", "true | ! false", false},
      {"posh", "a[1=2", false},
      {"yash", "]] x", false},
      {"yash", "ls >>| c/out", false},
      {"yash", "ls > 2>x", false},
  };
  // Called only for a line on which the two verdicts differ. The constructs excused by their text
  // alone are excused only when we refuse; where we read such a line and the shell does not, it
  // needs an entry in the table.
  const auto known = [&](const test::TestShell& shell, const std::string& line, bool we_accept) {
    const auto has = [&](std::string_view part) { return line.find(part) != std::string::npos; };
    // yash's process redirections (<(...) and >(...), glued to a word or not) are not read, nor
    // the parts that versions of yash or builds of BusyBox read apart.
    if (shell.dialect == ShellDialect::Yash && !we_accept && (has("<(") || has(">(") || has("[[") || has("<<<")))
      return true;
    if (shell.dialect == ShellDialect::Ash && !we_accept && (has("$'") || has("&>"))) return true;
    for (const Known& k : kKnown) {
      // The blanks around both sides make the name match whole: "ash" is not found inside "dash"
      // or "yash", while a name that holds a blank, such as "BusyBox ash", still is.
      if (k.line == line && k.we_accept == we_accept &&
          (" " + std::string(k.shells) + " ").find(" " + shell.name + " ") != std::string::npos)
        return true;
    }
    return false;
  };
  for (const test::TestShell& shell : test::posix_shells()) {
    // Bash has the stricter test above, in which no line may differ.
    if (shell.dialect == ShellDialect::Zsh || shell.dialect == ShellDialect::Bash) continue;  // zsh is read as bash
    QUARRIN_NEED_PEER(test::missing_shell(shell));
    // Only the program is taken from the shell's own arguments, because shell_accepts adds the
    // options for a dry reading itself.
    std::vector<std::string> argv{shell.argv[0]};
    // bash wants its long options before the short ones, so --posix comes ahead of -O.
    if (shell.dialect == ShellDialect::BashPosix) argv = {shell.argv[0], "--posix", "-O", "extglob"};
    // BusyBox is one program for many tools and takes the tool's name as its first argument.
    if (shell.dialect == ShellDialect::Ash) argv.emplace_back("ash");
    const Grammar grammar = grammar_of(shell.dialect);
    std::size_t differ = 0;
    for (const std::string& line : corpus) {
      const bool theirs = shell_accepts(argv, line);
      const bool ours = std::holds_alternative<List>(parse_program(line, grammar));
      if (theirs == ours) continue;
      ++differ;
      EXPECT_TRUE(known(shell, line, ours)) << shell.name << (ours ? " refuses" : " reads") << ": " << line;
    }
    std::cout << shell.name << ": " << corpus.size() << " lines, " << differ << " read apart (all known)\n";
  }
}

// What each grammar makes of the lines the shells read apart: the commands, words and
// redirections in order ("cmd" "&" "|" ";" between them).
std::string outline(const List& list);

// A here-document shows only its operator and delimiter here, not its body. A descriptor stands
// glued to the operator: for "{fd}>f" bash's grammar yields the one redirection "{fd}>f", while
// dash's yields the word "{fd}" and then ">f".
std::string redirect_text(const Redirect& r) {
  std::string op;
  switch (r.kind) {
    case Redirect::Kind::OutputAndError: op = r.append ? "&>>" : "&>"; break;
    case Redirect::Kind::HereString: op = "<<<"; break;
    case Redirect::Kind::HereDoc: op = "<<"; break;
    case Redirect::Kind::File: {
      // The number of `r.op` is the index, so the order must be that of RedirOp's enumerators; one
      // added or moved there must be added or moved here too.
      static constexpr std::string_view kOps[] = {"<", ">", ">>", "<>", ">|", "<&", ">&"};
      op = kOps[static_cast<std::size_t>(r.op)];
      break;
    }
  }
  return std::string(r.io_number) + op + std::string(r.word);
}

// Words and assignments are told apart by the mark "(=)": "a[1]=x" comes out as "a[1]=x(=)" in
// bash's grammar and as the plain "a[1]=x" in dash's, where it is the name of a command.
std::string outline(const Command& c) {
  std::string out;
  auto redirects = [&](const std::vector<Redirect>& rs) {
    for (const Redirect& r : rs) out += " " + redirect_text(r);
  };
  if (const auto* sc = std::get_if<SimpleCommand>(&c.v)) {
    auto items = [&](const std::vector<CommandItem>& list) {
      for (const CommandItem& item : list) {
        if (const auto* w = std::get_if<WordItem>(&item)) out += " " + std::string(w->raw);
        if (const auto* a = std::get_if<Assignment>(&item)) out += " " + std::string(a->raw) + "(=)";
        if (std::holds_alternative<ProcessSubst>(item)) out += " <(...)";
        if (const auto* r = std::get_if<Redirect>(&item)) out += " " + redirect_text(*r);
      }
    };
    items(sc->prefix);
    if (sc->name) out += " " + std::string(*sc->name);
    items(sc->suffix);
    // Each part was written with a blank before it, and the first blank is dropped here. The test
    // for empty is needed because substr(1) of an empty string throws.
    return out.empty() ? out : out.substr(1);
  }
  if (const auto* et = std::get_if<ExtendedTest>(&c.v)) {
    out = "[[...]]";
    redirects(et->redirects);
    return out;
  }
  // Only the name is shown, so a difference inside a function's body does not appear in the
  // outline.
  if (const auto* f = std::get_if<FunctionDef>(&c.v)) return "function " + std::string(f->name);
  const auto& cr = std::get<CompoundWithRedirects>(c.v);
  // A kind without a branch, such as ArithFor, adds no text; a case built on one would compare
  // nothing but its redirections. `select` comes out as "for" because it is held as a ForLoop as
  // well.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ArithCommand>) out = "arithmetic " + std::string(x.expr);
        if constexpr (std::is_same_v<T, Subshell>) out = "(" + outline(x.list) + ")";
        if constexpr (std::is_same_v<T, BraceGroup>) out = "{" + outline(x.list) + "}";
        if constexpr (std::is_same_v<T, CaseCommand>) out = "case";
        if constexpr (std::is_same_v<T, ForLoop>) out = "for " + outline(x.body);
        if constexpr (std::is_same_v<T, Coprocess>) out = "coproc";
      },
      cr.compound->v);
  redirects(cr.redirects);
  return out;
}

// The separators show where a line was cut. For "cat g &>/dev/null rm -f k" dash's grammar gives
// two items, the first in the background: "cat g & >/dev/null rm -f k". bash's gives one command
// with "&>/dev/null" among its words.
std::string outline(const List& list) {
  std::string out;
  for (const ListItem& item : list.items) {
    auto pipeline = [&](const Pipeline& p) {
      for (std::size_t i = 0; i < p.commands.size(); ++i) out += (i ? " | " : "") + outline(p.commands[i]);
    };
    pipeline(item.and_or.first);
    for (const auto& [is_and, p] : item.and_or.rest) {
      out += is_and ? " && " : " || ";
      pipeline(p);
    }
    // Each item gets its separator, the last one too; the trimming below takes off a final ';' and
    // the blanks around it but keeps a final '&', which says something about the command.
    out += item.background ? " & " : " ; ";
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && out.back() == ';') out.pop_back();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(ShellParser, EachGrammarReadsTheLineAsItsShellDoes) {
  struct Case {
    std::string_view line;
    std::string_view bash, dash, posh, yash, ash;  // the outline, or "error"
  };
  // In the first case bash reads \' inside $'...' as a quote that does not close, so all up to the
  // last quote is one word of echo. The other shells end the quoted text at the second quote, and
  // rm is a command of its own. A parser using the wrong grammar would miss it.
  const Case cases[] = {
      // yash's [[ ]] and <<<, BusyBox ash's $'...' and &> are refused: versions and builds differ.
      {"echo $'\\' ; rm -f f ; #'", "echo $'\\' ; rm -f f ; #'", "echo $'\\' ; rm -f f", "echo $'\\' ; rm -f f",
       "echo $'\\' ; rm -f f", "error"},
      {"cat g &>/dev/null rm -f k", "cat g &>/dev/null rm -f k", "cat g & >/dev/null rm -f k",
       "cat g & >/dev/null rm -f k", "cat g & >/dev/null rm -f k", "error"},
      {"[[ x > k ]] || echo no", "[[...]] || echo no", "[[ x >k ]] || echo no", "[[ x >k ]] || echo no", "error",
       "[[ x >k ]] || echo no"},
      {"((ls))", "arithmetic ls", "((ls))", "((ls))", "((ls))", "((ls))"},
      {"echo x &>> f", "echo x &>>f", "echo x & >>f", "echo x & >>f", "echo x & >>f", "error"},
      {"cat <<< hi", "cat <<<hi", "error", "error", "error", "error"},
      {"ls |& cat", "ls | cat", "error", "error", "error", "error"},
      {"function f { ls; }", "function f", "error", "error", "function f", "function f"},
      {"a=(1 2)", "a=(1 2)(=)", "error", "error", "a=(1 2)(=)", "error"},
      {"a[1]=x", "a[1]=x(=)", "a[1]=x", "a[1]=x(=)", "a[1]=x", "a[1]=x"},
      {"x+=1 ls", "x+=1(=) ls", "x+=1 ls", "x+=1 ls", "x+=1 ls", "x+=1 ls"},
      {"cat <(ls)", "cat <(...)", "error", "error", "error", "cat <(...)"},
      {"echo hi {fd}>f", "echo hi {fd}>f", "echo hi {fd} >f", "echo hi {fd} >f", "echo hi {fd} >f", "echo hi {fd} >f"},
      {"time ls", "ls", "time ls", "time ls", "time ls", "time ls"},
      {"select x in a; do ls; done", "for ls", "error", "error", "error", "error"},
      {"coproc cat", "coproc", "coproc cat", "coproc cat", "coproc cat", "coproc cat"},
      {"case a in a) ls;& b) ls;; esac", "case", "error", "error", "error", "error"},
      {"for x in a; { ls; }", "for ls", "error", "for ls", "error", "error"},
      {"echo $((echo a) )", "echo $((echo a) )", "error", "echo $((echo a) )", "echo $((echo a) )", "error"},
      {"ls @(a|b)", "ls @(a|b)", "error", "error", "error", "error"},
  };
  for (const Case& c : cases) {
    // The expected outline is paired with its grammar here; `names` below serves the messages only
    // and must keep the same order.
    const std::pair<std::string_view, Grammar> grammars[] = {{c.bash, Grammar::bash()},
                                                             {c.dash, Grammar::dash()},
                                                             {c.posh, Grammar::posh()},
                                                             {c.yash, Grammar::yash()},
                                                             {c.ash, Grammar::ash()}};
    const char* names[] = {"bash", "dash", "posh", "yash", "ash"};
    for (std::size_t i = 0; i < std::size(grammars); ++i) {
      auto r = parse_program(c.line, grammars[i].second);
      const std::string got = std::holds_alternative<List>(r) ? outline(std::get<List>(r)) : "error";
      EXPECT_EQ(got, grammars[i].first) << names[i] << ": " << c.line;
    }
  }
  // A construct yash reads as a thing of its own is refused outright.
  auto yash = parse_program("cat a<(ls)", Grammar::yash());
  // The message is checked as well, so that a refusal for some other reason does not pass.
  ASSERT_TRUE(std::holds_alternative<ParseError>(yash));
  EXPECT_NE(std::get<ParseError>(yash).message.find("process redirection"), std::string::npos);
}

// The stack is what is at stake: a parser that went one call deeper for each opening without a
// limit would crash the test here instead of returning an error.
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
  // The openings above are never closed and would be errors at any depth. These parentheses
  // balance, so the message has to name the nesting as the cause.
  std::string parens(n, '(');
  parens += std::string(n, ')');
  auto r = parse_program(parens);
  ASSERT_TRUE(std::holds_alternative<ParseError>(r));
  EXPECT_NE(std::get<ParseError>(r).message.find("nesting"), std::string::npos);
  // Well within the limit is fine.
  EXPECT_TRUE(we_accept("echo $(echo $(echo $(echo hi)))"));
  // Thirty levels must still be read, so a lowered limit shows up here.
  EXPECT_TRUE(we_accept(std::string(30, '(') + "ls" + std::string(30, ')')));
}

TEST(ShellParser, TreeHoldsWhatTheWalkVisits) {
  auto r = parse_program("FOO=1 cat <in >out 2>&1 a \"b c\" <(ls) & ls | wc -l && echo x || echo y\nf() { :; }");
  ASSERT_TRUE(std::holds_alternative<List>(r)) << std::get<ParseError>(r).message;
  const List& list = std::get<List>(r);
  // The '&' ends the first item and the line end the second; the function definition is the third.
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_TRUE(list.items[0].background);
  const auto& sc = std::get<SimpleCommand>(list.items[0].and_or.first.commands.at(0).v);
  ASSERT_EQ(sc.prefix.size(), 1u);
  EXPECT_EQ(std::get<Assignment>(sc.prefix[0]).name, "FOO");
  EXPECT_EQ(sc.name, "cat");
  // In order: <in, >out, 2>&1, a, "b c" and <(ls). Redirections stay among the words where they
  // were written, and FOO=1 is in the prefix because it comes before the name.
  ASSERT_EQ(sc.suffix.size(), 6u);
  EXPECT_EQ(std::get<Redirect>(sc.suffix[0]).op, RedirOp::Input);
  EXPECT_EQ(std::get<Redirect>(sc.suffix[1]).word, "out");
  // The 1 in 2>&1 is a descriptor; read as a file's name it would look like a write to a file
  // called "1".
  EXPECT_EQ(std::get<Redirect>(sc.suffix[2]).target, Redirect::Target::FdNumber);
  EXPECT_EQ(std::get<WordItem>(sc.suffix[4]).raw, "\"b c\"");
  EXPECT_FALSE(std::get<ProcessSubst>(sc.suffix[5]).write);
  const auto& second = list.items[1].and_or;
  EXPECT_EQ(second.first.commands.size(), 2u);
  // && and || bind equally, so they form one flat list after the first pipeline, each with a flag
  // that is true for &&.
  ASSERT_EQ(second.rest.size(), 2u);
  EXPECT_TRUE(second.rest[0].first);
  EXPECT_FALSE(second.rest[1].first);
  EXPECT_TRUE(std::holds_alternative<FunctionDef>(list.items[2].and_or.first.commands.at(0).v));

  // Two here-documents on one line take their bodies in the order of their operators. <<- strips
  // leading tabs from the body and from the closing line, so "\tlit $y" becomes "lit $y"; the
  // quotes around B turn expansion off and are not part of the delimiter.
  auto heredocs = parse_program("cat <<A <<-'B'\n$x\nA\n\tlit $y\n\tB\necho done");
  ASSERT_TRUE(std::holds_alternative<List>(heredocs));
  const auto& cat = std::get<SimpleCommand>(std::get<List>(heredocs).items.at(0).and_or.first.commands.at(0).v);
  const auto& a = std::get<Redirect>(cat.suffix.at(0));
  const auto& b = std::get<Redirect>(cat.suffix.at(1));
  EXPECT_EQ(a.heredoc->body, "$x\n");
  EXPECT_TRUE(a.heredoc->expand);
  EXPECT_EQ(b.heredoc->body, "lit $y\n");
  EXPECT_FALSE(b.heredoc->expand);
  // cat and echo: the lines of the bodies must not turn into commands.
  EXPECT_EQ(std::get<List>(heredocs).items.size(), 2u);

  // The third command begins like arithmetic, but its inner parenthesis closes before a ';' and
  // not before another ')', so it is a subshell that holds two subshells.
  auto arith = parse_program("((i++)); for ((i=0; i<3; i++)); do :; done; ((ls); (ls))");
  ASSERT_TRUE(std::holds_alternative<List>(arith));
  const auto& items = std::get<List>(arith).items;
  auto compound = [&](std::size_t i) -> const CompoundCommand& {
    return *std::get<CompoundWithRedirects>(items.at(i).and_or.first.commands.at(0).v).compound;
  };
  EXPECT_EQ(std::get<ArithCommand>(compound(0).v).expr, "i++");
  // The expression is the raw text between the semicolons, its leading blank included.
  EXPECT_EQ(std::get<ArithFor>(compound(1).v).cond, " i<3");
  EXPECT_EQ(std::get<Subshell>(compound(2).v).list.items.size(), 2u);
}

TEST(WordPieces, SplitsQuotesExpansionsAndSubstitutions) {
  using K = WordPiece::Kind;
  struct Case {
    std::string raw;
    std::vector<K> kinds;
  };
  // A double-quoted stretch is opened and closed by pieces of its own with its contents between
  // them, while a ${...} is a single piece whatever it holds: the command substitution in
  // "${X:-$(rm -rf /)}" does not show among the kinds.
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
  // The default's text is handed over unsplit as an operand. Whoever looks for commands in a word
  // has to split the operands in turn, or the rm here goes unseen.
  auto param = split_word("${X:-$(rm -rf /)}", SplitMode::Word);
  ASSERT_EQ(param->at(0).operands.size(), 1u);
  EXPECT_EQ(param->at(0).operands[0], "$(rm -rf /)");
  // The escaped slash does not end the pattern, and its backslash is kept in the operand.
  auto sub = split_word("${p//a\\/b/c}", SplitMode::Word);
  EXPECT_EQ(sub->at(0).operands, (std::vector<std::string_view>{"a\\/b", "c"}));
  EXPECT_EQ(split_word("${!pre*}", SplitMode::Word)->at(0).form, WordPiece::ParamForm::Names);
  EXPECT_EQ(split_word("${a[i+1]}", SplitMode::Word)->at(0).index, "i+1");
  // Inside backquotes \` stands for a plain backquote. The text to parse therefore differs from
  // what was written and cannot be a slice of it.
  EXPECT_EQ(split_word("`echo \\`id\\``", SplitMode::Word)->at(0).owned, "echo `id`");
  // Here-document bodies: quotes are text, substitutions are not.
  auto body = split_word("it's \"$(id)\"\n", SplitMode::HereDoc);
  // The single quote in "it's" would open a quoted text in Word mode; here it and the double quote
  // are part of the first piece, which puts the substitution second.
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at(1).kind, K::CommandSubst);
  // An unclosed quote or substitution gives no pieces at all, not the ones read so far.
  EXPECT_FALSE(split_word("\"open", SplitMode::Word));
  EXPECT_FALSE(split_word("$(ls", SplitMode::HereDoc));
}

// The quotes and expansions of bash's that another shell lacks are what that shell reads there:
// a dollar sign before a quoted text, a letter; the expansions it does not have are marked.
TEST(WordPieces, EachGrammarSplitsAsItsShellDoes) {
  using K = WordPiece::Kind;
  // BusyBox ash is left out of this loop because its grammar refuses $'...' outright, as checked
  // after it.
  for (const Grammar& g : {Grammar::dash(), Grammar::posh(), Grammar::yash()}) {
    auto kinds = [&](std::string_view raw) {
      std::vector<K> out;
      const auto pieces = split_word(raw, SplitMode::Word, g);
      // value() throws when the split failed, so a refusal cannot pass for an empty list. `pieces`
      // is a variable of its own to outlive the loop over it.
      for (const WordPiece& p : pieces.value()) out.push_back(p.kind);
      return out;
    };
    EXPECT_EQ(kinds("$'\\x72m'"), (std::vector<K>{K::Text, K::SingleQuoted}));
    EXPECT_EQ(kinds("$\"loc\""), (std::vector<K>{K::Text, K::DqBegin, K::Text, K::DqEnd}));
    EXPECT_EQ(kinds("$[1+1]"), (std::vector<K>{K::Text}));
  }
  EXPECT_FALSE(split_word("$'\\x72m'", SplitMode::Word, Grammar::ash()));
  // Which ${...} forms each shell has: dash POSIX's only, posh and yash array elements, yash and
  // BusyBox ash pattern substitution, BusyBox ash substrings; ${!x}, ${x^^} and ${x@Q} only bash.
  struct Form {
    std::string_view raw;
    bool dash, posh, yash, ash;
  };
  const Form forms[] = {
      {"${x:-a}", true, true, true, true},     {"${#x}", true, true, true, true},
      {"${x##*/}", true, true, true, true},    {"${a[1]}", false, true, true, false},
      {"${x/a/b}", false, false, true, true},  {"${x//a/b}", false, false, true, true},
      {"${x:1:2}", false, false, false, true}, {"${!x}", false, false, false, false},
      {"${x^^}", false, false, false, false},  {"${x@Q}", false, false, false, false},
      {"${!x*}", false, false, false, false},
  };
  for (const Form& f : forms) {
    const std::pair<bool, Grammar> grammars[] = {
        {f.dash, Grammar::dash()}, {f.posh, Grammar::posh()}, {f.yash, Grammar::yash()}, {f.ash, Grammar::ash()}};
    for (const auto& [has, g] : grammars) {
      const auto pieces = split_word(f.raw, SplitMode::Word, g);
      ASSERT_TRUE(pieces) << f.raw;
      // A form the shell lacks is still split, and its piece is marked; the caller has to look at
      // `not_in_grammar`, since getting pieces back does not mean the shell has the form.
      EXPECT_EQ(!pieces->at(0).not_in_grammar, has) << f.raw;
    }
    // With no grammar named the word is read as bash's, which has all of these forms, so none may
    // be marked.
    EXPECT_FALSE(split_word(f.raw, SplitMode::Word)->at(0).not_in_grammar) << f.raw;
  }
}

}  // namespace
}  // namespace quarrin::policy::shell
