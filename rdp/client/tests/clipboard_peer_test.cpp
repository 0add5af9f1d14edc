// The clipboard channel of the real quarrin-rdp against the project's test RDP server, which plays
// the server's side of the channel on libfreerdp-server's clipboard server: text both ways, a
// paste typed right after a copy, local files offered by path and read by range under locks, and
// the server's files fetched into a private folder within the helper's limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarrin/rdp/wire.hpp"
#include "quarrin/testing/files.hpp"
#include "quarrin/testing/peers.hpp"
#include "rdp_peers.hpp"

using namespace quarrin::rdp;
using namespace quarrin::rdp::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kText = 6, kFiles = 10, kFetch = 11, kCancel = 12;
constexpr int kClipboardUpdate = 132, kCertificatePrompt = 133, kFileList = 137, kFileReady = 138;
constexpr std::uint64_t kGiB4 = 4'294'967'296ull;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// UTF-16LE of an ASCII-or-BMP text given as UTF-16, with its zero unit.
std::string utf16(const std::u16string& text) {
  std::string out;
  for (char16_t c : text + u'\0') {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file of `size` bytes that takes no room.
void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

std::string key_input(std::uint16_t scancode, std::uint16_t flags) {
  std::string out;
  for (std::uint64_t v : {std::uint64_t{scancode}, std::uint64_t{flags}}) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  }
  return out + std::string(4, '\0');
}

class RdpClipPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    server.emplace(dir.path());
    QUARRIN_NEED_PEER(server->unavailable_reason());
    fs::create_directory(dir / "shm");
    fs::create_directory(dir / "dest");
    fs::permissions(dir / "dest", fs::perms::owner_all);
  }
  // A session with the clipboard on, once its channel is ready (the client's first format list).
  void connect(const std::string& caps = "3e") {
    server->command("clip-caps " + caps);
    ASSERT_FALSE(server->wait_clip("caps-set").empty());
    h.emplace(dir.path(), std::vector<std::string>{}, std::vector<std::string>{}, launcher);
    h->send_json(1, connect_request(server->port(), dir / "shm", {{"enable_clipboard", true}}));
    auto prompt = h->next_of(kCertificatePrompt);
    ASSERT_TRUE(prompt);
    h->send_json(7, {{"req_id", prompt->json()["req_id"]}, {"accept", true}});
    ASSERT_TRUE(h->state("connected", "ready"));
    ASSERT_FALSE(server->wait_clip("formats").empty()) << h->stderr_text();
  }
  std::vector<std::string> clip_lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : server->clip_log()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  // The n-th (from 1) line starting with `prefix`, once there is one.
  std::string nth_clip(const std::string& prefix, std::size_t n) {
    quarrin::testing::eventually([&] { return clip_lines(prefix).size() >= n; });
    const auto lines = clip_lines(prefix);
    return lines.size() >= n ? lines[n - 1] : std::string();
  }
  // A file-contents request of the server and the client's answer line.
  std::string range(int index, std::uint64_t pos, std::uint32_t length, const std::string& lock = "") {
    const std::size_t before = clip_lines("sent-request").size();
    server->command("clip-range " + std::to_string(index) + " " + std::to_string(pos) + " " + std::to_string(length) +
                    " " + lock);
    const std::string sent = nth_clip("sent-request", before + 1);
    const std::string stream = sent.substr(sent.find('=') + 1);
    return server->wait_clip("file-response stream=" + stream + " ");
  }
  // The server's file list from a manifest of (kind, name, source) lines; the offer's frame.
  json offer(const std::vector<std::array<std::string, 3>>& entries) {
    std::string manifest;
    for (const auto& [kind, name, source] : entries) manifest += kind + "\t" + name + "\t" + source + "\n";
    write_file(dir / "manifest", manifest);
    server->command("clip-files " + (dir / "manifest").string());
    auto list = h->next_of(kFileList);
    return list ? list->json() : json();
  }
  json fetch(std::uint64_t offer_id, std::uint32_t top) {
    h->send_json(kFetch, {{"offer_id", offer_id}, {"top_index", top}, {"dest_dir", dest.string()}});
    auto ready = h->next_of(kFileReady);
    return ready ? ready->json() : json();
  }

  quarrin::testing::TempDir dir;
  fs::path dest = dir / "dest";
  std::vector<std::string> launcher;
  std::optional<TestRdpServer> server;
  std::optional<Helper> h;
};

