// The unified diff: labels, ranges, context and hunk merging, line endings, and that the edit
// script found is a shortest one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarrin/sftp/diff.hpp"

using namespace quarrin::sftp;

namespace {

// Both ends are included and every line ends in a newline; from > to gives an empty string.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST(SftpDiff, Tables) {
  struct Case {
    const char* what;
    std::string path, old_text, new_text;
    bool is_new;
    std::string diff;
    std::uint64_t added, removed;
  };
  const std::vector<Case> cases{
      {"equal", "/x", "a\nb\n", "a\nb\n", false, "", 0, 0},
      {"new file", "/srv/x", "", "a\nb\n", true, "--- /dev/null\n+++ b/srv/x\n@@ -0,0 +1,2 @@\n+a\n+b\n", 2, 0},
      {"emptied", "/x", "a\nb\nc\n", "", false, "--- a/x\n+++ b/x\n@@ -1,3 +0,0 @@\n-a\n-b\n-c\n", 0, 3},
      {"missing final newline", "/x", "a\nb", "a\nc", false,
       "--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n", 1,
       1},
      {"newline added at the end", "/x", "a", "a\n", false,
       "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n", 1, 1},
      {"LF to CRLF changes every line", "/x", "a\nb\n", "a\r\nb\r\n", false,
       "--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-a\n-b\n+a\r\n+b\r\n", 2, 2},
      {"lone CR ends a line", "/x", "a\rb\r", "a\rc\r", false, "--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n a\r-b\r+c\r", 1, 1},
      {"only leading slashes go", "//srv//x", "a\n", "b\n", false, "--- a/srv//x\n+++ b/srv//x\n@@ -1 +1 @@\n-a\n+b\n",
       1, 1},
      {"context of three", "/x", numbered(1, 10), "1\n2\n3\n4\nfive\n6\n7\n8\n9\n10\n", false,
       "--- a/x\n+++ b/x\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n", 1, 1},
      {"insertion at the top", "/x", numbered(1, 5), "0\n" + numbered(1, 5), false,
       "--- a/x\n+++ b/x\n@@ -1,3 +1,4 @@\n+0\n 1\n 2\n 3\n", 1, 0},
  };
  for (const auto& c : cases) {
    const PreparedSftpDiff d = compute_unified_diff(c.path, c.old_text, c.new_text, c.is_new, 0644);
    EXPECT_EQ(d.unified_diff, c.diff) << c.what;
    EXPECT_EQ(d.added_lines, c.added) << c.what;
    EXPECT_EQ(d.removed_lines, c.removed) << c.what;
    // The path comes back exactly as given; leading slashes are stripped only in the a/ and b/
    // labels.
    EXPECT_EQ(d.remote_path, c.path);
    EXPECT_EQ(d.existing_mode, 0644u);
    EXPECT_EQ(d.is_new_file, c.is_new);
  }
}

// Counts hunk headers by their opening "@@ -"; the closing "@@" has no " -" after it, so each
// header counts once. This holds only while no text line contains that sequence, as with the
// digits and x used here.
std::size_t hunks(const std::string& diff) {
  std::size_t n = 0;
  for (std::size_t at = diff.find("@@ -"); at != std::string::npos; at = diff.find("@@ -", at + 1)) ++n;
  return n;
}

TEST(SftpDiff, ChangesSixLinesApartShareAHunkSevenDoNot) {
  // Lines 1..20; change line 5 and line 5 + gap + 1.
  for (int gap : {6, 7}) {
    std::string changed;
    for (int i = 1; i <= 20; ++i) changed += (i == 5 || i == 5 + gap + 1 ? "x" : std::to_string(i)) + "\n";
    const auto d = compute_unified_diff("/x", numbered(1, 20), changed, false, std::nullopt);
    EXPECT_EQ(hunks(d.unified_diff), gap == 6 ? 1u : 2u) << gap;
  }
  std::string changed = numbered(1, 20);
  const auto d = compute_unified_diff("/x", numbered(1, 20),
                                      "1\n2\n3\n4\nx\n6\n7\n8\n9\n10\n11\nx\n" + numbered(13, 20), false, std::nullopt);
  EXPECT_EQ(
      d.unified_diff,
      "--- a/x\n+++ b/x\n@@ -2,14 +2,14 @@\n 2\n 3\n 4\n-5\n+x\n 6\n 7\n 8\n 9\n 10\n 11\n-12\n+x\n 13\n 14\n 15\n");
}

