#pragma once
// What a terminal pane shows and allows, as pure functions of the session and host records, so
// the window's pane (terminal_pane.hpp) only draws: which overlay covers the terminal, when the
// terminal may take the keyboard, the connecting card's texts and clock, the disconnected
// banner's subtitle, the failure card's classification, the bar of a paste on its way, and the
// close gate that makes a second close of a pane do nothing. Main thread only.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/store/live_session.hpp"

namespace quarrin::app {

class LanguageStore;

namespace pane {

// ---- state, focus, ids -------------------------------------------------------------------------

enum class Overlay : std::uint8_t { None, Connecting, Disconnected, Failure };

// Hidden tabs show nothing; so does a session the store does not know.
Overlay overlay_for(bool tab_visible, const std::optional<SessionState>& state) noexcept;

struct FocusBlockers {
  bool quick_switcher = false;
  bool theme_drawer = false;
  bool modal_sheet = false;
};
// The terminal takes the keys only while nothing modal is up, and only for a live or ended
// session (never while connecting or failed, where the overlay's buttons matter). A pane without
// a session record may.
bool allow_terminal_auto_focus(const FocusBlockers& blockers, const std::optional<SessionState>& state) noexcept;

// A store placeholder of a connect in flight (0xA0000000..0xBFFFFFFF).
constexpr bool is_pending_placeholder(std::uint32_t id) noexcept { return (id >> 29) == 0b101; }

// Typed or pasted input that is only a line end: CR, LF or CR LF.
bool is_lone_return(std::span<const std::uint8_t> bytes) noexcept;

// A pane's view of the saved host behind a session: none for local shells and unsaved hosts.
std::optional<HostItem> resolve_host(const SessionInfo* session, const std::map<std::string, HostItem>& hosts);
// The environment badge a pane shows: its saved host's, a local shell's own; none for an unsaved
// target, which never named one (its record's "dev" is only a default).
std::optional<HostEnv> shown_environment(const SessionInfo& session, const HostItem* host);
// What a failure card shows of its host: its name, its address and its environment badge. The
// card follows them, as the tab's pills and the sidebar do: a host renamed or edited while the
// card is up is shown anew.
struct FailureHostFace {
  std::string name;
  std::optional<std::string> address;
  std::optional<HostEnv> env;
  friend bool operator==(const FailureHostFace&, const FailureHostFace&) = default;
};
FailureHostFace failure_host_face(const SessionInfo& session, const HostItem* host);

// ---- connecting card ---------------------------------------------------------------------------

std::string stage_description(const SessionInfo& session, const LanguageStore& language);
// The detail under the stage, trimmed; none when empty or equal to the stage text.
std::optional<std::string> stage_detail_line(const SessionInfo& session, const std::string& stage_text);
std::optional<std::string> target_address(const SessionInfo& session, const HostItem* host);
std::optional<std::string> proxy_display_label(const HostItem* host, const LanguageStore& language);
// "Via <jump host name>" for a host with a jump host; "Jump Host" stands in for an unknown one.
std::optional<std::string> jump_label(const HostItem* host, const std::map<std::string, HostItem>& hosts,
                                      const LanguageStore& language);
// "Attempt 2" or "Attempt 2/5" from the second attempt on.
std::optional<std::string> attempt_badge(const SessionInfo& session, const LanguageStore& language);

using Clock = std::chrono::system_clock;
// Where the connecting clock starts for a session just shown: its creation time when it is still
// connecting and was created less than a minute ago, else now; none (leave the clock) when it is
// neither connecting nor reconnecting.
std::optional<Clock::time_point> connect_clock_start(const SessionInfo* session, Clock::time_point now);
// Seconds since `start`, never below 0, as "3.4s".
std::string elapsed_label(Clock::time_point start, Clock::time_point now);

// ---- disconnected banner -----------------------------------------------------------------------

std::string disconnected_subtitle(const SessionInfo& session, const LanguageStore& language);
bool is_local_session(const SessionInfo& session) noexcept;

// ---- a paste on its way ------------------------------------------------------------------------

// After this long with input waiting and none of it taken, the bar says the server reads nothing
// (until the rest of the paste goes to the daemon, LiveSessionOps::kPasteUnread).
inline constexpr std::chrono::seconds kPasteUnreadShown{1};
// "Sending paste: 2.3 of 8.0 MiB", and how long the server has read nothing once that is
// kPasteUnreadShown or more.
std::string paste_progress_text(const PasteProgress& paste, const LanguageStore& language,
                                std::chrono::steady_clock::time_point now);

// ---- failure card ------------------------------------------------------------------------------

enum class Accent : std::uint8_t { Muted, Amber, Crimson };

struct ConnectionFailurePresentation {
  std::string icon_name;
  Accent accent = Accent::Crimson;
  std::string headline;
  std::optional<std::string> troubleshooting_tip;
  bool is_sorvane_slot_mismatch = false;
  friend bool operator==(const ConnectionFailurePresentation&, const ConnectionFailurePresentation&) = default;
};

// Names the failure from the session's error code and message. A host-key failure is named
// before anything else: its messages ("authenticity", "host key") would otherwise read as a
// failed login, and a person must not be told to retype a password when the server's identity
// changed.
ConnectionFailurePresentation build_failure_presentation(const SessionInfo& session, const HostItem* host,
                                                         const LanguageStore& language);
// The error text trimmed, or "Unable to establish SSH session." (in the interface language) when
// there is none.
std::string failure_diagnostic_text(const SessionInfo& session, const LanguageStore& language);

// ---- close gate --------------------------------------------------------------------------------

// The panes whose close is under way: a second close, a Return or a retry in such a pane does
// nothing more. One per process.
class PaneCloseGate {
 public:
  static PaneCloseGate& shared();
  // False when the pane was already closing.
  bool insert(const Uuid& pane_id) { return closing_.insert(pane_id).second; }
  void remove(const Uuid& pane_id) { closing_.erase(pane_id); }
  bool contains(const Uuid& pane_id) const { return closing_.contains(pane_id); }

 private:
  std::set<Uuid> closing_;
};

}  // namespace pane
}  // namespace quarrin::app
