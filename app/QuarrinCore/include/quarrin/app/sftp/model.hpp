#pragma once
// The file panel beside a terminal tab, without its widgets: which kind of session it serves,
// the directory it starts in, loading with a generation counter so that only the newest load
// touches the panel, following the terminal's working directory after a quiet period, the work
// a hidden tab owes for when it is shown, the header's and the crumbs' actions, and the file
// operations with their toasts. The tab's SftpPanelState in the store outlives the model; the
// model's own state starts over with each panel. Main thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/sftp/sftp_paths.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

class WorkspaceUIState;

// What a refused save or upload found at its target, read from the daemon's answer: the file
// changed since it was read (or went), or a file of that name is there. `current_sha256`: the
// target's bytes now (none: no file, or they could not be read). Any other failure: none.
struct SftpConflict {
  enum class Kind { Changed, Exists };
  Kind kind = Kind::Changed;
  std::optional<std::string> current_sha256;
};
std::optional<SftpConflict> sftp_conflict(const std::exception_ptr& error);

// Delayed calls on the main thread; tests give one with a clock of their own.
class SftpDelayScheduler {
 public:
  virtual ~SftpDelayScheduler() = default;
  // Calls `fn` once after `delay` unless cancelled first.
  virtual std::uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel(std::uint64_t token) = 0;
};
// The event loop's timers.
std::shared_ptr<SftpDelayScheduler> make_qt_delay_scheduler();

class SftpPanelModel {
 public:
  static constexpr std::chrono::milliseconds kFollowQuietPeriod{150};
  static constexpr std::chrono::milliseconds kToastDuration = std::chrono::seconds(3);

  struct Options {
    std::shared_ptr<SftpDelayScheduler> scheduler;  // none: the event loop's timers
    // The operating system a live peer link of the host reports; none without a link.
    std::function<std::optional<std::string>(const HostItem&)> peer_os;
    // How much of a folder the panel holds; a larger one is a window of its listing.
    SftpWindowBounds window;
  };

  SftpPanelModel(AppStore& store, WorkspaceUIState& ui, Uuid tab_id, std::uint32_t session_id, bool tab_visible,
                 Options options = {});
  ~SftpPanelModel();
  SftpPanelModel(const SftpPanelModel&) = delete;
  SftpPanelModel& operator=(const SftpPanelModel&) = delete;

  // After any change of what the panel shows.
  Signal<> changed;
  // A file row was opened: the view shows the remote editor on it.
  Signal<SftpEntry> edit_requested;

  // ---- life cycle (the view calls these) ----------------------------------------------------------
  void appear();
  void disappear();
  // Another pane's session (the panel follows the focused pane): the folder of the one it leaves
  // is kept for it, and the new one's kept folder, if it has one, is where the panel goes.
  void set_session_id(std::uint32_t session_id);
  void set_tab_visible(bool visible);

  // The one way a listing starts. `cancel_pending_cwd`: user navigation, which ends a pending
  // follow of the terminal.
  void load_directory(std::string_view path, bool cancel_pending_cwd);
  void navigate_up();

  // ---- derived --------------------------------------------------------------------------------------
  const Uuid& tab_id() const noexcept { return tab_id_; }
  std::uint32_t session_id() const noexcept { return session_id_; }
  bool tab_visible() const noexcept { return tab_visible_; }
  std::optional<std::size_t> tab_index() const;
  // The tab's state (the default one when the tab is gone), valid until the store changes.
  const SftpPanelState& panel_state() const;
  std::optional<SessionInfo> session() const;
  bool is_local() const;
  bool is_peer() const;
  std::optional<std::string> resolved_peer_server_path() const;
  bool is_at_drive_root() const;
  bool is_unix_peer() const;
  std::string resolved_initial_directory_path() const;
  std::string local_target_directory() const;
  // The line that names the host the panel is on ("On web-1 (deploy@10.0.0.5:22)"); none without
  // a known session.
  std::optional<std::string> host_line(const LanguageStore& language) const;
  // Where an action the person starts now goes: this session and the folder shown. A sheet or a
  // dialog takes it when it opens, so that its answer goes there even when the focus has moved to
  // a pane of another host meanwhile.
  struct Place {
    std::uint32_t session_id = 0;
    std::string folder;
  };
  Place place() const;

