#pragma once
// The approval panel's decisions: where the floating panel opens and how big, when it opens,
// rises and closes (the controller, driven by the two queues of the store), the countdown to a
// request's refusal, the one-answer-per-request guard, and what the command and diff cards show.
// The panel and its cards draw these (quarrin/app/window/oversight/approval_panel.hpp); nothing here needs
// a display.
//
// One request is shown at a time: every command approval before any diff approval, oldest first
// within each queue. A client's command requests make one card: the shown one counts the others of
// its client ("2 more from this client"), and "1 of N" counts cards, so two clients make two.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/store/store_records.hpp"

namespace quarrin::app {
class AppStore;
class LanguageStore;
}  // namespace quarrin::app

namespace quarrin::app::oversight {

// ---- size and place ---------------------------------------------------------------------------

// Screen pixels, y growing downwards.
struct PanelFrame {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PanelFrame&, const PanelFrame&) = default;
};

inline constexpr PanelFrame kFallbackScreen{0, 0, 1440, 900};
inline constexpr int kPanelMinWidth = 600;
inline constexpr int kPanelMinHeight = 460;
inline constexpr int kScreenMargin = 80;
inline constexpr int kRaise = 20;

// 690 x 540 (760 x 680 while a diff approval waits), held within the screen's available area
// less 80 in each direction but never below 600 x 460, centred on that area and raised 20.
// Without a screen, a 1440 x 900 area at the origin.
PanelFrame approval_panel_frame(std::optional<PanelFrame> available, bool diff_pending);

// ---- the panel's life --------------------------------------------------------------------------

// What the controller asks of the window layer.
class ApprovalPanelHost {
 public:
  virtual ~ApprovalPanelHost() = default;
  virtual bool panel_exists() const = 0;
  // The primary screen's available area, if there is a screen.
  virtual std::optional<PanelFrame> available_area() const = 0;
  virtual void open_panel(const PanelFrame& frame) = 0;
  // Brings the panel to the front; its size and place stay.
  virtual void raise_panel() = 0;
  virtual void close_panel() = 0;
};

// The panel exists exactly while a request waits: `sync` opens it (sized for what waits now),
// raises it again while it stays, and closes it once both queues are empty. Calling it any
// number of times in a row is harmless. Main thread only.
class ApprovalWindowController {
 public:
  explicit ApprovalWindowController(ApprovalPanelHost& host) : host_(host) {}
  void sync(std::size_t command_count, std::size_t diff_count);
  void sync(const AppStore& store);

 private:
  ApprovalPanelHost& host_;
};

// ---- countdown ---------------------------------------------------------------------------------

inline constexpr std::uint64_t kCriticalSeconds = 15;

// The seconds after which the request is refused: its own limit (the store waits at most a day),
// or, without one, the daemon's default of 60 s.
std::uint64_t effective_timeout_seconds(std::uint64_t timeout_sec) noexcept;

struct Countdown {
  std::uint64_t remaining = 0;
  bool critical = false;  // 15 s or less: drawn in crimson, else amber
  std::string text;       // "42s"
  friend bool operator==(const Countdown&, const Countdown&) = default;
};
// Whole seconds elapsed since arrival (truncated; a clock set back counts as none elapsed).
Countdown countdown_at(WallClock::time_point received_at, std::uint64_t timeout_sec, WallClock::time_point now);

// ---- one answer per request --------------------------------------------------------------------

// Set before the answer's task starts, so a second press, click or key for the same request never
// reaches the store; keyed by request id, so the next request's buttons work at once.
class AnswerGuard {
 public:
  // False when an answer for `request_id` is already on its way.
  bool begin(const std::string& request_id);
  // Clears the guard only when it still names `request_id`.
  void finish(const std::string& request_id);
  bool submitting(const std::string& request_id) const { return id_ && *id_ == request_id; }

 private:
  std::optional<std::string> id_;
};

// The reason sent with a denial: the typed text without surrounding white space and line
// breaks, or `fallback` when nothing is left.
std::string denial_reason(std::string_view typed, std::string_view fallback);

inline constexpr std::string_view kCommandDenialFallback = "Denied by operator";
inline constexpr std::string_view kDiffDenialFallback = "File diff rejected by operator";
inline constexpr std::string_view kApproveKeyHint = "Ctrl+\u21B5";
inline constexpr std::string_view kDenyKeyHint = "Esc";

// ---- the cards ---------------------------------------------------------------------------------

std::string panel_title(const LanguageStore& language);
// "1 of N" from two waiting on; none for one.
std::optional<std::string> queue_counter(std::size_t queue_total, const LanguageStore& language);

