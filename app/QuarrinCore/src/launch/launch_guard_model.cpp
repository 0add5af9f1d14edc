/*
 * Turns an external launch request into the words, icons and tints of a confirmation sheet, in
 * English or Simplified Chinese, and keeps the small state behind that sheet. The free functions
 * hold no state: they read the request and the language and return values. can_offer_domain_trust
 * is the shared gate for trusting a host, used both when the host is shown and when the user
 * approves. SheetModel needs a request through show before its answers carry a decision. Its
 * answers are handed back to the caller; nothing here starts a session or stores a trusted host.
 */
#include "quarrin/app/launch/launch_guard_model.hpp"
#include "quarrin/app/records/launch_specs.hpp"

#include <algorithm>
#include <cctype>

#include "quarrin/app/oversight/policy_reasons.hpp"
#include "quarrin/app/support/text_forms.hpp"

namespace quarrin::app::launch_guard {

namespace {

std::string pick(UiLanguage language, std::string_view english, std::string_view chinese) {
  return std::string(language == UiLanguage::SimplifiedChinese ? chinese : english);
}

bool is_local_command(const ExternalLaunchRequest& request) {
  return std::holds_alternative<LocalCommandLaunchSpec>(request.payload);
}

}  // namespace

// Blocked leaves the switch and shares the last return, so a value outside the enumerators also
// reads as BLOCKED rather than as a milder level. The fields are filled by position, so their
// order must follow RiskPresentation. High is the one level that sets the flag in the fourth
// place.
RiskPresentation risk_presentation(ExternalLaunchRisk risk, UiLanguage language) {
  constexpr std::string_view kShield = "shield-half-check";
  constexpr std::string_view kWarning = "alert-filled";
  switch (risk) {
    case ExternalLaunchRisk::Low:
      return {pick(language, "LOW", "低"), Tint::SeaGlassTeal, kShield, false, Tint::SeaGlassTeal, "info-filled"};
    case ExternalLaunchRisk::Medium:
      return {pick(language, "MEDIUM", "中"), Tint::WarnAmber, kShield, false, Tint::SeaGlassTeal, kWarning};
    case ExternalLaunchRisk::High:
      return {
          pick(language, "HIGH", "高"), Tint::ProdCrimson, "shield-alert-filled", true, Tint::ProdCrimson, kWarning};
    case ExternalLaunchRisk::Blocked: break;
  }
  return {pick(language, "BLOCKED", "已阻止"), Tint::ProdCrimson, kShield, false, Tint::SeaGlassTeal, kWarning};
}

// BridgeStub and a value outside the enumerators both end at the Bridge badge, so there is a badge
// for whatever arrives. The CLI and D-Bus names read the same in both languages.
OriginBadge origin_badge(ExternalLaunchOrigin origin, UiLanguage language) {
  switch (origin) {
    case ExternalLaunchOrigin::UrlScheme: return {"globe", pick(language, "Browser / URL", "浏览器 / URL")};
    case ExternalLaunchOrigin::DocumentFile:
      return {"file-settings-filled", pick(language, "Bastion File", "堡垒机文件")};
    case ExternalLaunchOrigin::CliSocket: return {"terminal-filled", "CLI"};
    case ExternalLaunchOrigin::DBusScript: return {"script-filled", "D-Bus Script"};
    case ExternalLaunchOrigin::BridgeStub: break;
  }
  return {"link-filled", pick(language, "Bridge", "桥接")};
}

// The payload type picks the icon. SSH and SFTP share one payload type, so that case has to be
// told apart by the protocol label. What matches none of the tests, local commands included, gets
// the terminal icon.
std::string_view destination_icon(const ExternalLaunchRequest& request) {
  if (std::holds_alternative<EphemeralSshLaunchSpec>(request.payload)) {
    std::string label = protocol_label(request);
    // Lower-casing first lets "SFTP" and "sftp" both match the search below. The lambda takes
    // unsigned char because std::tolower is undefined for negative char values other than EOF.
    std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::tolower(c); });
    return label.find("sftp") != std::string::npos ? "folder-filled" : "server";
  }
  if (std::holds_alternative<EphemeralRdpLaunchSpec>(request.payload)) return "desktop";
  if (std::holds_alternative<EphemeralBrisleLaunchSpec>(request.payload)) return "peer-filled";
  if (std::holds_alternative<JumpServerPendingPayload>(request.payload)) return "shield-checkered";
  return "terminal";
}