TEST_F(RdpClipPeer, TextBothWaysWithLineEndsAndCodePages) {
  connect();
  // The server's text arrives at once, with LF line ends.
  server->command("clip-formats 13:" + hex(utf16(u"Win\r\nText \u00e9\r\n")));
  auto update = h->next_of(kClipboardUpdate);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->payload, "Win\nText \xc3\xa9\n");
  // CF_TEXT alone is Windows-1252.
  server->command("clip-formats 1:" + hex(std::string("caf\xe9 \x93q\x94\r\n\0", 11)));
  update = h->next_of(kClipboardUpdate);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->payload, "caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d\n");

  // Local text is announced, then served in the format asked for.
  h->send(kText, "Mac\nCopy \xe2\x82\xac \xe6\x97\xa5");
  ASSERT_FALSE(server->wait_clip("formats 13 1").empty());
  server->command("clip-request 13");
  EXPECT_EQ(nth_clip("data-response", 1), "data-response ok=1 len=28 hex=" + hex(utf16(u"Mac\r\nCopy \u20ac \u65e5")));
  server->command("clip-request 1");
  EXPECT_EQ(nth_clip("data-response", 2),
            "data-response ok=1 len=14 hex=" + hex(std::string("Mac\r\nCopy \x80 ?\0", 14)));
  // An empty local clipboard announces nothing; the old text is no longer served.
  h->send(kText, "");
  server->command("clip-request 13");
  EXPECT_EQ(nth_clip("data-response", 3), "data-response ok=0 len=0 hex=");
  EXPECT_EQ(server->clip_count("formats 13 1"), 1u);
}

TEST_F(RdpClipPeer, AKeyTypedRightAfterACopyFollowsTheNewClipboard) {
  connect();
  for (int round = 0; round < 3; ++round) {
    const std::uint16_t code = static_cast<std::uint16_t>(0x2F + round);
    h->send(kText, "copied " + std::to_string(round));
    h->send(4, key_input(code, key_flags::kDown));
    h->send(4, key_input(code, key_flags::kRelease));
    std::ostringstream want;
    want << "key flags=8000 code=" << std::hex << code;
    ASSERT_TRUE(quarrin::testing::eventually([&] {
      for (const auto& l : server->input()) {
        if (l == want.str()) return true;
      }
      return false;
    }));
  }
  // Each key press comes after the format list of the text copied just before it.
  const auto lines = server->input();
  std::vector<std::size_t> lists, keys;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "clipboard formats 13 1") lists.push_back(i);
    if (lines[i].rfind("key flags=4000", 0) == 0) keys.push_back(i);
  }
  ASSERT_EQ(lists.size(), 3u);
  ASSERT_EQ(keys.size(), 3u);
  // A hold lasts until the server took the list, or at most its deadline: only a server that
  // let a hold run out (said on the helper's standard error) may see a key ahead of its list.
  const std::string err = h->stderr_text();
  std::size_t ran_out = 0;
  for (auto at = err.find("did not answer the clipboard's format list"); at != std::string::npos;
       at = err.find("did not answer the clipboard's format list", at + 1))
    ++ran_out;
  std::size_t ahead = 0;
  for (int i = 0; i < 3; ++i) ahead += lists[i] > keys[i] ? 1 : 0;
  EXPECT_LE(ahead, ran_out) << err;
}

TEST_F(RdpClipPeer, LocalFilesArriveWithWindowsNamesServedByRange) {
  connect();
  const std::string big = random_bytes(300'000, 1);
  write_file(dir / "a/Docs/x.txt", "first docs");
  write_file(dir / "a/Docs/deep/big.bin", big);
  write_file(dir / "b/Docs/y.txt", "second docs");
  write_file(dir / "c/a.txt", "c's a");
  write_file(dir / "d/a.txt", "d's a");
  write_file(dir / "d/.profile", "d profile");
  write_file(dir / "e/.profile", "e profile");
  json paths = json::array();
  for (const char* p : {"a/Docs", "b/Docs", "c/a.txt", "d/a.txt", "d/.profile", "e/.profile"}) {
    paths.push_back((dir / p).string());
  }
  h->send_json(kFiles, {{"paths", paths}});
  ASSERT_FALSE(server->wait_clip("formats 49153:FileGroupDescriptorW").empty());
  server->command("clip-pull " + (dir / "pulled").string());
  ASSERT_EQ(server->wait_clip("pull-done"), "pull-done 7");
  std::set<std::string> names;
  for (const auto& line : clip_lines("descriptor ")) {
    names.insert(line.substr(11, line.find(" flags=") - 11));
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"d Docs", "f Docs\\x.txt", "d Docs\\deep", "f Docs\\deep\\big.bin", "d Docs (2)",
                                   "f Docs (2)\\y.txt", "f a.txt", "f a (2).txt", "f .profile", "f .profile (2)"}));
  EXPECT_EQ(read_file(dir / "pulled/Docs/deep/big.bin"), big);
  EXPECT_EQ(read_file(dir / "pulled/Docs (2)/y.txt"), "second docs");
  EXPECT_EQ(read_file(dir / "pulled/a (2).txt"), "d's a");
  EXPECT_EQ(read_file(dir / "pulled/.profile (2)"), "e profile");
  // Read by ranges of 64 KiB: five for the big file, one for each other.
  EXPECT_EQ(clip_lines("file-response ").size(), 5u + 6u);
}