// The length of a longest common subsequence, by the textbook table: the oracle for small cases.
std::size_t lcs_length(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The extra row and column stay zero and stand for empty prefixes, so the loops can start at 1
  // and look back without bounds checks.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

// A shortest script keeps a longest common subsequence, so it removes exactly a.size() - common
// lines and adds b.size() - common. Any longer script would exceed both counts.
TEST(SftpDiff, EditScriptsAreShortest) {
  // The fixed seed repeats the same inputs on every run, so a failing round can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> a, b;
    std::string ta, tb;
    // Two to six different letters make repeated lines frequent, which gives the search many
    // competing matches to choose from.
    const int alphabet = 2 + round % 5;
    // n is drawn once, in the initialiser, giving 0 to 24 lines; empty texts are therefore covered
    // too.
    for (int i = 0, n = static_cast<int>(rng() % 25); i < n; ++i) a.push_back(std::string(1, 'a' + rng() % alphabet));
    for (int i = 0, n = static_cast<int>(rng() % 25); i < n; ++i) b.push_back(std::string(1, 'a' + rng() % alphabet));
    for (const auto& l : a) ta += l + "\n";
    for (const auto& l : b) tb += l + "\n";
    const auto d = compute_unified_diff("/x", ta, tb, false, std::nullopt);
    const std::size_t common = lcs_length(a, b);
    ASSERT_EQ(d.removed_lines, a.size() - common) << ta << "--\n" << tb;
    ASSERT_EQ(d.added_lines, b.size() - common) << ta << "--\n" << tb;
    // The signs in the hunks add up to the counts.
    std::size_t plus = 0, minus = 0;
    // Starting at the first "@@" skips the "---" and "+++" labels, whose first characters would
    // otherwise be counted as signs. Equal texts give an empty diff, so the loop never runs and
    // both sums stay 0.
    std::size_t pos = d.unified_diff.find("@@");
    for (std::size_t at = pos; at != std::string::npos && at < d.unified_diff.size();) {
      const std::size_t eol = d.unified_diff.find('\n', at);
      const char sign = d.unified_diff[at];
      plus += sign == '+';
      minus += sign == '-';
      // Without the npos check, npos + 1 would wrap to 0 and the scan would start over.
      at = eol == std::string::npos ? eol : eol + 1;
    }
    EXPECT_EQ(plus, d.added_lines);
    EXPECT_EQ(minus, d.removed_lines);
  }
}

}  // namespace

namespace {

TEST(SftpDiff, AnExhaustedSearchStillGivesACorrectScript) {
  // Every line is on both sides, in another order: the search is as costly as it gets.
  std::mt19937 rng(11);
  std::string a, b;
  for (int i = 0; i < 4000; ++i) a += (rng() % 2 ? "x\n" : "y\n");
  for (int i = 0; i < 4000; ++i) b += (rng() % 2 ? "x\n" : "y\n");
  const auto exact = compute_unified_diff("/x", a, b, false, std::nullopt);
  // The last argument of the detail function bounds the search, so the cut-off can be reached with
  // only 4000 lines a side.
  const auto cut = detail::compute_unified_diff("/x", a, b, false, std::nullopt, 1000);
  // Fewer steps than a full search needs: a longer script, with the same lines kept on both
  // sides, and hunks that add up to its counts.
  EXPECT_GT(cut.added_lines, exact.added_lines);
  // Lines kept, counted from the old side and from the new side, must agree: with 4000 lines each,
  // 1500 removals would require 1500 additions.
  EXPECT_EQ(4000 - cut.removed_lines, 4000 - cut.added_lines);
  std::size_t plus = 0, minus = 0;
  // Advancing by eol + 1 needs no npos check here because every line of a and b ends in a newline,
  // and so does every line of the diff.
  for (std::size_t at = cut.unified_diff.find("@@"); at < cut.unified_diff.size();) {
    const std::size_t eol = cut.unified_diff.find('\n', at);
    plus += cut.unified_diff[at] == '+';
    minus += cut.unified_diff[at] == '-';
    at = eol + 1;
  }
  EXPECT_EQ(plus, cut.added_lines);
  EXPECT_EQ(minus, cut.removed_lines);
}

}  // namespace
