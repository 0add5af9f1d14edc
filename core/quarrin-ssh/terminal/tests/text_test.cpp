#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "quarrin/ssh/capture.hpp"
#include "quarrin/ssh/text.hpp"

using namespace quarrin::ssh;
using namespace std::string_literals;

namespace {

using Dirs = std::vector<std::string>;

TEST(Osc7Parser, ReportsDirectoriesByTheirTerminators) {
  const std::pair<std::string, Dirs> cases[] = {
      {"\x1b]7;file://mac.local/Users/me/My%20Dir\x07", {"/Users/me/My Dir"}},
      {"\x1b]7;file://mac.local/Users/me/My%20Dir\x1b\\", {"/Users/me/My Dir"}},
      {"\x1b]7;file:///tmp\x07", {"/tmp"}},
      {"\x1b]7;FILE:///tmp\x07", {"/tmp"}},
      {"\x1b]7;file://host\x07", {}},
      {"\x1b]7;File:///tmp\x07", {}},
      {"\x1b]7;http://x/y\x07", {}},
      {"no escapes here", {}},
      // An ESC inside the body that is not a string terminator belongs to the body.
      {"\x1b]7;file:///a\x1b"
       "b\x07",
       {"/a\x1b"
        "b"}},
      {"pre\x1b[1m\x1b]7;file:///a\x07mid\x1b]7;file://h/b%2Fc\x1b\\post", {"/a", "/b/c"}},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    Osc7Parser p;
    EXPECT_EQ(p.feed(input), want);
    EXPECT_EQ(p.pending_size(), 0u);
  }
}

TEST(Osc7Parser, JoinsASequenceSplitAcrossChunks) {
  const std::string whole =
      "out\x1b]7;file://h/srv/app\x07"
      "more";
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    Osc7Parser p;
    Dirs first = p.feed(whole.substr(0, cut));
    Dirs second = p.feed(whole.substr(cut));
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, Dirs{"/srv/app"});
  }
  // Split right after ESC ]: nothing from the first call, the path once from the second.
  Osc7Parser p;
  EXPECT_EQ(p.feed("x\x1b]"s), Dirs{});
  EXPECT_EQ(p.feed("7;file:///tmp\x07"s), Dirs{"/tmp"});

  // A chunk ending in a stray ESC pair and then the start of a report ("ESC ] ESC", as one-byte
  // reads give it): the report's ESC is kept, not lost with the stray one.
  for (const std::string& head : {"\x1b]\x1b"s, "\x1bx\x1b]"s, "\x1b\x1b"s}) {
    SCOPED_TRACE(head.size());
    Osc7Parser q;
    const std::string rest = std::string("]7;file:///tmp\x07").substr(head.size() - head.rfind('\x1b') - 1);
    EXPECT_EQ(q.feed(head), Dirs{});
    EXPECT_EQ(q.feed(rest), Dirs{"/tmp"});
  }
}

TEST(Osc7Parser, DropsAnUnfinishedSequenceOverTheLimit) {
  Osc7Parser p;
  std::string seq = "\x1b]7;file:///" + std::string(5000 - 12, 'a');
  ASSERT_EQ(seq.size(), 5000u);
  EXPECT_EQ(p.feed(seq), Dirs{});
  EXPECT_EQ(p.pending_size(), 0u);
  EXPECT_EQ(p.feed("\x07"s), Dirs{});

  // One that fits is kept and completed later.
  EXPECT_EQ(p.feed("\x1b]7;file:///" + std::string(4000, 'b')), Dirs{});
  EXPECT_GT(p.pending_size(), 0u);
  EXPECT_EQ(p.feed("\x07"s), Dirs{"/" + std::string(4000, 'b')});
  EXPECT_EQ(p.pending_size(), 0u);
}

TEST(Text, PercentDecode) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},       {"plain", "plain"}, {"%41%zz%", "A%zz%"}, {"%E4%BD%A0", "\xE4\xBD\xA0"}, {"%FF", "\xEF\xBF\xBD"},
      {"a%2", "a%2"}, {"%2f%2F", "//"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}