TEST_F(RdpClipPeer, ALockKeepsTheOfferServableAfterTheLocalClipboardChanged) {
  connect();
  write_file(dir / "f/locked.txt", "locked content");
  h->send_json(kFiles, {{"paths", {(dir / "f/locked.txt").string()}}});
  ASSERT_FALSE(server->wait_clip("formats 49153:FileGroupDescriptorW").empty());
  server->command("clip-lock 7");
  server->command("clip-request 49153");
  ASSERT_NE(nth_clip("data-response", 1).find("ok=1"), std::string::npos);
  h->send(kText, "the clipboard moved on");
  ASSERT_FALSE(server->wait_clip("formats 13 1").empty());
  EXPECT_EQ(range(0, 0, 100, "7"), "file-response stream=1 ok=1 len=14 hex=" + hex("locked content"));
  EXPECT_EQ(range(0, 7, 100, "7"), "file-response stream=2 ok=1 len=7 hex=" + hex("content"));
  EXPECT_EQ(range(0, 0, 100), "file-response stream=3 ok=0 len=0 hex=");  // nothing on offer without it
  EXPECT_EQ(range(0, 0, 100, "8"), "file-response stream=4 ok=0 len=0 hex=");
  server->command("clip-unlock 7");
  EXPECT_EQ(range(0, 0, 100, "7"), "file-response stream=5 ok=0 len=0 hex=");
}

TEST_F(RdpClipPeer, RemoteFilesPasteIntoAPrivateFolderAndUnsafeNamesAreDropped) {
  connect();
  const std::string report = random_bytes(1200, 2), payload = random_bytes(700'000, 3);
  write_file(dir / "srv/report.txt", report);
  write_file(dir / "srv/payload.bin", payload);
  write_file(dir / "srv/evil.txt", "evil");
  const std::string evil = (dir / "srv/evil.txt").string();
  const json list = offer({{"f", "report.txt", (dir / "srv/report.txt").string()},
                           {"d", "winfolder", ""},
                           {"d", "winfolder\\nested", ""},
                           {"f", "winfolder\\nested\\payload.bin", (dir / "srv/payload.bin").string()},
                           {"f", "..\\evil.txt", evil},
                           {"f", "a:b.txt", evil},
                           {"f", "C:evil.txt", evil},
                           {"f", "winfolder\\..\\up.txt", evil},
                           {"f", "winfolder\\\\double.txt", evil}});
  ASSERT_EQ(list["entries"], json::parse(R"([{"index":0,"name":"report.txt","is_dir":false,"size":1200},)"
                                         R"({"index":1,"name":"winfolder","is_dir":true,"size":0}])"));
  const std::uint64_t id = list["offer_id"];
  EXPECT_EQ(fetch(id, 0), (json{{"offer_id", id},
                                {"top_index", 0},
                                {"ok", true},
                                {"local_path", (dir / "dest/report.txt").string()},
                                {"error", ""}}));
  EXPECT_EQ(fetch(id, 1)["local_path"], (dir / "dest/winfolder").string());
  EXPECT_EQ(read_file(dir / "dest/report.txt"), report);
  EXPECT_EQ(read_file(dir / "dest/winfolder/nested/payload.bin"), payload);
  EXPECT_EQ(fs::status(dir / "dest/report.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "dest/winfolder/nested").permissions(), fs::perms::owner_all);
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir / "dest"))
    found.insert(e.path().lexically_relative(dir / "dest"));
  EXPECT_EQ(found,
            (std::set<std::string>{"report.txt", "winfolder", "winfolder/nested", "winfolder/nested/payload.bin"}));
  // The server locked its list, and the fetch read under that lock.
  EXPECT_EQ(server->wait_clip("lock "), "lock 1");
  EXPECT_NE(server->wait_clip("file-request").find("lock=1"), std::string::npos);
  EXPECT_EQ(fetch(id + 5, 0)["error"], "Clipboard offer expired or unavailable");
}

TEST_F(RdpClipPeer, RemoteNamesThatHideOrTurnTheirTextAreRefusedOrShownByTheirCodes) {
  connect();
  write_file(dir / "srv/plain.txt", "plain");
  const std::string plain = (dir / "srv/plain.txt").string();
  // Names that turn text around (an override, an isolate) or carry a control character (C1
  // next line) are dropped; characters that draw nothing come out as their codes.
  const json list = offer({{"f", "invoice\u202Efdp.exe", plain},
                           {"f", "iso\u2066late.txt", plain},
                           {"f", "next\u0085line.txt", plain},
                           {"f", "zero\u200Bwidth.txt", plain},
                           {"d", "folder\uFEFF", ""},
                           {"f", "folder\uFEFF\\inner\u200D.txt", plain},
                           {"f", "folder\uFEFF\\bad\u202Dname.txt", plain}});
  ASSERT_EQ(list["entries"], json::parse(R"([{"index":3,"name":"zero<U+200B>width.txt","is_dir":false,"size":5},)"
                                         R"({"index":4,"name":"folder<U+FEFF>","is_dir":true,"size":0}])"));
  const std::uint64_t id = list["offer_id"];
  EXPECT_EQ(fetch(id, 3)["local_path"], (dir / "dest/zero<U+200B>width.txt").string());
  EXPECT_EQ(fetch(id, 4)["local_path"], (dir / "dest/folder<U+FEFF>").string());
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir / "dest"))
    found.insert(e.path().lexically_relative(dir / "dest"));
  EXPECT_EQ(found,
            (std::set<std::string>{"zero<U+200B>width.txt", "folder<U+FEFF>", "folder<U+FEFF>/inner<U+200D>.txt"}));
  EXPECT_EQ(read_file(dir / "dest/folder<U+FEFF>/inner<U+200D>.txt"), "plain");
}

