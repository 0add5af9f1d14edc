// Path checks, home expansion, entries from attributes and their order, and progress pacing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarrin/sftp/paths.hpp"
#include "quarrin/sftp/progress.hpp"

using namespace quarrin::sftp;

namespace {

TEST(SftpPaths, FilePathsForWrites) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"", "remote file path cannot be empty"},
      {"   ", "remote file path cannot be empty"},
      {std::string("a\0b", 3), "remote file path cannot contain NUL bytes"},
      {"/", "remote path '/' refers to a directory, not a file"},
      {".", "remote path '.' refers to a directory, not a file"},
      {" .. ", "remote path ' .. ' refers to a directory, not a file"},
      {"~", "remote path '~' refers to a directory, not a file"},
      {"/srv/dir/", "remote path '/srv/dir/' refers to a directory, not a file"},
      {"~/notes.txt", std::nullopt},
      {"a/b", std::nullopt},
  };
  for (const auto& [path, problem] : cases) EXPECT_EQ(remote_file_path_problem(path), problem) << path;
}

TEST(SftpPaths, RemoteNamesKeepTheirBytesInTheirTextForm) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases{
      {"/srv/plain.txt", "/srv/plain.txt"},
      {"/srv/caf\xc3\xa9", "/srv/caf\xc3\xa9"},          // valid UTF-8 is left alone
      {"/srv/caf\xe9", "/srv/caf\uEFE9"},                // a Latin-1 byte
      {"\xff\xfe", "\uEFFF\uEFFE"},                      // every byte of an invalid run
      {"name\xc3", "name\uEFC3"},                        // a sequence cut off at the end
      {"\xed\xa0\x80", "\uEFED\uEFA0\uEF80"},            // an encoded surrogate is not UTF-8
      {"\xee\xbe\x80 real", "\uEFEE\uEFBE\uEF80 real"},  // the escape range itself is escaped
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                  // U+FFFD is a character like others
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(remote_path_text(bytes), text) << bytes;
    EXPECT_EQ(remote_path_bytes(text), bytes) << bytes;
  }
}

TEST(SftpPaths, HomeRelativePaths) {
  struct Case {
    std::string path;
    std::string home;
    std::optional<std::string> resolved;  // nullopt: used as given
  };
  const std::vector<Case> cases{
      {" ~ ", "/home/u", "."},
      {"~/", "/home/u", "."},
      {"~//docs", "/home/u", "/home/u/docs"},
      {"~///", "/home/u", "/home/u"},
      {"~/x", "/", "/x"},
      {"~/a/b", "/home/u/", "/home/u/a/b"},
      {"docs/a.txt", "/home/u", std::nullopt},
      {" /abs", "/home/u", std::nullopt},
      {"~other/x", "/home/u", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto rel = home_relative(c.path);
    std::optional<std::string> got;
    if (rel) got = rel->home_itself ? std::string(".") : join_home(c.home, rel->rest);
    EXPECT_EQ(got, c.resolved) << c.path;
  }
}

TEST(SftpPaths, EntriesAndTheirOrder) {
  Attrs file;
  file.permissions = 0100755;
  file.size = 9;
  file.mtime = 1700000000;
  const SftpEntry f = entry_from_attrs("f", join_child("/", "f"), file);
  EXPECT_EQ(f.path, "/f");
  EXPECT_FALSE(f.is_dir);
  EXPECT_EQ(f.permissions, 0755u);
  EXPECT_EQ(f.size, 9u);
  EXPECT_EQ(f.modified_at, 1700000000);
  // Nothing sent: neither directory nor link, zeros and no time.
  const SftpEntry bare = entry_from_attrs("b", join_child("/srv/", "b"), Attrs{});
  EXPECT_EQ(bare.path, "/srv/b");
  EXPECT_FALSE(bare.is_dir || bare.is_symlink);
  EXPECT_EQ(bare.permissions, 0u);
  EXPECT_EQ(bare.size, 0u);
  EXPECT_FALSE(bare.modified_at);
  EXPECT_EQ(join_child("", "x"), "x");
  // Only a name of its own is an entry of the listed directory.
  for (std::string_view name : {"f", ".f", "..f", "f..", "a b", "\xff", "...", "a\\b"})
    EXPECT_TRUE(is_plain_entry_name(name)) << name;
  for (std::string_view name : {"", ".", "..", "../escape1", "a/b/slash", "/abs/path", "dir/", "/"})
    EXPECT_FALSE(is_plain_entry_name(name)) << name;
  EXPECT_FALSE(is_plain_entry_name(std::string_view("x\0y", 3)));

  Attrs dir;
  dir.permissions = 040755;
  Attrs link;
  link.permissions = 0120777;
  std::vector<SftpEntry> entries{entry_from_attrs("b", "b", file),       entry_from_attrs("A", "A", file),
                                 entry_from_attrs("a", "a", file),       entry_from_attrs("z", "z", dir),
                                 entry_from_attrs("B", "B", dir),        entry_from_attrs("ab", "ab", link),
                                 entry_from_attrs("\xc3\xa9", "e", file)};
  sort_entries(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "z", "A", "a", "ab", "b", "\xc3\xa9"}));
}