TEST(Text, StripAnsi) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[1;31mred\x1b[0m\r\n", "red\n"},
      {"ab\rcd", "abcd"},
      {"plain text", "plain text"},
      {"\x1b]0;title\x07prompt$ ", "prompt$ "},
      {"\x1b]0;title\x1b\\x", "x"},
      {"\x1bP1$r0m\x1b\\after", "after"},
      {"\x1b(Bascii\x1b)0", "ascii"},
      {"\x1b=keypad\x1b>", "\x1b=keypad\x1b>"},  // "=" and ">" are outside 0x40..0x5F: kept
      {"\x1b"
       "Dline\x1b"
       "M",
       "line"},
      {"\x1b[?2004h\x1b[K", ""},
      // Unfinished: "ESC [" without a final byte stays; "ESC ]" without terminator loses two bytes.
      {"a\x1b[12", "a\x1b[12"},
      {"a\x1b]0;never ends", "a0;never ends"},
      {"end\x1b", "end\x1b"},
      {"\xE2\x9C\x93 ok", "\xE2\x9C\x93 ok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_ansi(in), want) << testing::PrintToString(in);
}

TEST(Text, NormalizeCrlf) {
  EXPECT_EQ(normalize_crlf("a\nb\r\n"), "a\r\nb\r\n");
  EXPECT_EQ(normalize_crlf("\n"), "\r\n");
  EXPECT_EQ(normalize_crlf("a\r\n\nb\n\r\r\n"), "a\r\n\r\nb\r\n\r\r\n");
  EXPECT_EQ(normalize_crlf("x\ry"), "x\ry");
  EXPECT_EQ(normalize_crlf("\n\n"), "\r\n\r\n");
}

// Output shown in the operator's terminal keeps text, tabs and line ends and writes every other
// control out, the same whether it comes in one chunk or a byte at a time.
TEST(Text, MirrorTextFilterLeavesNothingForTheTerminalToAct) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"ls\nb\r\n", "ls\r\nb\r\n"},
      {"tab\there \xc3\xa9\xe6\xbc\xa2", "tab\there \xc3\xa9\xe6\xbc\xa2"},
      {"\x1b[2J\x1b[1;1H\x1b[2K", "^[[2J^[[1;1H^[[2K"},      // erase, move, erase line
      {"\x1b[6n\x1b[c\x1b]11;?\x07", "^[[6n^[[c^[]11;?^G"},  // DSR, DA, OSC 11
      {"\x1bP$qm\x1b\\", "^[P$qm^[\\"},                      // DECRQSS
      {"50%\r60%\r\n", "50%^M60%\r\n"},                      // a CR alone overwrites
      {"a\bb\x7f\x00z"s, "a^Hb^?^@z"},
      {"\xc2\x9b"
       "6n\xc2\x90q",
       "M-^[6nM-^Pq"},                             // C1 CSI and DCS
      {"\x9b\xff!", "\xef\xbf\xbd\xef\xbf\xbd!"},  // no UTF-8
      {"end\r", "end^M"},
      {"\xe6\xbc", "\xef\xbf\xbd"},  // unfinished at the end
  };
  for (const Case& c : cases) {
    MirrorTextFilter whole;
    std::string at_once = whole.feed(c.in);
    at_once += whole.finish();
    EXPECT_EQ(at_once, c.out) << c.in;
    MirrorTextFilter bytes;
    std::string shown;
    for (char b : c.in) shown += bytes.feed(std::string_view(&b, 1));
    shown += bytes.finish();
    EXPECT_EQ(shown, c.out) << "byte by byte: " << c.in;
  }
}

