#pragma once
// The quick switcher's model: what a typed text lists (the local terminal and the saved hosts,
// fuzzy matches first, then hosts whose kind words cover the text), the highlighted entry with its
// wrap-around moves, the single submission of one presentation, and the texts and metrics its
// overlay shows. One `SwitcherState` lives for one presentation of the overlay; the overlay makes a
// new one each time it opens.
//
// Typed peer targets (one-time codes, device ids) are recognised by a classifier given to the state
// as a function: while one recognises the text, the peer card stands above the list as entry -1.
//
// Main thread only; the free functions are pure.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {
class LanguageStore;
}

namespace quarrin::app::switcher {

// One entry of the list: a saved host, or the local terminal (no host).
struct SwitcherItem {
  std::optional<HostItem> host{};

  static SwitcherItem local_terminal() { return {}; }
  static SwitcherItem of(HostItem h) { return {std::move(h)}; }
  bool is_local_terminal() const noexcept { return !host.has_value(); }
  // The host's id, or the local terminal's reserved host id.
  std::string id() const;
  friend bool operator==(const SwitcherItem&, const SwitcherItem&) = default;
};

// What an ad-hoc peer connection opens.
enum class P2pActionMode { Pty, Ssh, Vnc, Rdp };
std::string_view raw_value(P2pActionMode mode) noexcept;
std::optional<P2pActionMode> p2p_action_mode(std::string_view raw) noexcept;
// 22, 5900, 3389; none for a peer terminal.
std::optional<std::uint16_t> remote_port(P2pActionMode mode) noexcept;

// The words that select a host by kind: the sidebar's protocol and route words, and for a
// peer-desktop host its configured device id (trimmed, lower case).
std::vector<std::string> host_kind_keywords(const HostItem& host);

// True for a blank query, and when every typed word is part of a local-terminal word ("local",
// "terminal", "shell", shell names and the default shell's name).
bool matches_local_terminal(std::string_view query, std::string_view default_shell_name);

// The list for a query: the local terminal first when it matches, then the fuzzy results (every
// host by name for a blank query), then the hosts the kind words select, by name; no host twice.
std::vector<SwitcherItem> compute_items(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                                        std::string_view query, std::string_view default_shell_name);

// Folder id to name; the first folder wins a repeated id.
std::map<std::string, std::string> folder_map(const std::vector<FolderItem>& folders);

// Connected sessions only: local shells counted, other sessions' host ids collected.
struct SessionSnapshot {
  std::set<std::string> connected_host_ids{};
  int active_local_count = 0;
  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};
SessionSnapshot session_snapshot(const std::map<std::uint32_t, SessionInfo>& sessions);

// The saved host a nine-digit device id belongs to: a peer-desktop host whose configured id (else
// whose host name) is that id; failing that, a host reached through a peer tunnel at "device:<id>".
std::optional<HostItem> matching_saved_device_host(const std::vector<HostItem>& hosts, std::string_view device_id);

// ---- the overlay's geometry and texts --------------------------------------------------------

struct PanelMetrics {
  int width = 0;
  int max_height = 0;
  int top_inset = 0;
  friend bool operator==(const PanelMetrics&, const PanelMetrics&) = default;
};
PanelMetrics panel_metrics(int area_width, int area_height);
// The result list's height limit: lower while the peer card takes room above it.
int result_list_max_height(bool has_target) noexcept;
// The peer card scrolls inside this height while the panel is low; none: shown whole.
std::optional<int> card_scroll_height(int panel_max_height) noexcept;

// "user@host" with ":port" unless the protocol's default; a peer host's own subtitle.
std::string host_subtitle(const HostItem& host);
// The first three tags as "#tag".
std::vector<std::string> shown_tags(const HostItem& host);

std::string search_placeholder(const LanguageStore& l);
// "No matching targets" while hosts exist; the longer text when none are saved.
std::string empty_text(const LanguageStore& l, bool has_hosts);
// "1 target", "0 targets", "12 targets".
std::string target_count_text(const LanguageStore& l, int count);
std::string return_hint_label(const LanguageStore& l, bool card_selected);
std::string local_terminal_subtitle(const LanguageStore& l, std::string_view shell_name);
// "2 live"; none below 1.
std::optional<std::string> live_count_text(const LanguageStore& l, int active_count);

// ---- one presentation ------------------------------------------------------------------------

// What Return (or a click) submits.
struct OpenItem {
  SwitcherItem item;
  bool in_split = false;
};
struct RunTarget {
  std::string signature;
  bool in_split = false;
};
using Submission = std::variant<OpenItem, RunTarget>;

class SwitcherState {
 public:
  struct Sources {
    // The list for a query (compute_items over the store's hosts and folders).
    std::function<std::vector<SwitcherItem>(std::string_view)> items;
    // The peer target a text names, as its change key ("device:123456789"); none when the text
    // names none. Empty: no text names a target.
    std::function<std::optional<std::string>(std::string_view)> classify;
  };

  explicit SwitcherState(Sources sources);

  // The overlay appeared: nothing submitted, split off, the caches filled for the current query.
  void appear();
  // The search field's text; recomputes only for a text not computed yet.
  void set_query(std::string text);
  // The hosts or folders changed.
  void sources_changed() { recompute(std::nullopt); }
  // Moves the highlight with wrap-around; the card (-1) is the first entry while a target exists.
  void move_selection(int delta);
  // Return: the highlighted entry (the card when it is highlighted, or when no row is), once per
  // presentation; none after the first submission or with nothing to submit.
  std::optional<Submission> submit_selected(bool in_split);
  // A click on row `index`: it becomes the selection and opens, once per presentation.
  std::optional<Submission> submit_row(int index, bool in_split);
  // A click on the peer card: it becomes the selection and runs, once per presentation.
  std::optional<Submission> submit_card(bool in_split);
  void toggle_split_mode() { open_in_split_mode_ = !open_in_split_mode_; }
  // The split a submission asks for: a held Shift or Alt, or the sticky toggle.
  bool wants_split(bool shift_or_alt_held) const noexcept { return shift_or_alt_held || open_in_split_mode_; }

  const std::string& query() const noexcept { return query_; }
  int selected_index() const noexcept { return selected_index_; }
  const std::vector<SwitcherItem>& matched_items() const noexcept { return matched_items_; }
  // The current query's target signature, "" when it names none.
  std::string classified_signature() const;
  bool has_target() const { return !classified_signature().empty(); }
  bool card_selected() const { return selected_index_ == -1 && has_target(); }
  bool has_initialized_cache() const noexcept { return has_initialized_cache_; }
  bool did_submit() const noexcept { return did_submit_; }
  bool open_in_split_mode() const noexcept { return open_in_split_mode_; }
  // Items plus one for the card.
  int target_count() const;

 private:
  void recompute(std::optional<std::string> query);
  void ensure_current();
  std::optional<std::string> classify(std::string_view text) const;
  std::optional<Submission> take(Submission s);

  Sources sources_;
  std::string query_{};
  int selected_index_ = 0;
  std::vector<SwitcherItem> matched_items_{};
  std::optional<std::string> cached_target_{};
  std::string last_recomputed_query_{};
  bool has_initialized_cache_ = false;
  bool did_submit_ = false;
  bool open_in_split_mode_ = false;
};

}  // namespace quarrin::app::switcher