  // The rows shown: the folder sorted, or for a folder larger than the window the window's rows
  // in the order the server lists them.
  const std::vector<SftpEntry>& sorted_entries() const;
  // A folder larger than the panel holds is a window of its listing, moved as the person
  // scrolls: near its last row the next page is read (and as many rows let go at its start),
  // near its first row, when rows before it were let go, the listing is read again from its
  // start up to half a window before. One move at a time; a new listing ends it.
  void load_more();
  void load_earlier();
  bool moving_window() const noexcept { return window_cancelled_ != nullptr; }
  // Names of the listing before the first row held.
  std::uint64_t rows_before() const { return panel_state().window.first; }
  // What the panel says above such a window ("Names 50,001 to 100,000 of more than 100,000, in
  // the order the server lists them"); none for a folder held whole.
  std::optional<std::string> window_notice(const LanguageStore& language) const;
  bool is_loading() const noexcept { return is_loading_; }
  // Why no rows show when no listing says the folder is empty: the engine is not reached, the
  // session is not connected, or the folder was not listed. None when the last listing of it
  // succeeded (an empty folder is then empty).
  std::optional<std::string> unlisted_reason(const LanguageStore& language) const;
  const std::optional<std::string>& local_error() const noexcept { return local_error_; }
  // The panel's own error, else the tab's.
  std::optional<std::string> displayed_error() const;
  // The session is connecting or reconnecting.
  bool waiting_for_connection() const;
  // A reload while rows are listed shows only the header's spinner.
  bool header_spinner() const;
  // Following the terminal is on for a connected SSH session whose shell has sent no directory
  // report (stock bash sends none): the panel says how to turn them on instead of seeming stuck.
  bool shows_cwd_report_hint() const;
  // That hint: one line for ~/.bashrc that reports each prompt's directory (OSC 7).
  static std::string cwd_report_hint(const LanguageStore& language);
  static constexpr std::string_view kBashCwdReportLine =
      R"(PROMPT_COMMAND='printf "\e]7;file://%s%s\e\\" "$HOSTNAME" "$PWD"')";
  // The path field's placeholder and the root button's tooltip (peer sessions only).
  std::string path_placeholder(const LanguageStore& language) const;
  std::string root_button_tooltip(const LanguageStore& language) const;
  bool did_select_drive_root() const noexcept { return did_select_drive_root_; }
  std::uint64_t generation() const noexcept { return generation_; }
  bool owes_refresh() const noexcept { return needs_refresh_on_visible_; }
  bool owes_cwd_sync() const noexcept { return needs_cwd_sync_on_visible_; }
  bool follow_pending() const noexcept { return cwd_refresh_token_.has_value(); }

  std::string display_path() const;
  std::vector<sftp::Crumb> crumbs() const;
  bool crumbs_at_root() const;

  // ---- header, crumbs and path field ----------------------------------------------------------------
  void set_follow_terminal_cwd(bool on);
  void dismiss_error();
  void close_panel();
  void refresh();
  void go_home();
  // "Root /" on a Unix peer, "Drives" on another peer.
  void select_root();
  // The typed path: blank on an SSH session only ends editing.
  void commit_path(std::string_view draft);

  // ---- rows and operations ----------------------------------------------------------------------------
  void open_entry(const SftpEntry& entry);
  // Each operation goes to the session (and folder) it is given, else to the panel's own now.
  void download(const SftpEntry& entry, std::string local_path, std::optional<std::uint32_t> session = {});
  // One run into the directory shown now, up to kUploadsInFlight files at once (started in the
  // order given), then one reload of it. False when refused (a peer's drive list). A file of the
  // same name already there is never replaced unasked: its upload waits for the person's
  // answer (upload_question), while the others go on.
  static constexpr std::size_t kUploadsInFlight = 8;
  bool upload(std::vector<std::string> local_paths, std::optional<Place> at = {});

  // The name of an upload that waits because a file of that name is in its folder, with how many
  // more of the same run wait after it.
  struct UploadQuestion {
    std::string name;
    std::string folder;
    std::string kept_as;  // where "keep both" would put it first ("report (1).txt")
    std::size_t more = 0;
  };
  enum class UploadAnswer { Replace, KeepBoth, Skip };
  // The question to show now (the oldest waiting), or none.
  std::optional<UploadQuestion> upload_question() const;
  // Answers it; `all`: every other name of its run that waits or will, the same way.
  void answer_upload(UploadAnswer answer, bool all);
  // Its texts: the question and the "apply to all" box, which counts the names waiting.
  static std::string upload_question_text(const UploadQuestion& question, const LanguageStore& language);
  static std::string upload_apply_all_text(const UploadQuestion& question, const LanguageStore& language);
  // "Keep both" tries these many names ("name (1)" to "name (99)") before it gives up.
  static constexpr unsigned kKeepBothTries = 99;
  // False (and nothing sent) for a blank name.
  bool create_folder(std::string_view name, std::optional<Place> at = {});
  // False, with a toast, when the mode does not parse.
  bool apply_chmod(const SftpEntry& entry, std::string_view octal, std::optional<std::uint32_t> session = {});
  void delete_entry(const SftpEntry& entry, std::optional<std::uint32_t> session = {});
  // The toast after the view put the path on the clipboard.
  void path_copied(const SftpEntry& entry);
  // Remote operations still running (each ends in its toast).
  std::size_t operations_running() const noexcept { return operations_running_; }

 private:
  struct Observed {
    bool known = false;
    SessionState state = SessionState::Disconnected;
    std::optional<std::string> cwd;
  };

  void toast(std::string message);
  // The same with the failure look.
  void toast_failure(std::string message);
  void modify_tab(const std::function<void(SftpPanelState&)>& change);
  void cancel_follow();
  void cancel_load();
  void bump_generation_and_stop();
  void resort();
  bool connected() const;
  void on_sessions_changed();
  void on_tabs_changed();
  void on_state_changed(const Observed& old_value, const Observed& new_value);
  void on_cwd_changed(const std::optional<std::string>& cwd);
  void follow_fire(std::uint32_t held_session, std::string cwd);
  void load_initial();
  awaitable<void> run_load(std::uint64_t generation, std::uint32_t session_id, std::string path,
                           std::shared_ptr<bool> cancelled);
  awaitable<void> run_more(std::uint64_t generation, std::shared_ptr<bool> cancelled);
  // The window read again from the listing's start, from name `first` on.
  awaitable<void> run_reposition(std::uint64_t generation, std::shared_ptr<bool> cancelled, std::uint64_t first);
  // A window move may still touch the tab: it is the running one of the load it belongs to.
  bool window_current(std::uint64_t generation, const std::shared_ptr<bool>& cancelled) const;
  void end_window_move(const std::shared_ptr<bool>& cancelled);
  void start_operation(awaitable<void> work, std::string_view what);
  // What the panel says of a listing that failed: the engine not reached in its own sentence.
  std::string listing_failure_text(const std::exception_ptr& failure) const;
  struct UploadRun;
  // One file of a run uploaded as `answer` says (none: without replacing, asking when a file is
  // there); the run reloads its folder once its last file ended.
  awaitable<void> upload_one(std::shared_ptr<UploadRun> run, std::string local, std::optional<UploadAnswer> answer);
  void upload_done(const std::shared_ptr<UploadRun>& run);
  // After an operation on `session`: its folder listed again, while the panel is still on it.
  void refresh_if_on(std::uint32_t session);

  AppStore& store_;
  WorkspaceUIState& ui_;
  Uuid tab_id_;
  std::uint32_t session_id_;
  bool tab_visible_;
  Options options_;

  bool is_loading_ = false;
  std::optional<std::string> local_error_;
  std::optional<std::uint64_t> cwd_refresh_token_;
  std::shared_ptr<bool> load_cancelled_;
  std::shared_ptr<bool> window_cancelled_;  // a window move running
  std::uint64_t generation_ = 0;
  std::vector<SftpEntry> cached_sorted_;
  bool has_initialized_sorted_ = false;
  std::vector<SftpEntry> last_entries_;
  bool last_listing_order_ = false;
  bool needs_refresh_on_visible_ = false;
  bool needs_cwd_sync_on_visible_ = false;
  bool did_select_drive_root_ = false;
  bool listed_ = false;                  // the newest listing of the folder shown succeeded
  std::optional<std::string> restored_;  // the kept folder of the session the panel came back to
  std::size_t operations_running_ = 0;
  Observed observed_;
  struct WaitingUpload {
    std::shared_ptr<UploadRun> run;
    std::string local;
  };
  std::vector<WaitingUpload> waiting_uploads_;  // oldest first

  Subscription sessions_sub_;
  Subscription tabs_sub_;
  Subscription link_sub_;
  LifetimeGuard guard_;  // last: closed first
};