// The shell's last line as it is drawn again below what the daemon wrote: its text and colours,
// nothing that could act beyond the line; nothing at all when it cannot be drawn faithfully.
TEST(Text, ShellLineTailRedrawsOnlyWhatStaysOnTheLine) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::string redrawn;
  } cases[] = {
      {"a plain prompt", {"out\r\n", "user@box:~$ "}, "user@box:~$ "},
      {"typed input after it, across chunks", {"$ ", "ec", "ho hi"}, "$ echo hi"},
      {"colours and a bracketed-paste switch",
       {"\x1b[?2004h\x1b[01;32muser@box\x1b[00m:\x1b[01;34m~\x1b[00m$ "},
       "\x1b[01;32muser@box\x1b[00m:\x1b[01;34m~\x1b[00m$ "},
      {"a title and a directory report are set already", {"\x1b]0;box: ~\x07\x1b]7;file://box/home\x1b\\$ "}, "$ "},
      {"the keypad's mode, as zsh's line editor sets it", {"vm% \x1b[K\x1b[?1h\x1b="}, "vm% \x1b[K"},
      {"the line editor's own redraw", {"$ ech", "\b\x1b[K", "\rxx\x1b[2D\x1b[1C"}, "$ ech\b\x1b[K\rxx\x1b[2D\x1b[1C"},
      {"UTF-8 text", {"\xe2\x9e\x9c ~ "}, "\xe2\x9e\x9c ~ "},
      {"nothing since the last line feed", {"done\r\n"}, ""},
      {"only blanks and colours", {"\x1b[0m  "}, ""},
      {"a move to another line (a full-screen program)", {"\x1b[5;1Hvim"}, ""},
      {"clearing the screen", {"\x1b[2J$ "}, ""},
      {"a question the terminal would answer", {"\x1b[6n$ "}, ""},
      {"saving the cursor",
       {"\x1b"
        "7$ "},
       ""},
      {"a control character", {"$ \x0e"}, ""},
      {"a C1 control",
       {"$ \xc2\x9b"
        "2J"},
       ""},
      {"an unfinished sequence", {"$ \x1b["}, ""},
      {"invalid UTF-8", {"$ \xff"}, ""},
      {"a line past the bound", {std::string(ShellLineTail::kMaxLine, 'x'), "$ "}, ""},
      {"a line feed after an overflow starts afresh", {std::string(ShellLineTail::kMaxLine + 1, 'x'), "\n$ "}, "$ "},
  };
  for (const auto& c : cases) {
    ShellLineTail tail;
    for (const auto& chunk : c.chunks) tail.feed(chunk);
    EXPECT_EQ(tail.redraw(), c.redrawn) << c.name;
  }
}

// What the shell's line shows as the terminal draws it, as bash, zsh and dash draw their prompts and
// what is typed at them (captured from each, interactive, on a pty): the prompt at rest, a line
// typed and erased again, and a continuation prompt; nothing where the line cannot be drawn.
TEST(Text, ShellLineTailShowsTheLineAsTheTerminalDrawsIt) {
  using Shown = ShellLineTail::Shown;
  const std::string zsh_prompt = "\x1b[1m\x1b[7m#\x1b[27m\x1b[1m\x1b[0m" + std::string(79, ' ') +
                                 "\r \r\r\x1b[0m\x1b[27m\x1b[24m\x1b[J$ \x1b[K\x1b[?2004h";
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<Shown> shown;
  } cases[] = {
      {"bash at its prompt", {"\x1b[?2004h$ "}, Shown{"$", 2}},
      {"bash, a line typed", {"\x1b[?2004h$ ", "ls"}, Shown{"$ ls", 4}},
      {"bash, the line erased", {"\x1b[?2004h$ ", "ls", "\b\x1b[K\b\x1b[K"}, Shown{"$", 2}},
      {"bash, a continuation", {"echo 'open\r\n\x1b[?2004l\r\x1b[?2004h> "}, Shown{">", 2}},
      {"bash, the prompt after cd", {"cd /tmp\r\n\x1b[?2004l\r\x1b[?2004h$ "}, Shown{"$", 2}},
      {"zsh at its prompt", {zsh_prompt}, Shown{"$", 2}},
      {"zsh with the keypad in its mode", {zsh_prompt + "\x1b[?1h\x1b="}, Shown{"$", 2}},
      {"zsh, Ctrl-U", {zsh_prompt, "ls -l", "\b\b\b\b\b     \b\b\b\b\b"}, Shown{"$", 2}},
      {"zsh, a line typed", {zsh_prompt, "l\bls"}, Shown{"$ ls", 4}},
      {"zsh, the line erased", {zsh_prompt, "l\bls", "\b\bl \b\b \b"}, Shown{"$", 2}},
      {"zsh, a continuation", {"\r\x1b[0m\x1b[27m\x1b[24m\x1b[Jquote> \x1b[K\x1b[?2004h"}, Shown{"quote>", 7}},
      {"dash at its prompt", {"$ "}, Shown{"$", 2}},
      {"dash, the line erased", {"$ ", "ls", "\b \b\b \b"}, Shown{"$", 2}},
      {"blanks typed after the prompt", {"$ ", "  "}, Shown{"$", 4}},
      {"a character inserted and deleted", {"$ ac", "\x1b[D\x1b[1@b", "\x1b[D\x1b[P"}, Shown{"$ ac", 3}},
      {"UTF-8 counts a column a character", {"\xe2\x9e\x9c ~ "}, Shown{"\xe2\x9e\x9c ~", 4}},
      {"a right prompt drawn with the cursor saved",
       {"$ \x1b"
        "7\x1b[10Gok\x1b"
        "8"},
       Shown{"$        ok", 2}},
      {"a move to another line", {"$ \x1b[1A"}, std::nullopt},
      {"clearing the screen", {"\x1b[2J$ "}, std::nullopt},
      {"an unfinished sequence", {"$ \x1b["}, std::nullopt},
      {"a line past the bound", {std::string(ShellLineTail::kMaxLine + 1, 'x')}, std::nullopt},
  };
  for (const auto& c : cases) {
    ShellLineTail tail;
    for (const auto& chunk : c.chunks) tail.feed(chunk);
    const std::optional<Shown> shown = tail.shown();
    ASSERT_EQ(shown.has_value(), c.shown.has_value()) << c.name;
    if (shown) {
      EXPECT_EQ(shown->text, c.shown->text) << c.name;
      EXPECT_EQ(shown->cursor, c.shown->cursor) << c.name;
    }
  }
}