TEST_F(RdpClipPeer, TheQueueHoldsSixtyFourFetchesAndACancelAnswersThemAll) {
  connect();
  write_file(dir / "srv/slow.bin", random_bytes(1000, 4));
  server->command("clip-mode stall");
  ASSERT_FALSE(server->wait_clip("mode-set").empty());
  const json list = offer({{"f", "slow.bin", (dir / "srv/slow.bin").string()}});
  const std::uint64_t id = list["offer_id"];
  auto send_fetch = [&] {
    h->send_json(kFetch, {{"offer_id", id}, {"top_index", 0}, {"dest_dir", (dir / "dest").string()}});
  };
  send_fetch();
  ASSERT_NE(server->wait_clip("file-request stream=2 ").find("flags=2"), std::string::npos);  // a range, unanswered
  for (int i = 0; i < 64; ++i) send_fetch();
  send_fetch();  // the 65th waiting one
  auto ready = h->next_of(kFileReady);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->json()["error"], "Clipboard file fetch queue full");
  h->send_json(kCancel, {{"offer_id", 0}});
  for (int i = 0; i < 65; ++i) {
    ready = h->next_of(kFileReady);
    ASSERT_TRUE(ready) << i;
    EXPECT_EQ(ready->json()["error"], "Clipboard file transfer cancelled") << i;
  }
  EXPECT_NE(h->stderr_text().find("cancelled remote clipboard file fetch (offer_id=0, active=1, queued=64)"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir / "dest"));
}

TEST_F(RdpClipPeer, FourGibLimitsWithSparseFiles) {
  connect();
  sparse_file(dir / "srv/too-big.bin", kGiB4 + 1);
  write_file(dir / "srv/small.txt", "0123456789");
  sparse_file(dir / "srv/rest.bin", kGiB4 - 5);
  const json list = offer({{"f", "too-big.bin", (dir / "srv/too-big.bin").string()},
                           {"d", "folder", ""},
                           {"f", "folder\\small.txt", (dir / "srv/small.txt").string()},
                           {"f", "folder\\rest.bin", (dir / "srv/rest.bin").string()}});
  const std::uint64_t id = list["offer_id"];
  EXPECT_EQ(fetch(id, 0)["error"], "Remote file exceeds 4 GiB clipboard transfer limit");
  EXPECT_EQ(fetch(id, 1)["error"], "Clipboard folder transfer exceeds 4 GiB limit");
  EXPECT_TRUE(fs::is_empty(dir / "dest"));  // the folder's first file went with it
}

TEST_F(RdpClipPeer, WithoutHugeFileSupportExactlyFourGibIsRefused) {
  connect("1e");
  sparse_file(dir / "srv/four.bin", kGiB4);
  const json list = offer({{"f", "four.bin", (dir / "srv/four.bin").string()}});
  EXPECT_EQ(fetch(list["offer_id"], 0)["error"], "Remote file exceeds 4 GiB without huge file support");
}

