// The installer against real archives in a temporary installation: a signed package moves
// `current` and starts the new program through the real helper; every refused package leaves
// `current`, the running version and the versions folder as they were, with no staging left.
// The release tool and the loopback feed server carry one package from download to install.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "quarrin/app/update/errors.hpp"
#include "quarrin/app/update/feed_client.hpp"
#include "quarrin/app/update/installer.hpp"
#include "quarrin/app/update/security.hpp"
#include "whole_files.hpp"

using namespace quarrin::app::update;
namespace fs = std::filesystem;

namespace {

using whole_files::read_file;
using whole_files::write_file;

// sodium_bin2hex writes two digits for each byte and a closing NUL, so the buffer is 2n + 1 long
// and the NUL is dropped afterwards. A 32-byte key gives 65 characters and then 64.
std::string hex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

// A fresh Ed25519 pair for each object, so no key is stored with the tests and two objects do not
// accept each other's signatures.
struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  SigningKey() { crypto_sign_keypair(pk, sk); }
  std::string public_hex() const { return hex(pk, sizeof pk); }
  // Signs the message built from the hex digest and not the package's bytes, so a signature holds
  // for exactly one digest. A detached signature has a fixed length of 64 bytes, 128 hex digits,
  // which is why no length is asked for.
  std::string sign(const std::string& sha) const {
    const std::string m = package_signature_message(sha);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
    return hex(sig, sizeof sig);
  }
};

// The tests fill this in by position, so the order of the fields must not change. A name and some
// content are enough for a plain file with mode 0644.
struct Entry {
  // Goes into the archive exactly as written, including "..", a leading slash or the closing slash
  // of a folder.
  std::string name;
  enum Kind { File, Dir, Link, HardLink, Fifo } kind = File;
  std::string content{};  // File: bytes; Link/HardLink: target
  int mode = 0644;
};

// Writes the entries in the order given and without checking them, since several tests depend on
// odd names or on which link comes first. It returns void because ASSERT_EQ leaves the function
// with a plain return.
void write_archive(const fs::path& out, const std::vector<Entry>& entries, bool gzip = false) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip)
    archive_write_add_filter_gzip(a);
  else
    archive_write_add_filter_zstd(a);
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // A tar header carries the length ahead of the data, so the size must be set before the
        // header is written.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case Entry::Link:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.content.c_str());
        break;
      case Entry::HardLink:
        // The file type stays that of a regular file; the target set on the next line is what
        // makes the entry a hard link.
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.content.c_str());
        break;
      case Entry::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
    }
    archive_write_header(a, en);
    // Only files have a body. For links the content was already used as the target.
    if (e.kind == Entry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing writes what the compressor still holds and the end of the archive. Callers hash the
  // file next, so it must be complete by then.
  archive_write_close(a);
  archive_write_free(a);
}

// Makes the app-info.json text both for the installed version and for the packages. The keys
// written into the installed one decide which signatures are accepted.
std::string app_info(const std::string& version, const std::vector<std::string>& keys,
                     const std::string& bundle = "dev.quarrin.Quarrin") {
  AppInfo info;
  info.bundle_id = bundle;
  info.version = version;
  info.executable = "Quarrin";
  info.platform = "linux-x86_64";
  info.update_keys = keys;
  return encode_app_info(info);
}

