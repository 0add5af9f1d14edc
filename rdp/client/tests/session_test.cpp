// The session in this process, where the tests can look inside: what a server's desktop resize
// does to the surface, the worker's health, and that after every attempt, successful or not, no
// password or token is left in FreeRDP's settings or in the request.
#include <freerdp/settings.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/testing/files.hpp"
#include "quarrin/testing/peers.hpp"
#include "rdp_peers.hpp"
#include "session_internal.hpp"

using namespace quarrin::rdp;
namespace peers = quarrin::rdp::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A session on a pipe whose frames a thread reads, accepting every certificate prompt.
struct Live {
  Live() {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(pipe(fds), 0);
    writer = std::make_unique<FrameWriter>(fds[1]);
    s = rdp_session_create(writer.get());
    reader = std::thread([this] {
      Frame f;
      while (read_frame_unbuffered(fds[0], f).has_frame()) {
        const int type = f.type();
        const std::string payload(f.text());
        f.clear();
        if (type == 133 && accept) {
          const CertDecision d{json::parse(payload)["req_id"].get<std::uint64_t>(), true, false};
          rdp_session_cert_decision(s, &d);
        }
        if (type == 129) {
          std::lock_guard lock(mutex);
          states.push_back(json::parse(payload));
        }
      }
    });
  }
  ~Live() {
    rdp_session_destroy(s);
    writer->close();
    close(fds[1]);
    reader.join();
    close(fds[0]);
  }
  bool has_state(const std::string& state, const std::string& stage, int times = 1) {
    return quarrin::testing::eventually([&] {
      std::lock_guard lock(mutex);
      int seen = 0;
      for (const auto& j : states) seen += j["state"] == state && j["stage"] == stage ? 1 : 0;
      return seen >= times;
    });
  }
  int fds[2];
  std::unique_ptr<FrameWriter> writer;
  rdp_session* s = nullptr;
  std::thread reader;
  std::atomic<bool> accept{true};
  std::mutex mutex;
  std::vector<json> states;
};

TEST(RdpSession, AnOutOfRangeDesktopResizeIsRefusedAndTheSurfaceStays) {
  quarrin::testing::TempDir dir;
  Live live;
  std::snprintf(live.s->shm_dir, sizeof live.s->shm_dir, "%s", dir.path().c_str());
  ASSERT_TRUE(surface_recreate(&live.s->surface, live.s->shm_dir, 1024, 768));
  const std::string path = live.s->surface.shm.path();

  tovan_context ctx{};
  ctx.session = live.s;
  rdpSettings* settings = freerdp_settings_new(0);
  ctx.common.context.settings = settings;
  for (auto [w, h] : {std::pair{0u, 0u}, {8000u, 600u}, {1024u, 100u}, {319u, 600u}, {1024u, 4321u}}) {
    freerdp_settings_set_uint32(settings, FreeRDP_DesktopWidth, w);
    freerdp_settings_set_uint32(settings, FreeRDP_DesktopHeight, h);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(tovan_desktop_resize(&ctx.common.context));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quarrin-rdp] Rejecting out-of-range DesktopResize " +
                                                            std::to_string(w) + "x" + std::to_string(h) + "\n");
  }
  // The last refused size is kept for the session's end.
  EXPECT_TRUE(live.s->desktop_refused.load());
  EXPECT_EQ(live.s->refused_desktop.load(), (std::uint64_t{1024} << 32) | 4321u);
  EXPECT_EQ(live.s->surface.shm.generation(), 1u);
  EXPECT_EQ(std::string(live.s->surface.shm.path()), path);
  EXPECT_TRUE(fs::exists(path));
  freerdp_settings_free(settings);
}

TEST(RdpSession, TheHealthCheckCountsOnlyAStreamingWorkersSilence) {
  Live live;
  static std::atomic<std::int64_t> now{0};
  rdp_session_test_hooks hooks;
  hooks.clock = [](void*) { return now.load(); };
  rdp_session_set_test_hooks(live.s, hooks);
  now = 100'000'000'000;
  live.s->last_tick = now - 11'000'000'000;
  EXPECT_TRUE(rdp_session_is_worker_healthy(live.s));  // not streaming: a prompt may wait 100 s
  live.s->streaming = true;
  EXPECT_FALSE(rdp_session_is_worker_healthy(live.s));
  live.s->last_tick = now - 10'000'000'000;
  EXPECT_TRUE(rdp_session_is_worker_healthy(live.s));  // exactly 10 s is still healthy
  live.s->last_tick = now + 5;
  EXPECT_TRUE(rdp_session_is_worker_healthy(live.s));  // a tick in the future
  live.s->streaming = false;
}

// What an attempt leaves behind, seen at its very end.
struct Leftovers {
  std::mutex mutex;
  int attempts = 0;
  std::vector<std::string> found;

