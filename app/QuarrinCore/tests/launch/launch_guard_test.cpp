// The Launch Guard sheet's values and answers without a display: risk rows, origin labels, the
// caller label, when the trust box is offered, the command preview, the queue indicators, keys,
// and the box unticked for a new request.
#include <gtest/gtest.h>

#include "quarrin/app/launch/launch_guard_model.hpp"

namespace quarrin::app {
namespace {

namespace G = launch_guard;

// Low risk and a trust host by default, so the trust box is on offer unless a test changes one of
// the two. Each call builds a separate request: the model takes two results as different requests
// even though the fields set here are equal. The summary also differs from the target's display
// string, which the summary line check relies on.
ExternalLaunchRequest ssh_request(ExternalLaunchRisk risk = ExternalLaunchRisk::Low,
                                  std::optional<std::string> trust = "srv1") {
  ExternalLaunchRequest r;
  EphemeralSshLaunchSpec spec;
  spec.hostname = "srv1";
  spec.username = "bob";
  r.payload = spec;
  r.risk = risk;
  r.target_host_for_trust = std::move(trust);
  r.raw_summary = "ssh://bob@srv1";
  return r;
}

// Sets no trust host and High risk; a test that needs other values changes them on the result. The
// summary is the one parameter because the command preview depends on whether it differs from
// display_command.
ExternalLaunchRequest local_request(std::string summary) {
  ExternalLaunchRequest r;
  LocalCommandLaunchSpec spec;
  spec.executable = "/bin/echo";
  spec.arguments = {"hi"};
  spec.display_command = "/bin/echo hi";
  r.payload = spec;
  r.risk = ExternalLaunchRisk::High;
  r.origin = ExternalLaunchOrigin::CliSocket;
  r.raw_summary = std::move(summary);
  return r;
}

TEST(LaunchGuardSheet, RiskRowsAndOrigins) {
  using T = G::Tint;
  // The expected look of one risk level. The title also labels the failure messages of the checks
  // below, which is why its own check carries no label.
  struct Row {
    ExternalLaunchRisk risk;
    std::string title;
    T colour;
    std::string shield;
    bool solid;
    T approve;
    std::string reason_icon;
  };
  // High alone has the solid badge, the alert shield and the crimson approve button. Blocked
  // shares its crimson colour but otherwise keeps the shield, badge and approve tint of the lower
  // levels.
  const Row rows[] = {
      {ExternalLaunchRisk::Low, "LOW", T::SeaGlassTeal, "shield-half-check", false, T::SeaGlassTeal, "info-filled"},
      {ExternalLaunchRisk::Medium, "MEDIUM", T::WarnAmber, "shield-half-check", false, T::SeaGlassTeal, "alert-filled"},
      {ExternalLaunchRisk::High, "HIGH", T::ProdCrimson, "shield-alert-filled", true, T::ProdCrimson, "alert-filled"},
      {ExternalLaunchRisk::Blocked, "BLOCKED", T::ProdCrimson, "shield-half-check", false, T::SeaGlassTeal,
       "alert-filled"},
  };
  for (const auto& row : rows) {
    const auto p = G::risk_presentation(row.risk);
    EXPECT_EQ(p.title, row.title);
    EXPECT_EQ(p.colour, row.colour) << row.title;
    EXPECT_EQ(p.shield_icon, row.shield) << row.title;
    EXPECT_EQ(p.solid_badge, row.solid) << row.title;
    EXPECT_EQ(p.approve_tint, row.approve) << row.title;
    EXPECT_EQ(p.reason_icon, row.reason_icon) << row.title;
  }
  // The badge puts a prefix before the level's title, so Medium gives "RISK: MEDIUM".
  EXPECT_EQ(G::texts(ssh_request(ExternalLaunchRisk::Medium)).risk_badge, "RISK: MEDIUM");

  const std::pair<ExternalLaunchOrigin, G::OriginBadge> origins[] = {
      {ExternalLaunchOrigin::UrlScheme, {"globe", "Browser / URL"}},
      {ExternalLaunchOrigin::DocumentFile, {"file-settings-filled", "Bastion File"}},
      {ExternalLaunchOrigin::CliSocket, {"terminal-filled", "CLI"}},
      {ExternalLaunchOrigin::DBusScript, {"script-filled", "D-Bus Script"}},
      {ExternalLaunchOrigin::BridgeStub, {"link-filled", "Bridge"}},
  };
  // No language is passed here, so these rows also fix English as the default.
  for (const auto& [origin, badge] : origins) EXPECT_EQ(G::origin_badge(origin), badge);
  // The fixed labels stay in Chinese; the paired ones change.
  EXPECT_EQ(G::origin_badge(ExternalLaunchOrigin::CliSocket, UiLanguage::SimplifiedChinese).label, "CLI");
  // Only a difference from the English label is required, which leaves the translation free to be
  // reworded.
  EXPECT_NE(G::origin_badge(ExternalLaunchOrigin::UrlScheme, UiLanguage::SimplifiedChinese).label, "Browser / URL");
}

TEST(LaunchGuardSheet, RiskNotesInTheInterfaceLanguage) {
  // Each note the launch checks, the ssh option reader and the policy write, with what it quotes.
  const std::pair<std::string, std::string> notes[] = {
      {"External quarrin://exec link requested local process execution", ""},
      {"Specifies a local private key path (/home/u/.ssh/id_ed25519)", "/home/u/.ssh/id_ed25519"},
      {"Routes through custom ProxyJump (bastion:2222)", "bastion:2222"},
      {"Routes through RD Gateway (gw.example)", "gw.example"},
      {"ProxyCommand runs a local program: nc %h %p", "nc %h %p"},
      {"-F reads ssh settings, which can run local programs, from /tmp/cfg", "/tmp/cfg"},
      {"-o runs local programs: x", "x"},
      {"host policy is strict_approve; all commands require approval", ""},
      {"command 'curl' is not in the L1 read-only allowlist", "'curl'"},
  };
  for (const auto& [note, quoted] : notes) {
    // English returns the note exactly as written, so the notes themselves are the English
    // wording.
    EXPECT_EQ(G::risk_reason_text(note, UiLanguage::English), note);
    const std::string zh = G::risk_reason_text(note, UiLanguage::SimplifiedChinese);
    EXPECT_NE(zh, note);
    // Translation must carry the quoted detail over unchanged: the Chinese text for the ProxyJump
    // note still contains "bastion:2222", so the user sees which host is meant.
    EXPECT_NE(zh.find(quoted), std::string::npos) << zh;
  }
  // A note that matches no known wording comes back as it is, so a reason without a translation is
  // still shown.
  EXPECT_EQ(G::risk_reason_text("a note of another kind", UiLanguage::SimplifiedChinese), "a note of another kind");
}

TEST(LaunchGuardSheet, CallerLabels) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::int32_t> pid;
    std::optional<std::string> label;
  };
  // Name and PID are each optional: both give "bash (PID 42)", one alone gives just that part, and
  // neither gives no label. The name is not trimmed, so " x " keeps its spaces.
  const Case cases[] = {
      {"bash", 42, "bash (PID 42)"}, {"bash", std::nullopt, "bash"},
      {std::nullopt, 42, "PID 42"},  {std::nullopt, std::nullopt, std::nullopt},
      {"", 42, std::nullopt},        {" x ", std::nullopt, " x "},
  };
  for (const auto& c : cases) {
    auto r = ssh_request();
    r.caller_name = c.name;
    r.caller_pid = c.pid;
    EXPECT_EQ(G::caller_label(r), c.label);
  }
}