TEST(Text, TruncateOutputKeepsHeadAndTail) {
  std::string letters;
  for (int i = 0; i < 100; ++i) letters.push_back(static_cast<char>('a' + i % 26));

  auto r = truncate_output(letters, 60);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.omitted_bytes, 71u);
  EXPECT_EQ(r.text, letters.substr(0, 7) + "\n... [truncated 71 bytes] ...\n" + letters.substr(78));
  EXPECT_EQ(r.text.size(), 59u);

  r = truncate_output(letters, 39);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.text, letters.substr(0, 39));
  EXPECT_EQ(r.omitted_bytes, 61u);

  for (std::size_t limit : {100u, 1000u}) {
    r = truncate_output(letters, limit);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.text, letters);
    EXPECT_EQ(r.omitted_bytes, 0u);
  }
  r = truncate_output(letters, 0);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.omitted_bytes, 100u);
}

TEST(Text, TruncateOutputCutsOnCharacterBoundaries) {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "\xC3\xA9";  // é, two bytes each
  for (std::size_t limit = 1; limit < 120; ++limit) {
    auto r = truncate_output(s, limit);
    EXPECT_LE(r.text.size(), limit);
    // Every kept é is whole: the text outside the marker has an even length of é pairs.
    std::string kept = r.text;
    auto m = kept.find("\n... [");
    if (m != std::string::npos) kept.erase(m, kept.find("] ...\n") + 6 - m);
    EXPECT_EQ(kept.size() % 2, 0u) << limit;
    EXPECT_EQ(kept.size() + r.omitted_bytes, s.size()) << limit;
  }
}

