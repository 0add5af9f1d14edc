#pragma once
// The quick switcher's model: what a typed text lists (the local terminal and the saved hosts,
// fuzzy matches first, then hosts whose kind words cover the text), the highlighted entry with its
// wrap-around moves, the single submission of one presentation, and the texts and metrics its
// overlay shows. One `SwitcherState` lives for one presentation of the overlay; the overlay makes a
// new one each time it opens.
//
// Typed peer targets (one-time codes, device ids, SSH logins through a device, direct addresses) are
// recognised by a classifier given to the state as a function: while one recognises the text, the
// peer card stands above the list as entry -1. The card's inputs (action mode, hub choice, shell,
// passcode and the fields of the modes) live in the state too, for the same presentation; its
// secrets are held in wiping storage and are wiped when the presentation ends. A submission of a
// peer target is checked first (a refusal keeps the overlay open and submits nothing), then taken
// whole (secrets copied out) before the overlay closes.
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

#include "quarrin/app/keyring/credential.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/base/secret.hpp"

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

// The peer card's input fields besides the search field, in focus order.
enum class FocusField {
  QuickPasscode,
  SaveHostAlias,
  SshUser,
  SshTarget,
  SshPassword,
  VncTarget,
  RdpUser,
  RdpPassword,
  RdpTarget
};

// What the peer card collects during one presentation.
struct PeerInputs {
  P2pActionMode mode = P2pActionMode::Pty;
  std::optional<std::string> hub_override{};  // none: the global hub setting
  bool prefer_ad_hoc_on_saved_device = false;
  BrisleShellKind shell = BrisleShellKind::Auto;
  SecretString passcode{};
  bool save_to_assets = false;
  std::string save_host_alias{};
  std::string ssh_user = "root";
  std::string ssh_target = "127.0.0.1:22";
  SecretString ssh_password{};
  std::string vnc_target = "127.0.0.1:5900";
  std::string rdp_user = "Administrator";
  SecretString rdp_password{};
  std::string rdp_target = "127.0.0.1:3389";
  std::optional<std::string> prefilled_passcode_host_id{};
  bool passcode_from_keyring = false;  // the passcode is the saved host's, untouched since

  // The typed passcode replaces a stored one.
  void type_passcode(SecretString text) noexcept;
  // The three secrets wiped and emptied.
  void clear_secrets() noexcept;
};

// One accepted peer submission, taken from the inputs at the moment of submission. Secrets are
// trimmed copies (none when empty); the inputs themselves are wiped when the overlay closes.
struct PeerRequest {
  enum class Kind {
    AdHoc,            // a one-time code or device id in `mode`
    SavedThroughHub,  // a saved device's terminal through the chosen hub
    SshOverDevice,    // an SSH login on the device itself
    Direct,           // a peer reached at an address
  };
  Kind kind = Kind::AdHoc;
  std::string target{};  // the code, the nine digits, or the direct address
  bool is_device_id = false;
  P2pActionMode mode = P2pActionMode::Pty;
  bool in_split = false;
  std::optional<SecretString> passcode{};
  BrisleShellKind shell = BrisleShellKind::Auto;
  std::optional<std::string> save_as_name{};  // device ids with "Save to Assets" only
  std::string display_name{};                 // alias, else "Brisle " + grouped id or code
  std::optional<HostItem> saved_host{};
  std::optional<std::string> hub{};  // as chosen
  std::string ssh_user{};
  std::string ssh_host{};
  std::uint16_t ssh_port = 22;
  std::optional<SecretString> ssh_password{};
  std::string vnc_host{};
  std::uint16_t vnc_port = 5900;
  std::optional<std::string> rdp_domain{};
  std::string rdp_user{};
  std::optional<SecretString> rdp_password{};
  std::string rdp_host{};
  std::uint16_t rdp_port = 3389;
};

// The change key of a target: "code:ABCD1234", "device:123456789", "ssh:root@123456789:22",
// "direct:10.0.0.5:28418".
std::optional<std::string> peer_target_signature(const peer::ClassifiedTarget& target);

// What reading a saved device's stored passcode needs, and the answer's use.
struct PrefillRequest {
  std::string device_id;
  std::string host_id;
  std::string keychain_ref;
  bool host_is_peer = false;  // only a peer host's login password may stand in for its passcode
};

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
struct RunPeer {
  PeerRequest request;
};
// A peer submission checked and refused: the overlay stays open, nothing was submitted.
struct PeerRefused {
  std::string toast;
  std::optional<FocusField> focus{};
};
using Submission = std::variant<OpenItem, RunPeer, PeerRefused>;