TEST(LaunchGuardSheet, TrustOffer) {
  // Medium risk still allows the offer, so with these requests the host text alone decides.
  auto rdp = [](std::optional<std::string> trust) {
    ExternalLaunchRequest r;
    r.payload = EphemeralRdpLaunchSpec{};
    r.risk = ExternalLaunchRisk::Medium;
    r.target_host_for_trust = std::move(trust);
    return r;
  };
  // Both kinds of peer get the same trust host, so a different answer can come only from the
  // target kind.
  auto peer = [](BrisleTargetKind kind) {
    ExternalLaunchRequest r;
    EphemeralBrisleLaunchSpec spec;
    spec.target_kind = kind;
    r.payload = spec;
    r.target_host_for_trust = "123456789";
    return r;
  };
  EXPECT_EQ(G::trust_host(ssh_request()), "srv1");
  // The host is still "srv1" here; the raised risk alone withdraws the offer.
  EXPECT_FALSE(G::can_offer_domain_trust(ssh_request(ExternalLaunchRisk::High)));
  EXPECT_FALSE(G::can_offer_domain_trust(ssh_request(ExternalLaunchRisk::Blocked)));
  // Whitespace is trimmed at both ends before the host is used, so a trusted entry would not carry
  // the stray newline.
  EXPECT_EQ(G::trust_host(rdp("  gw.example.net \n")), "gw.example.net");
  // Text that trims away to nothing counts as no host, the same as a missing one.
  EXPECT_FALSE(G::can_offer_domain_trust(rdp(" \t ")));
  EXPECT_FALSE(G::can_offer_domain_trust(rdp(std::nullopt)));
  EXPECT_FALSE(G::can_offer_domain_trust(peer(BrisleTargetKind::EphemeralCode)));
  EXPECT_TRUE(G::can_offer_domain_trust(peer(BrisleTargetKind::DeviceId)));
  auto local = local_request("");
  // Low risk and a host would be enough for an ssh request. With both set, the refusal shows that
  // a local command gets no trust offer because of its payload.
  local.risk = ExternalLaunchRisk::Low;
  local.target_host_for_trust = "srv1";
  EXPECT_FALSE(G::can_offer_domain_trust(local));
  EXPECT_EQ(G::trust_tooltip("h"),
            "Trusts exact host h for LOW/MEDIUM launches. Use '*.domain' in Settings to "
            "trust subdomains.");
}