// The waiting requests as cards. Command requests group by their client's number (one without a
// number stands alone); each diff request is a card of its own.
struct CardQueue {
  std::size_t cards = 0;             // what "1 of N" counts
  std::size_t more_from_client = 0;  // requests behind the shown (oldest) command request, of its client
  friend bool operator==(const CardQueue&, const CardQueue&) = default;
};
CardQueue card_queue(const std::vector<PendingCommandApproval>& commands, std::size_t diff_count);
// "2 more from this client"; none for none.
std::optional<std::string> more_from_client_text(std::size_t more, const LanguageStore& language);

struct ScopeOption {
  ApprovalScope scope;
  std::string label;
};
// "Approve Once", "Allow Session Readonly", "Allow Session Write", in that order.
std::vector<ScopeOption> scope_options(const LanguageStore& language);

struct CommandCard {
  std::string request_id;
  bool production = false;
  std::string title;
  std::optional<std::string> counter;
  RiskLevel risk = RiskLevel::L2;
  HostEnv env = HostEnv::Dev;
  std::string client;                         // hidden characters written out
  std::optional<std::string> client_ordinal;  // "#2": its place among the clients of its name
  std::string requester;                      // how it came: "via mcp.sock · pid 4321 · /usr/bin/x"
  std::optional<std::string> client_queue;    // "2 more from this client"
  std::string host;                           // likewise
  std::string reason;                         // likewise, line breaks kept
  // A command to be typed into a terminal: what holds it, and whether that is another shell than
  // the session's own login shell (or one with options the policy does not read), shown as a warning.
  std::optional<std::string> terminal;
  bool terminal_warning = false;
  // The command may change a file shells or tools read when they start.
  std::optional<std::string> startup_note;
  std::string command;  // likewise, line breaks and tabs kept
  std::string command_caption;
  std::optional<std::string> production_banner;
  // "Password Required", in the production banner for a production host, else in the footer.
  std::optional<std::string> password_label;
  bool password_in_banner = false;
  std::string scope_caption;
  std::string reason_caption;
  std::string reason_placeholder;
  std::string deny_label;
  std::string approve_label;  // "Approve", or "Verifying..." while the answer is on its way
  bool approve_shows_lock = false;
  bool buttons_enabled = true;
  std::uint64_t timeout_seconds = 0;  // counted down from arrival
};
CommandCard command_card(const PendingCommandApproval& pending, std::size_t queue_total, bool submitting,
                         const LanguageStore& language, std::size_t more_from_client = 0);

struct DiffCard {
  std::string request_id;
  bool production = false;
  std::string title;
  std::optional<std::string> counter;
  HostEnv env = HostEnv::Dev;
  std::string origin;                         // "client → host", hidden characters written out
  std::optional<std::string> client_ordinal;  // as on the command card
  std::string requester;
  std::string path;                         // likewise
  std::optional<std::string> startup_note;  // the file is one shells or tools read when they start
  std::string added;                        // "+3"
  std::string removed;                      // "-1"
  std::string write_mode;
  std::string write_mode_symbol;
  std::optional<std::string> password_chip;  // "Password"
  std::string reason_placeholder;
  std::string deny_label;
  std::string approve_label;  // "Approve & Write", or "Verifying..."
  bool approve_shows_lock = false;
  bool buttons_enabled = true;
  std::uint64_t timeout_seconds = 0;
};
DiffCard diff_card(const PendingDiffApproval& pending, std::size_t queue_total, bool submitting,
                   const LanguageStore& language);

// What holds the terminal, as the card words it ("Terminal runs zsh 5.9 as ops@web-1 (pid 4242): a
// shell started inside the session's own login shell").
std::string terminal_text(const TerminalShell& terminal, const LanguageStore& language);
// "Changes what later commands run: shells or tools read ~/.bashrc when they start."
std::string startup_note_text(std::string_view path, const LanguageStore& language);
// Who asks, beyond the name the client gave itself, so that two clients never give cards that
// look alike: "#2" when it is the second client of that name (none from a daemon that does not
// say), and how it came: "via HTTP", or "via mcp.sock · pid 4321 · /usr/bin/quarrin-mcp" with the
// process the kernel named for the connection ("" from a daemon that does not say).
std::optional<std::string> client_ordinal_text(std::uint64_t name_number);
std::string requester_text(const std::string& transport, std::optional<std::uint32_t> pid,
                           const std::optional<std::string>& executable, const LanguageStore& language);

// The write mode chip: a new file is written atomically; an existing one with a backup beside it
// only when the write really makes one.
std::string write_mode_text(bool is_new_file, bool creates_backup, const LanguageStore& language);

}  // namespace quarrin::app::oversight
