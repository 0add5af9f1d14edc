/*
 * Drives a panel that lists a folder over a session, and an editor for one remote file. The
 * panel's path and rows live in its tab in the store, while the model keeps load state, sorted
 * rows and waiting uploads, and its observers turn session and tab changes into loads and notices.
 * A load takes a new generation number and a cancel flag, and its result counts only while both
 * still hold. File operations run apart from loads and keep the session they began on. The editor
 * remembers the hash of what it read and saves only over that same content, so a change on the
 * server becomes a question.
 */
#include "quarrin/app/sftp/model.hpp"

#include <QDir>
#include <QTimer>

#include <exception>

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/plain_text.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/live_session.hpp"

namespace quarrin::app {

namespace {

// Runs delayed functions on one-shot timers. The map owns each timer until it fires or is
// cancelled, so a token found in the map means its function has not run yet.
class QtDelayScheduler final : public SftpDelayScheduler {
 public:
  std::uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    const std::uint64_t token = ++next_;
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, [this, token, fn = std::move(fn)] {
      auto it = timers_.find(token);
      if (it == timers_.end()) return;
      // The timer is emitting its signal and owns the lambda now running, fn included, so deleting
      // it on the spot would destroy code in use; the event loop deletes it later. The entry is
      // erased before fn runs, so fn may schedule or cancel without meeting its own timer.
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
    // A token that has fired or was cancelled before is simply not found, so cancelling twice does
    // no harm.
    if (it == timers_.end()) return;
    it->second->stop();
    it->second.release()->deleteLater();
    timers_.erase(it);
  }
  ~QtDelayScheduler() override {
    // Functions still waiting are dropped without being run; the map then deletes their timers.
    for (auto& [token, timer] : timers_) timer->stop();
  }

 private:
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::unique_ptr<QTimer>> timers_;
};

// Rethrowing is the way to look inside an exception_ptr. The pointer must hold an exception, as
// std::rethrow_exception does not accept a null one.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return TL("unknown error", "未知错误");
  }
}

// What the panel says where the engine is not reached, in the rows' place and for a listing that
// failed for it.
constexpr const char* kNotConnectedEnglish = "Not connected to quarrin-core: this folder cannot be listed now.";
constexpr const char* kNotConnectedChinese = "未连接到 quarrin-core：现在无法列出此文件夹。";

// The link to the engine is down (it went, or was never there): the call never reached it.
bool is_link_down(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const UnixSocketError& e) {
    using Kind = UnixSocketError::Kind;
    // Socket errors of other kinds count as not down, so the panel shows their own text instead of
    // the notice about the engine.
    return e.kind() == Kind::NotConnected || e.kind() == Kind::Disconnected || e.kind() == Kind::ConnectFailed ||
           e.kind() == Kind::WriteFailed;
  } catch (...) {
    return false;
  }
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<SftpDelayScheduler> make_qt_delay_scheduler() { return std::make_shared<QtDelayScheduler>(); }

// Reads a refusal out of the error's data object. With conflict "changed" and current_sha256
// "ab12" the result is Changed with that hash. Without a string hash the field stays empty, which
// the editor takes to mean that the file is gone. An error of another type, or a conflict word not
// known here, gives nullopt and is treated as an ordinary failure.
std::optional<SftpConflict> sftp_conflict(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RpcCallError& e) {
    const auto& data = e.error().data;
    if (!data || !data->is_object()) return std::nullopt;
    const auto kind = data->find("conflict");
    if (kind == data->end() || !kind->is_string()) return std::nullopt;
    SftpConflict c;
    if (*kind == "changed")
      c.kind = SftpConflict::Kind::Changed;
    else if (*kind == "exists")
      c.kind = SftpConflict::Kind::Exists;
    else
      return std::nullopt;
    if (const auto sha = data->find("current_sha256"); sha != data->end() && sha->is_string())
      c.current_sha256 = sha->get<std::string>();
    return c;
  } catch (...) {
    return std::nullopt;
  }
}

SftpPanelModel::SftpPanelModel(AppStore& store, WorkspaceUIState& ui, Uuid tab_id, std::uint32_t session_id,
                               bool tab_visible, Options options)
    : store_(store),
      ui_(ui),
      tab_id_(tab_id),
      session_id_(session_id),
      tab_visible_(tab_visible),
      options_(std::move(options)),
      guard_(store.main().get_executor()) {
  // Filled in once here, so the rest of the model uses the scheduler without a null check.
  if (!options_.scheduler) options_.scheduler = make_qt_delay_scheduler();
  // Noted before the subscriptions, so the first notice is compared with how the session stands
  // now and a session already connected is not taken for one that has just connected.
  if (auto s = session()) observed_ = {true, s->state, s->cwd};
  last_entries_ = panel_state().entries;
  sessions_sub_ = store_.sessions.observe([this](const auto&) { on_sessions_changed(); });
  tabs_sub_ = store_.tabs.observe([this](const auto&) { on_tabs_changed(); });
  // Whether the engine is reached changes what an empty list means.
  link_sub_ = store_.connection_status.observe([this](const auto&) { changed.notify(); });
}

SftpPanelModel::~SftpPanelModel() {
  // The scheduled follow holds a bare pointer to this model, so it has to be cancelled before the
  // model goes.
  cancel_follow();
  // The running load shares this flag, so its listing stops writing into the tab.
  if (load_cancelled_) *load_cancelled_ = true;
}

// ---- derived ------------------------------------------------------------------------------------------

std::optional<std::size_t> SftpPanelModel::tab_index() const {
  // Searched by id at each use because tabs can move or close while the panel lives. The index
  // holds only until the list next changes.
  for (std::size_t i = 0; i < store_.tabs->size(); ++i) {
    if ((*store_.tabs)[i].id == tab_id_) return i;
  }
  return std::nullopt;
}