TEST(LaunchGuardSheet, PreviewAndDestination) {
  // The summary is trimmed before it is compared with the command, so " /bin/echo hi\n" counts as
  // the same text and is not shown twice.
  EXPECT_EQ(G::command_preview_text(local_request(" /bin/echo hi\n")), "/bin/echo hi");
  EXPECT_EQ(G::command_preview_text(local_request("quarrin://exec?cmd=/bin/echo&arg=hi")),
            "/bin/echo hi\n\n# Source Summary\nquarrin://exec?cmd=/bin/echo&arg=hi");
  // Only the heading is translated; the command and the source summary must stay exactly as they
  // would run or were received.
  EXPECT_EQ(
      G::command_preview_text(local_request("quarrin://exec?cmd=/bin/echo&arg=hi"), UiLanguage::SimplifiedChinese),
      "/bin/echo hi\n\n# 来源摘要\nquarrin://exec?cmd=/bin/echo&arg=hi");
  const auto t = G::texts(local_request(""));
  EXPECT_EQ(t.approve, "Execute");
  EXPECT_EQ(t.approve_icon, "play-filled");
  EXPECT_EQ(t.preview_heading, "Local Shell Command Preview");
  // This names the same key chord that approves in KeysAndTheTrustBox; the two have to change
  // together.
  EXPECT_EQ(t.approve_hint, "Ctrl+Shift+\u21b5");
  EXPECT_EQ(G::texts(ssh_request()).approve, "Connect");

  auto sftp = ssh_request();
  std::get<EphemeralSshLaunchSpec>(sftp.payload).open_sftp_panel = true;
  EXPECT_EQ(G::destination_icon(sftp), "folder-filled");
  EXPECT_EQ(G::destination_icon(ssh_request()), "server");
  // A summary equal to the target is not repeated.
  auto same = ssh_request();
  // Taking the text from target_display_string keeps this check independent of how a target is
  // formatted.
  same.raw_summary = target_display_string(same);
  EXPECT_EQ(G::summary_line(same), std::nullopt);
  EXPECT_EQ(G::summary_line(ssh_request()), "ssh://bob@srv1");

  ExternalLaunchRequest peer;
  EphemeralBrisleLaunchSpec spec;
  // A badge label of spaces alone adds nothing to the detail line, whose second part stays unset.
  spec.badge_label = "  ";
  peer.payload = spec;
  // The parentheses around DetailLine are needed: the preprocessor would otherwise split the
  // macro's arguments at the comma inside the braces.
  EXPECT_EQ(G::detail_line(peer),
            (G::DetailLine{"Shell: " + std::string(shell_display_title(BrisleShellKind::Auto)), std::nullopt}));
  ExternalLaunchRequest pending;
  pending.payload = JumpServerPendingPayload{"jms://x", "https://jms.example.net", SecretString("t"), ""};
  EXPECT_EQ(G::detail_line(pending), (G::DetailLine{"JumpServer API: https://jms.example.net", std::nullopt}));
  // The protocol hint becomes the second part of the line, in capitals after a middle dot: "rdp"
  // gives "· RDP".
  std::get<JumpServerPendingPayload>(pending.payload).protocol_hint = "rdp";
  EXPECT_EQ(G::detail_line(pending)->secondary, "\u00b7 RDP");
}

