#pragma once
// What the settings window shows, as plain values its widgets draw: the tabs (raw values, titles,
// icons, the update dot), the General page's lines and decisions (theme summary, counts, sync and
// update lines, the update button, the language choice and its toast) and the Device Sync page's
// derived values (status tone, availability, transport hints, merge summary) with its passphrase
// form, whose drafts are wiping storage from the field to the sync manager. Main thread only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/sync/sync_settings.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::protocol {
struct SyncMergeReport;
}

namespace quarrin::app {

class FolderSyncManager;
class ToastPresenter;
namespace update {
struct UpdateState;
}

// ---- tabs ---------------------------------------------------------------------------------------

inline constexpr std::array<AppSettingsTab, 6> kAllSettingsTabs{
    AppSettingsTab::General,    AppSettingsTab::Updates,        AppSettingsTab::Mcp,
    AppSettingsTab::DeviceSync, AppSettingsTab::ExternalLaunch, AppSettingsTab::BrisleP2p};

std::string_view raw_value(AppSettingsTab tab) noexcept;
// Exactly one of the six raw values (letter case counts); anything else is no tab.
std::optional<AppSettingsTab> settings_tab_from_raw(std::string_view raw) noexcept;
// Through the process-wide language; "AI MCP" is the same in both.
std::string settings_tab_title(AppSettingsTab tab);
// The id of the tab's icon.
std::string_view settings_tab_symbol(AppSettingsTab tab) noexcept;
// The Updates tab carries a dot while a release is available, downloading, verifying, ready or
// installing.
bool settings_tab_shows_update_dot(AppSettingsTab tab, const update::UpdateState& state) noexcept;

// ---- General page -------------------------------------------------------------------------------

// "<theme> · <font> <size> pt", the size rounded to a whole number (halves away from zero).
std::string theme_summary(std::string_view theme_name, std::string_view font_name, double font_size);
// The same for a theme id: the built-in theme's name, or the id itself when no theme has it.
std::string theme_summary_for_id(std::string_view theme_id, std::string_view font_name, double font_size);
std::string counts_line(std::size_t hosts, std::size_t sessions, const LanguageStore& l);
std::string sync_line(bool sync_enabled, const LanguageStore& l);
// "Update available: v<latest>" with a known release, else "Automatic updates: On|Off".
std::string update_line(const std::optional<std::string>& latest_version, bool auto_check, const LanguageStore& l);
std::string update_button_title(bool has_available_update, const LanguageStore& l);
// Whether the update button, after selecting the Updates tab, starts a user-initiated check:
// never with a release known, never while a check or an installation runs.
bool update_button_starts_check(bool has_available_update, const update::UpdateState& state) noexcept;
// The toast after a language change, in the new language only.
std::string language_changed_toast(AppLanguage language);
// The language cards apply only another language; the menu applies (and announces) every value it
// delivers. Returns whether the language was applied and the toast shown.
bool choose_language(LanguageStore& l, ToastPresenter& toasts, AppLanguage language, bool from_card);

// ---- Device Sync page ---------------------------------------------------------------------------

enum class SyncTone : std::uint8_t { Bright, Teal, Amber, Crimson, Grey };

SyncTone sync_status_tone(const SyncRuntimeState& state, bool sync_enabled) noexcept;
SyncTone sync_availability_tone(const SyncRuntimeState& state, const SyncAvailability& availability) noexcept;
std::string_view sync_availability_symbol(const SyncRuntimeState& state, const SyncAvailability& availability) noexcept;
// The reason when unavailable, else "<active transport>: <detail>".
std::string sync_availability_headline(const SyncAvailability& availability, SyncTransportKind active);
// The line under the headline: the error (crimson), or an unavailable reason that differs from the
// availability's text (amber); none otherwise.
struct SyncDetailLine {
  std::string text;
  SyncTone tone = SyncTone::Crimson;
};
std::optional<SyncDetailLine> sync_availability_detail(const SyncRuntimeState& state,
                                                       const SyncAvailability& availability);
bool should_show_local_folder_controls(const FolderSyncSettings& settings,
                                       const SyncAvailability& availability) noexcept;
std::string transport_hint(SyncTransportPreference preference, const LanguageStore& l);
// The time of the last completed pass, or "Never".
std::string last_sync_label(const SyncRuntimeState& state, const LanguageStore& l);
// The last pass's applied items while it is the current state, else "0".
std::string items_merged(const SyncRuntimeState& state);
// "Merged <time>" when the figures are those of an earlier pass than the last one (a pass that
// brought nothing keeps them); none otherwise.
std::optional<std::string> merged_at_label(const SyncRuntimeState& state, const LanguageStore& l);
// "Breakdown: 1 folders · 2 hosts · ..." of the last completed pass.
std::optional<std::string> merge_breakdown(const std::optional<protocol::SyncMergeReport>& report,
                                           const LanguageStore& l);
// What the last pass did not apply, did not read or held back, one sentence each that says why
// and what to do: envelopes not applied (crimson), then files not read, records dated ahead,
// secrets, commands, forwards and hub nodes held back, hosts that connect another way now, new
// hosts on legacy crypto, commands of several lines, and credentials not stored (amber). `hosts`
// (the saved hosts as they are now) gives a rerouted host's jump host and address.
// Another device's name is outside text: its hidden characters are written out and it is cut
// to 40 characters. The merge report's part follows the last completed pass, like the breakdown.
struct SyncPassNotice {
  std::string text;
  SyncTone tone = SyncTone::Amber;

  friend bool operator==(const SyncPassNotice&, const SyncPassNotice&) = default;
};
std::vector<SyncPassNotice> sync_pass_notices(const SyncRuntimeState& state,
                                              const std::optional<protocol::SyncMergeReport>& report,
                                              bool has_passphrase, const LanguageStore& l,
                                              const std::map<std::string, HostItem>* hosts = nullptr);
// The six "what syncs" badges: title and detail.
struct SyncScopeBadge {
  std::string symbol, title, detail;
};
struct SyncLocalCounts {
  std::size_t folders = 0, hosts = 0, quick_commands = 0, highlight_sets = 0, port_forwards = 0;
};
std::vector<SyncScopeBadge> sync_scope_badges(const SyncLocalCounts& counts, const LanguageStore& l);

// The passphrase fields and the result line under them. The drafts are wiped when the page hides
// (reset_drafts) and after every save or clear that went through.
class SyncPassphraseForm {
 public:
  SecretString passphrase;
  SecretString confirmation;
  std::optional<std::string> feedback;
  bool feedback_is_error = false;

  bool can_save() const noexcept { return !passphrase.empty() && !confirmation.empty(); }
  // Checks the drafts, hands the passphrase to the manager (which keeps it in the keyring) and
  // words the result; a failure keeps the drafts. The texts follow the language of the moment.
  boost::asio::awaitable<void> save(FolderSyncManager& sync, ToastPresenter& toasts);
  void clear(FolderSyncManager& sync, ToastPresenter& toasts);
  void reset_drafts() noexcept {
    passphrase.clear();
    confirmation.clear();
  }

  // The checks of save() before the manager is called: the refusal text, or none.
  std::optional<std::string> refusal() const;
};

}  // namespace quarrin::app
