// The RDP certificate sheet's texts and its answer.
#include "quarrin/app/rdp/rdp_cert_sheet_model.hpp"

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/rdp/store_ops.hpp"

namespace quarrin::app::rdp_cert {

// Two flags pick the wording: is_changed separates a first visit from a replaced certificate, and
// is_gateway names either the gateway or the host. Nothing is looked up here, so the result
// depends on the prompt and on the language TL picks.
Texts texts_for(const RdpCertPrompt& p) {
  Texts t;
  const bool g = p.is_gateway;
  t.changed = p.is_changed;
  t.gateway_badge = g;
  t.height = p.is_changed ? kChangedHeight : kFirstUseHeight;
  // Host "srv" with port 3389 gives "srv:3389", used both in the changed warning and in the first
  // row.
  const std::string where = p.host + ":" + std::to_string(p.port);
  if (!p.is_changed) {
    t.title = g ? TL("Verify RD Gateway Certificate", "验证 RD 网关证书")
                : TL("Verify Remote Desktop Certificate", "验证远程桌面证书");
    t.subtitle = g ? TL("First connection through this RD Gateway. Verify its SHA-256 fingerprint before trusting.",
                        "首次通过此 RD 网关连接。信任前请核对其 SHA-256 指纹。")
                   : TL("First connection to this Windows host. Verify the SHA-256 fingerprint before trusting.",
                        "首次连接此 Windows 主机。信任前请核对 SHA-256 指纹。");
  } else {
    t.title = g ? TL("RD Gateway Certificate Changed!", "RD 网关证书已变更！")
                : TL("RDP Server Certificate Changed!", "RDP 服务器证书已变更！");
    t.subtitle = g ? TL("WARNING: RD Gateway certificate changed — possible MITM attack or gateway rotation.",
                        "警告：RD 网关证书已变更——可能遭遇中间人攻击或网关证书轮换。")
                   : TL("WARNING: Possible man-in-the-middle (MITM) attack or certificate replacement.",
                        "警告：可能遭遇中间人（MITM）攻击或证书被替换。");
    // The address stands inside the sentence, so each language is split into a part before it and
    // a part after it. The two halves must be edited together, including the spaces at the joints.
    // A first-use prompt leaves this text unset.
    t.warning = g ? TL("The RD Gateway presented a DIFFERENT certificate than the fingerprint previously trusted for ",
                       "RD 网关出示的证书与此前为 ") +
                        where +
                        TL(". Only continue if you know the administrator rotated the gateway's TLS certificate.",
                           " 信任的指纹不同。仅当你确认管理员轮换了网关的 TLS 证书时才继续。")
                  : TL("The server presented a DIFFERENT certificate than the fingerprint previously trusted for ",
                       "服务器出示的证书与此前为 ") +
                        where +
                        TL(". Only continue if you know the administrator rotated this host's RDP certificate.",
                           " 信任的指纹不同。仅当你确认管理员轮换了此主机的 RDP 证书时才继续。");
  }
  // The address row is added unconditionally, while the three below need a non-empty value, so the
  // sheet has between one and four rows.
  t.rows.push_back({g ? TL("RD Gateway", "RD 网关") : TL("Host", "主机"), where, true});
  if (!p.common_name.empty()) t.rows.push_back({TL("Common Name", "通用名称"), p.common_name, true});
  if (!p.subject.empty()) t.rows.push_back({TL("Subject", "主题"), p.subject, false});
  if (!p.issuer.empty()) t.rows.push_back({TL("Issuer", "颁发者"), p.issuer, false});
  // The old fingerprint may be absent or empty even for a changed certificate. Then the sheet
  // shows just the new one, and the dereference below is not reached.
  if (p.is_changed && p.old_fingerprint && !p.old_fingerprint->empty()) {
    t.boxes.push_back({g ? TL("PREVIOUSLY TRUSTED GATEWAY SHA-256 FINGERPRINT", "此前信任的网关 SHA-256 指纹")
                         : TL("PREVIOUSLY TRUSTED SHA-256 FINGERPRINT", "此前信任的 SHA-256 指纹"),
                       *p.old_fingerprint, BoxTone::Previous, true});
  }
  // One box for the presented fingerprint is added in either branch, after the previous one, so
  // old and new read from top to bottom.
  if (p.is_changed) {
    t.boxes.push_back({g ? TL("NEW PRESENTED GATEWAY SHA-256 FINGERPRINT", "新出示的网关 SHA-256 指纹")
                         : TL("NEW PRESENTED SHA-256 FINGERPRINT", "新出示的 SHA-256 指纹"),
                       p.fingerprint_sha256, BoxTone::Changed, false});
  } else {
    t.boxes.push_back({g ? TL("RD GATEWAY SHA-256 FINGERPRINT", "RD 网关 SHA-256 指纹")
                         : TL("SERVER SHA-256 FINGERPRINT", "服务器 SHA-256 指纹"),
                       p.fingerprint_sha256, BoxTone::FirstUse, false});
  }
  t.reject_label = TL("Reject & Disconnect", "拒绝并断开");
  t.trust_once_label = TL("Trust Once", "仅信任本次");
  t.primary_label = p.is_changed ? TL("Replace & Trust", "替换并信任") : TL("Trust & Remember", "信任并记住");
  // The 120 seconds are plain text here and no timer is started, so a different limit means
  // editing both strings.
  t.footer = TL(
      "Fail-closed security policy: verification automatically rejects and disconnects after 120s without a decision.",
      "失败即关闭的安全策略：120 秒内未作决定将自动拒绝并断开。");
  return t;
}

// The gateway prefix is the same in both languages, and the port is left out.
std::string target_name(const RdpCertPrompt& p) { return p.is_gateway ? "RD Gateway " + p.host : p.host; }

// The answer reaches the session store before any toast is shown. A rejection gets its toast
// whatever remember says.
void respond(AppStore& store, ToastPresenter& toasts, const RdpCertPrompt& p, bool accept, bool remember) {
  store.rdp_sessions().respond_to_rdp_cert_prompt(p.session_id, p.req_id, accept, remember);
  // Trusting once saves nothing, so it ends without the "Trusted and saved" message.
  if (accept && !remember) return;
  toasts.show(accept ? TL("Trusted and saved certificate for ", "已信任并保存证书：") + target_name(p)
                     : TL("Rejected certificate for ", "已拒绝证书：") + target_name(p));
}

std::string copied_toast() { return TL("Copied SHA-256 fingerprint", "已复制 SHA-256 指纹"); }

}  // namespace quarrin::app::rdp_cert
