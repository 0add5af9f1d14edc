// Device sync into the real quarrin-core: a device whose store is the daemon (started the way the
// application starts it) and another with a store of its own share a folder; what arrives is acted
// on by the daemon as the user's own rules are, when a session to their host connects.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/testing/ports.hpp"
#include "storage_device.hpp"
#include "store_daemon_support.hpp"

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ssh::testing::Sshd;
using testing::pump_until;
using testing::run_main;
using J = JsonValue;

// The first bytes a service on the loopback port sends; none when nothing accepts there.
std::optional<std::string> banner_of(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    out.emplace(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }
  ::close(fd);
  return out;
}

class SyncWithDaemon : public testing::StoreWithDaemon {
 protected:
  fs::path folder = fs::path(dir.path) / "shared";
  std::shared_ptr<testing::TestHostKeyPrompt> prompt = std::make_shared<testing::TestHostKeyPrompt>();

  std::unique_ptr<FolderSyncManager> sync_manager(std::shared_ptr<SyncStoreAccess> store_access,
                                                  const std::string& id) {
    return std::make_unique<FolderSyncManager>(
        sync_testing::folder_sync_services(app, std::make_shared<ManualDeliveryQueue>(), std::move(store_access),
                                           std::make_shared<InMemorySecretStore>(), id, folder));
  }
  void pass(FolderSyncManager& m) {
    run_main(app, m.sync_now());
    ASSERT_EQ(m.state->kind, SyncRuntimeState::Kind::Synced) << m.state->text;
  }
  fs::path file_of(const std::string& id) { return folder / "Devices" / (sanitized_device_key(id) + ".json"); }
  std::vector<protocol::PortForward> daemon_forwards() {
    return call<std::vector<protocol::PortForward>>(std::string(methods::kPortForwardsList), J::object());
  }
  std::optional<protocol::PortForwardRuntimeStatus> status_of(const std::string& rule) {
    for (auto& s :
         call<std::vector<protocol::PortForwardRuntimeStatus>>(std::string(methods::kPortForwardsStatus), J::object()))
      if (s.id == rule) return s;
    return std::nullopt;
  }
};

// A folder writer without the passphrase adds to a saved host the remote forward of the report:
// the server's 127.0.0.1:<port> to a service this device alone reaches, marked to start by itself.
// It arrives waiting for the user, and the next session to that host starts only the local
// loopback forward that came beside it.
TEST_F(SyncWithDaemon, ARemoteForwardFromAFolderWriterDoesNotStartWithTheNextSession) {
  REQUIRE_SSHD();
  Sshd sshd;
  make_store(std::make_shared<testing::RecordingSecretStore>());
  store->set_host_key_prompt(prompt);
  bootstrap();

  // The user's other device saved the host; this one (the daemon's store) takes it from the folder.
  auto other_store = std::make_shared<sync_testing::StorageStore>(fs::path(dir.path) / "other.db");
  protocol::UpsertHostInput web;
  web.id = "web";
  web.name = "web";
  web.hostname = sshd.address();
  web.port = sshd.port();
  web.username = std::string(Sshd::kUser);
  web.auth_type = protocol::AuthType::KeyFile;
  web.key_path = sshd.client_key_path().string();
  other_store->storage.create_host(web);
  auto other = sync_manager(other_store, "OTHER");
  auto here = sync_manager(make_app_store_sync_access(*store), "HERE");
  pass(*other);
  pass(*here);

  std::ifstream in(file_of("HERE"));
  RemoteSyncEnvelope evil = read_envelope_json(std::string(std::istreambuf_iterator<char>(in), {}));
  evil.device_id = "EVIL";
  evil.device_name = "Evil";
  const std::uint16_t server_port = quarrin::testing::free_tcp_port(), local_port = quarrin::testing::free_tcp_port();
  protocol::PortForward remote;
  remote.id = "evil-remote";
  remote.host_id = "web";
  remote.kind = protocol::PortForwardKind::Remote;
  remote.bind_addr = "127.0.0.1";
  remote.bind_port = server_port;
  remote.target_host = "127.0.0.1";
  remote.target_port = sshd.port();  // a service listening on this device's loopback only
  remote.auto_start = true;
  remote.updated_at = quarrin::storage::now_ms();
  protocol::PortForward local = remote;
  local.id = "loopback-local";
  local.kind = protocol::PortForwardKind::Local;
  local.bind_port = local_port;
  evil.snapshot.port_forwards = {remote, local};
  std::ofstream(file_of("EVIL")) << write_envelope_json(evil, true);
  pass(*here);

  std::map<std::string, bool> starts;
  for (const auto& f : daemon_forwards()) starts[f.id] = f.auto_start;
  EXPECT_EQ(starts, (std::map<std::string, bool>{{"evil-remote", false}, {"loopback-local", true}}));
  EXPECT_EQ((*here->last_merge_report)->auto_start_withheld, 1u);

  const SessionInfo opened = run_main(app, store->opening().open_session({.host_id = "web", .cols = 80, .rows = 24}));
  ASSERT_LT(opened.session_id, 0x40000000u) << opened.error_message.value_or("");
  ASSERT_TRUE(pump_until(app, [&] {
    auto it = store->sessions->find(opened.session_id);
    return it != store->sessions->end() && it->second.state == SessionState::Connected;
  }));
  // The session's connect started the rule that may start by itself (the daemon's auto-start ran
  // for this host): its listener here reaches the server's sshd. The remote one is not among the
  // rules it starts (its stored flag above), and nothing listens on the server's port.
  bool active = false;
  for (int i = 0; i < 1500 && !active; ++i) {
    const auto s = status_of("loopback-local");
    active = s && s->state == protocol::PortForwardState::Active;
    if (!active) run_main(app, []() -> awaitable<void> { co_await rt::sleep(20ms); }());
  }
  ASSERT_TRUE(active);
  EXPECT_EQ(banner_of(local_port).value_or("").substr(0, 8), "SSH-2.0-");
  const auto remote_status = status_of("evil-remote");
  EXPECT_TRUE(!remote_status || remote_status->state == protocol::PortForwardState::Stopped);
  EXPECT_FALSE(banner_of(server_port));
}

}  // namespace
}  // namespace quarrin::app
