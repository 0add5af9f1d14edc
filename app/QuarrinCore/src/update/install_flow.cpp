/*
 * Takes a verified download from ready to installed, and words what the user is told on the way.
 * request_install asks for confirmation if sessions are active; execute_install_now moves the
 * controller to installing and hands the package to the installer hook. Its answer leads to an
 * error state, a relaunch, or back to ready with a note saying where the package is. The
 * controller's state and fallback_note are what the window follows.
 */
#include "quarrin/app/update/install_flow.hpp"

namespace quarrin::app::update {

bool install_needs_confirmation(const ActiveSessionSnapshot& s) { return s.has_any_active_sessions(); }

// One live production session is enough to switch the message to the stronger warning; the count
// and summary are the same in both.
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

std::string fallback_text(const FallbackNote& note, const LanguageStore& l) {
  const std::string path = note.package.string();
  std::string text =
      note.reason == FallbackReason::ReadOnlyDestination
          ? l.t("The installation folder is not writable by this user, so the update was not installed. "
                "The verified update package is at " +
                    path + ".",
                "当前用户无法写入安装文件夹，因此未安装更新。校验通过的更新包位于 " + path + "，请手动安装。")
          : l.t("Running in development mode (not from an installed Quarrin), so the update was not "
                "installed. The verified update package is at " +
                    path + ".",
                "正在以开发模式运行（并非已安装的 Quarrin），因此未安装更新。校验通过的更新包位于 " + path + "。");
  // note.shown has three states: unset while the file manager is still being asked, then true or
  // false for its answer.
  if (!note.shown) return text + l.t(" Opening it in the file manager…", "正在文件管理器中打开…");
  return text + (*note.shown ? l.t(" It has been shown in the file manager.", "已在文件管理器中显示。")
                             : l.t(" No file manager opened it.", "没有文件管理器打开它。"));
}

// The controller and language store are kept by reference and must outlive the flow.
InstallFlow::InstallFlow(UpdateController& controller, const LanguageStore& language, InstallFlowHooks hooks)
    : controller_(controller), language_(language), hooks_(std::move(hooks)) {}

// A returned snapshot means nothing has started: the caller asks the user and then calls
// execute_install_now itself. An empty result means no question was needed; it does not say that
// an install began.
std::optional<ActiveSessionSnapshot> InstallFlow::request_install() {
  const auto s = snapshot();
  if (install_needs_confirmation(s)) return s;
  execute_install_now();
  return std::nullopt;
}

bool InstallFlow::execute_install_now() {
  // A copy, because mark_installing changes the controller's state while the file, digest and info
  // are still needed for the request and for restoring it later.
  const UpdateState state = *controller_.update_state;
  if (state.kind != UpdateState::Kind::ReadyToInstall || !state.info) return false;
  const UpdateAvailableInfo info = *state.info;
  const std::filesystem::path file = state.downloaded_file;
  const std::string digest = state.verified_sha256;
  // Drops the note of an earlier attempt, which would otherwise stand beside the new one.
  fallback_note.set(std::nullopt);
  controller_.mark_installing(info);
  // The hook supplies the surroundings of the install; the four fields set below override whatever
  // it put there.
  InstallRequest request = hooks_.base_request ? hooks_.base_request() : InstallRequest{};
  request.package = file;
  request.asset = info.asset;
  request.expected_sha256 = digest;
  request.manifest_version = info.manifest.version;
  // The answer may come after the flow is gone. The callbacks hold this weak reference and test it
  // before they touch a member, which works as long as they run on the thread that destroys the
  // flow.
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
                         // The package is still good, so the user can try again without another
                         // download.
                         controller_.restore_ready_to_install(info, file, digest);
                         FallbackNote note{outcome.reason, outcome.revealed};
                         // The note says where the package is at once, and then whether it was shown.
                         const auto shown = [this, alive, note](bool opened) {
                           // The file manager may answer late: by then a new attempt may have
                           // cleared the note or replaced it with one for another package, and
                           // that must not be overwritten.
                           if (alive.expired() || !*fallback_note || fallback_note->value().package != note.package)
                             return;
                           FallbackNote answered = note;
                           answered.shown = opened;
                           fallback_note.set(answered);
                           if (hooks_.toast) hooks_.toast(fallback_text(answered, language_), 5);
                         };
                         // Set before the reveal, because shown does nothing without a matching
                         // note, and without a reveal hook it is called right here.
                         fallback_note.set(note);
                         if (hooks_.reveal)
                           hooks_.reveal(outcome.revealed, shown);
                         else
                           shown(false);
                       });
  // True means handed to the installer, not installed; the outcome arrives in the callback.
  return true;
}

}  // namespace quarrin::app::update
