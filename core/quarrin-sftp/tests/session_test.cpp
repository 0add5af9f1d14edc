// A session's SFTP clients through the registry: one subsystem per generation however many
// callers start at once, a fresh client after a reconnect, the dedicated bulk connection and its
// fallback, invalidation after transport failures only, the removal of trees, and the progress
// records of transfers.
#include <signal.h>

#include <fstream>
#include <thread>

#include <set>

#include "quarrin/runtime/task.hpp"
#include "quarrin/sftp/listing.hpp"
#include "quarrin/sftp/operations.hpp"
#include "quarrin/sftp/paths.hpp"
#include "quarrin/sftp/session_sftp.hpp"
#include "quarrin/ssh/sftp_slots.hpp"
#include "sftp_support.hpp"

using namespace quarrin;
using namespace quarrin::sftp;
using namespace std::chrono_literals;
namespace st = quarrin::sftp::testing;
namespace fs = std::filesystem;
using st::RemoteDir;
using quarrin::ssh::SshError;
using quarrin::ssh::testing::Sshd;

namespace {

// Each search restarts one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa". The log checks search for whole phrases that cannot overlap themselves, so
// there one hit is one logged line.
std::size_t count_in(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// sshd's line for each sftp subsystem it starts.
std::size_t subsystem_requests(const Sshd& sshd) { return count_in(sshd.log(), "Starting session: subsystem 'sftp'"); }

// The pids of the sftp-server processes below sshd.
std::vector<pid_t> sftp_servers(const Sshd& sshd) {
  std::vector<pid_t> out;
  for (pid_t p : sshd.descendant_pids()) {
    // The arguments in /proc's cmdline are separated by NUL bytes, so reading up to the first one
    // yields the program's path without its options. A process that ended since the pids were
    // collected leaves `cmd` empty and is passed over.
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
    std::string cmd;
    std::getline(in, cmd, '\0');
    if (cmd == st::kSftpServer) out.push_back(p);
  }
  return out;
}

// The first page of a listing, as the registry's listings give it.
rt::awaitable<std::vector<SftpEntry>> first_page(ssh::SessionManager& registry, std::uint32_t id, std::string path) {
  // The path is taken by value because this coroutine is also spawned with a temporary string,
  // which is gone before the body has finished. The registry is only referred to and must outlive
  // the call.
  auto listing = co_await DirectoryListing::open(registry, id, std::move(path));
  co_return co_await listing->next(1000);
}

// The tests' environment, by default with sftp-server as sshd's subsystem; a test that needs other
// options, such as a logging server, passes its own. `session` looks the session up by id and
// wraps its connection for the calls that pick an SFTP client directly.
struct Env : st::RegistryEnv {
  explicit Env(st::SshdOptions options = st::with_subsystem(st::kSftpServer)) : RegistryEnv(std::move(options)) {}
  ssh::SessionManager& reg() { return *registry; }
  ssh::SessionSftpAccess session(std::uint32_t id) { return ssh::SessionSftpAccess(registry->get_session(id).ssh()); }
};

TEST(SftpSessionClients, ConcurrentFirstUsesOpenOneSubsystem) {
  REQUIRE_SSHD();
  Env env;
  RemoteDir dir;
  dir.file("a", "x");
  const std::uint32_t id = env.open();
  // The coroutine reads its captures through the lambda object, a temporary that lives to the end
  // of this statement. `run` therefore has to finish the coroutine before it returns, and the log
  // check below relies on that as well.
  env.run([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::JoinHandle<std::vector<SftpEntry>>> lists;
    // All four are spawned before the first is joined, so their first uses of the session can
    // overlap while no client exists yet. Awaiting each in turn would test only the reuse of a
    // finished client.
    for (int i = 0; i < 4; ++i) lists.push_back(rt::spawn(ex, first_page(env.reg(), id, dir.path().string())));
    for (auto& l : lists) EXPECT_EQ((co_await l.join()).value().size(), 1u);
    auto s = env.session(id);
    auto [first, g1] = co_await sftp_client_with_gen(s);
    auto [again, g2] = co_await sftp_client_with_gen(s);
    EXPECT_EQ(first, again);
    EXPECT_EQ(g1, g2);
  }());
  // Four listings and two direct requests, yet one start in sshd's log: callers that came during
  // the opening shared its result.
  EXPECT_EQ(subsystem_requests(env.sshd), 1u);
}

TEST(SftpSessionClients, AReconnectOpensAFreshClientForTheNewGeneration) {
  REQUIRE_SSHD();
  Env env;
  RemoteDir dir;
  const std::uint32_t id = env.open();
  env.run([&]() -> rt::awaitable<void> {
    auto s = env.session(id);
    auto [before, g1] = co_await sftp_client_with_gen(s);
    // The weak pointer watches the old client without keeping it alive. The test's own strong
    // reference has to go as well, or the client could not expire however the slot behaves.
    std::weak_ptr<SftpClient> old = before;
    before.reset();
    co_await env.reg().reconnect_session_with_chain(id, std::nullopt);
    // `s` was made before the reconnect and is used again on purpose: the same access has to lead
    // to the new generation's client.
    auto [after, g2] = co_await sftp_client_with_gen(s);
    EXPECT_GT(g2, g1);
    EXPECT_NE(after.get(), nullptr);
    // The folder is empty, so zero entries is the right answer here; the point is that the listing
    // succeeds over the new connection.
    EXPECT_EQ((co_await first_page(env.reg(), id, dir.path().string())).size(), 0u);
    // The old generation's client left its slot and was released.
    for (int i = 0; i < 100 && !old.expired(); ++i) co_await rt::sleep(20ms);
    // The wait above allows up to 100 steps of 20 ms, two seconds, since the release may come some
    // time after the reconnect has returned.
    EXPECT_TRUE(old.expired());
  }());
  // One start for each generation. A third would mean that the listing after the reconnect did not
  // share the client opened just before it.
  EXPECT_EQ(subsystem_requests(env.sshd), 2u);
}

TEST(SftpSessionClients, OnlyTransportFailuresDropTheClient) {
  REQUIRE_SSHD();
  Env env;
  RemoteDir dir;
  const std::uint32_t id = env.open();
  env.run([&]() -> rt::awaitable<void> {
    auto s = env.session(id);
    const std::string missing = dir / "missing";
    // The server answered this request, with a refusal, so the channel works and the client has to
    // stay. The count at the test's end proves it did.
    EXPECT_EQ(co_await st::error_text(sftp_stat(env.reg(), id, missing)),
              "SFTP error: sftp stat '" + missing + "' failed: No such file: No such file");
    auto [kept, g] = co_await sftp_client_with_gen(s);
    (void)g;
    // The server process dies under the client: the next request fails and drops it.
    for (pid_t p : sftp_servers(env.sshd)) ::kill(p, SIGKILL);
    // Goes on as soon as either the client has noticed the closed channel or no server process is
    // left, and after two seconds at the latest.
    for (int i = 0; i < 100 && kept->transport_open() && !sftp_servers(env.sshd).empty(); ++i) co_await rt::sleep(20ms);
    // Gives up the test's own reference, so that from here on only the session decides how long
    // the broken client lives.
    kept.reset();
    std::string failed;
    // A stat that still succeeds is tried again, up to 50 times, until one fails. That failing
    // call is the one that drops the client.
    for (int i = 0; i < 50; ++i) {
      failed = co_await st::error_text(sftp_stat(env.reg(), id, dir.path().string()));
      if (failed != "ok") break;
      co_await rt::sleep(20ms);  // the channel's end may still be on its way
    }
    EXPECT_TRUE(failed.find("sender dropped") != std::string::npos) << failed;
    // The failed call was not repeated on its own, but the next one finds the slot empty and opens
    // a new subsystem on the same SSH connection.
    EXPECT_EQ(co_await st::error_text(sftp_stat(env.reg(), id, dir.path().string())), "ok");
  }());
  // One start before the kill and one after it. Had the missing file's error dropped the client
  // too, there would be three.
  EXPECT_EQ(subsystem_requests(env.sshd), 2u);
}

TEST(SftpSessionClients, TransfersUseADedicatedConnectionThatListingsThenShare) {
  REQUIRE_SSHD();
  Env env;
  RemoteDir dir;
  // The upload's source lies in the same scratch folder as its target; sshd runs on this machine,
  // so one folder serves as both sides.
  const std::string local = dir.file("local.bin", std::string(100000, 'q'));
  const std::uint32_t id = env.open();
  env.run([&]() -> rt::awaitable<void> {
    auto s = env.session(id);
    // Counted after the session's login, so the difference below is what the upload alone added.
    const auto before = env.sshd.connection_pids().size();
    EXPECT_EQ(co_await sftp_upload_file(env.reg(), id, local, dir / "up.bin"), 100000u);
    // Still one more after the upload has returned: the bulk connection is kept for later
    // operations, not closed with its transfer.
    EXPECT_EQ(env.sshd.connection_pids().size(), before + 1);
    auto bulk = co_await select_sftp_for_op(s, true);
    EXPECT_TRUE(bulk.used_bulk);
    auto primary = co_await select_sftp_for_op(s, false);
    EXPECT_FALSE(primary.used_bulk);
    // Different clients, so a long transfer and a small request do not share one SFTP channel.
    EXPECT_NE(bulk.client, primary.client);
    // A transport failure on the bulk client empties the bulk slot only.
    maybe_invalidate_sftp(s, bulk.generation, SshError::sftp("channel closed"), true);
    // With the bulk slot empty, the selection gives the primary client although bulk was asked
    // for; it does not log in again by itself.
    EXPECT_FALSE((co_await select_sftp_for_op(s, true)).used_bulk);
    EXPECT_EQ((co_await select_sftp_for_op(s, false)).client, primary.client);
  }());
}

TEST(SftpSessionClients, ABulkConnectionThatCannotBeHadFallsBackForTheGeneration) {
  REQUIRE_SSHD();
  Env env;
  RemoteDir dir;
  const std::string local = dir.file("local.bin", "abc");
  // The session is opened before the credentials are made to fail, so its own login succeeds and
  // only the bulk connection's is refused.
  const std::uint32_t id = env.open();
  // The second login of the session is refused.
  env.credentials->error = SshError::keychain_unavailable("locked");
  env.run([&]() -> rt::awaitable<void> {
    auto s = env.session(id);
    const int fetches = env.credentials->fetches.load();
    auto sel = co_await bulk_sftp_client_with_gen(s, 30s, env.credentials, env.reg().host_key_verifier());
    EXPECT_FALSE(sel.used_bulk);
    // One more fetch shows that the dedicated connection was really tried before the fallback.
    EXPECT_EQ(env.credentials->fetches.load(), fetches + 1);
    // Later transfers of the generation do not try again.
    EXPECT_EQ(co_await sftp_upload_file(env.reg(), id, local, dir / "up"), 3u);
    // The count has not moved although the upload is a bulk operation: the refusal is remembered,
    // and the three bytes of "abc" went over the primary client.
    EXPECT_EQ(env.credentials->fetches.load(), fetches + 1);
  }());
}

TEST(SftpSessionClients, TransportErrorsByKindAndText) {
  struct Case {
    SshError error;
    bool transport;
  };
  // Timeouts, disconnects and I/O errors count by their kind alone. SFTP errors are judged by
  // their text, whatever its case, while the internal error stays false although its text is
  // "eof".
  const std::vector<Case> cases{
      {SshError::timeout("x"), true},
      {SshError::disconnected("x"), true},
      {SshError::io(std::make_error_code(std::errc::broken_pipe)), true},
      {SshError::sftp("sftp list '/x' failed: sender dropped"), true},
      {SshError::sftp("CHANNEL CLOSED"), true},
      {SshError::sftp("sftp stat '/x' failed: No such file: No such file"), false},
      {SshError::sftp("Permission denied over the channel"), false},                  // exclusions first
      {SshError::sftp("sftp remove '/srv/channel' failed: Failure: Failure"), true},  // the path counts
      {SshError::sftp("sftp mkdir '/x' failed: Failure: Failure"), false},
      {SshError::cancelled("session state changed while opening SFTP subsystem"), false},
      {SshError::session_not_found(3), false},
      {SshError::internal("eof"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sftp_transport_error(c.error), c.transport) << c.error.to_string();
}

// --- Removing trees ----------------------------------------------------------------------------

std::vector<protocol::SftpTransferProgress> records_of(ssh::SessionEventReceiver& rx) {
  // Takes what is already queued and never waits, so it has to be called after the operation has
  // ended. Each call empties the queue, which keeps the records of one operation apart from those
  // of the next; events of other kinds are thrown away.
  std::vector<protocol::SftpTransferProgress> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r.has_value()) return out;
    if (auto* p = std::get_if<ssh::SessionEvent::SftpTransferProgress>(&r.value().value)) out.push_back(*p);
  }
}

TEST(SftpSessionOps, RecursiveDeleteRemovesTheTreeButNeverFollowsLinks) {
  REQUIRE_SSHD();
  Env env;
  RemoteDir dir;
  // The target of both links below. It lies outside the tree, so a walk that followed a link would
  // destroy this file.
  dir.file("outside/keep.txt", "keep");
  dir.file("tree/a.txt", "a");
  dir.file("tree/sub/deep/b.txt", "b");
  dir.dir("tree/empty");
  // Names that are not UTF-8 go too, down to a directory of such a name.
  dir.file("tree/caf\xe9.txt", "latin-1");
  dir.file("tree/\xff\xfe dir/x\xc3", "cut");
  fs::create_symlink(dir / "outside", dir / "tree/sub/link");
  st::RemoteDir::own(dir.path() / "tree/sub/link");
  fs::create_symlink(dir / "outside", dir / "dirlink");
  st::RemoteDir::own(dir.path() / "dirlink");
  dir.dir("full");
  dir.file("full/x", "x");
  dir.dir("locked");
  dir.dir("locked/inner", fs::perms(0755), false);  // root's: its file cannot go
  dir.file("locked/inner/theirs", "x", fs::perms(0644), false);
  dir.file("locked/z", "z");
  const std::uint32_t id = env.open();
  // Subscribed before the first operation, since the checks count records from the very first one
  // on.
  auto rx = env.reg().subscribe_control();
  auto& r = env.reg();
  env.run([&]() -> rt::awaitable<void> {
    // A link to a directory goes by itself, recursive or not.
    EXPECT_EQ(co_await sftp_remove_path(r, id, dir / "dirlink", true, std::nullopt), 1u);
    // `symlink_status` looks at the link itself; a plain `exists` would follow it and report on
    // the folder behind it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dirlink")));
    EXPECT_TRUE(records_of(rx).empty()) << "only a tree's walk reports its progress";
    // Four files, a link, four folders and the tree.
    EXPECT_EQ(co_await sftp_remove_path(r, id, dir / "tree", true, std::nullopt), 10u);
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(st::read_all(dir / "outside/keep.txt"), "keep");
    // The walk's progress, as a transfer's: from 0 to the last record, completed with the count.
    auto records = records_of(rx);
    EXPECT_GE(records.size(), 2u);
    // The ASSERT macros of GoogleTest contain a plain `return`, which a coroutine may not have. A
    // check that guards later accesses is therefore an EXPECT followed by `co_return`, so that
    // `front` and `back` are never called on an empty vector.
    if (records.size() < 2) co_return;
    EXPECT_EQ(records.front().bytes_transferred, 0u);
    EXPECT_FALSE(records.front().completed);
    EXPECT_EQ(records.back().direction, "delete");
    EXPECT_EQ(records.back().remote_path, dir / "tree");
    EXPECT_EQ(records.back().transfer_id, records.front().transfer_id);
    EXPECT_TRUE(records.back().completed);
    EXPECT_EQ(records.back().bytes_transferred, 10u);
    // A delete does not know beforehand how much it will remove, so its total stays 0 and
    // `bytes_transferred` counts removed entries, 10 here.
    EXPECT_EQ(records.back().total_bytes, 0u);
    EXPECT_FALSE(records.back().error);

    // Not recursive: a non-empty directory fails at its RMDIR; told it is a file, REMOVE fails.
    EXPECT_EQ(co_await st::error_text(sftp_remove_path(r, id, dir / "full", false, std::nullopt)),
              "SFTP error: sftp rmdir '" + (dir / "full") + "' failed: Failure: Failure");
    EXPECT_EQ(co_await st::error_text(sftp_remove_path(r, id, dir / "full", false, false)),
              "SFTP error: sftp remove '" + (dir / "full") + "' failed: Failure: Failure");
    // Neither refused call may have touched the contents: without `recursive`, a folder is not
    // emptied first.
    EXPECT_TRUE(fs::exists(dir / "full/x"));

    // The first failure ends the walk; what went before stays gone.
    EXPECT_EQ(
        co_await st::error_text(sftp_remove_path(r, id, dir / "locked", true, std::nullopt)),
        "SFTP error: sftp remove '" + (dir / "locked/inner/theirs") + "' failed: Permission denied: Permission denied");
    // `z` is gone although `inner` could not be removed, so the walk has to remove a folder's
    // files before the failure in its subfolder ends it.
    EXPECT_FALSE(fs::exists(dir / "locked/z"));
    EXPECT_TRUE(fs::exists(dir / "locked/inner"));
    // The last record says where it stopped, with what went before it.
    records = records_of(rx);
    EXPECT_FALSE(records.empty());
    if (records.empty()) co_return;
    EXPECT_TRUE(records.back().completed);
    // The 1 is `locked/z`, the only entry removed before the failure.
    EXPECT_EQ(records.back().bytes_transferred, 1u);
    EXPECT_EQ(records.back().error, "SFTP error: sftp remove '" + (dir / "locked/inner/theirs") +
                                        "' failed: Permission denied: Permission denied");
  }());
}

TEST(SftpSessionOps, ALargeDirectoryIsReadOnceAcrossItsPages) {
  REQUIRE_SSHD();
  // sftp-server logs each request it serves to its standard error, kept here.
  RemoteDir logs;
  // The log has a folder of its own, so it neither shows up in the listing nor changes the number
  // of names.
  const std::string log = logs.file("sftp.log", "");
  Env env(st::with_subsystem(std::string(st::kSftpServer) + " -e -l INFO 2>>" + log));
  RemoteDir dir;
  std::set<std::string> names;
  // 100,000 + i has six digits for every i, so the names' text order is their numeric order and
  // `rbegin` is the name just inserted. "sub" sorts behind all of them and so has to be added
  // after the loop.
  for (int i = 0; i < 12'345; ++i) {
    names.insert("f" + std::to_string(100'000 + i));
    std::ofstream(dir.path() / *names.rbegin()).put('x');
  }
  dir.dir("sub");
  names.insert("sub");
  const std::uint32_t id = env.open();
  env.run([&]() -> rt::awaitable<void> {
    auto listing = co_await DirectoryListing::open(env.reg(), id, dir.path().string());
    std::vector<std::size_t> sizes;
    std::set<std::string> seen;
    while (!listing->done()) {
      auto page = co_await listing->next(5000);
      sizes.push_back(page.size());
      // A sorted copy is compared with the page. Order is promised within a page only; the pages
      // together are compared as a set.
      auto sorted = page;
      sort_entries(sorted);
      EXPECT_EQ(sorted, page) << "each page is sorted within itself";
      for (const auto& e : page) {
        EXPECT_TRUE(seen.insert(e.name).second) << e.name << " came twice";
        EXPECT_EQ(e.path, dir / e.name);
      }
    }
    // 12,345 files and one folder make 12,346 entries: two full pages and 2,346 left over. `done`
    // is true right after the short page, so no empty page follows.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5000, 2346}));
    EXPECT_EQ(seen, names);

    // Pages count bytes as well as names: each within its bytes, and all of them the directory.
    auto again = co_await DirectoryListing::open(env.reg(), id, dir.path().string());
    constexpr std::size_t kBytes = 64 * 1024;
    std::set<std::string> by_bytes;
    std::size_t pages = 0;
    while (!again->done()) {
      // The limit of 100,000 names is above what the folder holds, so only the byte limit can end
      // a page here.
      auto page = co_await again->next(100'000, kBytes);
      std::size_t bytes = 0;
      for (const auto& e : page) {
        bytes += entry_json_bound(e);
        by_bytes.insert(e.name);
      }
      // Holds because no entry here comes near 64 KiB by itself.
      EXPECT_LE(bytes, kBytes);
      ++pages;
    }
    EXPECT_EQ(by_bytes, names);
    // A lower limit for the number of pages, from the least an entry costs: an empty entry's
    // bound, the seven characters of "f100000" once in the name and once in the path, and the
    // folder's path. Fewer pages would mean that some carried more than their bytes.
    EXPECT_GE(pages, 12'346u * (entry_json_bound(SftpEntry{}) + 2 * 7 + dir.path().string().size()) / kBytes);

    const std::string missing = dir / "nope";
    // The missing folder is reported by `open` itself, before a page is asked for.
    EXPECT_EQ(co_await st::error_text(DirectoryListing::open(env.reg(), id, missing)),
              "SFTP error: sftp list '" + missing + "' failed: No such file: No such file");
  }());
  // One OPENDIR for all the pages of each listing.
  EXPECT_EQ(count_in(st::read_all(log), "opendir \"" + dir.path().string() + "\""), 2u) << st::read_all(log);
}

TEST(SftpSessionOps, KeptListingsAreBoundToTheirSessionAndFew) {
  REQUIRE_SSHD();
  Env env;
  RemoteDir dir;
  dir.file("a", "a");
  const std::uint32_t id = env.open();
  env.run([&]() -> rt::awaitable<void> {
    // Room for two listings, so that the third one added below has to push one out.
    DirectoryListings table(DirectoryListings::Limits{std::chrono::seconds(60), 2});
    auto listing = co_await DirectoryListing::open(env.reg(), id, dir.path().string());
    // The same listing added twice gets two cursors. `one` is added first and would be the older,
    // but the lookup that follows makes it the one used last.
    const std::string one = table.add(id, listing), two = table.add(id, listing);
    EXPECT_EQ(table.find(id, one), listing);
    EXPECT_EQ(table.find(id + 1, one), nullptr) << "another session's cursor";
    EXPECT_EQ(table.find(id, "nope"), nullptr);
    // A third drops the one waiting longest (`two`: `one` was just used).
    const std::string three = table.add(id, listing);
    EXPECT_EQ(table.find(id, two), nullptr);
    EXPECT_NE(table.find(id, one), nullptr);
    EXPECT_NE(table.find(id, three), nullptr);
    table.remove(one);
    // Of the two still kept, `one` was just removed, which leaves `three`.
    EXPECT_EQ(table.size(), 1u);
  }());
}


// The ".quarrin.tmp." files in `dir` and their sizes.
std::vector<std::uintmax_t> temp_files(const fs::path& dir) {
  std::vector<std::uintmax_t> out;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().find(".quarrin.tmp.") != std::string::npos) out.push_back(e.file_size(ec));
  return out;
}

TEST(SftpSessionOps, ClosingTheSessionDuringAnUploadLeavesNoTemporaryFile) {
  REQUIRE_SSHD();
  Env env;
  RemoteDir dir;
  // Sparse, so it costs no disk here, and large enough to still be on its way when the close comes.
  const fs::path local = dir.path() / "local.img";
  { std::ofstream(local).put('\0'); }
  // Extends the one-byte file to 2 GiB, 2,147,483,648 bytes. The shift is done in `uintmax_t`
  // because that value does not fit an `int`.
  fs::resize_file(local, std::uintmax_t{2} << 30);
  fs::create_directory(dir.path() / "up");
  st::RemoteDir::own(dir.path() / "up");
  const std::uint32_t id = env.open();
  auto& r = env.reg();
  // The upload runs on the runtime's executor while this thread goes on to watch the folder;
  // awaiting it here would leave no moment to close the session in between.
  auto upload = rt::spawn(env.runtime.executor(), sftp_upload_file(r, id, local, dir / "up/disk.img"));
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < limit) {
    const auto temps = temp_files(dir.path() / "up");
    // A temporary file with bytes in it shows that data is flowing, not merely that the file was
    // created.
    if (!temps.empty() && temps.front() > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  // Also fails if the upload has already finished, since the close would then interrupt nothing.
  ASSERT_FALSE(temp_files(dir.path() / "up").empty()) << "the upload never started";
  env.run(r.close_session(id, false));
  // The lambda has a name because its coroutine reads `upload` through the captures, so the lambda
  // has to live until `run` is done with it.
  const auto ended = [&]() -> rt::awaitable<std::string> {
    try {
      (void)co_await upload.join();
    } catch (const ssh::SshException& e) {
      co_return e.error().to_string();
    }
    co_return std::string("ok");
  };
  // Joining comes before the folder is checked: only when the upload has ended is its cleanup
  // over. Which error it ends with is left open; it just must not report success.
  EXPECT_NE(env.run(ended()), "ok");
  EXPECT_TRUE(temp_files(dir.path() / "up").empty());
  // The cut-off upload must not appear under its final name either, where a reader could take it
  // for the whole file.
  EXPECT_FALSE(fs::exists(dir / "up/disk.img"));
}

// --- Transfers and their records ---------------------------------------------------------------

TEST(SftpSessionOps, TransfersReportThrottledProgressAndOneFinalRecord) {
  REQUIRE_SSHD();
  Env env;
  RemoteDir dir;
  const std::string empty = dir.file("empty", "");
  // 5 MiB and 3 bytes, so the size is not a multiple of a power-of-two block and the last read is
  // a short one.
  std::string blob(5 * 1024 * 1024 + 3, '\0');
  // The pattern repeats every 253 bytes, which does not fit evenly into power-of-two blocks.
  // Offset 32,768 holds 131 and not 0 again, so blocks swapped or written twice show up in the
  // comparison.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i % 253);
  const std::string big = dir.file("big", blob);
  const std::uint32_t id = env.open();
  auto rx = env.reg().subscribe_control();
  auto& r = env.reg();
  env.run([&]() -> rt::awaitable<void> {
    EXPECT_EQ(co_await sftp_upload_file(r, id, empty, dir / "up_empty"), 0u);
    auto records = records_of(rx);
    // Even without a byte to send there are two records: the forced first one with 0 of 0, and the
    // final one.
    EXPECT_EQ(records.size(), 2u);
    if (records.size() != 2) co_return;
    EXPECT_EQ(records[0].bytes_transferred, 0u);
    EXPECT_EQ(records[0].total_bytes, 0u);
    EXPECT_FALSE(records[0].completed);
    EXPECT_TRUE(records[1].completed);
    EXPECT_EQ(records[1].direction, "upload");
    EXPECT_EQ(records[1].transfer_id, records[0].transfer_id);
    EXPECT_EQ(records[1].local_path, empty);
    EXPECT_EQ(records[1].remote_path, dir / "up_empty");
    EXPECT_FALSE(records[1].error);
    EXPECT_EQ(st::read_all(dir / "up_empty"), "");

    // The folders `down/new` do not exist yet; the download has to create them on the local side.
    EXPECT_EQ(co_await sftp_download_file(r, id, big, dir / "down/new/big"), blob.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 5 MiB.
    EXPECT_TRUE(st::read_all(dir / "down/new/big") == blob);
    records = records_of(rx);
    EXPECT_GE(records.size(), 3u);
    if (records.size() < 3) co_return;
    EXPECT_EQ(records.front().bytes_transferred, 0u);
    EXPECT_EQ(records.front().total_bytes, blob.size());
    // 62 at most: 50 steps of 2 % make up the whole file, and ten ticks of 100 ms leave a second
    // for slow stretches.
    EXPECT_LE(records.size(), 2u + 50u + 10u);  // the forced one, 2 % steps, 100 ms ticks, the final
    std::uint64_t last = 0;
    // Stops before the final record, which is the only one allowed to be completed. Repeated
    // values are fine, since a tick may report without new bytes, but a count never goes back.
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      EXPECT_FALSE(records[i].completed);
      EXPECT_GE(records[i].bytes_transferred, last);
      EXPECT_LE(records[i].bytes_transferred, records[i].total_bytes);
      last = records[i].bytes_transferred;
    }
    EXPECT_TRUE(records.back().completed);
    EXPECT_EQ(records.back().bytes_transferred, blob.size());
    EXPECT_EQ(records.back().direction, "download");

    // A failure is the final record's text; an unknown session publishes nothing.
    const std::string missing = dir / "missing";
    EXPECT_EQ(co_await st::error_text(sftp_download_file(r, id, missing, dir / "x")),
              "SFTP error: sftp open '" + missing + "' failed: No such file: No such file");
    records = records_of(rx);
    // A single record: the open failed before the transfer's first progress record, so only the
    // final one was published.
    EXPECT_EQ(records.size(), 1u);
    if (records.size() != 1) co_return;
    EXPECT_TRUE(records[0].completed);
    EXPECT_EQ(records[0].error, "SFTP error: sftp open '" + missing + "' failed: No such file: No such file");
    EXPECT_EQ(records[0].bytes_transferred, 0u);
    // No session has the id 999, so the call fails before there is a transfer to report on, and
    // the queue stays empty.
    EXPECT_EQ(co_await st::error_text(sftp_upload_file(r, 999, empty, dir / "y")), "session 999 not found");
    EXPECT_TRUE(records_of(rx).empty());
  }());
}

}  // namespace
