// Where file dialogs open and the private files the windows write (the audit export).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quarrin/app/support/local_files.hpp"
#include "store_daemon_support.hpp"

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;

std::string private_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned private_file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Dialogs open in the home folder, whatever the working directory, and then where the user last
// chose something, while that folder is still there.
TEST(LocalFiles, DialogsOpenInTheHomeFolderThenInTheLastFolderChosen) {
  testing::TempDir home_dir, work_dir;
  const fs::path home = home_dir.path, work = work_dir.path;
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  const fs::path cwd = fs::current_path();
  fs::current_path(work);
  local_files::forget_choice();

  EXPECT_EQ(local_files::dialog_folder(), home.string());
  EXPECT_EQ(local_files::dialog_start("quarrin-audit.csv"), (home / "quarrin-audit.csv").string());

  fs::create_directory(home / "exports");
  local_files::remember_choice((home / "exports" / "a.json").string(), false);
  EXPECT_EQ(local_files::dialog_start("b.csv"), (home / "exports" / "b.csv").string());
  local_files::remember_choice((home / "exports").string() + "/", true);
  EXPECT_EQ(local_files::dialog_folder(), (home / "exports").string());
  local_files::remember_choice("relative/name.txt", false);  // not a place to come back to
  EXPECT_EQ(local_files::dialog_folder(), (home / "exports").string());
  fs::remove(home / "exports");
  EXPECT_EQ(local_files::dialog_folder(), home.string());

  local_files::forget_choice();
  fs::current_path(cwd);
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(LocalFiles, PrivateFilesAre0600AlsoOverAWiderExistingFile) {
  testing::TempDir temp;
  const fs::path dir = temp.path;
  const mode_t old_mask = ::umask(022);
  const fs::path fresh = dir / "fresh.csv";
  EXPECT_EQ(local_files::write_private_file(fresh.string(), "a,b\n1,2"), std::nullopt);
  EXPECT_EQ(private_file_text(fresh), "a,b\n1,2");
  EXPECT_EQ(private_file_mode(fresh), 0600u);

  const fs::path existing = dir / "existing.json";
  std::ofstream(existing) << "an older, longer export";
  ::chmod(existing.c_str(), 0644);
  EXPECT_EQ(local_files::write_private_file(existing.string(), "[]"), std::nullopt);
  EXPECT_EQ(private_file_text(existing), "[]");
  EXPECT_EQ(private_file_mode(existing), 0600u);
  ::umask(old_mask);

  // A folder that is not there: an error naming it, and nothing left behind.
  const auto error = local_files::write_private_file((dir / "missing" / "x.csv").string(), "x");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("missing"), std::string::npos) << *error;
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace quarrin::app