TEST(LaunchGuardSheet, QueueIndicators) {
  // A single request needs no position and no bulk answer, so both texts are absent rather than
  // reading "1 of 1".
  EXPECT_EQ(G::queue_capsule(1), std::nullopt);
  EXPECT_EQ(G::block_all_title(1), std::nullopt);
  EXPECT_EQ(G::queue_capsule(3), "(1 of 3)");
  EXPECT_EQ(G::block_all_title(3), "Block All (3)");
  G::SheetModel model;
  model.show(ssh_request(), 1);
  EXPECT_EQ(model.deny_all().kind, G::SheetModel::Answer::Kind::None);
  // The same request is shown again with a larger count. Denying all now has an effect, so the
  // answer follows the latest count and not the one first shown.
  model.show(*model.request(), 3);
  EXPECT_EQ(model.deny_all().kind, G::SheetModel::Answer::Kind::DenyAll);
}

TEST(LaunchGuardSheet, KeysAndTheTrustBox) {
  using A = G::SheetModel::Answer;
  G::SheetModel model;
  // Kept in a variable because the same request must be shown twice below; a second call to
  // ssh_request would count as a new one.
  const auto first = ssh_request();
  model.show(first, 2);
  // Plain Return gives the empty answer, so a stray key press cannot approve a launch. Approval
  // takes the full chord.
  EXPECT_EQ(model.key(G::SheetModel::Key::Return), A{});
  EXPECT_EQ(model.key(G::SheetModel::Key::Escape), (A{A::Kind::Deny, false}));
  EXPECT_EQ(model.key(G::SheetModel::Key::CtrlShiftReturn), (A{A::Kind::Approve, false}));
  model.set_always_trust_domain(true);
  // The second field of the answer carries the trust choice: the same chord gave false before the
  // box was ticked.
  EXPECT_EQ(model.key(G::SheetModel::Key::CtrlShiftReturn), (A{A::Kind::Approve, true}));
  // The same request again keeps the box; the next one unticks it.
  model.show(first, 2);
  EXPECT_TRUE(model.always_trust_domain());
  model.show(ssh_request(), 1);
  EXPECT_FALSE(model.always_trust_domain());
  // A ticked box counts only where it is offered.
  model.show(ssh_request(ExternalLaunchRisk::High), 1);
  // High risk offers no trust box, yet the model can still be told it is ticked. The approval goes
  // through with the flag dropped, so the rule holds in the answer itself and not just in what the
  // sheet displays.
  model.set_always_trust_domain(true);
  EXPECT_EQ(model.approve(), (A{A::Kind::Approve, false}));
}

}  // namespace
}  // namespace quarrin::app