// A name "tool" with pid 812 gives "tool (PID 812)", the pid alone gives "PID 812", and neither
// gives none. A name that is present but empty gives none even when a pid is known.
std::optional<std::string> caller_label(const ExternalLaunchRequest& request) {
  if (request.caller_name) {
    if (request.caller_name->empty()) return std::nullopt;
    if (request.caller_pid) return *request.caller_name + " (PID " + std::to_string(*request.caller_pid) + ")";
    return *request.caller_name;
  }
  if (request.caller_pid) return "PID " + std::to_string(*request.caller_pid);
  return std::nullopt;
}

// The exclusions mirror ExternalLaunchPolicyStore::is_trusted, which refuses the same risks and
// payload kinds whatever hosts are listed. Offering trust for one of them would store an entry
// that could not spare the user the next question. A change to either function needs a look at the
// other.
bool can_offer_domain_trust(const ExternalLaunchRequest& request) {
  if (request.risk == ExternalLaunchRisk::High || request.risk == ExternalLaunchRisk::Blocked) return false;
  if (is_local_command(request) || std::holds_alternative<JumpServerPendingPayload>(request.payload)) return false;
  if (const auto* peer = std::get_if<EphemeralBrisleLaunchSpec>(&request.payload);
      peer && peer->target_kind == BrisleTargetKind::EphemeralCode)
    return false;
  // A host made of blanks counts as no host, so the sheet does not offer to trust an empty name.
  return request.target_host_for_trust && !app::trimmed(*request.target_host_for_trust).empty();
}

// The gate has already proved that the optional holds a non-blank host, which is what permits the
// dereference. The case of the name is kept here; the policy store lower-cases it when it
// normalises an entry.
std::optional<std::string> trust_host(const ExternalLaunchRequest& request) {
  if (!can_offer_domain_trust(request)) return std::nullopt;
  return app::trimmed(*request.target_host_for_trust);
}

// The wording follows the matching rules of the policy store: a plain entry is compared for
// equality, and a '*.' entry covers names below the domain. Keep the text in step with those
// rules.
std::string trust_tooltip(std::string_view host, UiLanguage language) {
  const std::string h(host);
  if (language == UiLanguage::SimplifiedChinese)
    return "信任主机 " + h + " 的低/中风险启动。在设置中使用 '*.domain' 信任子域名。";
  return "Trusts exact host " + h + " for LOW/MEDIUM launches. Use '*.domain' in Settings to trust subdomains.";
}

std::string command_preview_text(const ExternalLaunchRequest& request, UiLanguage language) {
  const std::string target = app::trimmed(target_display_string(request));
  const std::string summary = app::trimmed(request.raw_summary);
  const char* heading = language == UiLanguage::SimplifiedChinese ? "# 来源摘要" : "# Source Summary";
  // Both sides are trimmed before the comparison, so a summary that differs from the target just
  // by surrounding blanks is not repeated. Target "ls -l" with summary " ls -l " previews as "ls
  // -l" alone.
  if (!summary.empty() && summary != target) return target + "\n\n" + heading + "\n" + summary;
  return target;
}

// The position is fixed at 1, and the count includes the request on show: 3 gives "(1 of 3)".
// Counts below 2, negative ones included, give none.
std::optional<std::string> queue_capsule(std::int64_t queue_count, UiLanguage language) {
  if (queue_count < 2) return std::nullopt;
  const std::string n = std::to_string(queue_count);
  return language == UiLanguage::SimplifiedChinese ? "(第 1 个，共 " + n + " 个)" : "(1 of " + n + ")";
}

// Uses the same threshold as SheetModel::deny_all. If the two drifted apart, the title could
// appear for an action that returns an empty answer.
std::optional<std::string> block_all_title(std::int64_t queue_count, UiLanguage language) {
  if (queue_count < 2) return std::nullopt;
  const std::string n = std::to_string(queue_count);
  return language == UiLanguage::SimplifiedChinese ? "全部阻止 (" + n + ")" : "Block All (" + n + ")";
}

