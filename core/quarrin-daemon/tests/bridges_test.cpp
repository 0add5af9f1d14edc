// The event bridges: session events and PTY output to the application, port-forward statuses,
// and the auto-start of saved forwards against a real store.
#include "quarrin/daemon/bridges.hpp"
#include "quarrin/runtime/time.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
using protocol::Bytes;
using protocol::FrameType;
using Json = nlohmann::json;

// Runs the daemon's event bridges against fake sessions and forwards and looks at what comes out
// the other end. A test spawns one bridge, pushes events into the fakes' channels, then reads the
// frames a registered client of the hub receives, or the rules the fake forwards were asked to
// start. Bridges go into `tasks` and share one shutdown flag, which the teardown raises before it
// joins them.
class Bridges : public RuntimeTest {
 protected:
  void TearDown() override {
    // The flag goes first: a bridge that was not told to end would use up its whole five seconds
    // in the join. The join's result is dropped, so a bridge that fails to stop does not fail the
    // test here.
    flag_tx.send(true);
    for (auto& t : tasks) (void)run(t.join_for(5s));
  }
  // Two things can be missing: the outer optional is empty when the limit passes, the inner one
  // when the channel yields no frame. Both come back as nullopt, so a failed
  // `ASSERT_TRUE(next(rx))` does not say which it was.
  std::optional<Frame> next(ClientOutboundRx& rx, std::chrono::milliseconds limit = 10s) {
    auto r = run(rt::timeout(limit, rx.recv()));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }

  std::shared_ptr<GuiHub> hub = std::make_shared<GuiHub>();
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<FakeForwards> forwards = std::make_shared<FakeForwards>();
  ShutdownSender flag_tx = rt::watch::channel<bool>(false).first;
  // Members are initialized in the order they are declared, so this must stay below `flag_tx`,
  // which it subscribes to.
  ShutdownReceiver flag_rx = flag_tx.subscribe();
  std::vector<rt::JoinHandle<void>> tasks;
};

// The sequence number is a fixed filler; no test here looks at it.
SessionEvent state_event(std::uint32_t session, protocol::SessionState state) {
  protocol::SessionStateChangedEvent e;
  e.session_id = session;
  e.state = state;
  e.state_seq = 3;
  return SessionEvent{e};
}

TEST_F(Bridges, SessionEventsAndOutputReachTheApplication) {
  auto [id, rx] = hub->register_client();
  tasks.push_back(spawn_session_event_bridge(rt.executor(), sessions, hub, flag_rx));

  const Bytes out = Bytes::from_string("hello\r\n");
  // Output and control events travel through separate channels, so each frame is read before the
  // next event is sent; the test then relies on no order between the two.
  sessions->pty_bus.send_pty(5, out);
  auto pty = next(rx);
  ASSERT_TRUE(pty);
  EXPECT_EQ(pty->frame_type, FrameType::PtyOutput);
  EXPECT_EQ(pty->session_id, 5u);
  EXPECT_EQ(pty->payload.data(), out.data());  // the engine's buffer itself, not a copy

  sessions->control_tx.send(state_event(5, protocol::SessionState::Connected));
  auto ev = next(rx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->frame_type, FrameType::RpcEvent);
  // The session's id is checked twice, in the frame's own header and in the JSON payload below,
  // since the bridge has to fill both.
  EXPECT_EQ(ev->session_id, 5u);
  auto j = Json::parse(ev->payload.view());
  EXPECT_EQ(j["event"], "session.state_changed");
  EXPECT_EQ(j["payload"]["state"], "connected");
  EXPECT_EQ(j["payload"]["session_id"], 5);

  // Each further event uses another session id (6, then 7), so an id left over from an earlier
  // frame would show.
  protocol::SessionCwdChangedEvent cwd{6, "/srv"};
  sessions->control_tx.send(SessionEvent{cwd});
  auto cwd_frame = next(rx);
  ASSERT_TRUE(cwd_frame);
  EXPECT_EQ(cwd_frame->session_id, 6u);
  EXPECT_EQ(Json::parse(cwd_frame->payload.view())["event"], "session.cwd_changed");

  protocol::SftpTransferProgress progress;
  progress.session_id = 7;
  progress.transfer_id = "t";
  sessions->control_tx.send(SessionEvent{progress});
  auto progress_frame = next(rx);
  ASSERT_TRUE(progress_frame);
  EXPECT_EQ(progress_frame->session_id, 7u);
  EXPECT_EQ(Json::parse(progress_frame->payload.view())["event"], "sftp.transfer_progress");
}

