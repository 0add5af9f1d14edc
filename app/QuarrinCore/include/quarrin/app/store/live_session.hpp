#pragma once
// What the user does to live sessions, routed by session-id range: typed bytes and size changes
// (raw PTY frames to the daemon, or the local shell manager), a command broadcast to several
// sessions, interrupt and terminate signals, pausing or taking over an AI agent, the SFTP panel's
// calls, the MCP switch, the audit log and the MCP token's rotation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/store/store_records.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/runtime/sync.hpp"

namespace quarrin::app {

class AppStore;

// What a save must find at its path to go ahead: the bytes with this SHA-256 (sftp.read_file's
// "sha256"), or no file; neither: whatever is there. A save that finds something else fails with
// the RpcCallError whose data names the "conflict" and the target's "current_sha256".
struct SftpSaveOver {
  std::optional<std::string> sha256;
  bool absent = false;
};

// How much of a folder a panel holds at once: at most `rows` rows and `bytes` of them
// (LiveSessionOps::held_bytes), asked for `page` names at a time. A larger folder is held as a
// window of its listing (SftpListingWindow).
struct SftpWindowBounds {
  std::size_t rows = 50'000;
  std::size_t bytes = 16 * 1024 * 1024;
  std::size_t page = 5000;
};

// A paste on its way to a session's server, as the window paces it.
struct PasteProgress {
  std::uint64_t taken = 0;  // what the server took of it (its program read it)
  std::uint64_t total = 0;  // the paste and what was typed behind it
  // Since when the server has taken none of the input waiting for it; none while it reads.
  std::optional<std::chrono::steady_clock::time_point> unread_since;
  bool operator==(const PasteProgress&) const = default;
};

class LiveSessionOps {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::milliseconds kTransferTimeout = std::chrono::seconds(600);
  // A recursive delete takes as long as its tree does; the daemon ends it at its bounds or once
  // its server has not answered for a while, saying why, and reports its progress meanwhile. The
  // window waits for that answer rather than ending a delete that is still working.
  static constexpr std::chrono::milliseconds kTreeDeleteTimeout = std::chrono::hours(12);
  static constexpr std::string_view kSftpRdpRefusal = "SFTP is not supported for RDP sessions";

  explicit LiveSessionOps(AppStore& store);

  // Keystrokes and sizes never report failures. Input goes in frames of at most kInputFrame.
  // Input of more than one frame to a daemon's session is a paste: it waits here and goes as the
  // session's server takes it, so that no more than kPasteAhead of it is ever ahead of what the
  // server took (the daemon writes a little of that to the channel and holds the rest), however
  // slowly the server reads, and the daemon never holds back the window's other frames for it;
  // what is typed meanwhile goes after it. It is paced by the daemon's session.input_progress
  // events (note_input_progress), which say when the server took more; without one for
  // kPasteRecheck the window asks (sessions.input_progress). `pastes` shows each one under way, by
  // what the server took; it goes once the daemon holds the whole paste on the channel.
  // cancel_paste drops what was not sent yet and has the daemon drop what it holds back
  // (sessions.cancel_input); what is typed meanwhile goes once the daemon has. A server that takes
  // none of it for kPasteUnread gets the rest at once: the daemon then holds it back and ends the
  // session of a server that still reads nothing, with that reason.
  static constexpr std::size_t kInputFrame = 256 * 1024;
  static constexpr std::size_t kPasteAhead = 512 * 1024;
  static constexpr std::chrono::milliseconds kPasteRecheck{250};
  static constexpr std::chrono::seconds kPasteUnread{3};
  void send_input(std::uint32_t session_id, std::span<const std::uint8_t> data);
  void send_input(std::uint32_t session_id, std::string_view text);
  Published<std::map<std::uint32_t, PasteProgress>> pastes;
  void cancel_paste(std::uint32_t session_id);
  // A session.input_progress event of the daemon: where the session's input is.
  void note_input_progress(std::uint32_t session_id, const JsonValue& progress);
  // The terminal's answers to the host's queries: as input, unless the frames waiting for the
  // daemon already hold kMaxQueuedForAnswers, when they are dropped (a host that floods queries
  // and reads no answers would fill the window with them). Counted in dropped_answers().
  static constexpr std::size_t kMaxQueuedForAnswers = 1024 * 1024;
  void send_answer(std::uint32_t session_id, std::span<const std::uint8_t> data);
  std::uint64_t dropped_answers() const noexcept { return dropped_answers_; }
  void resize(std::uint32_t session_id, std::uint16_t cols, std::uint16_t rows);
  // Text typed for the person without Return after it (a quick command, a broadcast with
  // auto-Enter off): where the program in the session's terminal asked for bracketed paste
  // (DECSET 2004, as bash and zsh do at their prompt) it goes as the terminal pastes, framed and
  // with its own escapes dropped (no ESC [201~ of its own ends the paste), so none of its lines
  // runs before the person presses Return. A program that did not ask gets it as it is: each
  // line feed runs the line before it, and the last line waits.
  std::string typed_without_enter(std::uint32_t session_id, std::string_view text) const;
  // Whether the program in the session's terminal asked for bracketed paste, as the window's
  // terminal of it shows now; the window sets it (unset: never).
  std::function<bool(std::uint32_t session_id)> bracketed_paste;
  // With auto_enter, the command and Return; without, typed_without_enter.
  boost::asio::awaitable<void> broadcast_command(std::vector<std::uint32_t> session_ids, std::string command,
                                                 bool auto_enter);
  boost::asio::awaitable<void> send_signal(std::uint32_t session_id, SshSignal signal);