// Gives a reference into the store's tab list, or an empty state once the tab is closed, so
// callers need no check. The reference must not be kept across a co_await or a change to the list;
// copy what is needed first.
const SftpPanelState& SftpPanelModel::panel_state() const {
  static const SftpPanelState kNoTab{};
  if (auto i = tab_index()) return (*store_.tabs)[*i].sftp_panel;
  return kNoTab;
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

// Any one of three signs is enough: the session itself, the host it resolves to, or an address
// that starts with the prefix whatever its case. Without a session the answer is false.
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

// On a peer a blank path stands for the list of drives, so there is no folder to put files in.
bool SftpPanelModel::is_at_drive_root() const { return is_peer() && sftp::trimmed(panel_state().current_path).empty(); }

// Decides from the best evidence at hand: the current path, then the path the server resolved,
// then the host's operating system. "/home" says Unix at once and "a\\b" says not, while "~" says
// nothing and passes the question on. With no evidence at all the answer is false, so the root
// button lists drives.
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

// Chooses where a first listing starts. A followed shell directory wins over the path in the tab:
// with "/etc" in the tab and the shell in "/var/log", following gives "/var/log" and not following
// gives "/etc". A path that names no real place yet (blank, ".") falls back to the shell's
// directory even when following is off.
std::string SftpPanelModel::resolved_initial_directory_path() const {
  const SftpPanelState& state = panel_state();
  const std::string t = sftp::trimmed(state.current_path);
  const auto s = session();
  const bool cwd_usable = state.follow_terminal_cwd && s && s->cwd.has_value();
  if (is_peer()) {
    // A blank path is ambiguous on a peer: the drive list if the person chose it, otherwise a path
    // never set. The flag tells the two apart.
    if (did_select_drive_root_ && t.empty()) return {};
    const bool skip = t.empty() || t == ".";
    if (!skip && !cwd_usable) {
      if (t != "~") return t;
      // The resolved home is preferred to "~" itself, so a server that reported "/home/u" is asked
      // for that folder.
      return resolved_peer_server_path().value_or("~");
    }
    if (s && s->cwd) {
      std::string c = sftp::trimmed(*s->cwd);
      if (!c.empty() && c != ".") return c;
    }
    return resolved_peer_server_path().value_or("~");
  }
  // Off a peer "~" also counts as no real place, so a known shell directory is taken before it.
  if (!(t.empty() || t == "." || t == "~") && !cwd_usable) return t;
  std::string r = s && s->cwd ? *s->cwd : state.current_path;
  // An empty string is never sent to a host that is not a peer, since it would not name a folder
  // there.
  return r.empty() ? std::string(".") : r;
}

// Local sessions have no listing, so files go to the shell's directory when it is reported and to
// the home folder otherwise.
std::string SftpPanelModel::local_target_directory() const {
  if (auto s = session(); s && s->cwd) {
    std::string c = sftp::trimmed(*s->cwd);
    if (!c.empty()) return c;
  }
  return QDir::homePath().toStdString();
}

std::optional<std::string> SftpPanelModel::host_line(const LanguageStore& language) const {
  const auto s = session();
  if (!s) return std::nullopt;
  const auto host = store_.resolved_host(s->host_id);
  std::string name = host ? host->name : s->host_name;
  std::string address = s->host_addr.value_or("");
  // The address stands in for a missing name, and the test below then keeps it from being printed
  // a second time in brackets.
  if (name.empty()) name = address;
  if (name.empty()) return std::nullopt;
  std::string line = language.t("On ", "主机：") + plain_line(name);
  if (!address.empty() && address != name) line += language.t(" (", "（") + plain_line(address) + language.t(")", "）");
  return line;
}

// Lets a caller note where an upload or a new folder is meant to go and pass it back later, when
// the panel may show another session or folder.
SftpPanelModel::Place SftpPanelModel::place() const { return {session_id_, panel_state().current_path}; }

// Checks the causes from the outermost inward: the engine, the session, then the listing itself.
// Nullopt means the folder was listed, so an empty list really is an empty folder.
std::optional<std::string> SftpPanelModel::unlisted_reason(const LanguageStore& language) const {
  if (!store_.connection_status->is_connected()) return language.t(kNotConnectedEnglish, kNotConnectedChinese);
  const auto s = session();
  if (!s || s->state == SessionState::Disconnected || s->state == SessionState::Error)
    return language.t("The session is not connected: this folder cannot be listed now.",
                      "会话未连接：现在无法列出此文件夹。");
  if (!listed_) return language.t("This folder has not been listed.", "此文件夹尚未列出。");
  return std::nullopt;
}

std::string SftpPanelModel::listing_failure_text(const std::exception_ptr& failure) const {
  // The link's own words ("Unix socket client is not connected") mean nothing to the person: the
  // engine being away is said as the panel says it where no rows show.
  if (is_link_down(failure)) return TL(kNotConnectedEnglish, kNotConnectedChinese);
  return error_text(failure);
}

namespace {

// The rows of a folder the panel holds whole, sorted; a window of a larger folder's listing is
// shown as it is held (no copy of it is kept).
std::vector<SftpEntry> shown_rows(const SftpPanelState& state) {
  if (state.window.listing_order) return {};
  return sftp::sorted_entries(state.entries);
}

// Lets rows go at the front until the rest fit the window; how many went.
std::size_t trim_front(std::vector<SftpEntry>& rows, const SftpWindowBounds& bounds) {
  std::size_t bytes = 0;
  for (const auto& e : rows) bytes += LiveSessionOps::held_bytes(e);
  std::size_t drop = 0;
  // At least one row stays, even one that is over the byte bound by itself, so the window never
  // becomes empty. With 1200 small rows and a bound of 1000 rows, 200 go; the caller adds that
  // count to the window's first index.
  while (drop + 1 < rows.size() && (rows.size() - drop > bounds.rows || bytes > bounds.bytes))
    bytes -= LiveSessionOps::held_bytes(rows[drop++]);
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(drop));
  return drop;
}

// A cursor the daemon no longer keeps (it lets a listing go after a minute without a page).
bool is_expired_cursor(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RpcCallError& e) {
    // The error has no code of its own, so the word "cursor" in the daemon's message is part of
    // the contract: with other wording the failure would be shown to the person instead of being
    // recovered from.
    return e.error().kind() == TovanErrorCode::InvalidParams && e.error().message.find("cursor") != std::string::npos;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Rows of a window are returned as held, since sorting a part of a folder would give a false
// order. A whole folder is sorted once and cached; resort() renews the cache when the rows change.
const std::vector<SftpEntry>& SftpPanelModel::sorted_entries() const {
  if (const SftpPanelState& state = panel_state(); state.window.listing_order) return state.entries;
  if (!has_initialized_sorted_) {
    // The first read fills the cache from a const method, so constness is cast away for the two
    // cache fields alone.
    auto* self = const_cast<SftpPanelModel*>(this);
    self->cached_sorted_ = shown_rows(panel_state());
    self->has_initialized_sorted_ = true;
  }
  return cached_sorted_;
}

std::optional<std::string> SftpPanelModel::window_notice(const LanguageStore& language) const {
  const SftpPanelState& state = panel_state();
  if (!state.window.listing_order || state.entries.empty()) return std::nullopt;
  // Window positions count from 0 and the notice from 1: first 400 with 1000 rows held reads as
  // names 401 to 1400. While more is set the total is unknown, so the text says "of more than";
  // otherwise the last name held is also the total.
  const std::uint64_t from = state.window.first + 1, to = state.window.first + state.entries.size();
  const std::string range = sftp::grouped_count(from) + language.t(" to ", " 至 ") + sftp::grouped_count(to);
  if (state.window.more)
    return language.t("Names ", "名称 ") + range + language.t(" of more than ", "，共超过 ") + sftp::grouped_count(to) +
           language.t(", in the order the server lists them; more load as you scroll",
                      " 个，按服务器列出的顺序；滚动时加载更多");
  return language.t("Names ", "名称 ") + range + language.t(" of ", "，共 ") + sftp::grouped_count(to) +
         language.t(", in the order the server lists them", " 个，按服务器列出的顺序");
}

std::optional<std::string> SftpPanelModel::displayed_error() const {
  // A failure of this panel's own load is shown ahead of one kept in the tab.
  if (local_error_) return local_error_;
  return panel_state().error_message;
}

// load_directory refuses to run in these states; on_state_changed starts the listing once the
// session is connected.
bool SftpPanelModel::waiting_for_connection() const {
  auto s = session();
  return s && (s->state == SessionState::Connecting || s->state == SessionState::Reconnecting);
}

// A missing directory report matters only when the panel is meant to follow one, so the hint needs
// a connected session, following switched on and no report so far.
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

// Marks a reload over rows already on show; with no rows the header stays still.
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

// Does nothing once the tab is closed, so a coroutine that finishes late may call it without
// checking. Pass a short change that does not itself add or remove tabs, because the index was
// found beforehand.
void SftpPanelModel::modify_tab(const std::function<void(SftpPanelState&)>& change) {
  auto i = tab_index();
  if (!i) return;
  store_.tabs.modify([&](auto& list) { change(list[*i].sftp_panel); });
}

void SftpPanelModel::cancel_follow() {
  if (cwd_refresh_token_) options_.scheduler->cancel(*cwd_refresh_token_);
  // Cleared because a token that is set is read elsewhere as a follow still waiting.
  cwd_refresh_token_.reset();
}

// Coroutines are not interrupted; they look at their flag when they resume. The pointers are then
// dropped, as a null one means that no listing or window move is under way.
void SftpPanelModel::cancel_load() {
  if (load_cancelled_) *load_cancelled_ = true;
  load_cancelled_.reset();
  if (window_cancelled_) *window_cancelled_ = true;
  window_cancelled_.reset();
}

// Makes all listing work under way stale. The higher generation also covers a coroutine whose flag
// nobody holds any more.
void SftpPanelModel::bump_generation_and_stop() {
  cancel_follow();
  cancel_load();
  ++generation_;
}

void SftpPanelModel::resort() {
  cached_sorted_ = shown_rows(panel_state());
  has_initialized_sorted_ = true;
}

// ---- life cycle -------------------------------------------------------------------------------------------

void SftpPanelModel::load_initial() {
  // One listing satisfies both kinds of postponed work.
  needs_refresh_on_visible_ = false;
  needs_cwd_sync_on_visible_ = false;
  // A folder kept for this session is used once and then forgotten, so later starts follow the
  // ordinary rules again.
  std::string path = restored_ ? *restored_ : resolved_initial_directory_path();
  restored_.reset();
  load_directory(path, true);
}

void SftpPanelModel::appear() {
  resort();
  // A local session has no remote folder to list.
  if (is_local()) {
    changed.notify();
    return;
  }
  // A session not yet connected needs nothing here, as its change to connected starts the listing.
  // A hidden tab only notes the wish, which set_tab_visible grants when it is shown.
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

// Moves the panel to another session in a fixed order: stop the old work, store the old folder,
// bring in the new one, then load or postpone. Work still running for the old session would
// otherwise write its rows under the new one.
void SftpPanelModel::set_session_id(std::uint32_t id) {
  if (id == session_id_) return;
  const std::uint32_t old = session_id_;
  session_id_ = id;
  bump_generation_and_stop();
  // The stopped load will not clear this itself, because its generation has passed.
  is_loading_ = false;
  local_error_.reset();
  did_select_drive_root_ = false;
  listed_ = false;
  restored_.reset();
  // When the old id was a pending one, the folder and rows in the tab are kept and only sorted
  // again.
  if (is_client_pending_id(old)) {
    resort();
  } else {
    // Another pane's session: the folder shown belongs to the session the panel leaves (it may
    // not even be on the new host), so it is kept for that session, and the new one starts where
    // the panel last left it, else at its own directory.
    cached_sorted_.clear();
    has_initialized_sorted_ = true;
    std::optional<std::string> kept;
    const auto s = session();
    // Asked after session_id_ has changed, so it is about the new session. A blank kept folder is
    // worth restoring only on a peer, where it means the drive list.
    const bool peer = is_peer();
    if (auto i = tab_index()) {
      store_.tabs.modify([&](auto& list) {
        TerminalTab& tab = list[*i];
        SftpPanelState& p = tab.sftp_panel;
        // Leaving session 3 at "/etc" for session 5, last left at "/srv", stores "/etc" under 3,
        // takes out the entry of 5 and makes "/srv" the current path. The entry goes because the
        // current path now holds that folder.
        p.folders[old] = p.current_path;
        if (auto it = p.folders.find(id); it != p.folders.end()) {
          if (peer || !sftp::trimmed(it->second).empty()) kept = it->second;
          p.folders.erase(it);
        }
        // Sessions whose panes went keep nothing.
        std::erase_if(p.folders, [&](const auto& kept_folder) { return !tab.shows(kept_folder.first); });
        p.current_path = kept ? *kept : (s && s->cwd ? *s->cwd : std::string("."));
        // Rows, window and error belong to the old session's folder and must not appear under the
        // new path.
        p.entries.clear();
        p.window = {};
        p.error_message.reset();
      });
    }
    // Handed to the next load_initial, which may come much later. Without it a followed shell
    // directory would win over the folder kept for this session.
    restored_ = kept;
  }
  // Started afresh, so the next session notice is compared with the new session and the switch is
  // not mistaken for a change of state.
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
    // Work under way is noted before it is stopped, because stopping it clears the very token and
    // flag tested here.
    if (cwd_refresh_token_) needs_cwd_sync_on_visible_ = true;
    if (load_cancelled_) needs_refresh_on_visible_ = true;
    bump_generation_and_stop();
    is_loading_ = false;
    changed.notify();
    return;
  }
  // The notes stay set while there is no connection; the listing made on connecting clears them.
  if (is_local() || !connected()) {
    changed.notify();
    return;
  }
  const bool s = needs_cwd_sync_on_visible_, r = needs_refresh_on_visible_;
  // Nothing was missed while hidden and rows are held, so they are shown again without asking the
  // server. An empty list is read anew.
  if (!s && !r && !panel_state().entries.empty()) {
    changed.notify();
    return;
  }
  needs_cwd_sync_on_visible_ = false;
  needs_refresh_on_visible_ = false;
  // The session is present here, since connected() has just been true.
  const auto cwd = session()->cwd;
  // A directory reported while the tab was hidden is newer than any kept folder, so it is listed
  // directly and the kept one is dropped.
  if (s && panel_state().follow_terminal_cwd && cwd && !cwd->empty()) {
    restored_.reset();
    load_directory(*cwd, true);
  } else {
    load_initial();
  }
  changed.notify();
}

// Called for changes to any session, so the panel's own state and directory are compared with what
// was last seen and only a difference is acted on.
void SftpPanelModel::on_sessions_changed() {
  Observed now;
  if (auto s = session()) now = {true, s->state, s->cwd};
  const Observed old = observed_;
  // Stored before the handlers run, so a notice they set off is compared with the new values and
  // does not repeat the same change.
  observed_ = now;
  const bool state_changed = old.known != now.known || (now.known && old.state != now.state);
  if (state_changed) on_state_changed(old, now);
  // Comes after the state change, so a directory that arrives together with the connection finds
  // the session already connected. A session that vanished is handled by its state change alone.
  if (now.known && now.cwd != old.cwd) on_cwd_changed(now.cwd);
  if (state_changed || now.cwd != old.cwd) changed.notify();
}

void SftpPanelModel::on_tabs_changed() {
  const SftpPanelState& state = panel_state();
  // Other tabs' changes arrive here too. Comparing with the copy taken last time avoids sorting
  // the rows again when this panel's own rows have not changed.
  if (state.entries != last_entries_ || state.window.listing_order != last_listing_order_) {
    last_entries_ = state.entries;
    last_listing_order_ = state.window.listing_order;
    resort();
  }
  changed.notify();
}

void SftpPanelModel::on_state_changed(const Observed& old_value, const Observed& new_value) {
  if (is_local()) return;
  const bool now_connected = new_value.known && new_value.state == SessionState::Connected;
  if (now_connected) {
    // Only the step into Connected starts a listing, so a session that stays connected is not
    // listed again.
    if (old_value.known && old_value.state == SessionState::Connected) return;
    if (tab_visible_)
      load_initial();
    else
      needs_refresh_on_visible_ = true;
    return;
  }
  // Any other state, including a session that is gone, stops the work. The rows stay in the tab,
  // but they no longer count as a listing.
  bump_generation_and_stop();
  is_loading_ = false;
  listed_ = false;
}

void SftpPanelModel::on_cwd_changed(const std::optional<std::string>& cwd) {
  // Dropping the waiting follow first means that a quick run of directory changes leads to one
  // listing: reports of "/a" and then "/b" within the quiet period list only "/b".
  cancel_follow();
  if (is_local()) return;
  if (!connected() || !panel_state().follow_terminal_cwd || !cwd || cwd->empty()) return;
  if (!tab_visible_) {
    needs_cwd_sync_on_visible_ = true;
    return;
  }
  const std::uint32_t held = session_id_;
  cwd_refresh_token_ = options_.scheduler->schedule(kFollowQuietPeriod, [this, held, c = *cwd] {
    // The timer has fired, so its token is cleared first; left set, hiding the tab later would
    // note a follow that is no longer waiting.
    cwd_refresh_token_.reset();
    follow_fire(held, c);
  });
}

// Checks everything again, because the tab, the active pane, the connection or the switch may have
// changed during the quiet period. The pane must still show the session that made the report.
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
  // A request made while the session is connecting is dropped, not queued.
  if (is_local() || waiting_for_connection()) return;
  std::string t = sftp::trimmed(path);
  if (is_peer()) {
    // On a peer "." is turned into "~", and a blank path marks the drive list as chosen so that a
    // later start keeps it.
    if (t == ".") t = "~";
    did_select_drive_root_ = t.empty();
  }
  if (cancel_pending_cwd) cancel_follow();
  cancel_load();
  // A new number for each listing, so the newest request wins whatever order the replies come in.
  const std::uint64_t g = ++generation_;
  local_error_.reset();
  modify_tab([](SftpPanelState& p) { p.error_message.reset(); });
  is_loading_ = true;
  // Each load has its own flag, so cancelling an old one cannot touch the new one.
  load_cancelled_ = std::make_shared<bool>(false);
  guard_.spawn(run_load(g, session_id_, t, load_cancelled_), "file panel listing");
  changed.notify();
}

// Takes its arguments by value, as the caller has returned long before the listing ends. The
// outcome is recorded only while this load is still the current one.
awaitable<void> SftpPanelModel::run_load(std::uint64_t g, std::uint32_t session_id, std::string path,
                                         std::shared_ptr<bool> cancelled) {
  std::exception_ptr failure;
  // The listing writes into the tab only while this load is still the panel's newest.
  auto current = [this, g, cancelled] { return !*cancelled && g == generation_; };
  try {
    co_await store_.live().sftp_list_with_cwd(session_id, path, current, options_.window);
  } catch (...) {
    failure = std::current_exception();
  }
  if (current()) listed_ = !failure;
  // Once the server has resolved "~", for example to "/home/u", the tab takes the real path, which
  // gives the crumbs and the parent button folders to work with.
  if (!failure && current() && is_peer() && (path == "~" || path == ".")) {
    if (auto resolved = resolved_peer_server_path()) modify_tab([&](SftpPanelState& p) { p.current_path = *resolved; });
  }
  if (failure && current()) local_error_ = listing_failure_text(failure);
  // A load overtaken by a newer one leaves both fields alone, since by then they describe the
  // newer load.
  if (g == generation_) {
    is_loading_ = false;
    load_cancelled_.reset();
  }
  changed.notify();
}

// ---- a window of a large folder ------------------------------------------------------------------------

void SftpPanelModel::load_more() {
  // One window move runs at a time, and none beside a full listing, because each of them rewrites
  // the same rows and window fields.
  if (!panel_state().window.more || window_cancelled_ || is_loading_ || is_local() || !connected()) return;
  window_cancelled_ = std::make_shared<bool>(false);
  // The generation is passed on without being raised: a move belongs to the listing it extends,
  // and a new listing makes it stale.
  guard_.spawn(run_more(generation_, window_cancelled_), "file panel listing");
  changed.notify();
}

void SftpPanelModel::load_earlier() {
  const std::uint64_t first = panel_state().window.first;
  if (first == 0 || window_cancelled_ || is_loading_ || is_local() || !connected()) return;
  // Steps back half a window, so part of what was on show stays in view. With windows of 1000
  // rows, first 700 goes back to 200, and first 300 goes back to 0 instead of below it. Cursors
  // only lead forward, so the listing is read again for this.
  const std::uint64_t half = options_.window.rows / 2;
  window_cancelled_ = std::make_shared<bool>(false);
  guard_.spawn(run_reposition(generation_, window_cancelled_, first > half ? first - half : 0), "file panel listing");
  changed.notify();
}

// To be asked after each co_await and before the tab is touched, since anything may have changed
// in between.
bool SftpPanelModel::window_current(std::uint64_t g, const std::shared_ptr<bool>& cancelled) const {
  return !*cancelled && g == generation_;
}

void SftpPanelModel::end_window_move(const std::shared_ptr<bool>& cancelled) {
  // The flag is cleared only if it is this move's own; after a cancel another move may already
  // have put its flag here.
  if (window_cancelled_ == cancelled) window_cancelled_.reset();
  changed.notify();
}

awaitable<void> SftpPanelModel::run_more(std::uint64_t g, std::shared_ptr<bool> cancelled) {
  const SftpPanelState& state = panel_state();
  // Values are copied out of the tab before the request, because the reference may not survive the
  // wait.
  const std::string path = state.current_path;
  const std::optional<std::string> cursor = state.window.cursor;
  const std::uint64_t first = state.window.first;
  const std::uint64_t held = state.entries.size();
  const std::uint64_t next = first + held;
  std::exception_ptr failure;
  LiveSessionOps::SftpListPage page;
  try {
    // The page is asked for by cursor where one is held, otherwise by offset. With first 400 and
    // 600 rows held, the offset is 1000, the first name not yet read.
    page = co_await store_.live().sftp_list_page(
        session_id_, path, cursor, cursor ? std::nullopt : std::optional<std::uint64_t>(next), options_.window.page);
  } catch (...) {
    // Kept until after the handler, because recovering from an expired cursor needs a co_await,
    // which C++ does not allow inside a catch block.
    failure = std::current_exception();
  }
  if (failure && is_expired_cursor(failure) && window_current(g, cancelled)) {
    // The daemon let the listing go while the person read: it is read again from its start,
    // the window starting halfway through the rows held.
    co_await run_reposition(g, cancelled, first + held / 2);
    // run_reposition has already ended the window move.
    co_return;
  }
  if (window_current(g, cancelled)) {
    if (failure) {
      local_error_ = listing_failure_text(failure);
    } else {
      modify_tab([&](SftpPanelState& p) {
        p.entries.insert(p.entries.end(), std::make_move_iterator(page.entries.begin()),
                         std::make_move_iterator(page.entries.end()));
        // Raised by as many rows as were dropped, so first stays the position of the row at the
        // front. With first 400, 1000 rows held, a bound of 1000 rows and a page of 200, 200 go
        // and first becomes 600.
        p.window.first += trim_front(p.entries, options_.window);
        p.window.more = page.more;
        p.window.cursor = page.more ? page.cursor : std::nullopt;
        // Marks the rows as part of a listing in server order, which keeps them from being sorted.
        p.window.listing_order = true;
      });
    }
  }
  end_window_move(cancelled);
}

// Builds a new window that starts at the given name and swaps it in at the end, so the old rows
// stay on show while it reads and also when it fails. Names ahead of the start are read past and
// not kept.
awaitable<void> SftpPanelModel::run_reposition(std::uint64_t g, std::shared_ptr<bool> cancelled, std::uint64_t first) {
  const std::string path = panel_state().current_path;
  const SftpWindowBounds& bounds = options_.window;
  std::vector<SftpEntry> rows;
  std::size_t bytes = 0;
  std::uint64_t at = 0;  // names of the listing read so far
  std::exception_ptr failure;
  LiveSessionOps::SftpListPage page;
  try {
    std::optional<std::string> cursor;
    // The first request carries neither cursor nor offset, and its reply shows how the daemon
    // pages: more names but no cursor means by offset.
    bool by_offset = false;
    // Read up to three quarters of a window: a page more never takes it past its bounds.
    while (rows.size() < bounds.rows * 3 / 4 && bytes < bounds.bytes * 3 / 4) {
      // A daemon that pages by offset goes straight to the window's start.
      const std::optional<std::uint64_t> offset =
          by_offset ? std::optional<std::uint64_t>(std::max(at, first)) : std::nullopt;
      // The names jumped over count as read. With first 5000 and pages of 500, the first page
      // leaves at on 500, the next request asks for offset 5000, and at moves there; later
      // requests go on from at.
      if (offset) at = *offset;
      page = co_await store_.live().sftp_list_page(session_id_, path, cursor, offset, bounds.page);
      // The move went stale while waiting; the same test below then keeps the rows out of the tab.
      if (!window_current(g, cancelled)) break;
      for (auto& e : page.entries) {
        // Each name is counted, kept or not, so at stays in step with the listing.
        if (at++ < first) continue;
        bytes += LiveSessionOps::held_bytes(e);
        rows.push_back(std::move(e));
      }
      cursor = page.cursor;
      by_offset = page.more && !page.cursor;
      if (!page.more) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (window_current(g, cancelled)) {
    if (failure) {
      local_error_ = listing_failure_text(failure);
    } else if (rows.empty() && first > 0) {
      // The folder shrank below where the window was: it starts over at its first name.
      co_await run_reposition(g, cancelled, 0);
      // The inner call started at 0, where this branch cannot be taken again, and it has ended the
      // move.
      co_return;
    } else {
      modify_tab([&](SftpPanelState& p) {
        p.entries = std::move(rows);
        p.window.first = first;
        p.window.more = page.more;
        // A cursor is kept only while there is something left to read with it.
        p.window.cursor = page.more ? page.cursor : std::nullopt;
        p.window.listing_order = true;
      });
    }
  }
  end_window_move(cancelled);
}

void SftpPanelModel::navigate_up() {
  // No parent means the path is already at the top, and nothing happens.
  if (auto parent = sftp::parent_directory(panel_state().current_path, is_peer())) load_directory(*parent, true);
}

// ---- header and crumbs --------------------------------------------------------------------------------------

void SftpPanelModel::set_follow_terminal_cwd(bool on) {
  modify_tab([&](SftpPanelState& p) { p.follow_terminal_cwd = on; });
  if (on) {
    auto s = session();
    // Switching it on lists the shell's directory at once instead of waiting for the next change.
    // Without a report yet the current folder stays.
    if (s && s->state == SessionState::Connected && s->cwd && !s->cwd->empty()) {
      did_select_drive_root_ = false;
      load_directory(*s->cwd, true);
    }
  }
  changed.notify();
}

void SftpPanelModel::dismiss_error() {
  // Both places are cleared, or displayed_error would go on to show the other one.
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
    // Set so that a later start does not take the blank path for one never chosen and replace it
    // with the shell's directory.
    did_select_drive_root_ = true;
    load_directory("", true);
  }
}

void SftpPanelModel::commit_path(std::string_view draft) {
  const std::string p = sftp::trimmed(draft);
  // A blank entry means the drive list on a peer and is ignored elsewhere.
  if (!p.empty() || is_peer()) load_directory(p, true);
}

// ---- operations ----------------------------------------------------------------------------------------------

void SftpPanelModel::start_operation(awaitable<void> work, std::string_view what) {
  // Counts running operations; the wrapper below counts down on success and on failure alike, and
  // passes an exception on to the guard.
  ++operations_running_;
  // The wrapper takes self and the work as parameters, which are stored in the coroutine frame.
  // Captures would be lost with the lambda, which is gone before the work ends.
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

// A caller may give the session it noted when the action was chosen; otherwise the panel's present
// one is used. The entry is copied, since the row it came from may be gone before the transfer
// ends.
void SftpPanelModel::download(const SftpEntry& entry, std::string local_path, std::optional<std::uint32_t> session) {
  start_operation(
      [](SftpPanelModel* self, std::uint32_t id, SftpEntry e, std::string local) -> awaitable<void> {
        try {
          co_await self->store_.live().sftp_download(id, e.path, local);
          self->toast(TL("Downloaded ", "已下载 ") + e.name);
        } catch (...) {
          self->toast_failure(TL("Download failed: ", "下载失败：") + error_text(std::current_exception()));
        }
      }(this, session.value_or(session_id_), entry, std::move(local_path)),
      "file panel download");
}

// State of one upload, shared by its workers and by the files waiting for an answer, so it lives
// until the last of them lets go of it.
struct SftpPanelModel::UploadRun {
  std::uint32_t session_id = 0;  // every file of the run goes to the host it was started on
  std::string base;
  std::vector<std::string> files;
  std::size_t next = 0;
  std::size_t left = 0;  // files not yet ended: uploaded, failed, skipped
  // Unset until the person answers for all files. Files that start later read it, and so does one
  // whose refusal arrives after the answer.
  std::optional<UploadAnswer> for_all;
};

// False means that nothing was started; true says only that the upload began, and its results come
// as toasts.
bool SftpPanelModel::upload(std::vector<std::string> local_paths, std::optional<Place> at) {
  if (local_paths.empty()) return false;
  if (is_at_drive_root()) {
    toast(TL("Open a drive (C:\\), root (/), or switch to ~ Home before uploading files",
             "请先打开驱动器（C:\\）、根目录（/）或切换到 ~ 主目录后再上传文件"));
    return false;
  }
  // Several files in flight, a bounded number: one call per file after another left the
  // connection idle between small files. The files start in the order given; the directory is
  // listed again once the last of them has ended (answered, when it had to ask).
  auto run = std::make_shared<UploadRun>();
  const Place where = at ? *at : place();
  run->session_id = where.session_id;
  run->base = where.folder;
  run->files = std::move(local_paths);
  run->left = run->files.size();
  // Starts one worker per file up to the bound: two files with a bound of four give two workers.
  // Each takes the next file when its last one has ended or is waiting for an answer.
  for (std::size_t w = std::min(run->files.size(), kUploadsInFlight); w > 0; --w) {
    start_operation(
        [](SftpPanelModel* self, std::shared_ptr<UploadRun> run) -> awaitable<void> {
          while (run->next < run->files.size()) {
            // The index moves on before the co_await. Workers share the main executor and change
            // places only while waiting, so no two of them take the same file.
            std::string local = run->files[run->next++];
            co_await self->upload_one(run, std::move(local), run->for_all);
          }
        }(this, run),
        "file panel upload");
  }
  return true;
}

// Ends in one of three ways: the file is counted by upload_done, it is put aside for a question,
// or it is handed to another call that counts it. Keeping to this is what makes the run's count
// reach zero exactly once.
awaitable<void> SftpPanelModel::upload_one(std::shared_ptr<UploadRun> run, std::string local,
                                           std::optional<UploadAnswer> answer) {
  const std::string name = sftp::last_path_component(local);
  const std::uint32_t id = run->session_id;
  std::exception_ptr failure;
  if (answer == UploadAnswer::Skip) {
    toast(TL("Skipped ", "已跳过 ") + name);
  } else if (answer == UploadAnswer::KeepBoth) {
    // The first free name beside it: the server refuses one that is taken, and the next is tried.
    std::optional<std::string> placed;
    // Only the refusal of a taken name moves on to the next number; any other error ends the
    // search. With numbers 1 and 2 taken, the third try places the file.
    for (unsigned n = 1; n <= kKeepBothTries && !placed && !failure; ++n) {
      const std::string candidate = sftp::numbered_name(name, n);
      std::string target = sftp::join_remote_path(run->base, candidate);
      std::exception_ptr e;
      try {
        // The last argument forbids replacing, so the server itself settles whether the name is
        // free, even if the panel's rows are out of date.
        co_await store_.live().sftp_upload(id, local, std::move(target), false);
        placed = candidate;
      } catch (...) {
        e = std::current_exception();
      }
      const auto conflict = e ? sftp_conflict(e) : std::nullopt;
      if (e && !(conflict && conflict->kind == SftpConflict::Kind::Exists)) failure = e;
    }
    if (placed)
      toast(TL("Uploaded ", "已上传 ") + name + TL(" as ", "，另存为 ") + *placed);
    else if (!failure)
      failure = std::make_exception_ptr(std::runtime_error(TL("every name up to ", "直到 ") +
                                                           sftp::numbered_name(name, kKeepBothTries) +
                                                           TL(" is taken", " 的名称均已被占用")));
  } else {
    std::string target = sftp::join_remote_path(run->base, name);
    // The first try has no answer yet and so does not replace; an existing file shows itself by
    // the server's refusal.
    const bool replace = answer == UploadAnswer::Replace;
    try {
      co_await store_.live().sftp_upload(id, local, std::move(target), replace);
      toast(TL("Uploaded ", "已上传 ") + name);
    } catch (...) {
      failure = std::current_exception();
    }
    // Only a file without an answer can raise a question. Once answered, a further conflict is
    // reported as a failure and does not ask again.
    const auto conflict = failure && !answer ? sftp_conflict(failure) : std::nullopt;
    if (conflict && conflict->kind == SftpConflict::Kind::Exists) {
      // Its run may have been answered for all while this one travelled.
      if (run->for_all) {
        co_await upload_one(run, std::move(local), run->for_all);
        // The inner call has dealt with the count, so upload_done must not run here as well.
        co_return;
      }
      // The file has not ended, so the run's count stays up and the folder is not listed again
      // until the answer has been carried out.
      waiting_uploads_.push_back({run, std::move(local)});
      changed.notify();
      co_return;
    }
  }
  if (failure) toast_failure(TL("Upload failed (", "上传失败（") + name + TL("): ", "）：") + error_text(failure));
  upload_done(run);
}

// To be called once for each file of a run, whatever became of it, because left started as the
// number of files.
void SftpPanelModel::upload_done(const std::shared_ptr<UploadRun>& run) {
  // The folder is listed again only while the panel is still on the run's host.
  if (--run->left == 0 && run->session_id == session_id_) load_directory(run->base, true);
  changed.notify();
}

// A change made on a session the panel has left does not reload the folder now on show.
void SftpPanelModel::refresh_if_on(std::uint32_t session) {
  if (session == session_id_) refresh();
}

std::optional<SftpPanelModel::UploadQuestion> SftpPanelModel::upload_question() const {
  if (waiting_uploads_.empty()) return std::nullopt;
  const WaitingUpload& w = waiting_uploads_.front();
  UploadQuestion q;
  q.name = sftp::last_path_component(w.local);
  q.folder = w.run->base;
  // "Keep both" would take the first name the folder, as listed, leaves free.
  unsigned n = 1;
  // The rows can tell which names are taken only while they show the upload's own folder and
  // session. Otherwise the first number is offered. Either way the name is a forecast, and
  // upload_one finds the real one by trying: if the listed rows hold number 1, the question names
  // number 2.
  if (w.run->session_id == session_id_ && sftp::trimmed(w.run->base) == sftp::trimmed(panel_state().current_path)) {
    auto taken = [&](const std::string& candidate) {
      for (const auto& e : panel_state().entries) {
        if (e.name == candidate) return true;
      }
      return false;
    };
    while (n < kKeepBothTries && taken(sftp::numbered_name(q.name, n))) ++n;
  }
  q.kept_as = sftp::numbered_name(q.name, n);
  // Starts after the front entry, which is the file being asked about, and counts only files of
  // the same run.
  for (std::size_t i = 1; i < waiting_uploads_.size(); ++i) {
    if (waiting_uploads_[i].run == w.run) ++q.more;
  }
  return q;
}

void SftpPanelModel::answer_upload(UploadAnswer answer, bool all) {
  if (waiting_uploads_.empty()) return;
  // Taken out of the waiting list before anything is started, so the next question is already the
  // right one when the uploads begin.
  std::vector<WaitingUpload> answered{std::move(waiting_uploads_.front())};
  waiting_uploads_.erase(waiting_uploads_.begin());
  if (all) {
    const auto run = answered.front().run;
    // Reaches the files of the run that have not been tried yet; those already waiting are
    // gathered below. Questions of other runs stay.
    run->for_all = answer;
    for (auto it = waiting_uploads_.begin(); it != waiting_uploads_.end();) {
      if (it->run == run) {
        answered.push_back(std::move(*it));
        it = waiting_uploads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each answered file becomes an operation of its own, because the worker that first tried it has
  // moved on.
  for (auto& w : answered) start_operation(upload_one(w.run, std::move(w.local), answer), "file panel upload");
  changed.notify();
}

std::string SftpPanelModel::upload_question_text(const UploadQuestion& q, const LanguageStore& language) {
  return language.t("\u201C" + q.name + "\u201D is already in " + q.folder +
                        ". Replace it, keep both (the new one as \u201C" + q.kept_as + "\u201D), or skip it?",
                    q.folder + " 中已有\u201C" + q.name + "\u201D。要替换它、保留两者（新文件名为\u201C" + q.kept_as +
                        "\u201D），还是跳过？");
}

std::string SftpPanelModel::upload_apply_all_text(const UploadQuestion& q, const LanguageStore& language) {
  // The number covers only files already waiting for an answer; files still to be tried get the
  // same answer without being counted.
  if (q.more == 0) return language.t("Apply to all files of this upload", "应用于本次上传的所有文件");
  return language.t("Apply to all files of this upload (" + std::to_string(q.more) + " more waiting)",
                    "应用于本次上传的所有文件（另有 " + std::to_string(q.more) + " 个等待）");
}

// False means a blank name and nothing sent. True means the request was started; whether it worked
// is told by a toast.
bool SftpPanelModel::create_folder(std::string_view name, std::optional<Place> at) {
  const std::string n = sftp::trimmed(name);
  if (n.empty()) return false;
  const Place where = at ? *at : place();
  const std::string path = sftp::join_remote_path(where.folder, n);
  start_operation(
      [](SftpPanelModel* self, std::uint32_t id, std::string path, std::string n) -> awaitable<void> {
        try {
          co_await self->store_.live().sftp_mkdir(id, path);
        } catch (...) {
          self->toast_failure(TL("mkdir failed: ", "创建目录失败：") + error_text(std::current_exception()));
          co_return;
        }
        self->toast(TL("Created directory ", "已创建目录 ") + n);
        self->refresh_if_on(id);
      }(this, where.session_id, path, n),
      "file panel mkdir");
  return true;
}

bool SftpPanelModel::apply_chmod(const SftpEntry& entry, std::string_view octal, std::optional<std::uint32_t> session) {
  // The text is read as octal before anything is sent, so "0755" is the number 493. Text that does
  // not parse is reported at once and the file is left alone.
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
        self->refresh_if_on(id);
      }(this, session.value_or(session_id_), entry, *mode),
      "file panel chmod");
  return true;
}

void SftpPanelModel::delete_entry(const SftpEntry& entry, std::optional<std::uint32_t> session) {
  start_operation(
      [](SftpPanelModel* self, std::uint32_t id, SftpEntry e) -> awaitable<void> {
        try {
          co_await self->store_.live().sftp_delete(id, e.path, e.is_dir);
        } catch (...) {
          self->toast_failure(TL("Delete failed: ", "删除失败：") + error_text(std::current_exception()));
          co_return;
        }
        // The row stays on show until the listing that follows leaves it out.
        self->toast(TL("Deleted ", "已删除 ") + e.name);
        self->refresh_if_on(id);
      }(this, session.value_or(session_id_), entry),
      "file panel delete");
}

// Only tells the person about the copy; the clipboard is not touched here.
void SftpPanelModel::path_copied(const SftpEntry& entry) { toast(TL("Copied ", "已复制 ") + entry.path); }

// ---- the remote editor -----------------------------------------------------------------------------------------

RemoteFileEditorModel::RemoteFileEditorModel(AppStore& store, WorkspaceUIState& ui, std::uint32_t session_id,
                                             SftpEntry entry)
    : store_(store), ui_(ui), session_id_(session_id), entry_(std::move(entry)), guard_(store.main().get_executor()) {}

RemoteFileEditorModel::~RemoteFileEditorModel() = default;

std::string RemoteFileEditorModel::save_label(const LanguageStore& language) const {
  // The order decides which reason is shown: a file that is both cut short and not UTF-8 is
  // labelled by its size.
  if (is_saving_) return language.t("Saving...", "保存中…");
  if (is_truncated_) return language.t("Read-Only (>256 KiB)", "只读（>256 KiB）");
  if (is_not_text_) return language.t("Read-Only (not UTF-8)", "只读（非 UTF-8）");
  return language.t("Save Atomically", "原子保存");
}

void RemoteFileEditorModel::set_content(std::string text) {
  // Equal text gives no notice, so a view that writes back the text it was just given does not set
  // off a loop.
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
    // Reads from the start up to the limit; a longer file comes back marked as truncated.
    SftpReadResult r = co_await store_.live().sftp_read_file(session_id_, entry_.path, 0, kMaxBytes);
    content_ = r.content;
    // Holds the text as the server is known to have it, next to content_, which the person edits.
    original_ = r.content;
    is_truncated_ = r.truncated;
    is_not_text_ = !r.exact_text;
    // The condition for a later save: the server's file must still have this hash.
    opened_sha256_ = r.sha256;
    conflict_.reset();
    choosing_other_name_ = false;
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
    // A failed read changes nothing but the message, so earlier text and its hash stay usable.
    error_message_ = error_text(std::current_exception());
  }
  is_loading_ = false;
  changed.notify();
}

void RemoteFileEditorModel::save() {
  if (save_disabled()) return;
  // Saves only over the content that was opened; absent is false because the file is expected to
  // exist.
  start_save(entry_.path, SaveOver{opened_sha256_, false});
}

void RemoteFileEditorModel::start_save(std::string path, SaveOver over) {
  is_saving_ = true;
  error_message_.reset();
  changed.notify();
  // The text and the backup choice are copied into the coroutine, so typing during the save does
  // not alter what is sent.
  guard_.spawn(run_save(std::move(path), content_, create_backup_, std::move(over)), "remote editor save");
}

awaitable<void> RemoteFileEditorModel::run_save(std::string path, std::string content, bool backup, SaveOver over) {
  std::exception_ptr failure;
  SftpWriteResult r;
  // Named: GCC 12 destroys a temporary inside a co_await expression twice.
  SftpSaveOver condition{over.sha256, over.absent};
  try {
    r = co_await store_.live().sftp_write_file(session_id_, path, content, backup, std::move(condition));
  } catch (...) {
    failure = std::current_exception();
  }
  is_saving_ = false;
  if (failure) {
    const auto conflict = sftp_conflict(failure);
    if (conflict && (conflict->kind == SftpConflict::Kind::Changed || path == entry_.path)) {
      // Nothing was written: the person decides what becomes of the change on the server (also a
      // file that came back while an overwrite of the one that went was on its way).
      conflict_ = SftpConflict{SftpConflict::Kind::Changed, conflict->current_sha256};
      // The person now has to settle the conflict, so the question about another name is put away.
      choosing_other_name_ = false;
    } else if (conflict && over.absent) {
      error_message_ = TL("A file named \u201C", "已存在名为\u201C") + sftp::last_path_component(path) +
                       TL("\u201D is already there; choose another name.", "\u201D的文件，请换一个名称。");
      // A taken name is no change to the opened file, so the person is asked for another name and
      // no conflict is recorded.
      choosing_other_name_ = true;
    } else {
      error_message_ = error_text(failure);
    }
    changed.notify();
    co_return;
  }
  // Set to the text that was sent, not to content_, which may have been edited while the save was
  // on its way.
  original_ = content;
  conflict_.reset();
  choosing_other_name_ = false;
  // The bracket opened here is closed by the branch that follows, as in "(120B)" or "(120B ·
  // backup: a.bak)".
  std::string text = TL("Saved ", "已保存 ") + sftp::last_path_component(path) + " (" + std::to_string(r.bytes_written);
  if (r.backup_path)
    text += TL("B · backup: ", "B · 备份：") + sftp::last_path_component(*r.backup_path) + ")";
  else
    text += "B)";
  ui_.toast_presenter().show(std::move(text), SftpPanelModel::kToastDuration);
  changed.notify();
  // Both callbacks may be unset. They come last, when the model's state is settled and its notice
  // is out.
  if (on_saved) on_saved();
  if (on_dismiss) on_dismiss();
}

std::string RemoteFileEditorModel::conflict_text(const LanguageStore& language) const {
  if (!conflict_) return {};
  const std::string name = plain_line(entry_.name);
  // A conflict without a hash means that the server found no file to compare with.
  if (!conflict_->current_sha256)
    return language.t("\u201C" + name + "\u201D was removed on the server after it was opened. Nothing was saved.",
                      "\u201C" + name + "\u201D在打开后已从服务器上删除。未保存任何内容。");
  return language.t("\u201C" + name +
                        "\u201D changed on the server after it was opened. Nothing was saved: saving now would replace "
                        "that change.",
                    "\u201C" + name + "\u201D在打开后已在服务器上被修改。未保存任何内容：现在保存将覆盖该修改。");
}

void RemoteFileEditorModel::overwrite() {
  if (!conflict_ || is_saving_) return;
  // Over what is there now, so that a third change meanwhile is asked about again; a file that
  // went is made anew only where none has come since.
  SaveOver over{conflict_->current_sha256, !conflict_->current_sha256};
  // Cleared only after its hash has been copied into over. If the save is refused again, run_save
  // records a new conflict with the hash found then.
  conflict_.reset();
  start_save(entry_.path, std::move(over));
}

// Gives up the person's edits once the read succeeds. It is refused during a save, whose outcome
// would otherwise mix with the text just read.
void RemoteFileEditorModel::reload() {
  if (is_saving_) return;
  conflict_.reset();
  choosing_other_name_ = false;
  load();
}

void RemoteFileEditorModel::choose_other_name() {
  choosing_other_name_ = true;
  changed.notify();
}

namespace {

// The folder of a remote path, with the separator it uses; empty when it names none.
std::string folder_of(const std::string& path) {
  const std::size_t at = path.find_last_of("/\\");
  if (at == std::string::npos) return {};
  // "/etc/hosts" gives "/etc". A separator at the very start is kept, so "/hosts" gives "/" and
  // not an empty string, which would mean no folder.
  return path.substr(0, at == 0 ? 1 : at);
}

}  // namespace

std::string RemoteFileEditorModel::other_name_suggestion() const {
  const std::string folder = folder_of(entry_.path);
  // The name is not checked here; if it is taken, the save is refused and the person is asked
  // again.
  const std::string name = sftp::numbered_name(entry_.name, 1);
  return folder.empty() ? name : sftp::join_remote_path(folder, name);
}

void RemoteFileEditorModel::save_elsewhere(std::string_view typed) {
  std::string path = sftp::trimmed(typed);
  if (path.empty() || is_saving_) return;
  // A bare name goes beside the opened file: "b.txt" typed for "/srv/a.txt" becomes "/srv/b.txt".
  // Text with a separator is taken as a path and used as typed.
  if (path.find_first_of("/\\") == std::string::npos) {
    const std::string folder = folder_of(entry_.path);
    if (!folder.empty()) path = sftp::join_remote_path(folder, path);
  }
  // No hash and absent set to true: the file is written only if nothing has that name yet, so
  // another file is not replaced.
  start_save(std::move(path), SaveOver{std::nullopt, true});
}

}  // namespace quarrin::app
