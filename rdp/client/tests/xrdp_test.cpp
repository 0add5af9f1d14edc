// The real quarrin-rdp against xrdp with an Xvnc session of the test user: the session's X
// clipboard (xclip on its display) and the helper's clipboard frames carry text both ways, and
// files copied in the session (a text/uri-list on its clipboard) are fetched into a private folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "quarrin/testing/files.hpp"
#include "quarrin/testing/peers.hpp"
#include "rdp_peers.hpp"

using namespace quarrin::rdp::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kText = 6, kFetch = 11, kClipboardUpdate = 132, kCertPrompt = 133, kFileList = 137, kFileReady = 138;

class RdpXrdp : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARRIN_NEED_PEER(XClipboard::unavailable_reason());
    server.emplace(dir.path());
    QUARRIN_NEED_PEER(server->unavailable_reason());
    fs::create_directory(dir / "shm");
    fs::create_directory(dir / "dest");
    fs::permissions(dir / "dest", fs::perms::owner_all);
  }
  // A session of the test user with the clipboard on, once its channel is ready.
  void connect() {
    h.emplace(dir.path());
    h->send_json(1, connect_request(server->port(), dir / "shm",
                                    {{"enable_clipboard", true},
                                     {"security_mode", "tls"},
                                     {"username", server->user()},
                                     {"password", server->password()}}));
    auto prompt = h->next_of(kCertPrompt);
    ASSERT_TRUE(prompt) << h->stderr_text();
    h->send_json(7, {{"req_id", prompt->json()["req_id"]}, {"accept", true}});
    ASSERT_TRUE(h->state("connected", "ready")) << h->stderr_text() << server->log();
    display = server->session_display();
    ASSERT_FALSE(display.empty()) << server->log();
    // xrdp's channel server starts with the session and only then says the clipboard is ready:
    // on a loaded machine that comes well after the desktop.
    ASSERT_TRUE(quarrin::testing::eventually(
        [&] { return h->stderr_text().find("CLIPRDR monitor ready") != std::string::npos; }, std::chrono::seconds(90)))
        << h->stderr_text() << server->log();
    session.emplace(server->session_env(display));
  }

  quarrin::testing::TempDir dir;
  std::optional<XrdpServer> server;
  std::optional<Helper> h;
  std::string display;
  std::optional<XClipboard> session;
};

TEST_F(RdpXrdp, TextBothWaysWithAnXvncSession) {
  ASSERT_NO_FATAL_FAILURE(connect());
  session->set("copied in the session\nsecond line \xc3\xa9");
  auto update = h->next_of(kClipboardUpdate);
  ASSERT_TRUE(update) << h->stderr_text();
  EXPECT_EQ(update->payload, "copied in the session\nsecond line \xc3\xa9");

  // xrdp hands the session the CR LF line ends of the clipboard channel.
  h->send(kText, "copied in Quarrin\nline \xe2\x82\xac \xe6\x97\xa5");
  EXPECT_TRUE(quarrin::testing::eventually([&] {
    return session->get() == std::optional<std::string>("copied in Quarrin\r\nline \xe2\x82\xac \xe6\x97\xa5");
  })) << session->get().value_or("(none)");
}

TEST_F(RdpXrdp, FilesCopiedInTheSessionAreFetched) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Files the session's user can read, in a folder of the test's own in that user's home.
  passwd* pw = getpwnam(server->user().c_str());
  ASSERT_NE(pw, nullptr);
  const fs::path home = pw->pw_dir;
  const fs::path src = home / ("quarrin-clip-" + std::to_string(getpid()));
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{src};
  fs::create_directories(src);
  std::mt19937 gen(7);
  std::string big(400'000, '\0');
  for (auto& c : big) c = static_cast<char>(gen());
  std::ofstream(src / "notes.txt") << "notes from the session\n";
  std::ofstream(src / "big.bin", std::ios::binary) << big;
  for (const auto& p : {src, src / "notes.txt", src / "big.bin"}) {
    ASSERT_EQ(chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  session->set("file://" + (src / "notes.txt").string() + "\nfile://" + (src / "big.bin").string() + "\n",
               "text/uri-list");
  auto list = h->next_of(kFileList);
  ASSERT_TRUE(list) << h->stderr_text();
  const json entries = list->json()["entries"];
  ASSERT_EQ(entries.size(), 2u) << list->payload;
  EXPECT_EQ(entries[0]["name"], "notes.txt");
  EXPECT_EQ(entries[1]["name"], "big.bin");
  EXPECT_EQ(entries[1]["size"], 400'000);
  for (std::uint32_t top : {0u, 1u}) {
    h->send_json(kFetch, {{"offer_id", list->json()["offer_id"]},
                          {"top_index", entries[top]["index"]},
                          {"dest_dir", (dir / "dest").string()}});
    auto ready = h->next_of(kFileReady);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->json()["ok"], true) << ready->payload;
  }
  std::stringstream a, b;
  a << std::ifstream(dir / "dest/notes.txt").rdbuf();
  b << std::ifstream(dir / "dest/big.bin", std::ios::binary).rdbuf();
  EXPECT_EQ(a.str(), "notes from the session\n");
  EXPECT_EQ(b.str(), big);
}

}  // namespace
