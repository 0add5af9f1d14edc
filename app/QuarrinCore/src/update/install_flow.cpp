#include "quarrin/app/update/install_flow.hpp"

namespace quarrin::app::update {

bool install_needs_confirmation(const ActiveSessionSnapshot& s) { return s.has_any_active_sessions(); }

SessionAlertTexts session_alert(const ActiveSessionSnapshot& s, const LanguageStore& l) {
  const bool zh = *l.language == UiLanguage::SimplifiedChinese;
  const std::string total = std::to_string(s.total_active_count());
  const std::string summary = s.summary(zh);
  std::string message;
  if (zh) {
    message = "当前有 " + total + " 个活动项目：" + summary + "。\n\n" +
              (s.production_session_count() < 1
                   ? "安装更新将退出 Quarrin 并断开这些会话，然后重新启动。"
                   : "警告：存在已连接的 PROD 生产环境会话。安装更新将退出 Quarrin 并断开所有活动的 SSH、RDP、"
                     "SFTP 和端口转发会话。");
  } else {
    message = "You currently have " + total + " active item(s): " + summary + ".\n\n" +
              (s.production_session_count() < 1
                   ? "Installing the update will quit Quarrin and disconnect these sessions before relaunching."
                   : "Warning: Live PROD session(s) are connected. Installing the update will quit Quarrin and "
                     "disconnect all active SSH, RDP, SFTP, and port-forwarding sessions.");
  }
  return {l.t("Active Sessions Will Be Disconnected", "活动会话将被断开"), message, l.t("Not Now", "暂不"),
          l.t("Install & Relaunch", "安装并重新启动")};
}

std::string fallback_text(FallbackReason reason, const LanguageStore& l) {
  switch (reason) {
    case FallbackReason::ReadOnlyDestination:
      return l.t(
          "The installation folder is not writable by this user. The verified update package has been shown in "
          "the file manager.",
          "当前用户无法写入安装文件夹。已在文件管理器中显示校验通过的更新包，请手动安装。");
    case FallbackReason::DevelopmentMode: break;
  }
  return l.t(
      "Running in development mode (not from an installed Quarrin). The verified update package has been shown in "
      "the file manager.",
      "正在以开发模式运行（并非已安装的 Quarrin）。已在文件管理器中显示校验通过的更新包。");
}

InstallFlow::InstallFlow(UpdateController& controller, const LanguageStore& language, InstallFlowHooks hooks)
    : controller_(controller), language_(language), hooks_(std::move(hooks)) {}

std::optional<ActiveSessionSnapshot> InstallFlow::request_install() {
  const auto s = snapshot();
  if (install_needs_confirmation(s)) return s;
  execute_install_now();
  return std::nullopt;
}

bool InstallFlow::execute_install_now() {
  const UpdateState state = *controller_.update_state;
  if (state.kind != UpdateState::Kind::ReadyToInstall || !state.info) return false;
  const UpdateAvailableInfo info = *state.info;
  const std::filesystem::path file = state.downloaded_file;
  const std::string digest = state.verified_sha256;
  fallback_reason.set(std::nullopt);
  controller_.mark_installing(info);
  InstallRequest request = hooks_.base_request ? hooks_.base_request() : InstallRequest{};
  request.package = file;
  request.asset = info.asset;
  request.expected_sha256 = digest;
  request.manifest_version = info.manifest.version;
  std::weak_ptr<bool> alive = alive_;
  hooks_.run_installer(std::move(request),
                       [this, alive, info, file, digest](std::variant<InstallOutcome, UpdateError> result) {
                         if (alive.expired()) return;
                         if (auto* error = std::get_if<UpdateError>(&result))
                           return controller_.mark_install_error(*error, info);
                         const auto& outcome = std::get<InstallOutcome>(result);
                         if (outcome.kind == InstallOutcome::Kind::RelaunchScheduled) {
                           if (hooks_.relaunch) hooks_.relaunch();
                           return;
                         }
                         if (hooks_.reveal) hooks_.reveal(outcome.revealed);
                         fallback_reason.set(outcome.reason);
                         if (hooks_.toast) hooks_.toast(fallback_text(outcome.reason, language_), 5);
                         controller_.restore_ready_to_install(info, file, digest);
                       });
  return true;
}

}  // namespace quarrin::app::update