  boost::asio::awaitable<void> pause_ai(std::uint32_t session_id, bool paused);
  boost::asio::awaitable<void> takeover_session(std::uint32_t session_id);

  // What a row holds: its names and paths with the record around them.
  static std::size_t held_bytes(const SftpEntry& entry) noexcept;
  struct SftpListing {
    std::vector<SftpEntry> entries;
    std::optional<std::string> resolved_path;
    SftpListingWindow window;
  };
  // The listing goes into the tabs that serve the session, and the resolved directory into
  // sftp_resolved_paths, only while `still_current` (when given) holds: a listing a newer one
  // superseded never overwrites it. A large directory goes in as its pages arrive (the first at
  // once) until the window is full, and a superseded one stops asking for more.
  boost::asio::awaitable<SftpListing> sftp_list_with_cwd(std::uint32_t session_id, std::string path,
                                                         std::function<bool()> still_current = {},
                                                         SftpWindowBounds bounds = {});
  // One page of a folder's listing: from `cursor` when given, else from `offset` (a daemon that
  // pages by offset), else the first page of a new listing. `more`: names follow it, from
  // `cursor` (none: by offset). A daemon that does not page answers the whole folder at once.
  struct SftpListPage {
    std::vector<SftpEntry> entries;
    bool more = false;
    std::optional<std::string> cursor;
    std::optional<std::string> resolved_path;   // the shell's directory, with the first page
    std::optional<std::string> home_directory;  // the home's real path, with a first page of it
  };
  boost::asio::awaitable<SftpListPage> sftp_list_page(std::uint32_t session_id, std::string path,
                                                      std::optional<std::string> cursor,
                                                      std::optional<std::uint64_t> offset, std::size_t limit);
  boost::asio::awaitable<SftpReadResult> sftp_read_file(std::uint32_t session_id, std::string path,
                                                        std::uint64_t offset, std::int64_t max_bytes);
  boost::asio::awaitable<SftpWriteResult> sftp_write_file(std::uint32_t session_id, std::string path,
                                                          std::string content, bool create_backup,
                                                          SftpSaveOver over = {});
  boost::asio::awaitable<void> sftp_mkdir(std::uint32_t session_id, std::string path);
  boost::asio::awaitable<void> sftp_delete(std::uint32_t session_id, std::string path, bool recursive);
  boost::asio::awaitable<void> sftp_chmod(std::uint32_t session_id, std::string path, std::uint32_t mode);
  // Without `replace_existing`, a file already at the remote path is kept and the upload fails
  // with the "exists" conflict.
  boost::asio::awaitable<void> sftp_upload(std::uint32_t session_id, std::string local_path, std::string remote_path,
                                           bool replace_existing = true);
  boost::asio::awaitable<void> sftp_download(std::uint32_t session_id, std::string remote_path, std::string local_path);
  // Throws the session_forbidden RpcCallError for an RDP session.
  void ensure_sftp_allowed(std::uint32_t session_id) const;

  boost::asio::awaitable<void> set_mcp_enabled(bool enabled, std::optional<std::uint16_t> port);
  boost::asio::awaitable<void> refresh_audit_logs(AuditQuery query);
  boost::asio::awaitable<std::string> export_audit_logs(AuditQuery query, AuditExportFormat format);
  // The daemon takes the new token first; the keyring is written only once it has, and a
  // keyring failure then gives the daemon its old token back, so the two always agree.
  boost::asio::awaitable<SecretString> rotate_mcp_token();
  void dismiss_security_alert(const Uuid& id);

  // Closes the first pane that shows the session (the held pane of a finished local command),
  // and the tab with its last pane.
  boost::asio::awaitable<void> close_container_for_session(std::uint32_t session_id);

 private:
  // The daemon's word on a session's input (sessions.input_progress).
  struct InputWord {
    bool connected = false;
    std::uint64_t queued = 0;     // not yet on the channel
    std::uint64_t taken = 0;      // the server took, in all
    std::uint64_t submitted = 0;  // handed to the session, in all
  };
  static InputWord read_input_word(const JsonValue& answer);
  struct Paste {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    InputWord base;                                    // where the session's input stood as the paste began
    InputWord latest;                                  // the daemon's last word
    std::chrono::steady_clock::time_point taken_at{};  // when the server last took more
    rt::Notify moved;                                  // the daemon said more
  };
  // Typed while a cancel is on its way to the daemon: it goes once the daemon dropped the rest.
  struct Cancelling {
    std::vector<std::uint8_t> typed;
  };
  void send_frames(std::uint32_t session_id, std::span<const std::uint8_t> data);
  boost::asio::awaitable<void> pace_paste(std::uint32_t session_id);
  boost::asio::awaitable<void> drop_held_input(std::uint32_t session_id);
  void publish_paste(std::uint32_t session_id, std::optional<PasteProgress> progress);
  void take_word(Paste& paste, const InputWord& word);

  AppStore& store_;
  std::uint64_t dropped_answers_ = 0;
  std::map<std::uint32_t, std::shared_ptr<Paste>> paste_jobs_;
  std::map<std::uint32_t, Cancelling> cancelling_;
};

}  // namespace quarrin::app