namespace {

// The risk notes the launch checks and the ssh option reader write.
constexpr TextForm kRiskNotes[] = {
    {"External quarrin://exec link requested local process execution", "外部 quarrin://exec 链接请求执行本地进程"},
    {"External CLI / Bridge requested local process execution", "外部 CLI / 桥接程序请求执行本地进程"},
    {"Executes a local .command shell script with your user account", "以你的用户身份执行本地 .command shell 脚本"},
    {"Exchanges one-time JumpServer token with %1", "与 %1 交换一次性 JumpServer 令牌"},
    {"JumpServer endpoint uses unencrypted HTTP", "JumpServer 端点使用未加密的 HTTP"},
    {"Resolved over unencrypted HTTP JumpServer endpoint", "通过未加密的 HTTP JumpServer 端点解析"},
    {"Disables TLS certificate verification", "禁用 TLS 证书验证"},
    {"Contains inline SSH password", "包含内联 SSH 密码"},
    {"Contains inline RDP password", "包含内联 RDP 密码"},
    {"Contains inline RD Gateway access token", "包含内联 RD 网关访问令牌"},
    {"Specifies a local private key path (%1)", "指定了本地私钥路径（%1）"},
    {"Routes through custom ProxyJump (%1)", "经由自定义 ProxyJump（%1）"},
    {"Routes through custom proxy (%1)", "经由自定义代理（%1）"},
    {"Routes through RD Gateway (%1)", "经由 RD 网关（%1）"},
    {"Launches remote Alternate Shell / RemoteApp (%1)", "启动远程 Alternate Shell / RemoteApp（%1）"},
    {"-F reads ssh settings, which can run local programs, from %1",
     "-F 从 %1 读取 ssh 设置，这些设置可以运行本地程序"},
    {"-I loads a PKCS#11 library into ssh: %1", "-I 把 PKCS#11 库载入 ssh：%1"},
    {"-E appends ssh's log to a local file: %1", "-E 把 ssh 的日志追加到本地文件：%1"},
    {"-S runs a local program in place of ssh: %1", "-S 运行本地程序来代替 ssh：%1"},
    {"-D runs a local program as the SFTP server: %1", "-D 把本地程序作为 SFTP 服务器运行：%1"},
    {"-b runs the commands of a batch file, which can run local programs: %1",
     "-b 运行批处理文件中的命令，这些命令可以运行本地程序：%1"},
    {"ProxyCommand runs a local program: %1", "ProxyCommand 会运行本地程序：%1"},
    {"LocalCommand runs a local program after login: %1", "LocalCommand 会在登录后运行本地程序：%1"},
    {"PermitLocalCommand lets LocalCommand run local programs: %1",
     "PermitLocalCommand 允许 LocalCommand 运行本地程序：%1"},
    {"KnownHostsCommand runs a local program: %1", "KnownHostsCommand 会运行本地程序：%1"},
    {"XAuthLocation names the local xauth program ssh runs: %1", "XAuthLocation 指定 ssh 运行的本地 xauth 程序：%1"},
    {"PKCS11Provider loads a local library into ssh: %1", "PKCS11Provider 把本地库载入 ssh：%1"},
    {"SecurityKeyProvider loads a local library into ssh: %1", "SecurityKeyProvider 把本地库载入 ssh：%1"},
    {"Match can run local programs (Match exec) and change any setting: %1",
     "Match 可以运行本地程序（Match exec）并更改任何设置：%1"},
    {"Include reads further ssh settings, which can run local programs, from %1",
     "Include 从 %1 读取更多 ssh 设置，这些设置可以运行本地程序"},
    {"-%1 runs local programs: %2", "-%1 会运行本地程序：%2"},
    {"%1 runs local programs: %2", "%1 会运行本地程序：%2"},
};

}  // namespace

// Reasons arrive in English, so other languages get them unchanged. For Chinese the policy reasons
// are tried first, then the forms above. A reason that neither recognises is shown in English, so
// a note is not lost for want of a translation.
std::string risk_reason_text(const std::string& reason, UiLanguage language) {
  if (language != UiLanguage::SimplifiedChinese) return reason;
  if (auto policy = oversight::policy_reason_in_chinese(reason)) return *policy;
  return chinese_by_forms(kRiskNotes, reason).value_or(reason);
}

