// The staging folders of remote clipboard files: private folders checked through a descriptor, the
// two newest offers of a session kept, and roots of processes that are gone swept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quarrin/app/rdp/clipboard_staging.hpp"
#include "quarrin/app/rdp/remote_paste.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/testing/files.hpp"

using namespace quarrin::app;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A pid that no process has: a child that has ended and been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The runtime folder is a small tmpfs in memory other programs need: staged files go to $TMPDIR,
// else /tmp.
TEST(RdpClipboardStaging, FilesAreNeverStagedInTheRuntimeFolder) {
  quarrin::testing::TempDir dir;
  const char* tmp = std::getenv("TMPDIR");
  const std::string saved = tmp ? tmp : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ::unsetenv("TMPDIR");
  EXPECT_EQ(RdpClipboardStagingStore::default_temp_dir(), "/tmp");
  ::setenv("TMPDIR", (dir / "none").c_str(), 1);
  EXPECT_EQ(RdpClipboardStagingStore::default_temp_dir(), "/tmp") << "a folder that is not there";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(RdpClipboardStagingStore::default_temp_dir(), dir.path());
  if (tmp)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// What a paste left out, in both languages: the helper's reasons worded anew (the sizes of a file
// larger than its folder's room; the system's words after a failed write kept), others as they came.
TEST(RdpRemotePaste, TheNoticeSaysWhatWasLeftOutAndWhy) {
  remote_paste::Outcome outcome;
  outcome.listed = 5'002;
  outcome.offered = 4'096;
  outcome.failed = {{"big.iso", "Not enough free space: big.iso needs 8388608 bytes, 3774873 bytes are free"},
                    {"box", "Failed to write destination file: No space left on device"},
                    {"odd", "Something new"}};
  LanguageStore::set_current(UiLanguage::English);
  EXPECT_EQ(*remote_paste::notice(outcome),
            "Pasted 4,096 of 5,002 files from the remote desktop: one paste carries at most 4,096.\n"
            "Not pasted: \u201cbig.iso\u201d (big.iso needs 8.4 MB, and the folder it is staged in has 3.8 MB to "
            "spare).\n"
            "Not pasted: \u201cbox\u201d (Failed to write destination file: No space left on device).\n"
            "Not pasted: \u201codd\u201d (Something new).");
  LanguageStore::set_current(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(*remote_paste::notice(outcome),
            "已从远程桌面粘贴 5,002 个文件中的 4,096 个：一次粘贴最多 4,096 个。\n"
            "未粘贴：\u201cbig.iso\u201d（big.iso 需要 8.4 MB，而暂存它的文件夹只能腾出 3.8 MB）。\n"
            "未粘贴：\u201cbox\u201d（无法写入暂存文件：No space left on device）。\n"
            "未粘贴：\u201codd\u201d（Something new）。");
  EXPECT_EQ(remote_paste::reason("Timed out waiting for remote clipboard file"), "等待远程文件超时");
  LanguageStore::set_current(UiLanguage::English);
  EXPECT_FALSE(remote_paste::notice({}));
  EXPECT_FALSE(remote_paste::notice({4'096, 4'096, {}}));
}

TEST(RdpClipboardStaging, OfferFoldersArePrivateAndTheTwoNewestStay) {
  quarrin::testing::TempDir dir;
  RdpClipboardStagingStore store(dir.path(), 4242);
  EXPECT_EQ(store.root(), dir / "quarrin-rdp-clip-4242");
  EXPECT_FALSE(fs::exists(store.root()));  // nothing before the first offer
  const auto first = store.prepare_offer_directory(7, 1, 1);
  const auto second = store.prepare_offer_directory(7, 2, 2);
  std::ofstream(*second / "kept.txt") << "x";
  const auto third = store.prepare_offer_directory(7, 3, 3);
  const auto other = store.prepare_offer_directory(8, 1, 4);
  ASSERT_TRUE(first && second && third && other);
  EXPECT_EQ(*third, fs::canonical(store.root()) / "s7" / "3-3");
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_TRUE(fs::exists(*second / "kept.txt"));
  EXPECT_TRUE(fs::exists(*other));
  for (const auto& p : {store.root(), store.root() / "s7", *third}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // The same offer again starts empty.
  std::ofstream(*third / "old.txt") << "x";
  EXPECT_TRUE(fs::is_empty(*store.prepare_offer_directory(7, 3, 3)));

  store.remove_session(7);
  EXPECT_FALSE(fs::exists(store.root() / "s7"));
  EXPECT_TRUE(fs::exists(*other));
  store.remove_all();
  EXPECT_FALSE(fs::exists(store.root()));
}

TEST(RdpClipboardStaging, ALinkOrAnotherUsersFolderIsNeverWrittenThrough) {
  quarrin::testing::TempDir dir;
  fs::create_directory(dir / "elsewhere");
  RdpClipboardStagingStore store(dir.path(), 4243);
  fs::create_directory(store.root());
  fs::create_directory_symlink(dir / "elsewhere", store.root() / "s1");
  EXPECT_FALSE(store.prepare_offer_directory(1, 1, 1));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(RdpClipboardStagingStore::ensure_private_directory(store.root() / "s1"),
            std::error_code(ELOOP, std::generic_category()));
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(RdpClipboardStagingStore::ensure_private_directory(dir / "file"),
            std::error_code(ENOTDIR, std::generic_category()));
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  EXPECT_FALSE(RdpClipboardStagingStore::ensure_private_directory(dir / "open"));
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
  if (::geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(RdpClipboardStagingStore::ensure_private_directory(dir / "theirs"),
              std::error_code(EACCES, std::generic_category()));
  }
}

TEST(RdpClipboardStaging, OnlyRootsOfProcessesThatAreGoneAreSwept) {
  quarrin::testing::TempDir dir;
  const std::string prefix = RdpClipboardStagingStore::kRootPrefix;
  const pid_t dead = dead_pid();
  for (const std::string& name : {prefix + std::to_string(dead), prefix + std::to_string(::getppid()), prefix + "12a",
                                  prefix + std::to_string(::getpid()), prefix}) {
    fs::create_directories(dir / name / "inside");
  }
  std::ofstream(dir / (prefix + std::to_string(dead_pid()))) << "a file, not a root";
  EXPECT_EQ(RdpClipboardStagingStore::sweep_stale_root_directories(dir.path(), ::getpid()), 1u);
  EXPECT_FALSE(fs::exists(dir / (prefix + std::to_string(dead))));
  for (const std::string& name :
       {prefix + std::to_string(::getppid()), prefix + "12a", prefix + std::to_string(::getpid()), prefix}) {
    EXPECT_TRUE(fs::exists(dir / name / "inside")) << name;
  }
}

}  // namespace