TEST_F(RdpClipPeer, AnswersBeyondTheRequestEndTheFetchAndLeaveNothing) {
  connect();
  write_file(dir / "srv/file.bin", random_bytes(5000, 5));
  const json list = offer({{"d", "box", ""}, {"f", "box\\file.bin", (dir / "srv/file.bin").string()}});
  const std::uint64_t id = list["offer_id"];
  server->command("clip-mode empty");
  ASSERT_FALSE(server->wait_clip("mode-set").empty());
  EXPECT_EQ(fetch(id, 0)["error"], "Remote file transfer stalled prematurely");
  server->command("clip-mode oversize");
  ASSERT_TRUE(quarrin::testing::eventually([&] { return server->clip_count("mode-set") == 2; }));
  EXPECT_EQ(fetch(id, 0)["error"], "Remote file chunk exceeded requested bounds");
  EXPECT_TRUE(fs::is_empty(dir / "dest"));
  server->command("clip-mode normal");
  ASSERT_TRUE(quarrin::testing::eventually([&] { return server->clip_count("mode-set") == 3; }));
  EXPECT_EQ(fetch(id, 0)["ok"], true);
  EXPECT_EQ(fs::file_size(dir / "dest/box/file.bin"), 5000u);
}

// The server lists more than one offer holds (4,096 descriptors): the list says how many of them
// it carries, so the application can say what a paste leaves out.
TEST_F(RdpClipPeer, AListBeyondTheOfferSaysHowMuchOfItTheOfferHolds) {
  connect();
  write_file(dir / "srv/one.txt", "1");
  std::vector<std::array<std::string, 3>> entries = {{"d", "many", ""}};
  for (int i = 0; i < 5000; ++i)
    entries.push_back({"f", "many\\f" + std::to_string(i), (dir / "srv/one.txt").string()});
  entries.push_back({"f", "last.txt", (dir / "srv/one.txt").string()});
  const json list = offer(entries);
  EXPECT_EQ(list["entries"].size(), 1u) << "the top-level entry past the 4,096th is not offered";
  EXPECT_EQ(list["listed"], 5002);
  EXPECT_EQ(list["offered"], 4096);
}

// A remote file larger than the room of the folder it goes to is not begun, so a paste never fills
// the file system others live on (the runtime folder's tmpfs); the folder it came in goes whole,
// and a file that fits is fetched. The helper's folder is a 4 MiB tmpfs in a mount namespace of
// its own, looked into through /proc.
TEST_F(RdpClipPeer, AFileLargerThanTheRoomOfItsFolderIsNotFetched) {
  QUARRIN_NEED_PEER(geteuid() == 0 ? "" : "a 4 MiB file system for the destination needs root to mount");
  dest = dir / "small";
  fs::create_directory(dest);
  launcher = {"/usr/bin/unshare",
              "--mount",
              "--propagation",
              "unchanged",
              "--",
              "/bin/sh",
              "-c",
              "mount --make-rprivate / 2>/dev/null; mount -t tmpfs -o size=4m,mode=0700 quarrin-clip \"$0\" && "
              "exec \"$@\"",
              dest.string()};
  connect();
  const fs::path seen = fs::path("/proc") / std::to_string(h->process().pid()) / "root" / dest.relative_path();
  sparse_file(dir / "srv/big.iso", 8ull << 20);
  write_file(dir / "srv/small.txt", random_bytes(300'000, 9));
  const json list = offer({{"f", "big.iso", (dir / "srv/big.iso").string()},
                           {"d", "box", ""},
                           {"f", "box\\small.txt", (dir / "srv/small.txt").string()},
                           {"f", "box\\big.iso", (dir / "srv/big.iso").string()},
                           {"f", "small.txt", (dir / "srv/small.txt").string()}});
  const std::uint64_t id = list["offer_id"];
  const std::string refused = fetch(id, 0)["error"];
  EXPECT_EQ(refused.rfind("Not enough free space: big.iso needs 8388608 bytes, ", 0), 0u) << refused;
  EXPECT_EQ(refused.substr(refused.size() - 15), " bytes are free") << refused;
  EXPECT_EQ(fetch(id, 1)["error"].get<std::string>().rfind("Not enough free space: box/big.iso needs 8388608", 0), 0u);
  EXPECT_TRUE(fs::is_empty(seen)) << "nothing of the refused folder stays";
  EXPECT_EQ(fetch(id, 4)["ok"], true);
  EXPECT_EQ(fs::file_size(seen / "small.txt"), 300'000u);
}

}  // namespace