// A pid that belongs to no process: the helper finds the old program gone at once.
pid_t ended_pid() {
  const pid_t p = ::fork();
  // _exit keeps the child from running the test program's exit handlers. The parent then reaps it,
  // because an unreaped child would still answer kill -0 and look alive.
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

// Tries for about 1500 x 10 ms, 15 seconds, and once more after the last sleep. The condition runs
// many times, so it must bear being repeated.
bool wait_for(const std::function<bool()>& ok) {
  for (int i = 0; i < 1500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

// Each test gets its own installation: a versions folder holding 1.0.0-aaaa and a link `current`
// to it. A test usually builds entries, packs them with package(), wraps them with request_for(),
// calls install_update(), and then looks at current(), versions() and the marker file.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    dir_ = fs::temp_directory_path() / ("quarrin-install-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left behind.
    fs::remove_all(dir_);
    root_ = dir_ / "root";
    v1_ = root_ / "versions" / "1.0.0-aaaa";
    fs::create_directories(v1_ / "bin");
    // Only trusted_ is listed here, so a signature made with other_ is correct in itself and must
    // still be refused.
    write_file(v1_ / "app-info.json", app_info("1.0.0", {trusted_.public_hex()}));
    fs::copy_file(QUARRIN_FAKE_APP, v1_ / "bin" / "Quarrin");
    // The target is relative, and current() returns it word for word, so the comparisons with
    // "versions/1.0.0-aaaa" depend on this spelling.
    fs::create_directory_symlink("versions/1.0.0-aaaa", root_ / "current");
    fake_ = read_file(QUARRIN_FAKE_APP);
    // Its path travels in the environment, which the helper and the programs it starts inherit.
    // Tests find the name of the started version in this file.
    marker_ = dir_ / "started";
    ::setenv("QUARRIN_FAKE_MARKER", marker_.c_str(), 1);
  }
  void TearDown() override {
    // A started version may still be writing its marker: try again until the folder is gone.
    std::error_code ec;
    // The comma drops remove_all's result, and the answer is whether the folder is gone. The
    // overload with an error code reports trouble without throwing, so a failed attempt is simply
    // followed by the next.
    wait_for([&] { return fs::remove_all(dir_, ec), !fs::exists(dir_); });
  }

  // The good package's entries under its one top folder.
  std::vector<Entry> good_entries(const std::string& version = "2.0.0") const {
    // The positions matter: the refusal cases replace element 1, the app info, and element 3, the
    // program. New entries belong at the end.
    return {{"quarrin-2/", Entry::Dir, "", 0755},
            {"quarrin-2/app-info.json", Entry::File, app_info(version, {trusted_.public_hex()})},
            {"quarrin-2/bin/", Entry::Dir, "", 0755},
            {"quarrin-2/bin/Quarrin", Entry::File, fake_, 0755}};
  }

  // Builds a request that is valid unless the caller changes it. The package must already exist,
  // because its digest is computed here when none is given. A caller that alters the file
  // afterwards passes the digest it wants checked.
  InstallRequest request_for(const fs::path& package, const std::optional<std::string>& sig,
                             std::optional<std::string> sha = std::nullopt) {
    InstallRequest r;
    r.package = package;
    r.asset.ed25519_sig = sig;
    r.asset.format = "tar.zst";
    r.expected_sha256 = sha ? *sha : compute_file_sha256(package);
    r.manifest_version = "2.0.0";
    r.running_executable = v1_ / "bin" / "Quarrin";
    // An ended process, so the helper has nothing to wait for. Tests about waiting replace this
    // value.
    r.running_pid = ended_pid();
    r.helper_dir = dir_ / "helper";
    return r;
  }
  // Always compresses with zstd, whatever the name says, and a second call with the same name
  // writes over the first package.
  fs::path package(const std::vector<Entry>& entries, const std::string& name = "p.tar.zst") {
    const fs::path p = dir_ / name;
    write_archive(p, entries);
    return p;
  }
  // Sorted because a directory is listed in no fixed order. A staging folder left in versions
  // would appear here too.
  std::vector<std::string> versions() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "versions")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path current() const { return fs::read_symlink(root_ / "current"); }
  // Works because the helper is a child of this process, and reaps it, so it can be used once per
  // helper. A helper killed by a signal gives -1, which no expected exit code matches.
  int wait_helper(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  SigningKey trusted_, other_;
  fs::path dir_, root_, v1_, marker_;
  std::string fake_;
};

TEST_F(InstallerTest, SignedPackageMovesCurrentAndStartsTheNewVersion) {
  const fs::path p = package(good_entries());
  auto r = request_for(p, trusted_.sign(compute_file_sha256(p)));
  // The program being replaced runs until the script's mode is read: the helper waits for it to
  // end and then removes the script, which an ended one lets it do before the read.
  int gate[2];
  // The pipe holds the child back until the parent closes the write end. O_CLOEXEC keeps programs
  // started by install_update from inheriting that end and holding the pipe open.
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t running = ::fork();
  // The child must close its own copy of the write end, or its read would never see the end of the
  // pipe. The read then returns when the parent closes the other copy.
  if (running == 0) {
    ::close(gate[1]);
    char c;
    [[maybe_unused]] auto n = ::read(gate[0], &c, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  r.running_pid = running;
  const auto outcome = install_update(r);
  const auto script_perms = fs::status(outcome.helper_script).permissions() & fs::perms::all;
  ::close(gate[1]);
  ::waitpid(running, nullptr, 0);
  // Checked only after the child has been released and reaped, so that a failure here does not
  // leave it waiting.
  ASSERT_EQ(outcome.kind, InstallOutcome::Kind::RelaunchScheduled);
  EXPECT_FALSE(fs::exists(p)) << "the installed package is deleted";
  EXPECT_EQ(outcome.new_version_dir.parent_path(), root_ / "versions");
  EXPECT_TRUE(outcome.new_version_dir.filename().string().starts_with("2.0.0-"));
  // The new window is run but not read, as scripts/install leaves it: it starts closed.
  EXPECT_EQ(fs::status(outcome.new_version_dir / "bin" / "Quarrin").permissions() & fs::perms::all,
            fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  EXPECT_EQ(script_perms, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "helper").permissions() & fs::perms::all, fs::perms::owner_all);
  // A helper_pid of 0 means that no helper was started. waitpid on 0 would wait for other children
  // instead, so the test stops here.
  ASSERT_GT(outcome.helper_pid, 0);
  EXPECT_EQ(wait_helper(outcome.helper_pid), 0);
  // Both sides are resolved, because `current` is a link and new_version_dir is a real folder.
  EXPECT_EQ(fs::canonical(root_ / "current"), fs::canonical(outcome.new_version_dir));
  // The started program writes its marker in its own time, possibly after the helper has exited,
  // so this polls.
  ASSERT_TRUE(wait_for([&] { return read_file(marker_).find("2.0.0-") != std::string::npos; })) << read_file(marker_);
  // The previous version stays as the backup; the helper removed itself.
  EXPECT_EQ(versions().size(), 2u);
  EXPECT_FALSE(fs::exists(outcome.helper_script));
}

TEST_F(InstallerTest, NewVersionThatFailsToStartIsRolledBack) {
  auto entries = good_entries();
  // The extra file is what sets this package apart from the good one, and its new version is
  // expected to fail at start.
  entries.push_back({"quarrin-2/bin/fail-version", Entry::File, "x"});
  const fs::path p = package(entries);
  const auto outcome = install_update(request_for(p, trusted_.sign(compute_file_sha256(p))));
  ASSERT_EQ(outcome.kind, InstallOutcome::Kind::RelaunchScheduled);
  // The helper exits with 1 both after this rollback and when it gives up waiting for the old
  // program, so the checks that follow tell what happened.
  EXPECT_EQ(wait_helper(outcome.helper_pid), 1);
  EXPECT_EQ(fs::canonical(root_ / "current"), fs::canonical(v1_));
  EXPECT_FALSE(fs::exists(outcome.new_version_dir));
  EXPECT_EQ(versions(), std::vector<std::string>{"1.0.0-aaaa"});
  // The old version is started again.
  ASSERT_TRUE(wait_for([&] { return read_file(marker_).find("1.0.0-aaaa") != std::string::npos; }));
}

// The helper swaps nothing while the old program lives: one that never quits is given up on
// (about 30 s) with the unpacked version taken out; one that quits is followed by the swap.
TEST_F(InstallerTest, HelperWaitsForTheOldProgramAndGivesUpOnOneThatStays) {
  // Builds the package anew on each call, because a successful install_update deletes the one it
  // was given.
  const auto install_while_running = [&](pid_t old) {
    const fs::path p = package(good_entries());
    auto r = request_for(p, trusted_.sign(compute_file_sha256(p)));
    r.running_pid = old;
    return install_update(r);
  };
  const auto live_program = [] {
    const pid_t p = ::fork();
    if (p == 0) {
      // pause() returns after a handled signal, so it is looped. The child must never fall out
      // into the test code.
      for (;;) ::pause();
    }
    return p;
  };
  const auto end = [](pid_t p) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);  // a zombie would still answer kill -0
  };

  const pid_t stays = live_program();
  const auto given_up = install_while_running(stays);
  ASSERT_EQ(given_up.kind, InstallOutcome::Kind::RelaunchScheduled);
  // Blocks until the helper gives up. The old program is ended only afterwards, so it was alive
  // for the whole wait.
  EXPECT_EQ(wait_helper(given_up.helper_pid), 1);
  end(stays);
  EXPECT_EQ(fs::canonical(root_ / "current"), fs::canonical(v1_));
  EXPECT_EQ(versions(), std::vector<std::string>{"1.0.0-aaaa"});
  EXPECT_FALSE(fs::exists(given_up.helper_script));
  EXPECT_FALSE(fs::exists(marker_)) << "nothing was started";

  const pid_t quits = live_program();
  const auto waited = install_while_running(quits);
  ASSERT_EQ(waited.kind, InstallOutcome::Kind::RelaunchScheduled);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // With WNOHANG a result of 0 means the child is still running. Nothing is reaped in that case,
  // so wait_helper can still collect the exit code later.
  EXPECT_EQ(::waitpid(waited.helper_pid, nullptr, WNOHANG), 0) << "the helper still waits";
  EXPECT_EQ(fs::canonical(root_ / "current"), fs::canonical(v1_));
  end(quits);
  EXPECT_EQ(wait_helper(waited.helper_pid), 0);
  EXPECT_EQ(fs::canonical(root_ / "current"), fs::canonical(waited.new_version_dir));
  ASSERT_TRUE(wait_for([&] { return read_file(marker_).find("2.0.0-") != std::string::npos; }));
}

TEST_F(InstallerTest, RefusedPackagesChangeNothing) {
  // One way to spoil the good package. `entries` changes what is packed, `tamper` changes the file
  // or its signature afterwards, and `expected_text` must occur somewhere in the failure message,
  // so that the refusal comes from the intended check.
  struct Case {
    std::string what;
    std::function<std::vector<Entry>(std::vector<Entry>)> entries;
    enum Tamper { None, ChangeByte, OtherKey, NoSignature, Truncate } tamper = None;
    std::string expected_text;
    // The first number caps the bytes and the second the entries. The good package has four
    // entries, so a cap of 3 refuses it.
    ExtractLimits limits{};
    std::string manifest_version = "2.0.0";
  };
  // Returns a function that appends one entry to the list it is given. The entry is captured by
  // value, since the function runs long after this call.
  const auto add = [](Entry e) {
    return [e](std::vector<Entry> v) {
      v.push_back(e);
      return v;
    };
  };
  const auto same = [](std::vector<Entry> v) { return v; };
  std::string other_machine = fake_;
  // In an ELF header the machine number follows 16 identification bytes and the 2-byte type, so
  // its low byte is at offset 18. 0x3e, x86-64, becomes 0xb7, AArch64, and anything else becomes
  // 0x3e, so the result differs from the fake program's own machine.
  other_machine[18] = static_cast<char>(other_machine[18] == 0x3e ? 0xb7 : 0x3e);  // e_machine
  // Without tampering, a case is signed with the trusted key over its own digest. Its refusal must
  // therefore come from the check it names and not from the signature.
  const std::vector<Case> cases = {
      {"changed byte", same, Case::ChangeByte, "SHA-256"},
      {"another key", same, Case::OtherKey, "signature is missing or invalid"},
      {"no signature", same, Case::NoSignature, "signature is missing or invalid"},
      {"truncated", same, Case::Truncate, "update archive"},
      {"dot-dot entry", add({"quarrin-2/../../escaped", Entry::File, "x"}), Case::None, "unsafe path"},
      {"absolute entry", add({"/tmp/quarrin-escaped-abs", Entry::File, "x"}), Case::None, "unsafe path"},
      {"link leaving the tree", add({"quarrin-2/bin/out", Entry::Link, "../../../outside"}), Case::None,
       "link leaving the package"},
      {"absolute link", add({"quarrin-2/bin/abs", Entry::Link, "/etc/passwd"}), Case::None, "link leaving the package"},
      {"link to the folder around the package", add({"quarrin-2/up", Entry::Link, ".."}), Case::None,
       "link leaving the package quarrin-2/up"},
      // Word by word each stays inside; through the links made before it, the third ends above
      // the installation's versions folder.
      {"chain of links",
       [](std::vector<Entry> v) {
         v.push_back({"quarrin-2/bin/x/", Entry::Dir, "", 0755});
         // Traced from quarrin-2/bin/x: a is x itself, so b goes from x up two levels to
         // quarrin-2. Read as plain text, c ends in bin, but through b it starts at quarrin-2 and
         // its first ".." already leaves the package.
         v.push_back({"quarrin-2/bin/x/a", Entry::Link, "."});
         v.push_back({"quarrin-2/bin/x/b", Entry::Link, "a/../.."});
         v.push_back({"quarrin-2/bin/x/c", Entry::Link, "b/../.."});
         return v;
       },
       Case::None, "link leaving the package quarrin-2/bin/x/c"},
      // A link that leads through one the archive makes only after it.
      {"link through a later link",
       [](std::vector<Entry> v) {
         v.push_back({"quarrin-2/bin/x/", Entry::Dir, "", 0755});
         // Read as plain text, d/../../.. climbs from bin/x/d to quarrin-2 and stays inside. Once
         // d is a link to ".", the climb starts at x and ends one level above quarrin-2. When this
         // entry is read d does not exist yet, so a check made against the earlier entries alone
         // would miss it.
         v.push_back({"quarrin-2/bin/x/early", Entry::Link, "d/../../.."});
         v.push_back({"quarrin-2/bin/x/d", Entry::Link, "."});
         return v;
       },
       Case::None, "link leaving the package quarrin-2/bin/x/early"},
      {"hard link", add({"quarrin-2/bin/hard", Entry::HardLink, "quarrin-2/bin/Quarrin"}), Case::None, "hard link"},
      {"fifo", add({"quarrin-2/bin/pipe", Entry::Fifo}), Case::None, "special file"},
      {"over the size cap", same, Case::None, "larger than allowed", ExtractLimits{1000, 100}},
      {"over the entry cap", same, Case::None, "too many entries", ExtractLimits{1'000'000, 3}},
      {"wrong bundle id",
       [&](std::vector<Entry> v) {
         v[1].content = app_info("2.0.0", {}, "dev.example.Other");
         return v;
       },
       Case::None, "Bundle identifier mismatch (expected dev.quarrin.Quarrin, found dev.example.Other)"},
      {"another machine",
       [&](std::vector<Entry> v) {
         v[3].content = other_machine;
         return v;
       },
       Case::None, "another machine"},
      {"not the manifest's version",
       [&](std::vector<Entry> v) {
         v[1].content = app_info("2.0.1", {});
         return v;
       },
       Case::None, "does not match the manifest's 2.0.0"},
      {"program is a link",
       [&](std::vector<Entry> v) {
         // The target lies inside the package, so the rule on links does not apply. The refusal
         // has to come from the check of the program itself.
         v[3] = {"quarrin-2/bin/Quarrin", Entry::Link, "../app-info.json"};
         return v;
       },
       Case::None, "missing or not executable"},
      {"two top folders", add({"second/", Entry::Dir, "", 0755}), Case::None, "exactly one folder"},
      // The version names the new folder: one that is a path is refused before any path is made.
      {"version that is a path",
       [&](std::vector<Entry> v) {
         // The manifest names the same version, so the two agree and only the form of the version
         // can be the reason for the refusal.
         v[1].content = app_info("../../outside/x", {});
         return v;
       },
       Case::None,
       "Update version '../../outside/x' is not a valid version.",
       {},
       "../../outside/x"},
      {"version not as it prints",
       [&](std::vector<Entry> v) {
         v[1].content = app_info("v2.0.0", {});
         return v;
       },
       Case::None,
       "Extracted update has an invalid version 'v2.0.0'.",
       {},
       "v2.0.0"},
      {"version in the package that is a path",
       [&](std::vector<Entry> v) {
         // The manifest still says 2.0.0. The expected text shows that the form of the package's
         // version is judged before the two are compared.
         v[1].content = app_info("2.0.0/../../../outside", {});
         return v;
       },
       Case::None, "Extracted update has an invalid version '2.0.0/../../../outside'."},
      {"signed downgrade",
       [&](std::vector<Entry> v) {
         // The signature and the manifest both fit; only the comparison with the installed 1.0.0
         // stops this package.
         v[1].content = app_info("0.9.0", {});
         return v;
       },
       Case::None,
       "Update version 0.9.0 is older than the running version 1.0.0; a downgrade is not installed.",
       {},
       "0.9.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = package(c.entries(good_entries()));
    // Digest and signature are taken before any tampering, so a byte changed later no longer
    // matches the digest in the request.
    std::string sha = compute_file_sha256(p);
    std::optional<std::string> sig = trusted_.sign(sha);
    if (c.tamper == Case::ChangeByte) {
      std::string bytes = read_file(p);
      // Flips the lowest bit of the middle byte, which leaves the length as it was.
      bytes[bytes.size() / 2] ^= 1;
      write_file(p, bytes);
    } else if (c.tamper == Case::OtherKey) {
      sig = other_.sign(sha);
    } else if (c.tamper == Case::NoSignature) {
      sig.reset();
    } else if (c.tamper == Case::Truncate) {
      // The shortened file gets a new digest and signature, so it passes both checks and the
      // unpacking has to notice the damage.
      write_file(p, read_file(p).substr(0, read_file(p).size() / 2));
      sha = compute_file_sha256(p);
      sig = trusted_.sign(sha);
    }
    auto r = request_for(p, sig, sha);
    r.limits = c.limits;
    r.manifest_version = c.manifest_version;
    try {
      install_update(r);
      ADD_FAILURE() << "installed";
    } catch (const UpdateFailure& f) {
      EXPECT_NE(f.error().message(false).find(c.expected_text), std::string::npos) << f.error().message(false);
    }
    // The state is checked after each case, and the cases share one installation, so anything left
    // by one would also show in the next.
    EXPECT_EQ(current(), "versions/1.0.0-aaaa");
    EXPECT_EQ(versions(), std::vector<std::string>{"1.0.0-aaaa"}) << "no staging folder or version left";
    EXPECT_EQ(read_file(v1_ / "bin" / "Quarrin"), fake_);
    // Together with the next lines, these are the places where an escaping entry or a version used
    // as a path could have ended up.
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
    EXPECT_FALSE(fs::exists(dir_ / "outside"));
    EXPECT_FALSE(fs::exists("/tmp/quarrin-escaped-abs"));
    EXPECT_FALSE(fs::exists(marker_));
    // Only a package that fails its digest or signature is deleted. The truncated one was signed
    // again, so it counts as genuine and stays, like those refused for their content.
    const bool deleted = c.tamper == Case::ChangeByte || c.tamper == Case::OtherKey || c.tamper == Case::NoSignature;
    EXPECT_EQ(fs::exists(p), !deleted) << "a package failing its digest or signature is deleted";
    // Clears a package that was kept; removing one that is already gone is no error.
    fs::remove(p);
  }
}

TEST_F(InstallerTest, LinksThatStayInsideThePackageAreKept) {
  auto entries = good_entries();
  entries.push_back({"quarrin-2/lib/", Entry::Dir, "", 0755});
  entries.push_back({"quarrin-2/lib/libq.so.1", Entry::File, "elf"});
  entries.push_back({"quarrin-2/lib/libq.so", Entry::Link, "libq.so.1"});
  entries.push_back({"quarrin-2/bin/lib", Entry::Link, "../lib"});
  // Through a link and back up: still inside.
  entries.push_back({"quarrin-2/bin/share", Entry::Link, "lib/../bin/lib/libq.so"});
  const fs::path p = package(entries);
  auto r = request_for(p, trusted_.sign(compute_file_sha256(p)));
  // The version is unpacked but not switched to or started, so the test looks into new_version_dir
  // and not through `current`.
  r.start_helper = false;
  const auto outcome = install_update(r);
  ASSERT_EQ(outcome.kind, InstallOutcome::Kind::RelaunchScheduled);
  // bin/lib leads to quarrin-2/lib, ".." goes up to quarrin-2, bin/lib leads back to lib, and
  // libq.so points to libq.so.1. Worked out as plain text the path would be bin/bin/lib/libq.so,
  // which does not exist, so the links really have to be followed.
  EXPECT_EQ(read_file(outcome.new_version_dir / "bin" / "share"), "elf");
  EXPECT_EQ(fs::read_symlink(outcome.new_version_dir / "bin" / "lib"), "../lib");
}

TEST_F(InstallerTest, FormatsAndFallbacks) {
  // gzip is read as well; zip and unknown formats are refused before anything is opened.
  const fs::path gz = dir_ / "p.tar.gz";
  write_archive(gz, good_entries(), true);
  auto r = request_for(gz, trusted_.sign(compute_file_sha256(gz)));
  // Without a format in the request, the file name has to show it, here by its ending .tar.gz.
  r.asset.format.reset();
  r.start_helper = false;
  const auto outcome = install_update(r);
  EXPECT_EQ(outcome.kind, InstallOutcome::Kind::RelaunchScheduled);
  EXPECT_EQ(outcome.helper_pid, 0);
  EXPECT_TRUE(fs::exists(outcome.new_version_dir / "bin" / "Quarrin"));
  EXPECT_EQ(current(), "versions/1.0.0-aaaa") << "only the helper moves current";

  // Both files hold the same good zstd archive, and only their names differ. The refusal therefore
  // rests on the name and not on the content.
  for (const std::string name : {"p.zip", "p"}) {
    const fs::path z = package(good_entries(), name);
    auto zr = request_for(z, trusted_.sign(compute_file_sha256(z)));
    zr.asset.format.reset();
    try {
      install_update(zr);
      ADD_FAILURE();
    } catch (const UpdateFailure& f) {
      EXPECT_EQ(f.error().message(false), "Update installation failed: Unsupported update archive format: " +
                                              std::string(name == "p" ? "unknown" : "zip") + ".");
    }
  }

  // A development copy (no installation around it) shows the verified package and unpacks nothing.
  const fs::path p = package(good_entries());
  // Has no signature and is still accepted, because nothing from the package is installed in this
  // case.
  auto dev = request_for(p, std::nullopt);
  fs::create_directories(dir_ / "build");
  fs::copy_file(QUARRIN_FAKE_APP, dir_ / "build" / "Quarrin");
  // This program does not lie in a versions folder with a `current` link beside it, which is what
  // makes it a development copy.
  dev.running_executable = dir_ / "build" / "Quarrin";
  auto shown = install_update(dev);
  EXPECT_EQ(shown.kind, InstallOutcome::Kind::RevealPackage);
  EXPECT_EQ(shown.reason, FallbackReason::DevelopmentMode);
  EXPECT_EQ(shown.revealed, p);
  EXPECT_TRUE(fs::exists(p));

  // A missing package.
  auto missing = request_for(p, std::nullopt);
  // Removed only after the request was built, because request_for has to read the file for its
  // digest.
  fs::remove(p);
  EXPECT_THROW(install_update(missing), UpdateFailure);
}

// Runs `work` as the account nobody when this test runs as root (root may write anywhere), else
// as this user; its exit status, or -1 when there is no such account.
int as_other_user(const std::function<int()>& work) {
  if (::geteuid() != 0) return work();
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, because after setuid the process may no longer change it. The
    // code 100 lies outside the 0 to 3 that this file's caller returns, so a failed switch can be
    // told apart.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The updates folder is this user's alone: a link, a file or another user's folder is refused, a
// mode open to others is closed. An installation this user cannot write gets the verified
// package shown instead, and nothing changes in it.
TEST_F(InstallerTest, PrivateFoldersAndAReadOnlyDestination) {
  // Does not follow links, so it reports the mode of the entry itself and not that of a link's
  // target.
  const auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
  const fs::path fresh = dir_ / "cache" / "Quarrin" / "updates";
  EXPECT_EQ(ensure_private_dir(fresh), fresh);
  EXPECT_EQ(mode(fresh), fs::perms::owner_all);
  // The modes are 0750 and 0777. Both must come back as 0700 without the folder being refused.
  for (const auto open : {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perms::all}) {
    fs::permissions(fresh, open);
    ensure_private_dir(fresh);
    EXPECT_EQ(mode(fresh), fs::perms::owner_all);
  }
  // Returns the failure text, or "accepted", which does not contain the expected phrase and so
  // fails the comparison.
  const auto refused = [](const fs::path& p) {
    try {
      ensure_private_dir(p);
      return std::string("accepted");
    } catch (const UpdateFailure& f) {
      return f.error().message(false);
    }
  };
  // The link leads to a folder that was accepted just before, so being a link is the only ground
  // for refusal.
  fs::create_directory_symlink(fresh, dir_ / "link");
  EXPECT_NE(refused(dir_ / "link").find("is not a private folder of this user"), std::string::npos);
  write_file(dir_ / "file", "x");
  EXPECT_NE(refused(dir_ / "file").find("is not a private folder of this user"), std::string::npos);
  // Only root can give a folder to another user, so this part is left out for ordinary users.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    fs::create_directory(dir_ / "theirs");
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_NE(refused(dir_ / "theirs").find("is not a private folder of this user"), std::string::npos);
  }

  // A helper folder that is a link: the unpacked version is taken out again, nothing moves.
  const fs::path p = package(good_entries());
  auto linked = request_for(p, trusted_.sign(compute_file_sha256(p)));
  // The package itself is good, so the failure comes from the helper's folder. The checks below
  // show that the version folder is cleaned up as well.
  linked.helper_dir = dir_ / "link";
  EXPECT_THROW(install_update(linked), UpdateFailure);
  EXPECT_EQ(current(), "versions/1.0.0-aaaa");
  EXPECT_EQ(versions(), std::vector<std::string>{"1.0.0-aaaa"});

  // An installation this user cannot write.
  const fs::path q = package(good_entries(), "q.tar.zst");
  // Built before the permissions change and outside the child, because it writes and hashes files
  // in the test's folder.
  const auto readonly = request_for(q, trusted_.sign(compute_file_sha256(q)));
  // Root gives the folders mode 0755, so the account nobody can enter but not write. Otherwise the
  // user takes away their own write permission.
  if (::geteuid() == 0) {
    for (const auto& d : {dir_, root_, root_ / "versions", v1_, v1_ / "bin"})
      fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  } else {
    fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(root_ / "versions", fs::perms::owner_read | fs::perms::owner_exec);
  }
  // As root the work runs in a forked child, where failed test checks would not reach the parent.
  // The result therefore travels as an exit code: 1 for a wrong outcome, 2 for a wrong reason or
  // path, 3 for a failure.
  const int status = as_other_user([&] {
    try {
      const auto outcome = install_update(readonly);
      if (outcome.kind != InstallOutcome::Kind::RevealPackage) return 1;
      if (outcome.reason != FallbackReason::ReadOnlyDestination || outcome.revealed != q) return 2;
      return 0;
    } catch (const UpdateFailure& f) {
      std::fprintf(stderr, "%s\n", f.error().message(false).c_str());
      return 3;
    }
  });
  // Write permission is restored before the checks, as TearDown could not delete the tree without
  // it.
  fs::permissions(root_, fs::perms::owner_all);
  fs::permissions(root_ / "versions", fs::perms::owner_all);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(q));
  EXPECT_EQ(current(), "versions/1.0.0-aaaa");
  EXPECT_EQ(versions(), std::vector<std::string>{"1.0.0-aaaa"});
}

// What an installed window its user may not read checks a package against: its own header.
TEST(UpdatePackage, TheRunningProgramsHeaderInMemoryIsItsFiles) {
  // Asserted first, because two empty results would also compare equal.
  ASSERT_TRUE(own_elf_ident());
  EXPECT_EQ(own_elf_ident(), read_elf_ident("/proc/self/exe"));
}

TEST(UpdatePackage, SignatureAndAppInfo) {
  ASSERT_GE(sodium_init(), 0);
  SigningKey k;
  const std::string sha(64, 'c');
  const std::string sig = k.sign(sha);
  // Fixes the exact bytes that are signed: a tag line, then the digest, each closed by a newline.
  // Changing this text would make existing signatures invalid.
  EXPECT_EQ(package_signature_message(sha), "quarrin-update-package-v1\n" + sha + "\n");
  EXPECT_TRUE(verify_package_signature(sha, sig, {k.public_hex()}));
  // One matching key is enough. An entry that is no key and a key that does not match are passed
  // over and do not end the search.
  EXPECT_TRUE(verify_package_signature(sha, sig, {"zz", SigningKey().public_hex(), k.public_hex()}));
  EXPECT_FALSE(verify_package_signature(std::string(64, 'd'), sig, {k.public_hex()}));
  // Dropping two hex digits leaves 63 bytes, one short of a signature.
  EXPECT_FALSE(verify_package_signature(sha, sig.substr(2), {k.public_hex()}));
  EXPECT_FALSE(verify_package_signature(sha, std::nullopt, {k.public_hex()}));
  // The build's key list: any of the usual separators, case folded, anything not a key dropped.
  const std::string a(64, 'A'), b(64, 'b');
  EXPECT_EQ(parse_key_list(""), std::vector<std::string>{});
  // Of the five items two survive: the 64 capital letters, folded to lower case, and b. "zz" and
  // the 63 letters are too short, and 'g' is no hex digit.
  EXPECT_EQ(parse_key_list(a + "," + b + "; zz ;" + std::string(63, 'c') + "\n" + std::string(64, 'g')),
            (std::vector<std::string>{std::string(64, 'a'), b}));
  EXPECT_FALSE(verify_package_signature(sha, sig, {}));

  const auto info = parse_app_info(R"({"bundle_id":"b","version":"1","build":7,"executable":"Quarrin",
      "update_keys":[")" + k.public_hex() +
                                   R"(","short",5]})");
  // The text that is no key and the number 5 are dropped without the whole document being refused.
  EXPECT_EQ(info.update_keys, std::vector<std::string>{k.public_hex()});
  EXPECT_EQ(info.build, 7);
  EXPECT_EQ(parse_app_info(encode_app_info(info)), info);
  EXPECT_THROW(parse_app_info("[1]"), UpdateFailure);
}