// Local commands and sessions differ in the subtitle, the approve word and its icon. The other
// texts are filled for both kinds, including the command preview heading and the "Never
// auto-trusted" label, so a filled field does not mean that it applies to the request.
Texts texts(const ExternalLaunchRequest& request, UiLanguage language) {
  const bool local = is_local_command(request);
  Texts t;
  t.window_title = pick(language, "Launch Guard Confirmation", "启动防护确认");
  t.subtitle =
      local ? pick(language,
                   "An external tool requested local shell execution in Quarrin. Inspect carefully before "
                   "running.",
                   "外部工具请求在 Quarrin 中执行本地命令。运行前请仔细检查。")
            : pick(language, "An external app, browser link, or bastion file requested a new session in Quarrin.",
                   "外部应用、浏览器链接或堡垒机文件请求在 Quarrin 中打开新会话。");
  t.risk_badge = pick(language, "RISK: ", "风险：") + risk_presentation(request.risk, language).title;
  t.approve = local ? pick(language, "Execute", "执行") : pick(language, "Connect", "连接");
  t.approve_icon = local ? "play-filled" : "quick-command-filled";
  t.deny = pick(language, "Cancel / Block", "取消 / 阻止");
  // The two hints name the keys that SheetModel::key acts on, so a change of binding has to be
  // made in both places.
  t.deny_hint = "Esc";
  t.approve_hint = "Ctrl+Shift+\u21b5";
  t.preview_heading = pick(language, "Local Shell Command Preview", "本地命令预览");
  t.never_trusted = pick(language, "Never auto-trusted", "永不自动信任");
  t.destination_caption = pick(language, "Target Destination", "目标");
  t.reasons_title = pick(language, "Security Inspection Notes", "安全检查说明");
  t.ignored_title = pick(language, "Ignored Settings", "已忽略的设置");
  t.trust_label = pick(language, "Always trust host ", "始终信任主机 ");
  return t;
}

// Compares and returns the summary untrimmed, unlike command_preview_text, so a difference in
// blanks is enough for the line to appear.
std::optional<std::string> summary_line(const ExternalLaunchRequest& request) {
  if (request.raw_summary.empty() || request.raw_summary == target_display_string(request)) return std::nullopt;
  return request.raw_summary;
}

// Peer and JumpServer payloads have a detail line; the other kinds return none.
std::optional<DetailLine> detail_line(const ExternalLaunchRequest& request) {
  if (const auto* peer = std::get_if<EphemeralBrisleLaunchSpec>(&request.payload)) {
    DetailLine line{"Shell: " + std::string(shell_display_title(peer->preferred_shell)), std::nullopt};
    if (peer->badge_label) {
      const std::string badge = app::trimmed(*peer->badge_label);
      // The separator dot is added together with the badge, so a blank badge leaves no lone dot
      // behind.
      if (!badge.empty()) line.secondary = "\u00b7 " + badge;
    }
    return line;
  }
  if (const auto* pending = std::get_if<JumpServerPendingPayload>(&request.payload)) {
    DetailLine line{"JumpServer API: " + pending->endpoint, std::nullopt};
    if (pending->protocol_hint && !pending->protocol_hint->empty()) {
      std::string hint = *pending->protocol_hint;
      std::transform(hint.begin(), hint.end(), hint.begin(), [](unsigned char c) { return std::toupper(c); });
      line.secondary = "\u00b7 " + hint;
    }
    return line;
  }
  return std::nullopt;
}

// May be called again for the request already on show, for instance when the queue grows from 1 to
// 3.
void SheetModel::show(const ExternalLaunchRequest& request, std::int64_t queue_count) {
  // The trust choice survives a refresh of the same id but is cleared for a new one, so a tick
  // meant for one host cannot carry over to the next. The test must come before request_ is
  // overwritten, or the ids would always agree.
  if (!request_ || request_->id != request.id) always_trust_domain_ = false;
  request_ = request;
  queue_count_ = queue_count;
}

// Plain Return gives an empty answer on purpose of the switch: approval takes the full chord,
// while Escape alone denies.
SheetModel::Answer SheetModel::key(Key key) const {
  switch (key) {
    case Key::Escape: return deny();
    case Key::CtrlShiftReturn: return approve();
    case Key::Return:
    case Key::Other: break;
  }
  return {};
}

// The tick counts only if the request itself may be offered trust, so a set flag on a High risk
// request still approves without trusting the host. With no request the answer is empty.
SheetModel::Answer SheetModel::approve() const {
  if (!request_) return {};
  return {Answer::Kind::Approve, always_trust_domain_ && can_offer_domain_trust(*request_)};
}

SheetModel::Answer SheetModel::deny() const {
  if (!request_) return {};
  return {Answer::Kind::Deny, false};
}

// Needs at least two requests in the queue; with one, the call returns an empty answer and deny is
// the way to refuse.
SheetModel::Answer SheetModel::deny_all() const {
  if (!request_ || queue_count_ < 2) return {};
  return {Answer::Kind::DenyAll, false};
}

}  // namespace quarrin::app::launch_guard