// The remote text editor over one file: the first 256 KiB read through the daemon, saved back
// atomically with an optional backup. A read that stopped at the limit, or whose text is not the
// file's exact bytes, opens read-only. Main thread only.
class RemoteFileEditorModel {
 public:
  static constexpr std::int64_t kMaxBytes = 262144;

  RemoteFileEditorModel(AppStore& store, WorkspaceUIState& ui, std::uint32_t session_id, SftpEntry entry);
  ~RemoteFileEditorModel();

  Signal<> changed;
  // After a successful save (the panel reloads) and when the sheet should close.
  std::function<void()> on_saved;
  std::function<void()> on_dismiss;

  void load();
  void save();
  void set_content(std::string text);
  void set_create_backup(bool on);

  const SftpEntry& entry() const noexcept { return entry_; }
  const std::string& content() const noexcept { return content_; }
  bool create_backup() const noexcept { return create_backup_; }
  bool is_loading() const noexcept { return is_loading_; }
  bool is_saving() const noexcept { return is_saving_; }
  bool is_truncated() const noexcept { return is_truncated_; }
  bool is_not_text() const noexcept { return is_not_text_; }
  const std::optional<std::string>& meta_notice() const noexcept { return meta_notice_; }
  const std::optional<std::string>& error_message() const noexcept { return error_message_; }
  bool is_modified() const noexcept { return content_ != original_; }
  bool save_disabled() const noexcept {
    return is_loading_ || is_saving_ || is_truncated_ || is_not_text_ || !is_modified() || conflict_.has_value();
  }
  std::string save_label(const LanguageStore& language) const;