// The release tool builds the package, the loopback server serves it, the feed client downloads
// it and the installer accepts it: the path a real release takes.
TEST_F(InstallerTest, ReleaseToolPackageDownloadedFromTheFeedInstalls) {
  const fs::path key = dir_ / "release.pem";
  const fs::path tool = QUARRIN_SOURCE_DIR "/scripts/make-update-package";
  // Returns the status from pclose, which is 0 only for a clean exit, together with the command's
  // standard output. The output is read to its end before pclose; if popen fails, the status is
  // -1.
  const auto run = [](const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    const int rc = f ? ::pclose(f) : -1;
    return std::pair(rc, out);
  };
  auto [rc, public_key] = run(tool.string() + " --new-key " + key.string());
  ASSERT_EQ(rc, 0);
  // The printed key ends up in JSON and is compared at the end, so surrounding white space must
  // go.
  public_key = trim(public_key);
  // Replaces the fixture's trusted key with the release tool's. Without this the installer would
  // refuse the tool's signature.
  write_file(v1_ / "app-info.json", app_info("1.0.0", {public_key}));
  fs::create_directories(dir_ / "bin");
  fs::copy_file(QUARRIN_FAKE_APP, dir_ / "bin" / "Quarrin");
  const fs::path served = dir_ / "served";
  ASSERT_EQ(run(tool.string() + " --version 2.0.0 --bin-dir " + (dir_ / "bin").string() + " --key " + key.string() +
                " --out-dir " + served.string() + " --name pkg")
                .first,
            0);
  const std::string entry = read_file(served / "pkg.entry.json");
  const auto field = [&](const std::string& name) {
    // Skips the name and the five characters around it: two quotes, a colon, a space and the
    // opening quote of the value. For sha256 that is 6 + 5 = 11. It suits only string values
    // written in just this form.
    const auto at = entry.find("\"" + name + "\": \"") + name.size() + 5;
    return entry.substr(at, entry.find('"', at) - at);
  };

  const fs::path port_file = dir_ / "port";
  const pid_t server = ::fork();
  if (server == 0) {
    ::execlp("python3", "python3", QUARRIN_SOURCE_DIR "/app/QuarrinCore/tests/support/update_feed_server.py", "--root",
             served.c_str(), "--port-file", port_file.c_str(), "--log", (dir_ / "log").c_str(), nullptr);
    ::_exit(127);
  }
  // Waits for content and not just for the file, since the port is read from it on the next line.
  ASSERT_TRUE(wait_for([&] { return !read_file(port_file).empty(); }));
  const std::string base = "http://127.0.0.1:" + trim(read_file(port_file));
  FeedClient client;
  DownloadedAsset got;
  // A failed download is recorded but not passed on, so the server below is still stopped. The
  // empty file name then ends the test.
  try {
    got = client.download_asset(*parse_url(base + "/file/pkg.tar.zst"), *parse_url(base + "/feed/latest.json"),
                                field("sha256"), std::nullopt, dir_ / "downloads", std::string("pkg.tar.zst"), "1.0.0");
  } catch (const UpdateFailure& f) {
    ADD_FAILURE() << f.error().message(false);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ASSERT_FALSE(got.file.empty());
  // The signature comes from the release tool's entry and the digest from the download, so the two
  // halves must agree for the install to pass.
  auto r = request_for(got.file, field("ed25519_sig"), got.sha256);
  r.asset.format.reset();
  const auto outcome = install_update(r);
  ASSERT_EQ(outcome.kind, InstallOutcome::Kind::RelaunchScheduled);
  EXPECT_EQ(wait_helper(outcome.helper_pid), 0);
  EXPECT_EQ(fs::canonical(root_ / "current"), fs::canonical(outcome.new_version_dir));
  // The package carries the same public key in its own app info, so the new version can check the
  // update after it.
  EXPECT_EQ(parse_app_info(read_file(outcome.new_version_dir / "app-info.json")).update_keys,
            std::vector<std::string>{public_key});
  // The new version was started; waiting for it also keeps its marker write out of the clean-up.
  EXPECT_TRUE(wait_for([&] { return read_file(marker_).find("2.0.0-") != std::string::npos; })) << read_file(marker_);
}

}  // namespace