  static void check(void* self, rdp_settings* raw, const ConnectParams* p) {
    auto* l = static_cast<Leftovers*>(self);
    auto* settings = reinterpret_cast<rdpSettings*>(raw);
    std::lock_guard lock(l->mutex);
    l->attempts += 1;
    for (auto [key, name] : {std::pair{FreeRDP_Password, "Password"},
                             {FreeRDP_GatewayPassword, "GatewayPassword"},
                             {FreeRDP_GatewayAccessToken, "GatewayAccessToken"},
                             {FreeRDP_PreconnectionBlob, "PreconnectionBlob"},
                             {FreeRDP_AlternateShell, "AlternateShell"}}) {
      if (freerdp_settings_get_string(settings, key) != nullptr) l->found.push_back(name);
    }
    if (settings->LoadBalanceInfo != nullptr || settings->LoadBalanceInfoLength != 0)
      l->found.push_back("LoadBalanceInfo");
    if (settings->RedirectionPassword != nullptr) l->found.push_back("RedirectionPassword");
    if (settings->RedirectionTsvUrl != nullptr) l->found.push_back("RedirectionTsvUrl");
    auto zero = [](const char* field, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (field[i] != 0) return false;
      }
      return true;
    };
    if (!zero(p->password, sizeof p->password)) l->found.push_back("request password");
    if (!zero(p->gateway_password, sizeof p->gateway_password)) l->found.push_back("request gateway password");
    if (!zero(p->load_balance_info, sizeof p->load_balance_info)) l->found.push_back("request load-balancing info");
    if (!zero(p->pcb, sizeof p->pcb)) l->found.push_back("request preconnection blob");
    if (!zero(p->alternate_shell, sizeof p->alternate_shell)) l->found.push_back("request alternate shell");
    if (!zero(p->gateway_access_token, sizeof p->gateway_access_token)) l->found.push_back("request token");
  }
};

// A request with secrets in it; with `bastion` also those a bastion takes, which a plain server
// does not understand (a preconnection PDU, a load-balancing cookie) and a gateway's.
std::unique_ptr<ConnectParams> secret_request(std::uint16_t port, const fs::path& shm, bool bastion) {
  auto p = std::make_unique<ConnectParams>();
  json extra = {
      {"password", "rdp-secret"}, {"username", "alice"}, {"alternate_shell", "shell-secret"}, {"security_mode", "tls"}};
  if (bastion) {
    extra["load_balance_info"] = "lb-secret";
    extra["pcb"] = "pcb-secret";
    extra["gateway_hostname"] = "127.0.0.1";
    extra["gateway_port"] = port;
    extra["gateway_password"] = "gw-secret";
    extra["gateway_access_token"] = "token-secret";
  }
  const std::string text = peers::connect_request(port, shm, extra).dump();
  EXPECT_TRUE(parse_connect({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, *p));
  return p;
}

TEST(RdpSession, NoSecretOutlivesAnAttempt) {
  quarrin::testing::TempDir dir;
  peers::XServer x(dir.path());
  peers::ShadowServer shadow(x, dir.path(), {});
  QUARRIN_NEED_PEER(shadow.unavailable_reason());
  fs::create_directory(dir / "shm");
  Live live;
  Leftovers leftovers;
  rdp_session_test_hooks hooks;
  hooks.attempt_end = &Leftovers::check;
  hooks.attempt_end_context = &leftovers;
  rdp_session_set_test_hooks(live.s, hooks);

  // Connected, then disconnected.
  auto p = secret_request(shadow.port(), dir / "shm", false);
  ASSERT_TRUE(rdp_session_connect(live.s, p.get()));
  EXPECT_EQ(p->password[0], '\0');  // the caller's copy is wiped at once
  ASSERT_TRUE(live.has_state("connected", "ready")) << shadow.log();
  EXPECT_EQ(live.s->params.password[0], '\0');
  rdp_session_disconnect(live.s);
  // Refused certificate.
  live.accept = false;
  const rdp_session_test_hooks short_prompt = [&] {
    rdp_session_test_hooks h = hooks;
    h.cert_prompt_timeout_ns = 200'000'000;
    return h;
  }();
  rdp_session_set_test_hooks(live.s, short_prompt);
  p = secret_request(shadow.port(), dir / "shm", false);
  ASSERT_TRUE(rdp_session_connect(live.s, p.get()));
  ASSERT_TRUE(live.has_state("error", "connect"));
  rdp_session_disconnect(live.s);
  // Nothing listening, through a gateway.
  p = secret_request(peers::free_port(), dir / "shm", true);
  ASSERT_TRUE(rdp_session_connect(live.s, p.get()));
  ASSERT_TRUE(live.has_state("error", "connect", 2));
  rdp_session_disconnect(live.s);
  // Settings refused (a request the parser would never let through).
  p = secret_request(shadow.port(), dir / "shm", true);
  p->load_balance_info[0] = '\x01';
  ASSERT_TRUE(rdp_session_connect(live.s, p.get()));
  ASSERT_TRUE(live.has_state("error", "config"));
  rdp_session_disconnect(live.s);

  std::lock_guard lock(leftovers.mutex);
  EXPECT_EQ(leftovers.attempts, 4);
  for (const auto& what : leftovers.found) ADD_FAILURE() << what << " outlived an attempt";
}

}  // namespace