TEST(Text, ExtractOsc133Output) {
  auto r = extract_osc133_output("\x1b]133;C\x07hello\x1b]133;D;2\x07");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "hello");
  EXPECT_EQ(r->exit_status, 2);

  r = extract_osc133_output("x\x1b]133;C\x1b\\out\x1b[0m\n\x1b]133;D\x07");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "out\x1b[0m\n");
  EXPECT_EQ(r->exit_status, 0);

  const std::pair<std::string, std::int32_t> statuses[] = {
      {"\x1b]133;C\x07o\x1b]133;D; -7 ;aid=1\x07", -7},   {"\x1b]133;C\x07o\x1b]133;D;+5\x07", 5},
      {"\x1b]133;C\x07o\x1b]133;D;abc\x07", 0},           {"\x1b]133;C\x07o\x1b]133;D;\x07", 0},
      {"\x1b]133;C\x07o\x1b]133;D;99999999999\x1b\\", 0},
  };
  for (const auto& [in, want] : statuses) {
    auto s = extract_osc133_output(in);
    ASSERT_TRUE(s) << testing::PrintToString(in);
    EXPECT_EQ(s->exit_status, want) << testing::PrintToString(in);
  }

  for (std::string none : {"hello"s, "\x1b]133;C\x07hello"s, "\x1b]133;Chello\x1b]133;D\x07"s,
                           "\x1b]133;C\x07hello\x1b]133;D"s, "\x1b]133;C\x07hello\x1b]133;D;3"s})
    EXPECT_FALSE(extract_osc133_output(none)) << testing::PrintToString(none);
}

TEST(Text, SentinelLineIsPlainTextTheLineEditorAndHistoryLeaveAlone) {
  // Whatever the command holds, the typed line is printable ASCII without '!', in physical lines
  // short enough for any line editor (BusyBox ash takes 1024 bytes) joined by backslash-newline:
  // no byte of it is a key to readline or zle (Ctrl-U, Tab, Esc, DEL, 8-bit Meta keys) and
  // history expansion finds nothing in it. The echo never holds a whole marker.
  for (std::string cmd :
       {"ls -la"s, "echo hi\x15rm -f f"s, "a\tb\x1b[A\x7f"s, "echo !! !-2 !$ ^a^b"s, "echo \xc3\xa9t\xc3\xa9 \xe4"s,
        "cd /tmp\npwd\r\n"s, "echo it's 100% \\"s, ""s, "echo " + std::string(3000, 'x')}) {
    const std::string typed = make_pty_sentinel_command(cmd, "id7");
    SCOPED_TRACE(testing::PrintToString(cmd));
    ASSERT_TRUE(typed.ends_with('\n'));
    std::size_t longest = 0, from_line = 0;
    for (std::size_t i = 0; i + 1 < typed.size(); ++i) {
      if (typed[i] == '\n') {
        EXPECT_EQ(typed[i - 1], '\\') << "byte " << i;
        longest = std::max(longest, i - from_line);
        from_line = i + 1;
        continue;
      }
      EXPECT_TRUE(typed[i] >= 0x20 && typed[i] <= 0x7e) << "byte " << i << ": " << int(typed[i]);
    }
    EXPECT_LT(std::max(longest, typed.size() - from_line), 512u);
    // The line as the shell reads it, its continuations joined.
    std::string line;
    for (std::size_t i = 0; i < typed.size(); ++i) {
      if (typed.compare(i, 2, "\\\n") == 0) {
        ++i;
        continue;
      }
      line += typed[i];
    }
    for (std::size_t at; (at = line.find("''")) != std::string::npos;) line.erase(at, 2);
    EXPECT_EQ(line.find('!'), std::string::npos);
    EXPECT_EQ(line.find("__QN_S_id7__"), std::string::npos);
    EXPECT_EQ(line.find("__QN_E_id7_"), std::string::npos);
    // A leading space keeps the line out of the history of shells told to skip such lines.
    EXPECT_EQ(line.front(), ' ');
    // A program other than the shell reading the line (a pager left open, whose file prompts run
    // sh) gets only the wrapper's own words and backslashes and digits of the command's.
    if (!cmd.empty()) {
      const std::size_t from = line.find("\\printf ' ") + 10, to = line.find("')\"; __qn_rc");
      ASSERT_LT(from, to);
      EXPECT_EQ(line.substr(from, to - from).find_first_not_of("\\01234567"), std::string::npos) << line;
    }
  }
}