// A page is measured by this bound: never below what the wire writes, and close to it.
TEST(SftpPaths, AnEntrysJsonBoundHoldsItsText) {
  struct Case {
    const char* what;
    SftpEntry entry;
  };
  SftpEntry big;
  big.name = "caf\u00e9 \u65e5\u672c";
  big.path = "/srv/" + big.name;
  big.is_dir = big.is_symlink = true;
  big.size = UINT64_MAX;
  big.permissions = UINT32_MAX;
  big.modified_at = INT64_MIN;
  SftpEntry controls;
  controls.name = std::string("a\"b\\c\n\x01\x1f", 8);
  controls.path = "/" + controls.name;
  controls.modified_at = 1;
  SftpEntry wide;
  wide.name = std::string(60'000, 'w');
  wide.path = "/hostile/" + wide.name;
  const std::vector<Case> cases{
      {"empty", SftpEntry{}}, {"largest numbers", big}, {"controls", controls}, {"wide", wide}};
  for (const auto& c : cases) {
    const std::size_t actual = quarrin::protocol::encode(c.entry).dump().size();
    EXPECT_GE(entry_json_bound(c.entry), actual) << c.what;
    EXPECT_LE(entry_json_bound(c.entry), actual + 80) << c.what;
  }
}

TEST(SftpPaths, StatNames) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/", "/"}, {"/etc/hosts", "hosts"}, {"/srv/dir/", "dir"},        {"/srv/..", "/srv/.."}, {"a/.", "a"},
      {".", "."}, {"name", "name"},        {"/x/bad\xff", "bad\uFFFD"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(stat_name(path), name) << path;
  EXPECT_EQ(octal_mode(493), "0o755");
  EXPECT_EQ(octal_mode(0100644), "0o100644");
}

TEST(SftpProgress, ReportsAreThrottled) {
  using namespace std::chrono_literals;
  ProgressThrottler t;
  const auto t0 = ProgressThrottler::Clock::time_point{} + 1h;
  EXPECT_TRUE(t.should_emit(0, 1000, false, t0));    // the first
  EXPECT_FALSE(t.should_emit(19, 1000, false, t0));  // under 2 %
  EXPECT_TRUE(t.should_emit(20, 1000, false, t0));   // 2 % since the last
  EXPECT_FALSE(t.should_emit(30, 1000, false, t0 + 99ms));
  EXPECT_TRUE(t.should_emit(30, 1000, false, t0 + 200ms));  // 100 ms since the last
  EXPECT_TRUE(t.should_emit(30, 1000, true, t0 + 200ms));   // forced
  // Unknown total (a delete's count): time, or the count doubled since the last report.
  EXPECT_FALSE(t.should_emit(59, 0, false, t0 + 250ms));
  EXPECT_TRUE(t.should_emit(60, 0, false, t0 + 250ms));
  EXPECT_FALSE(t.should_emit(119, 0, false, t0 + 250ms));
  EXPECT_TRUE(t.should_emit(119, 0, false, t0 + 350ms));
  EXPECT_TRUE(t.should_emit(1 << 30, 0, false, t0 + 350ms));
  // Going backwards counts as no progress; a huge step overflows 50 x delta and is reported.
  EXPECT_FALSE(t.should_emit(0, 1000, false, t0 + 350ms));
  EXPECT_FALSE(t.should_emit(0, 0, false, t0 + 350ms));
  EXPECT_TRUE(t.should_emit(UINT64_MAX, UINT64_MAX, false, t0 + 350ms));
}

}  // namespace
