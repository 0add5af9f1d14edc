// The terminal pane's rules without a window: the failure card's classification (a table), the
// connecting card's texts and clock, the banner's subtitle, the overlay and focus choice.
#include <gtest/gtest.h>

#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/terminal/pane_rules.hpp"

namespace quarrin::app::pane {
namespace {

using namespace std::chrono_literals;

// One store for all tests, relying on English being the language of a new store. Tests that need
// Chinese make their own, because switching this one would change the texts expected by whichever
// tests run later.
LanguageStore& english() {
  static LanguageStore store;
  return store;
}

// An absent code or message stays distinct from an empty one, so the tests can pass either.
SessionInfo failed(std::optional<std::string> code, std::optional<std::string> message) {
  SessionInfo s;
  s.session_id = 7;
  s.state = SessionState::Error;
  s.error_code = std::move(code);
  s.error_message = std::move(message);
  return s;
}

// Port, user name, proxy and jump host keep their defaults; the address tests depend on that and
// set them one at a time.
HostItem host_with(CryptoProfile profile) {
  HostItem h;
  h.id = "h1";
  h.name = "box";
  h.hostname = "10.0.0.5";
  h.crypto_profile = profile;
  return h;
}

TEST(FailurePresentation, RowsAreTriedInOrderAndTipsFollowTheCryptoProfile) {
  // The legacy tip advises a mode that a Legacy host already has. The same cipher message
  // therefore gives the legacy tip on this host and the credential tip on the other.
  const HostItem modern = host_with(CryptoProfile::Modern);
  const HostItem legacy = host_with(CryptoProfile::Legacy);
  const std::string credential = "Tip: Check username, SSH key, or password credentials in Edit Host.";
  const std::string legacy_tip = "Tip: Older SSH servers may require Legacy Compatibility mode in Edit Host.";
  struct Case {
    const char* name;
    std::optional<std::string> code, message;
    const HostItem* host;
    std::string headline;
    // nullopt demands that there be no tip, which is why rows that leave the tip open need a
    // marker of their own.
    std::optional<std::string> tip;  // "" means: not checked
    // Not implied by the headline: a cancelled session can still carry the flag, while the tunnel
    // row reports it as false even though its message names the slot.
    bool slot;
  };
  // Many messages fit two rows, and the expected headline shows which is tried first: "proxy timed
  // out" is a timeout and "keychain auth" a failed login. A code does not outrank an earlier row
  // either, as TIMEOUT with a loopback-only message is still the tunnel's case. A new row
  // therefore has to be placed with the words of the others in mind.
  const std::vector<Case> cases = {
      {"lower-case code", "auth_failed", "", nullptr, "Authentication Failed", credential, false},
      {"cancel before timeout", std::nullopt, "Canceled after it timed out", nullptr, "Connection Cancelled",
       std::nullopt, false},
      {"tunnel before timeout", "TIMEOUT", "peer is loopback-only", nullptr, "Brisle Tunnel Restricted (Loopback-Only)",
       "", false},
      {"tunnel hides the slot", std::nullopt, "loopback only; code_slot", nullptr,
       "Brisle Tunnel Restricted (Loopback-Only)", "", false},
      {"slot before timeout", std::nullopt, "code_slot timeout", nullptr, "Sorvane Route Mismatch / Code Unavailable",
       "", true},
      {"cancelled keeps the hub flag", "CANCELLED", "code_slot gone", nullptr, "Connection Cancelled", std::nullopt,
       true},
      {"auth on a modern host", std::nullopt, "Permission denied (publickey)", &modern, "Authentication Failed",
       credential, false},
      {"auth and cipher: legacy tip", std::nullopt, "permission denied, cipher", &modern, "Authentication Failed",
       legacy_tip, false},
      {"legacy host keeps its tip", std::nullopt, "permission denied, cipher", &legacy, "Authentication Failed",
       credential, false},
      {"generic with legacy tip", std::nullopt, "no matching key exchange method", &modern, "Connection Failed",
       legacy_tip, false},
      {"generic on a legacy host", std::nullopt, "no matching key exchange method", &legacy, "Connection Failed",
       std::nullopt, false},
      {"generic without a host", std::nullopt, "no matching key exchange method", nullptr, "Connection Failed",
       std::nullopt, false},
      {"refused", std::nullopt, "connect: Connection refused", &modern, "Connection Refused",
       "Tip: Confirm the SSH daemon is running on the target host and port.", false},
      {"keychain before core", "CORE_OFFLINE", "keychain locked", nullptr, "Keyring Access Failed", "", false},
      {"core offline", "daemon_not_running", "", nullptr, "Core Engine Unavailable", "", false},
      {"timeout before proxy", std::nullopt, "proxy timed out", nullptr, "Connection Timed Out", "", false},
      {"auth before keychain", std::nullopt, "keychain auth", nullptr, "Authentication Failed", credential, false},
      // Host-key failures are named first, never as a failed login ("authenticity" holds "auth").
      {"changed host key", "host_key_rejected", "SSH host key verification failed: 127.0.0.1:2222", &modern,
       "Host Key Verification Failed", "", false},
      {"host key words under a generic code", "ssh_connect_failed", "host key verification failed for 127.0.0.1:2222",
       &modern, "Host Key Verification Failed", "", false},
      // A key accepted on a full disk is this machine's fault, not the server's key.
      {"full disk at a host key", "ssh_connect_failed",
       "SSH connection failed: no space left on the disk that holds Quarrin's data: the accepted key could not be "
       "recorded (127.0.0.1:2222)",
       &modern, "Disk Full", "Tip: Free space on the disk that holds Quarrin's data, then connect again.", false},
      // A peer that would not open a terminal is the peer's choice, not a server that is down.
      {"a peer's refusal", "ssh_connect_failed", "the peer refused to open a terminal: no such shell", nullptr,
       "Refused by the Peer",
       "Tip: The peer machine decides what this connection may do; ask its owner to allow terminals.", false},
      {"a peer's refusal, in Chinese", "ssh_connect_failed", "对端只允许此连接使用 View，不允许打开终端", nullptr,
       "Refused by the Peer",
       "Tip: The peer machine decides what this connection may do; ask its owner to allow terminals.", false},
      // A key exchange that found no common host key algorithm is not a host-key verification.
      {"key exchange by its code", "key_exchange_failed",
       "SSH protocol error: SSH connection to 127.0.0.1:2222 failed: kex error : no match for method server host "
       "key algo: server [ssh-rsa], client [ssh-ed25519]",
       &modern, "Connection Failed", legacy_tip, false},
      {"authenticity", std::nullopt, "The authenticity of host '[127.0.0.1]:2222' can't be established", nullptr,
       "Host Key Verification Failed", "", false},
      {"nothing known", std::nullopt, "   ", nullptr, "Connection Failed", std::nullopt, false},
      // The daemon's texts for a person who reads Chinese: the same rows.
      {"refused, in Chinese", "ssh_connect_failed", "SSH 连接失败：TCP 连接 127.0.0.2:22（127.0.0.2:22）：连接被拒绝",
       &modern, "Connection Refused", "Tip: Confirm the SSH daemon is running on the target host and port.", false},
      {"timed out, in Chinese", "ssh_connect_failed", "操作超时：TCP 连接 127.0.0.2:22 超时", nullptr,
       "Connection Timed Out", "", false},
      {"password refused, in Chinese", "ssh_connect_failed", "SSH 认证失败：u@h 的密码被拒绝", nullptr,
       "Authentication Failed", credential, false},
      {"cancelled, in Chinese", std::nullopt, "操作已取消：TCP 连接已取消", nullptr, "Connection Cancelled",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Names the table row in each failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    const auto p = build_failure_presentation(failed(c.code, c.message), c.host, english());
    EXPECT_EQ(p.headline, c.headline);
    // The comparison also runs for nullopt, so "Connection Cancelled" is checked to have no tip;
    // only the empty string skips it.
    if (!c.tip || !c.tip->empty()) {
      EXPECT_EQ(p.troubleshooting_tip, c.tip);
    }
    EXPECT_EQ(p.is_sorvane_slot_mismatch, c.slot);
  }
}

// A message of nothing but white space counts as missing and gives way to a sentence in the
// reader's language. Any other message is trimmed and shown untranslated, so " boom\n" stays
// "boom" in Chinese too.
TEST(FailurePresentation, DiagnosticTextFallsBackForBlankMessages) {
  LanguageStore chinese;
  chinese.set_language(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(failure_diagnostic_text(failed(std::nullopt, "  \n"), english()), "Unable to establish SSH session.");
  EXPECT_EQ(failure_diagnostic_text(failed(std::nullopt, "  \n"), chinese), "无法建立 SSH 会话。");
  EXPECT_EQ(failure_diagnostic_text(failed(std::nullopt, " boom\n"), chinese), "boom");
}

TEST(PasteBar, SaysHowMuchWentAndSinceWhenTheServerReadsNothing) {
  LanguageStore chinese;
  chinese.set_language(UiLanguage::SimplifiedChinese);
  // An invented time rather than the real clock: the text depends only on the distance between now
  // and unread_since, and the extra hour leaves room to subtract.
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  // 3 * 1024 * 1024 / 2 is 1572864 bytes, shown as 1.5 MiB of 8.0. The last field is empty while
  // no unread stretch is being timed.
  PasteProgress p{3 * 1024 * 1024 / 2, 8 * 1024 * 1024, std::nullopt};
  EXPECT_EQ(paste_progress_text(p, english(), now), "Sending paste: 1.5 of 8.0 MiB");
  EXPECT_EQ(paste_progress_text(p, chinese, now), "正在发送粘贴内容：已发送 1.5 MiB，共 8.0 MiB");
  p.unread_since = now - 500ms;
  EXPECT_EQ(paste_progress_text(p, english(), now), "Sending paste: 1.5 of 8.0 MiB") << "a pause is no stall yet";
  // Two seconds are past the point where a pause is called a stall, half a second is not; the
  // limit itself lies between the two and is not pinned here.
  p.unread_since = now - 2s;
  EXPECT_EQ(paste_progress_text(p, english(), now),
            "Sending paste: 1.5 of 8.0 MiB · the server has read nothing for 2 s");
  EXPECT_EQ(paste_progress_text(p, chinese, now),
            "正在发送粘贴内容：已发送 1.5 MiB，共 8.0 MiB · 服务器已有 2 秒未读取");
}

TEST(ConnectingCard, StageTextsDetailsAndAttempts) {
  SessionInfo s;
  // The stage is trimmed and matched without regard to case before its text is looked up.
  s.stage = "  SSH_Handshake \n";
  EXPECT_EQ(stage_description(s, english()), "Performing SSH handshake…");
  s.stage = "jump_hop";
  // A detail that is not blank replaces the stage's own text. The detail line then compares itself
  // with the description already shown and stays away if both are equal.
  s.stage_detail = "  hop 1/2 via bastion ";
  const auto text = stage_description(s, english());
  EXPECT_EQ(text, "hop 1/2 via bastion");
  EXPECT_EQ(stage_detail_line(s, text), std::nullopt);  // not repeated
  // A blank detail counts as none, so the stage's own text returns and there is no second line.
  s.stage_detail = " ";
  EXPECT_EQ(stage_description(s, english()), "Connecting via Jump Host…");
  EXPECT_EQ(stage_detail_line(s, "x"), std::nullopt);
  // For an unknown stage the session state decides: Reconnecting has a text of its own, and Error
  // falls back to the general one.
  s.stage = "mystery";
  s.state = SessionState::Reconnecting;
  EXPECT_EQ(stage_description(s, english()), "Reconnecting…");
  s.state = SessionState::Error;
  EXPECT_EQ(stage_description(s, english()), "Connecting…");

  // A first attempt wears no badge.
  s.attempt = 1;
  EXPECT_EQ(attempt_badge(s, english()), std::nullopt);
  s.attempt = 2;
  // A maximum below the current attempt is left out, since "2/1" would make no sense.
  s.max_attempts = 1;
  EXPECT_EQ(attempt_badge(s, english()), "Attempt 2");
  s.max_attempts = 5;
  EXPECT_EQ(attempt_badge(s, english()), "Attempt 2/5");
}

TEST(ConnectingCard, AddressRouteAndProxy) {
  SessionInfo s;
  // The session's own address is only a fallback: as long as the saved host has a hostname, the
  // text is built from the host's fields.
  s.host_addr = " qa@10.1.1.1:22 ";
  HostItem h = host_with(CryptoProfile::Modern);
  h.username = "root";
  // The port is still at its default here and is not shown; 2222 below is.
  EXPECT_EQ(target_address(s, &h), "root@10.0.0.5");
  h.port = 2222;
  EXPECT_EQ(target_address(s, &h), "root@10.0.0.5:2222");
  h.username = "";
  EXPECT_EQ(target_address(s, &h), "10.0.0.5:2222");
  // A blank hostname makes the saved host unusable for the address. The session's text is then
  // trimmed and shown as it stands, ":22" included.
  h.hostname = " ";
  EXPECT_EQ(target_address(s, &h), "qa@10.1.1.1:22");
  EXPECT_EQ(target_address(SessionInfo{}, nullptr), std::nullopt);

  EXPECT_EQ(proxy_display_label(&h, english()), std::nullopt);
  h.proxy_type = ProxyType::Socks5;
  h.proxy_addr = "  127.0.0.1:1080 ";
  EXPECT_EQ(proxy_display_label(&h, english()), "SOCKS5 (127.0.0.1:1080)");

  std::map<std::string, HostItem> hosts{{"j", host_with(CryptoProfile::Modern)}};
  hosts["j"].name = "bastion";
  EXPECT_EQ(jump_label(&h, hosts, english()), std::nullopt);
  h.jump_host_id = "j";
  EXPECT_EQ(jump_label(&h, hosts, english()), "Via bastion");
  // An id that is set but matches no host still means a jump host is used, so the general label
  // appears; only an unset id gives no label.
  h.jump_host_id = "";
  EXPECT_EQ(jump_label(&h, hosts, english()), "Via Jump Host");
}

// The environment badge: a saved host's own, a local shell's; an unsaved target never named one.
TEST(PaneRules, OnlyWhatNamedAnEnvironmentWearsItsBadge) {
  HostItem saved = host_with(CryptoProfile::Modern);
  // The saved host says Prod and the session Dev, so the expected badge shows that the host's
  // record wins.
  saved.env = HostEnv::Prod;
  SessionInfo s;
  s.host_id = saved.id;
  s.host_env = HostEnv::Dev;
  EXPECT_EQ(shown_environment(s, &saved), HostEnv::Prod);
  SessionInfo local;
  // A local shell has no host record, so here the session's own environment is used.
  local.host_id = std::string(local_terminal::kHostId);
  local.host_env = HostEnv::Local;
  EXPECT_EQ(shown_environment(local, nullptr), HostEnv::Local);
  SessionInfo unsaved;
  unsaved.host_id = "__ephemeral_ssh_1";
  unsaved.host_env = HostEnv::Dev;
  EXPECT_EQ(shown_environment(unsaved, nullptr), std::nullopt);
  // Even a record found under the temporary id, with Prod set, must not lend the session a badge.
  HostItem record = saved;
  record.id = unsaved.host_id;
  EXPECT_EQ(shown_environment(unsaved, &record), std::nullopt);
  // An ordinary id this time, so the is_ephemeral flag alone has to suppress the badge.
  unsaved.host_id = "gone";
  unsaved.is_ephemeral = true;
  EXPECT_EQ(shown_environment(unsaved, nullptr), std::nullopt);
}

TEST(ConnectingCard, ClockStartsAtCreationOnlyForARecentConnect) {
  const auto now = Clock::now();
  // Converts to milliseconds since the clock's epoch, the form created_at_ms holds. The lost
  // fraction is under a millisecond and does not alter the tenths in "30.0s".
  auto at = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  SessionInfo s;
  s.state = SessionState::Connecting;
  s.created_at_ms = at(now - 30s);
  const auto start = connect_clock_start(&s, now);
  ASSERT_TRUE(start);
  EXPECT_EQ(elapsed_label(*start, now), "30.0s");
  // Too old for this connect, so counting starts now instead of at 90 seconds; the age limit lies
  // somewhere between 30 and 90.
  s.created_at_ms = at(now - 90s);
  EXPECT_EQ(connect_clock_start(&s, now), now);
  // A creation time in the future, as after a clock change, is not used either.
  s.created_at_ms = at(now + 5s);
  EXPECT_EQ(connect_clock_start(&s, now), now);
  // The same creation time that was accepted above is ignored for a reconnect, which is timed from
  // now.
  s.created_at_ms = at(now - 30s);
  s.state = SessionState::Reconnecting;
  EXPECT_EQ(connect_clock_start(&s, now), now);
  s.state = SessionState::Connected;
  EXPECT_EQ(connect_clock_start(&s, now), std::nullopt);
  EXPECT_EQ(connect_clock_start(nullptr, now), std::nullopt);
  // A start later than now is shown as zero, not as a negative time.
  EXPECT_EQ(elapsed_label(now + 3s, now), "0.0s");
  EXPECT_EQ(elapsed_label(now - 3400ms, now), "3.4s");
}

TEST(DisconnectedBanner, SubtitleAndRestartForLocalShells) {
  SessionInfo s;
  s.error_message = "  Connection reset\n";
  EXPECT_EQ(disconnected_subtitle(s, english()), "Connection reset · Press ↵ to close");
  // With a blank message the stage supplies the reason. It is matched exactly here, unlike in
  // stage_description: "cancelled" gives a reason, while "Cancelled" leaves only the key hint.
  s.error_message = "   ";
  s.stage = "cancelled";
  EXPECT_EQ(disconnected_subtitle(s, english()), "Cancelled · Press ↵ to close");
  s.stage = "Cancelled";
  EXPECT_EQ(disconnected_subtitle(s, english()), "Press ↵ to close");
  s.host_id = std::string(local_terminal::kHostId);
  EXPECT_TRUE(is_local_session(s));
}

// A server's DISCONNECT reason cannot turn the card's own words after it around, nor hand its
// control bytes on: it is shown as plain text, one paragraph, in either language.
TEST(DisconnectedBanner, AServersReasonKeepsTheCardsWordsInTheirDirection) {
  SessionInfo s;
  s.error_message = "bye \u202Eeybdoog\u2066 \x1b[2J\x07\r\nfrom the server";
  const std::string plain = "bye \\u202Eeybdoog\\u2066 \\u001B[2J\\u0007 from the server";
  EXPECT_EQ(disconnected_subtitle(s, english()), plain + " · Press ↵ to close");
  EXPECT_EQ(failure_diagnostic_text(s, english()), plain);
  // The stage detail reaches the connecting card by another function and needs the same treatment.
  s.stage_detail = "hop \u202Ejump";
  EXPECT_EQ(stage_detail_line(s, "Connecting…"), "hop \\u202Ejump");
}

TEST(PaneRules, OverlayFocusReturnAndPlaceholders) {
  // With the first argument false nothing is laid over the terminal, not even for an error.
  EXPECT_EQ(overlay_for(false, SessionState::Error), Overlay::None);
  EXPECT_EQ(overlay_for(true, std::nullopt), Overlay::None);
  EXPECT_EQ(overlay_for(true, SessionState::Reconnecting), Overlay::Connecting);
  EXPECT_EQ(overlay_for(true, SessionState::Connected), Overlay::None);
  EXPECT_EQ(overlay_for(true, SessionState::Disconnected), Overlay::Disconnected);
  EXPECT_EQ(overlay_for(true, SessionState::Error), Overlay::Failure);

  // With nothing else open, focus is allowed without a session state and after a disconnect, but
  // refused in the two states whose cards are checked here. An open drawer refuses it even when
  // connected.
  EXPECT_TRUE(allow_terminal_auto_focus({}, std::nullopt));
  EXPECT_TRUE(allow_terminal_auto_focus({}, SessionState::Disconnected));
  EXPECT_FALSE(allow_terminal_auto_focus({}, SessionState::Connecting));
  EXPECT_FALSE(allow_terminal_auto_focus({}, SessionState::Error));
  EXPECT_FALSE(allow_terminal_auto_focus({.theme_drawer = true}, SessionState::Connected));

  using B = std::vector<std::uint8_t>;
  // Exactly one line end counts: CR, LF or CR LF. The reversed pair, a doubled CR and text before
  // the CR do not.
  for (const B& yes : {B{0x0D}, B{0x0A}, B{0x0D, 0x0A}}) EXPECT_TRUE(is_lone_return(yes));
  for (const B& no : {B{}, B{'l', 's', 0x0D}, B{0x0A, 0x0D}, B{0x0D, 0x0D}}) EXPECT_FALSE(is_lone_return(no));

  // Placeholder ids run from 0xA0000000 to 0xBFFFFFFF, directly after the ids of local shells, so
  // an id belongs to at most one of the two ranges.
  EXPECT_TRUE(is_pending_placeholder(0xA0000000u));
  EXPECT_TRUE(is_pending_placeholder(0xBFFFFFFFu));
  EXPECT_FALSE(is_pending_placeholder(0xC0000000u));
  EXPECT_FALSE(is_pending_placeholder(0x80000001u));

  // The gate is shared by the whole process, so the test uses a random id and removes it again to
  // leave no trace for other tests.
  auto& gate = PaneCloseGate::shared();
  const Uuid id = Uuid::random();
  EXPECT_TRUE(gate.insert(id));
  // The second insert reports false while the id is held, which is how a repeated close can be
  // told from the first.
  EXPECT_FALSE(gate.insert(id));
  gate.remove(id);
  EXPECT_FALSE(gate.contains(id));
}

}  // namespace
}  // namespace quarrin::app::pane