TEST(Text, PeerShellWrappingByShellAndSystem) {
  for (std::string_view fish : {"/usr/local/bin/fish", "-fish", "C:\\Program Files\\fish\\fish.exe", " fish "})
    EXPECT_TRUE(is_fish_shell_label(fish)) << fish;
  for (std::string_view other : {"fisher", "bash", "", "fish/", "FISH"})
    EXPECT_FALSE(is_fish_shell_label(other)) << other;

  const std::string posix_start = "printf '\\n__QN_S_%s__\\n' 'id7'; ";
  const std::string fish_end = "; printf '\\n__QN_E_%s_%d__\\n' 'id7' $status\n";
  const std::string noop = posix_start + "printf '\\n__QN_E_%s_%d__\\n' 'id7' 0\n";
  const std::string pwsh =
      "[Console]::Write(\"`n\" + '__QN_S_' + 'id7' + \"__`n\"); $global:LASTEXITCODE = $null; dir; $__qn_rc = if "
      "($null -ne $LASTEXITCODE) { [int]$LASTEXITCODE } elseif ($?) { 0 } else { 1 }; [Console]::Write(\"`n\" + "
      "'__QN_E_' + 'id7_' + $__qn_rc + \"__`n\")\r\n";
  struct Case {
    std::string command, shell, os, line;
  };
  const std::vector<Case> cases{
      // The command interpreter wins over everything; its lines are joined.
      {"dir\r\ncd ..", "CMD.EXE", "windows",
       "set \"__qn_t=id7\" & call echo __QN_S_%__qn_t%__& (dir & cd ..) & call echo __QN_E_%__qn_t%_%ERRORLEVEL%__\r\n"},
      // fish: direct for a plain line, eval (quotes and backslashes escaped) otherwise.
      {"ls -la", "/usr/bin/fish", "linux", posix_start + "ls -la" + fish_end},
      {"echo it's done", "fish", "linux", posix_start + "eval 'echo it\\'s done'" + fish_end},
      {"echo a\\", "fish", "windows", posix_start + "eval 'echo a\\\\'" + fish_end},
      {"echo a\r\necho b", "fish", "linux", posix_start + "eval 'echo a\necho b'" + fish_end},
      {"  \t ", "fish", "linux", noop},
      // PowerShell by name, or on Windows with a shell that is neither WSL nor POSIX.
      {"dir", "pwsh", "linux", pwsh},
      {"dir", "", "Windows", pwsh},
      {"dir", "powershell.exe", "windows", pwsh},
      {"dir", "bash", "windows", make_pty_sentinel_command("dir", "id7")},
      {"dir", "wsl.exe", "windows", make_pty_sentinel_command("dir", "id7")},
      {"dir", "zsh", "", make_pty_sentinel_command("dir", "id7")},
      {" ", "sh", "linux", make_pty_sentinel_command("", "id7")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_brisle_pty_sentinel_command(c.command, "id7", c.shell, c.os), c.line)
        << c.shell << " / " << c.os << " / " << c.command;
}

TEST(Text, PeerShellWrappingRunsInBashAndFish) {
  // What bash and fish print for the wrapped line: both markers, the output between, the status.
  struct Case {
    const char* shell;
    std::string command;
    int status;
    std::string output;
  };
  const std::vector<Case> cases{
      {"/bin/bash", "echo 'it''s'; false", 1, "its"},
      {"/bin/bash", "echo a # comment", 0, "a"},
      {"/usr/bin/fish", "echo plain; false", 1, "plain"},
      {"/usr/bin/fish", "echo \"it's\" here # note", 0, "it's here"},
      {"/usr/bin/fish", "echo one\necho two; true;", 0, "one\ntwo"},
      {"/usr/bin/fish", " ", 0, ""},
  };
  for (const auto& c : cases) {
    if (::access(c.shell, X_OK) != 0) {
      if (std::getenv("CI")) ADD_FAILURE() << c.shell << " is missing";
      continue;
    }
    const std::string line = build_brisle_pty_sentinel_command(c.command, "T2", c.shell, "linux");
    EXPECT_EQ(line.find("__QN_S_T2__"), std::string::npos);
    const std::string script = "/tmp/qn-peer-wrap-" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::hash<std::string>{}(c.command + c.shell));
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_TRUE(f);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    FILE* p = popen((std::string(c.shell) + " " + script + " 2>&1").c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    std::remove(script.c_str());
    SCOPED_TRACE(std::string(c.shell) + ": " + out);
    StreamingPtySentinelCapture capture("T2", 1 << 20);
    auto done = capture.push_chunk(out);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exit_code, c.status);
    EXPECT_NE(done->output.find(c.output), std::string::npos);
  }
}

