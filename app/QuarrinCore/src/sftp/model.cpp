#include "quarrin/app/sftp/model.hpp"

#include <QDir>
#include <QTimer>

#include <exception>

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/live_session.hpp"

namespace quarrin::app {

namespace {

class QtDelayScheduler final : public SftpDelayScheduler {
 public:
  std::uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    const std::uint64_t token = ++next_;
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, [this, token, fn = std::move(fn)] {
      auto it = timers_.find(token);
      if (it == timers_.end()) return;
      it->second.release()->deleteLater();
      timers_.erase(it);
      fn();
    });
    timer->start(delay);
    timers_.emplace(token, std::move(timer));
    return token;
  }
  void cancel(std::uint64_t token) override {
    auto it = timers_.find(token);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second.release()->deleteLater();
    timers_.erase(it);
  }
  ~QtDelayScheduler() override {
    for (auto& [token, timer] : timers_) timer->stop();
  }

 private:
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::unique_ptr<QTimer>> timers_;
};

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return TL("unknown error", "未知错误");
  }
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

std::string home_directory() { return QDir::homePath().toStdString(); }

}  // namespace

std::shared_ptr<SftpDelayScheduler> make_qt_delay_scheduler() { return std::make_shared<QtDelayScheduler>(); }

SftpPanelModel::SftpPanelModel(AppStore& store, WorkspaceUIState& ui, Uuid tab_id, std::uint32_t session_id,
                               bool tab_visible, Options options)
    : store_(store),
      ui_(ui),
      tab_id_(tab_id),
      session_id_(session_id),
      tab_visible_(tab_visible),
      options_(std::move(options)),
      guard_(store.main().get_executor()) {
  if (!options_.scheduler) options_.scheduler = make_qt_delay_scheduler();
  if (auto s = session()) observed_ = {true, s->state, s->cwd};
  last_entries_ = panel_state().entries;
  sessions_sub_ = store_.sessions.observe([this](const auto&) { on_sessions_changed(); });
  tabs_sub_ = store_.tabs.observe([this](const auto&) { on_tabs_changed(); });
}

SftpPanelModel::~SftpPanelModel() {
  cancel_follow();
  if (load_cancelled_) *load_cancelled_ = true;
}

// ---- derived ------------------------------------------------------------------------------------------

std::optional<std::size_t> SftpPanelModel::tab_index() const {
  for (std::size_t i = 0; i < store_.tabs->size(); ++i) {
    if ((*store_.tabs)[i].id == tab_id_) return i;
  }
  return std::nullopt;
}

SftpPanelState SftpPanelModel::panel_state() const {
  if (auto i = tab_index()) return (*store_.tabs)[*i].sftp_panel;
  return SftpPanelState{};
}

std::optional<SessionInfo> SftpPanelModel::session() const {
  auto it = store_.sessions->find(session_id_);
  if (it == store_.sessions->end()) return std::nullopt;
  return it->second;
}

bool SftpPanelModel::is_local() const {
  if (is_local_session_id(session_id_)) return true;
  auto s = session();
  return s && app::is_local(*s);
}