class SwitcherState {
 public:
  struct Sources {
    // The list for a query (compute_items over the store's hosts and folders).
    std::function<std::vector<SwitcherItem>(std::string_view)> items;
    // The peer target a text names; none when it names none. Empty: no text names a target.
    std::function<std::optional<peer::ClassifiedTarget>(std::string_view)> classify;
    // The saved hosts, for a typed device id's saved host. Empty: none are saved.
    std::function<const std::vector<HostItem>&()> hosts;
    // The interface language of the refusals' texts. None: English.
    const LanguageStore* language = nullptr;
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
  // A click on the peer card: it becomes the selection; nothing runs.
  void select_card();

  // The card's own actions. The typed target run whatever its kind (Return in a card field, the
  // SSH card's "Connect Now", the direct card's "Direct Terminal"):
  std::optional<Submission> submit_target(bool in_split);
  // An ad-hoc connection of the code or device id in the selected mode (the code card's password
  // field, the mode buttons); `with_saved_host`: the device's saved host is passed on (Screen
  // Sharing reuses it).
  std::optional<Submission> submit_ad_hoc(bool in_split, bool with_saved_host);
  // The device card's saved-asset button: the saved host itself, or through the chosen hub.
  std::optional<Submission> submit_saved_asset(bool in_split);

  // A mode pill: the card becomes the selection and the mode the selected one; on a saved
  // device's card the ad-hoc rows open (and its passcode is asked for). The field that takes the
  // focus; none: the focus stays.
  std::optional<FocusField> choose_mode(P2pActionMode mode, bool for_saved_host_override,
                                        std::optional<std::string> compact_device_id);
  void choose_hub(std::optional<std::string> hub_override) { inputs_.hub_override = std::move(hub_override); }
  // "Switch to Built-in": the override is dropped at once.
  void clear_hub_override() { inputs_.hub_override.reset(); }
  PeerInputs& inputs() noexcept { return inputs_; }
  const PeerInputs& inputs() const noexcept { return inputs_; }
  // RDP mode with no RDP password yet: Return in the passcode field moves on to it.
  bool should_advance_from_passcode_to_rdp_password() const noexcept;

  // The saved device's passcode to read, once per saved host, while the passcode is empty; the
  // request is taken (none when nothing is to be read). Raised when the typed target becomes an
  // SSH login through a device and when the ad-hoc rows open on a saved device.
  std::optional<PrefillRequest> take_prefill_request();
  // The stored secret of a prefill: used only while the passcode is still empty and the query
  // still names the same device; a peer host's login password stands in for a missing passcode.
  // True when the passcode was filled.
  bool apply_prefill(const PrefillRequest& request, const std::optional<CredentialSecret>& secret);
  // The presentation ends: every secret the card holds is wiped.
  void end_presentation() noexcept { inputs_.clear_secrets(); }

  const std::optional<peer::ClassifiedTarget>& cached_target() const noexcept { return cached_target_; }
  // The current query's target (the cached one while the cache matches the query).
  std::optional<peer::ClassifiedTarget> classified_target() const;
  // The typed device id's saved host.
  std::optional<HostItem> saved_device_host(std::string_view device_id) const;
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
  std::optional<peer::ClassifiedTarget> classify(std::string_view text) const;
  std::optional<Submission> take(Submission s);
  std::optional<Submission> execute_target(const peer::ClassifiedTarget& target, bool in_split);
  std::optional<Submission> run_ad_hoc(std::string code_or_device_id, bool is_device_id, bool in_split,
                                       std::optional<HostItem> saved_host);
  std::optional<Submission> saved_through_hub(const HostItem& saved, std::string compact, bool in_split);
  void target_changed();
  void request_prefill(const std::string& device_id);
  std::string t(const char* en, const char* zh) const;

  Sources sources_;
  PeerInputs inputs_{};
  std::optional<PrefillRequest> pending_prefill_{};
  std::string query_{};
  int selected_index_ = 0;
  std::vector<SwitcherItem> matched_items_{};
  std::optional<peer::ClassifiedTarget> cached_target_{};
  std::string last_recomputed_query_{};
  bool has_initialized_cache_ = false;
  bool did_submit_ = false;
  bool open_in_split_mode_ = false;
};

}  // namespace quarrin::app::switcher