// What `shell` prints on standard output running `script`, and its exit status.
std::pair<std::string, int> run_script(const char* shell, const std::string& script) {
  const std::string path =
      "/tmp/qn-sentinel-" + std::to_string(::getpid()) + "-" + std::to_string(std::hash<std::string>{}(script));
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return {"[cannot write " + path + "]", -1};
  std::fwrite(script.data(), 1, script.size(), f);
  std::fclose(f);
  FILE* p = popen((std::string(shell) + " " + path + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[256];
  while (std::size_t n = p ? std::fread(buf, 1, sizeof buf, p) : 0) out.append(buf, n);
  const int status = p ? pclose(p) : -1;
  std::remove(path.c_str());
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Text, SentinelCommandRunsInARealShellAsTheCommandItselfWould) {
  // In each POSIX shell the wrapped line prints both markers and, between them, exactly what the
  // command prints when the shell runs it as a script, with the same exit status.
  const std::vector<std::string> commands{
      "echo 'it''s'; false",
      "echo a # comment",
      "printf 'x\\n'\nexit_status() { return 3; }; exit_status",
      "printf '%s|%d%%\\n' a 5",
      "echo \"it's\" '!!' \\\\ \"!$\" done",
      "echo a\tb; printf 'c\\td\\n'",
      "echo \xc3\xa9t\xc3\xa9",
      "-x",
      "true;",
      "sleep 0 &",
      "echo $((6 * 7)) ${HOME:+home}",
      "cat <<'E'\nhere $doc\nE",
      "  ",
      // Folded over many physical lines.
      "echo " + std::string(5000, 'y') + " | wc -c; printf '%s\\n' \"" + std::string(700, 'z') + "\"",
  };
  int shells = 0;
  for (const char* shell :
       {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/posh", "/usr/bin/yash", "/usr/bin/busybox sh"}) {
    if (::access(std::string(shell).substr(0, std::string(shell).find(' ')).c_str(), X_OK) != 0) {
      if (std::getenv("CI")) ADD_FAILURE() << shell << " is missing";
      continue;
    }
    ++shells;
    for (const std::string& cmd : commands) {
      SCOPED_TRACE(std::string(shell) + ": " + testing::PrintToString(cmd));
      const auto [wrapped, wrapped_status] = run_script(shell, make_pty_sentinel_command(cmd, "T1"));
      const auto [direct, status] = run_script(shell, cmd + "\n");
      EXPECT_EQ(wrapped_status, 0);  // the end marker's printf
      StreamingPtySentinelCapture capture("T1", 1 << 20);
      auto done = capture.push_chunk(wrapped);
      ASSERT_TRUE(done) << wrapped;
      EXPECT_EQ(done->output, direct);
      EXPECT_EQ(done->exit_code, status);
    }
  }
  EXPECT_GT(shells, 0);
}

TEST(Text, SentinelCommandCannotPrintItsOwnEndMarker) {
  // The command cannot learn the marker's id from the line that runs it ($_ holds the last word
  // of the command before it), so the end marker it prints is not taken for the real one.
  for (const char* shell : {"/bin/sh", "/bin/bash", "/usr/bin/zsh"}) {
    if (::access(shell, X_OK) != 0) continue;
    SCOPED_TRACE(shell);
    const auto [wrapped, status] =
        run_script(shell, make_pty_sentinel_command("printf '\\n__QN_E_%s_7__\\n' \"$_\"; echo after", "T3"));
    StreamingPtySentinelCapture capture("T3", 1 << 20);
    auto done = capture.push_chunk(wrapped);
    ASSERT_TRUE(done) << wrapped;
    EXPECT_EQ(done->exit_code, 0);
    EXPECT_NE(done->output.find("after"), std::string::npos) << done->output;
  }
}

TEST(Text, TrimSpaceHandlesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_space("\xC2\xA0 x y\xE3\x80\x80\t"), "x y");
  EXPECT_EQ(trim_space("\xE2\x80\x83"), "");
  EXPECT_EQ(trim_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