bool SftpPanelModel::is_peer() const {
  auto s = session();
  if (!s) return false;
  if (is_brisle(*s)) return true;
  if (auto host = store_.resolved_host(s->host_id); host && is_brisle(*host)) return true;
  if (s->host_addr) {
    std::string addr = *s->host_addr;
    for (char& c : addr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (addr.starts_with("brisle")) return true;
  }
  return false;
}

std::optional<std::string> SftpPanelModel::resolved_peer_server_path() const {
  auto it = store_.sftp_resolved_paths->find(session_id_);
  if (it == store_.sftp_resolved_paths->end()) return std::nullopt;
  std::string t = sftp::trimmed(it->second);
  if (t.empty()) return std::nullopt;
  return t;
}

bool SftpPanelModel::is_at_drive_root() const { return is_peer() && sftp::trimmed(panel_state().current_path).empty(); }

bool SftpPanelModel::is_unix_peer() const {
  if (!is_peer()) return false;
  auto decide = [](const std::string& p) -> std::optional<bool> {
    if (p.starts_with("/")) return true;
    if (sftp::has_windows_drive_prefix(p)) return false;
    if (p.find('\\') != std::string::npos) return false;
    return std::nullopt;
  };
  if (auto d = decide(sftp::trimmed(panel_state().current_path))) return *d;
  if (auto r = resolved_peer_server_path()) {
    if (auto d = decide(*r)) return *d;
  }
  auto s = session();
  if (!s || !options_.peer_os) return false;
  auto host = store_.resolved_host(s->host_id);
  if (!host) return false;
  auto os = options_.peer_os(*host);
  if (!os) return false;
  std::string o = sftp::trimmed(*os);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return contains_any(o, {"mac", "darwin", "linux", "unix"});
}

std::string SftpPanelModel::resolved_initial_directory_path() const {
  const SftpPanelState state = panel_state();
  const std::string t = sftp::trimmed(state.current_path);
  const auto s = session();
  const bool cwd_usable = state.follow_terminal_cwd && s && s->cwd.has_value();
  if (is_peer()) {
    if (did_select_drive_root_ && t.empty()) return {};
    const bool skip = t.empty() || t == ".";
    if (!skip && !cwd_usable) {
      if (t != "~") return t;
      return resolved_peer_server_path().value_or("~");
    }
    if (s && s->cwd) {
      std::string c = sftp::trimmed(*s->cwd);
      if (!c.empty() && c != ".") return c;
    }
    return resolved_peer_server_path().value_or("~");
  }
  if (!(t.empty() || t == "." || t == "~") && !cwd_usable) return t;
  std::string r = s && s->cwd ? *s->cwd : state.current_path;
  return r.empty() ? std::string(".") : r;
}

std::string SftpPanelModel::local_target_directory() const {
  if (auto s = session(); s && s->cwd) {
    std::string c = sftp::trimmed(*s->cwd);
    if (!c.empty()) return c;
  }
  return home_directory();
}

const std::vector<SftpEntry>& SftpPanelModel::sorted_entries() const {
  if (!has_initialized_sorted_) {
    auto* self = const_cast<SftpPanelModel*>(this);
    self->cached_sorted_ = sftp::sorted_entries(panel_state().entries);
    self->has_initialized_sorted_ = true;
  }
  return cached_sorted_;
}

std::optional<std::string> SftpPanelModel::displayed_error() const {
  if (local_error_) return local_error_;
  return panel_state().error_message;
}

bool SftpPanelModel::waiting_for_connection() const {
  auto s = session();
  return s && (s->state == SessionState::Connecting || s->state == SessionState::Reconnecting);
}

bool SftpPanelModel::shows_cwd_report_hint() const {
  if (is_local() || is_peer()) return false;
  auto s = session();
  return s && s->state == SessionState::Connected && panel_state().follow_terminal_cwd && !s->cwd;
}

std::string SftpPanelModel::cwd_report_hint(const LanguageStore& language) {
  return language.t(
             "This shell sends no directory reports, so CWD cannot follow it. For bash, add this line to "
             "~/.bashrc: ",
             "此 Shell 不报告当前目录，CWD 无法跟随。bash 用户请在 ~/.bashrc 中加入这一行：") +
         std::string(kBashCwdReportLine);
}

std::string SftpPanelModel::path_placeholder(const LanguageStore& language) const {
  if (is_peer())
    return language.t("/Users/... or C:\\Users (blank for drives)", "/Users/... 或 C:\\Users（留空列出驱动器）");
  return "/path/to/dir";
}

std::string SftpPanelModel::root_button_tooltip(const LanguageStore& language) const {
  if (is_unix_peer()) return language.t("Go to root directory (/)", "前往根目录（/）");
  return language.t("List Windows drives (C:\\, D:\\) or remote root (/)",
                    "列出 Windows 驱动器（C:\\、D:\\）或远程根目录（/）");
}

bool SftpPanelModel::header_spinner() const { return tab_visible_ && is_loading_ && !sorted_entries().empty(); }

std::string SftpPanelModel::display_path() const {
  return sftp::normalized_display_path(panel_state().current_path, is_peer());
}

std::vector<sftp::Crumb> SftpPanelModel::crumbs() const { return sftp::path_breadcrumbs(display_path(), is_peer()); }

bool SftpPanelModel::crumbs_at_root() const {
  const std::string t = sftp::trimmed(panel_state().current_path);
  return is_unix_peer() ? t == "/" : t.empty();
}

bool SftpPanelModel::connected() const {
  auto s = session();
  return s && s->state == SessionState::Connected;
}

// ---- plumbing -----------------------------------------------------------------------------------------

void SftpPanelModel::toast(std::string message) { ui_.toast_presenter().show(std::move(message), kToastDuration); }

void SftpPanelModel::toast_failure(std::string message) {
  ui_.toast_presenter().show_failure(std::move(message), kToastDuration);
}

void SftpPanelModel::modify_tab(const std::function<void(SftpPanelState&)>& change) {
  auto i = tab_index();
  if (!i) return;
  store_.tabs.modify([&](auto& list) { change(list[*i].sftp_panel); });
}

void SftpPanelModel::cancel_follow() {
  if (cwd_refresh_token_) options_.scheduler->cancel(*cwd_refresh_token_);
  cwd_refresh_token_.reset();
}

void SftpPanelModel::cancel_load() {
  if (load_cancelled_) *load_cancelled_ = true;
  load_cancelled_.reset();
}

void SftpPanelModel::bump_generation_and_stop() {
  cancel_follow();
  cancel_load();
  ++generation_;
}

void SftpPanelModel::resort() {
  cached_sorted_ = sftp::sorted_entries(panel_state().entries);
  has_initialized_sorted_ = true;
}

// ---- life cycle -------------------------------------------------------------------------------------------

void SftpPanelModel::load_initial() {
  needs_refresh_on_visible_ = false;
  needs_cwd_sync_on_visible_ = false;
  load_directory(resolved_initial_directory_path(), true);
}

void SftpPanelModel::appear() {
  resort();
  if (is_local()) {
    changed.notify();
    return;
  }
  if (connected()) {
    if (tab_visible_)
      load_initial();
    else
      needs_refresh_on_visible_ = true;
  }
  changed.notify();
}

void SftpPanelModel::disappear() {
  bump_generation_and_stop();
  changed.notify();
}

void SftpPanelModel::set_session_id(std::uint32_t id) {
  if (id == session_id_) return;
  const std::uint32_t old = session_id_;
  session_id_ = id;
  bump_generation_and_stop();
  is_loading_ = false;
  local_error_.reset();
  did_select_drive_root_ = false;
  if (is_client_pending_id(old)) {
    resort();
  } else {
    cached_sorted_.clear();
    has_initialized_sorted_ = true;
    modify_tab([](SftpPanelState& p) {
      p.entries.clear();
      p.error_message.reset();
    });
  }
  if (auto s = session())
    observed_ = {true, s->state, s->cwd};
  else
    observed_ = {};
  if (!is_local()) {
    if (connected() && tab_visible_) {
      load_initial();
    } else {
      needs_refresh_on_visible_ = true;
      needs_cwd_sync_on_visible_ = false;
    }
  }
  changed.notify();
}

void SftpPanelModel::set_tab_visible(bool visible) {
  if (visible == tab_visible_) return;
  tab_visible_ = visible;
  if (!visible) {
    if (cwd_refresh_token_) needs_cwd_sync_on_visible_ = true;
    if (load_cancelled_) needs_refresh_on_visible_ = true;
    bump_generation_and_stop();
    is_loading_ = false;
    changed.notify();
    return;
  }
  if (is_local() || !connected()) {
    changed.notify();
    return;
  }
  const bool s = needs_cwd_sync_on_visible_, r = needs_refresh_on_visible_;
  if (!s && !r && !panel_state().entries.empty()) {
    changed.notify();
    return;
  }
  needs_cwd_sync_on_visible_ = false;
  needs_refresh_on_visible_ = false;
  const auto cwd = session()->cwd;
  if (s && panel_state().follow_terminal_cwd && cwd && !cwd->empty())
    load_directory(*cwd, true);
  else
    load_directory(resolved_initial_directory_path(), true);
  changed.notify();
}

void SftpPanelModel::on_sessions_changed() {
  Observed now;
  if (auto s = session()) now = {true, s->state, s->cwd};
  const Observed old = observed_;
  observed_ = now;
  const bool state_changed = old.known != now.known || (now.known && old.state != now.state);
  if (state_changed) on_state_changed(old, now);
  if (now.known && now.cwd != old.cwd) on_cwd_changed(now.cwd);
  if (state_changed || now.cwd != old.cwd) changed.notify();
}

void SftpPanelModel::on_tabs_changed() {
  const auto entries = panel_state().entries;
  if (entries != last_entries_) {
    last_entries_ = entries;
    resort();
  }
  changed.notify();
}

void SftpPanelModel::on_state_changed(const Observed& old_value, const Observed& new_value) {
  if (is_local()) return;
  const bool now_connected = new_value.known && new_value.state == SessionState::Connected;
  if (now_connected) {
    if (old_value.known && old_value.state == SessionState::Connected) return;
    if (tab_visible_)
      load_initial();
    else
      needs_refresh_on_visible_ = true;
    return;
  }
  bump_generation_and_stop();
  is_loading_ = false;
}

void SftpPanelModel::on_cwd_changed(const std::optional<std::string>& cwd) {
  cancel_follow();
  if (is_local()) return;
  if (!connected() || !panel_state().follow_terminal_cwd || !cwd || cwd->empty()) return;
  if (!tab_visible_) {
    needs_cwd_sync_on_visible_ = true;
    return;
  }
  const std::uint32_t held = session_id_;
  cwd_refresh_token_ = options_.scheduler->schedule(kFollowQuietPeriod, [this, held, c = *cwd] {
    cwd_refresh_token_.reset();
    follow_fire(held, c);
  });
}

void SftpPanelModel::follow_fire(std::uint32_t held_session, std::string cwd) {
  auto i = tab_index();
  if (!i) return;
  const TerminalTab& tab = (*store_.tabs)[*i];
  if (tab.root_node.session_id(tab.active_pane_id) != held_session) return;
  if (!tab_visible_ || is_local() || !connected() || !tab.sftp_panel.follow_terminal_cwd) return;
  load_directory(cwd, false);
}

// ---- loading ----------------------------------------------------------------------------------------------

void SftpPanelModel::load_directory(std::string_view path, bool cancel_pending_cwd) {
  if (is_local() || waiting_for_connection()) return;
  std::string t = sftp::trimmed(path);
  if (is_peer()) {
    if (t == ".") t = "~";
    did_select_drive_root_ = t.empty();
  }
  if (cancel_pending_cwd) cancel_follow();
  cancel_load();
  const std::uint64_t g = ++generation_;
  local_error_.reset();
  modify_tab([](SftpPanelState& p) { p.error_message.reset(); });
  is_loading_ = true;
  load_cancelled_ = std::make_shared<bool>(false);
  guard_.spawn(run_load(g, session_id_, t, load_cancelled_), "file panel listing");
  changed.notify();
}

awaitable<void> SftpPanelModel::run_load(std::uint64_t g, std::uint32_t session_id, std::string path,
                                         std::shared_ptr<bool> cancelled) {
  std::exception_ptr failure;
  // The listing writes into the tab only while this load is still the panel's newest.
  auto current = [this, g, cancelled] { return !*cancelled && g == generation_; };
  try {
    co_await store_.live().sftp_list_with_cwd(session_id, path, current);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && current() && is_peer() && (path == "~" || path == ".")) {
    if (auto resolved = resolved_peer_server_path()) modify_tab([&](SftpPanelState& p) { p.current_path = *resolved; });
  }
  if (failure && current()) local_error_ = error_text(failure);
  if (g == generation_) {
    is_loading_ = false;
    load_cancelled_.reset();
  }
  changed.notify();
}

void SftpPanelModel::navigate_up() {
  if (auto parent = sftp::parent_directory(panel_state().current_path, is_peer())) load_directory(*parent, true);
}

// ---- header and crumbs --------------------------------------------------------------------------------------

void SftpPanelModel::set_follow_terminal_cwd(bool on) {
  modify_tab([&](SftpPanelState& p) { p.follow_terminal_cwd = on; });
  if (on) {
    auto s = session();
    if (s && s->state == SessionState::Connected && s->cwd && !s->cwd->empty()) {
      did_select_drive_root_ = false;
      load_directory(*s->cwd, true);
    }
  }
  changed.notify();
}

void SftpPanelModel::dismiss_error() {
  local_error_.reset();
  modify_tab([](SftpPanelState& p) { p.error_message.reset(); });
  changed.notify();
}

void SftpPanelModel::close_panel() {
  modify_tab([](SftpPanelState& p) { p.is_visible = false; });
}

void SftpPanelModel::refresh() { load_directory(panel_state().current_path, true); }

void SftpPanelModel::go_home() {
  did_select_drive_root_ = false;
  load_directory("~", true);
}

void SftpPanelModel::select_root() {
  if (is_unix_peer()) {
    did_select_drive_root_ = false;
    load_directory("/", true);
  } else {
    did_select_drive_root_ = true;
    load_directory("", true);
  }
}

void SftpPanelModel::commit_path(std::string_view draft) {
  const std::string p = sftp::trimmed(draft);
  if (!p.empty() || is_peer()) load_directory(p, true);
}

// ---- operations ----------------------------------------------------------------------------------------------

void SftpPanelModel::start_operation(awaitable<void> work, std::string_view what) {
  ++operations_running_;
  guard_.spawn(
      [](SftpPanelModel* self, awaitable<void> w) -> awaitable<void> {
        try {
          co_await std::move(w);
        } catch (...) {
          --self->operations_running_;
          throw;
        }
        --self->operations_running_;
        self->changed.notify();
      }(this, std::move(work)),
      what);
}

void SftpPanelModel::open_entry(const SftpEntry& entry) {
  if (entry.is_dir)
    load_directory(entry.path, true);
  else
    edit_requested.notify(entry);
}

void SftpPanelModel::download(const SftpEntry& entry, std::string local_path) {
  start_operation(
      [](SftpPanelModel* self, std::uint32_t id, SftpEntry e, std::string local) -> awaitable<void> {
        try {
          co_await self->store_.live().sftp_download(id, e.path, local);
          self->toast(TL("Downloaded ", "已下载 ") + e.name);
        } catch (...) {
          self->toast_failure(TL("Download failed: ", "下载失败：") + error_text(std::current_exception()));
        }
      }(this, session_id_, entry, std::move(local_path)),
      "file panel download");
}

bool SftpPanelModel::upload(std::vector<std::string> local_paths) {
  if (local_paths.empty()) return false;
  if (is_at_drive_root()) {
    toast(TL("Open a drive (C:\\), root (/), or switch to ~ Home before uploading files",
             "请先打开驱动器（C:\\）、根目录（/）或切换到 ~ 主目录后再上传文件"));
    return false;
  }
  // Several files in flight, a bounded number: one call per file after another left the
  // connection idle between small files. The files start in the order given; the directory is
  // listed again once the last of them has ended.
  struct Run {
    std::string base;
    std::vector<std::string> files;
    std::size_t next = 0;
    std::size_t workers_left = 0;
  };
  auto run = std::make_shared<Run>(Run{panel_state().current_path, std::move(local_paths)});
  run->workers_left = std::min(run->files.size(), kUploadsInFlight);
  for (std::size_t w = run->workers_left; w > 0; --w) {
    start_operation(
        [](SftpPanelModel* self, std::uint32_t id, std::shared_ptr<Run> run) -> awaitable<void> {
          while (run->next < run->files.size()) {
            const std::string local = run->files[run->next++];
            const std::string name = sftp::last_path_component(local);
            try {
              co_await self->store_.live().sftp_upload(id, local, sftp::join_remote_path(run->base, name));
              self->toast(TL("Uploaded ", "已上传 ") + name);
            } catch (...) {
              self->toast_failure(TL("Upload failed (", "上传失败（") + name + TL("): ", "）：") +
                                  error_text(std::current_exception()));
            }
          }
          if (--run->workers_left == 0) self->load_directory(run->base, true);
        }(this, session_id_, run),
        "file panel upload");
  }
  return true;
}

bool SftpPanelModel::create_folder(std::string_view name) {
  const std::string n = sftp::trimmed(name);
  if (n.empty()) return false;
  const std::string path = sftp::join_remote_path(panel_state().current_path, n);
  start_operation(
      [](SftpPanelModel* self, std::uint32_t id, std::string path, std::string n) -> awaitable<void> {
        try {
          co_await self->store_.live().sftp_mkdir(id, path);
        } catch (...) {
          self->toast_failure(TL("mkdir failed: ", "创建目录失败：") + error_text(std::current_exception()));
          co_return;
        }
        self->toast(TL("Created directory ", "已创建目录 ") + n);
        self->refresh();
      }(this, session_id_, path, n),
      "file panel mkdir");
  return true;
}

bool SftpPanelModel::apply_chmod(const SftpEntry& entry, std::string_view octal) {
  const auto mode = sftp::parse_octal_mode(octal);
  if (!mode) {
    toast_failure(TL("Invalid octal mode (example: 0644 or 0755)", "无效的八进制权限（例如 0644 或 0755）"));
    return false;
  }
  start_operation(
      [](SftpPanelModel* self, std::uint32_t id, SftpEntry e, std::uint32_t mode) -> awaitable<void> {
        try {
          co_await self->store_.live().sftp_chmod(id, e.path, mode);
        } catch (...) {
          self->toast_failure(TL("chmod failed: ", "修改权限失败：") + error_text(std::current_exception()));
          co_return;
        }
        self->toast(TL("Updated permissions on ", "已更新权限 ") + e.name);
        self->refresh();
      }(this, session_id_, entry, *mode),
      "file panel chmod");
  return true;
}

void SftpPanelModel::delete_entry(const SftpEntry& entry) {
  start_operation(
      [](SftpPanelModel* self, std::uint32_t id, SftpEntry e) -> awaitable<void> {
        try {
          co_await self->store_.live().sftp_delete(id, e.path, e.is_dir);
        } catch (...) {
          self->toast_failure(TL("Delete failed: ", "删除失败：") + error_text(std::current_exception()));
          co_return;
        }
        self->toast(TL("Deleted ", "已删除 ") + e.name);
        self->refresh();
      }(this, session_id_, entry),
      "file panel delete");
}

void SftpPanelModel::path_copied(const SftpEntry& entry) { toast(TL("Copied ", "已复制 ") + entry.path); }

// ---- the remote editor -----------------------------------------------------------------------------------------

RemoteFileEditorModel::RemoteFileEditorModel(AppStore& store, WorkspaceUIState& ui, std::uint32_t session_id,
                                             SftpEntry entry)
    : store_(store), ui_(ui), session_id_(session_id), entry_(std::move(entry)), guard_(store.main().get_executor()) {}

RemoteFileEditorModel::~RemoteFileEditorModel() = default;

std::string RemoteFileEditorModel::save_label(const LanguageStore& language) const {
  if (is_saving_) return language.t("Saving...", "保存中…");
  if (is_truncated_) return language.t("Read-Only (>256 KiB)", "只读（>256 KiB）");
  if (is_not_text_) return language.t("Read-Only (not UTF-8)", "只读（非 UTF-8）");
  return language.t("Save Atomically", "原子保存");
}

void RemoteFileEditorModel::set_content(std::string text) {
  if (text == content_) return;
  content_ = std::move(text);
  changed.notify();
}

void RemoteFileEditorModel::set_create_backup(bool on) {
  create_backup_ = on;
  changed.notify();
}

void RemoteFileEditorModel::load() {
  is_loading_ = true;
  error_message_.reset();
  changed.notify();
  guard_.spawn(run_load(), "remote editor read");
}

awaitable<void> RemoteFileEditorModel::run_load() {
  try {
    SftpReadResult r = co_await store_.live().sftp_read_file(session_id_, entry_.path, 0, kMaxBytes);
    content_ = r.content;
    original_ = r.content;
    is_truncated_ = r.truncated;
    is_not_text_ = !r.exact_text;
    std::vector<std::string> notices;
    if (r.truncated)
      notices.push_back(
          TL("Read-only preview: file truncated at 256 KiB (total ", "只读预览：文件在 256 KiB 处截断（共 ") +
          formatters::bytes(r.total_size) +
          TL("); saving disabled to prevent data loss.", "）；为防止数据丢失已禁用保存。"));
    if (is_not_text_)
      notices.push_back(TL("Read-only preview: not UTF-8 text; saving is disabled to prevent data loss.",
                           "只读预览：不是 UTF-8 文本；为防止数据丢失已禁用保存。"));
    if (r.redacted_count >= 1)
      notices.push_back(std::to_string(r.redacted_count) + TL(" secret fragment(s) redacted.", " 处机密片段已脱敏。"));
    if (notices.empty()) {
      meta_notice_.reset();
    } else {
      std::string joined;
      for (const auto& n : notices) joined += (joined.empty() ? "" : " ") + n;
      meta_notice_ = joined;
    }
  } catch (...) {
    error_message_ = error_text(std::current_exception());
  }
  is_loading_ = false;
  changed.notify();
}

void RemoteFileEditorModel::save() {
  if (save_disabled()) return;
  is_saving_ = true;
  error_message_.reset();
  changed.notify();
  guard_.spawn(run_save(content_, create_backup_), "remote editor save");
}

awaitable<void> RemoteFileEditorModel::run_save(std::string content, bool backup) {
  try {
    SftpWriteResult r = co_await store_.live().sftp_write_file(session_id_, entry_.path, content, backup);
    original_ = content;
    std::string text = TL("Saved ", "已保存 ") + entry_.name + " (" + std::to_string(r.bytes_written);
    if (r.backup_path)
      text += TL("B · backup: ", "B · 备份：") + sftp::last_path_component(*r.backup_path) + ")";
    else
      text += "B)";
    ui_.toast_presenter().show(std::move(text), SftpPanelModel::kToastDuration);
    is_saving_ = false;
    changed.notify();
    if (on_saved) on_saved();
    if (on_dismiss) on_dismiss();
    co_return;
  } catch (...) {
    error_message_ = error_text(std::current_exception());
  }
  is_saving_ = false;
  changed.notify();
}

}  // namespace quarrin::app