  // A save goes only over the bytes that were read. When the file changed on the server since
  // (or went), nothing is written and the sheet asks: overwrite what is there now, reload it
  // (the edits are dropped), or save the text under another name where no file is.
  const std::optional<SftpConflict>& conflict() const noexcept { return conflict_; }
  std::string conflict_text(const LanguageStore& language) const;
  void overwrite();
  void reload();
  // The other name's field: shown once asked for, with a name beside the file's to start from.
  bool choosing_other_name() const noexcept { return choosing_other_name_; }
  void choose_other_name();
  std::string other_name_suggestion() const;
  // Saves to `path` (a bare name goes beside the file) only where no file is.
  void save_elsewhere(std::string_view path);

 private:
  struct SaveOver {
    std::optional<std::string> sha256;
    bool absent = false;
  };
  void start_save(std::string path, SaveOver over);
  awaitable<void> run_load();
  awaitable<void> run_save(std::string path, std::string content, bool backup, SaveOver over);

  AppStore& store_;
  WorkspaceUIState& ui_;
  std::uint32_t session_id_;
  SftpEntry entry_;
  std::string content_;
  std::string original_;
  bool create_backup_ = true;
  bool is_loading_ = true;
  bool is_saving_ = false;
  bool is_truncated_ = false;
  bool is_not_text_ = false;
  std::optional<std::string> opened_sha256_;  // of the bytes read, which a save goes over
  std::optional<SftpConflict> conflict_;
  bool choosing_other_name_ = false;
  std::optional<std::string> meta_notice_;
  std::optional<std::string> error_message_;
  LifetimeGuard guard_;  // last
};

}  // namespace quarrin::app