TEST_F(Bridges, EndedSessionLosesItsInlineSecretsBeforeTheEventLeaves) {
  auto [id, rx] = hub->register_client();
  protocol::CredentialSecret s;
  s.password = SecretString("pw");
  // Both references hold the same secret; what sets them apart is the session each is bound to
  // below.
  const std::string gone_ref = hub->register_ephemeral_credential(s);
  const std::string kept_ref = hub->register_ephemeral_credential(s);
  hub->bind_ephemeral_credentials_to_session(8, {gone_ref});
  hub->bind_ephemeral_credentials_to_session(9, {kept_ref});
  // Session 8 gets no such entry, and that decides the outcome: its secret goes, while that of 9
  // stays though its state is an ended one too.
  sessions->infos[9] = protocol::SessionInfo{};  // the manager still knows session 9
  tasks.push_back(spawn_session_event_bridge(rt.executor(), sessions, hub, flag_rx));

  sessions->control_tx.send(state_event(8, protocol::SessionState::Error));
  sessions->control_tx.send(state_event(9, protocol::SessionState::Disconnected));
  // The frame is awaited first and the lookup made right after, without polling: the secret must
  // already be gone when the event can be read. A bridge that sent first and cleaned up later
  // could fail here.
  ASSERT_TRUE(next(rx));
  EXPECT_FALSE(hub->lookup_ephemeral_credential(gone_ref));
  ASSERT_TRUE(next(rx));
  EXPECT_TRUE(hub->lookup_ephemeral_credential(kept_ref));
}

TEST_F(Bridges, PortForwardStatusBecomesAnEventWithoutSession) {
  auto [id, rx] = hub->register_client();
  tasks.push_back(spawn_port_forward_event_bridge(rt.executor(), forwards, hub, flag_rx));
  // Built as a stopped status for its ids, then set to active, so the state seen in the payload is
  // the one set here.
  auto status = protocol::PortForwardRuntimeStatus::stopped("pf-1", "h-1");
  status.state = protocol::PortForwardState::Active;
  forwards->status_tx.send(status);
  auto f = next(rx);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->session_id, 0u);
  auto j = Json::parse(f->payload.view());
  EXPECT_EQ(j["event"], "port_forward.status_changed");
  EXPECT_EQ(j["payload"]["id"], "pf-1");
  EXPECT_EQ(j["payload"]["state"], "active");

  flag_tx.send(true);  // the flag ends every bridge
  // Asserted here because the teardown ignores whether its joins succeed. It is polled, since the
  // bridge ends on its own executor some time after the flag is raised.
  EXPECT_TRUE(eventually([&] { return tasks.back().is_finished(); }));
}

TEST_F(Bridges, ConnectedSessionStartsItsHostsAutoStartForwards) {
  TempDir dir;
  auto store = storage::Storage::open((dir / "q.db").string());
  protocol::UpsertHostInput jump_in;
  jump_in.name = "jump";
  jump_in.hostname = "jump.example";
  jump_in.username = "u";
  protocol::Host jump = store.create_host(jump_in);
  protocol::UpsertHostInput host_in = jump_in;
  host_in.name = "web";
  host_in.hostname = "web.example";
  // This link makes the expected chain two hops long: the jump host, then the host itself.
  host_in.jump_host_id = jump.id;
  protocol::Host host = store.create_host(host_in);
  // The rules differ only in id and `auto_start`; they can share one bind port because the fake
  // engine stands where the real one would listen.
  auto rule = [&](std::string rule_id, bool auto_start) {
    protocol::PortForward pf;
    pf.id = std::move(rule_id);
    pf.host_id = host.id;
    pf.bind_addr = "127.0.0.1";
    pf.bind_port = 18080;
    pf.target_host = "localhost";
    pf.target_port = 80;
    pf.auto_start = auto_start;
    store.upsert_port_forward(pf);
  };
  rule("manual", false);
  rule("auto", true);
  rule("fails", true);

  auto info = [&](std::uint32_t sid, std::string host_id, bool ephemeral) {
    protocol::SessionInfo i;
    i.session_id = sid;
    i.host_id = std::move(host_id);
    i.is_ephemeral = ephemeral;
    sessions->infos[sid] = i;
  };
  info(1, host.id, false);
  info(2, host.id, true);             // an ephemeral session never starts forwards
  info(3, "__ephemeral_abc", false);  // nor does an unsaved host
  tasks.push_back(spawn_auto_start_port_forwards_bridge(rt.executor(), sessions, forwards, store, flag_rx));

  // Of these five events only the last should start anything: this one has the right session but
  // not yet the Connected state, and the three between have the right state but an unfit session.
  sessions->control_tx.send(state_event(1, protocol::SessionState::Connecting));
  sessions->control_tx.send(state_event(2, protocol::SessionState::Connected));
  sessions->control_tx.send(state_event(3, protocol::SessionState::Connected));
  sessions->control_tx.send(state_event(4, protocol::SessionState::Connected));  // unknown session
  sessions->control_tx.send(state_event(1, protocol::SessionState::Connected));
  ASSERT_TRUE(eventually([&] { return forwards->started_rules().size() == 2; }));
  // The wait above ends as soon as two starts are seen. This pause gives a wrong third one time to
  // appear; without it the test could pass too early.
  std::this_thread::sleep_for(200ms);
  auto started = forwards->started_rules();
  // Sorted because the order in which the rules start is not part of what is checked. Each pair is
  // a rule's id and the length of its chain; had session 2 counted as well, there would be four
  // entries instead of two.
  std::sort(started.begin(), started.end());
  // Only the auto-start rules, each with the two-hop chain (jump host first, the host last).
  EXPECT_EQ(started, (std::vector<std::pair<std::string, std::size_t>>{{"auto", 2}, {"fails", 2}}));
}

}  // namespace
}  // namespace quarrin::daemon
