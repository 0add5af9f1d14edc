#pragma once
// The one owner of terminal appearance: the user's custom themes, the global theme, each live
// session's own choice, the terminal font family and size, and the editor's live preview. It
// answers, for every pane, which theme with which font to draw. The application makes exactly
// one and hands it to every view; a second store over the same file would lose the first one's
// writes.
//
// Custom themes live in terminal_themes.json in the data directory (version 2: the themes, their
// update times and deletion records), written whole on a persist thread of the store's own; the
// global id and the typography live in the settings under "quarrin.terminal_theme.*"; session
// choices and the preview live in memory only. A theme file that cannot be read or decoded is
// moved aside to "terminal_themes.json.corrupt-<ms>" before the first write, never overwritten.
//
// Times that decide merges across devices are ms since 1970; each new stamp of a field is the
// larger of the clock and the previous stamp plus 1. Main thread only (the persist thread gets an
// encoded copy and touches no field).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/terminal_theme.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/themes/theme_sync_payload.hpp"

namespace quarrin::app {

class SettingsStore;

// A theme being edited, shown before it is saved: on every pane (no session) or on one session's.
struct ThemePreviewOverride {
  std::optional<std::uint32_t> session_id{};
  TerminalTheme theme{};
  friend bool operator==(const ThemePreviewOverride&, const ThemePreviewOverride&) = default;
};

class TerminalThemeStore final : public ThemeSyncPayloadSource {
 public:
  static constexpr std::string_view kHostThemeExtraKey = "terminal_theme_id";
  static constexpr std::string_view kGlobalIdKey = "quarrin.terminal_theme.global_id";
  static constexpr std::string_view kFontNameKey = "quarrin.terminal_theme.font_name";
  static constexpr std::string_view kFontSizeKey = "quarrin.terminal_theme.font_size";
  static constexpr std::string_view kPreferencesUpdatedAtKey = "quarrin.terminal_theme.preferences_updated_at";
  static constexpr std::string_view kFileName = "terminal_themes.json";
  static constexpr double kMinFontSize = 9, kMaxFontSize = 28;

  struct Options {
    std::filesystem::path file;               // empty: <data directory>/terminal_themes.json
    std::shared_ptr<SettingsStore> defaults;  // required
    std::function<std::int64_t()> now_ms;     // none: the wall clock
  };
  explicit TerminalThemeStore(Options options);
  // Waits for the queued writes.
  ~TerminalThemeStore() override;
  TerminalThemeStore(const TerminalThemeStore&) = delete;
  TerminalThemeStore& operator=(const TerminalThemeStore&) = delete;

  // ---- observable state (read here, changed only through the operations below) ----
  const Published<std::vector<TerminalTheme>>& custom_themes() const noexcept { return custom_themes_; }
  const Published<std::string>& global_theme_id() const noexcept { return global_theme_id_; }
  const Published<std::map<std::uint32_t, std::string>>& session_theme_overrides() const noexcept {
    return session_overrides_;
  }
  const Published<std::string>& font_name() const noexcept { return font_name_; }
  const Published<double>& font_size() const noexcept { return font_size_; }
  const Published<std::optional<ThemePreviewOverride>>& preview() const noexcept { return preview_; }
  // Once after every operation that changed anything above (one repaint per change).
  Subscription observe_changes(std::function<void()> handler) { return changed_.connect(std::move(handler)); }
  Signal<>& changes() noexcept { return changed_; }

  const std::filesystem::path& file() const noexcept { return file_; }
  std::int64_t preferences_updated_at() const noexcept { return preferences_updated_at_; }
  const std::map<std::string, std::int64_t>& custom_theme_updated_at() const noexcept { return updated_at_; }
  const std::map<std::string, std::int64_t>& tombstones() const noexcept { return tombstones_; }

  // ---- lookups ----
  // Built-in themes in catalogue order, then the custom themes.
  std::vector<TerminalTheme> all_themes() const;
  // A built-in theme, else the first custom theme with this id.
  std::optional<TerminalTheme> theme(std::string_view id) const;
  // What a pane draws with: the preview (when asked for and aimed at it), the session's choice,
  // the host's default ("terminal_theme_id" in its extra), the global theme, the default theme;
  // a choice naming no theme falls through. Always with the store's font family and size.
  TerminalTheme resolved_theme(std::optional<std::uint32_t> session_id, const JsonValue* host_extra,
                               bool include_preview) const;
  // The host's default theme id: a non-blank text under "terminal_theme_id", trimmed; any id.
  static std::optional<std::string> host_theme_id(const JsonValue* host_extra);

  // ---- choices ----
  // Unknown ids and the current id change nothing.
  void set_global_theme(std::string_view id);
  // None or empty clears; unknown ids are ignored.
  void set_session_theme(std::optional<std::string_view> id, std::uint32_t session_id);
  void clear_session_override(std::uint32_t session_id);
  void prune_session_overrides(const std::set<std::uint32_t>& keeping);
  // A reconnected session takes over its predecessor's choice and preview.
  void migrate_session_override(std::uint32_t from, std::uint32_t to);

  // Trimmed; blank gives "SF Mono". A padded or blank name always counts as a change.
  void set_font_name(std::string_view name);
  // Clamped to 9...28 (not finite: 13); written only when it differs from the last written size.
  void set_font_size(double size);

  // ---- custom themes ----
  // A new unsaved custom theme from `base` (none: the global theme), with the store's font.
  TerminalTheme create_custom_theme(const std::optional<TerminalTheme>& base, std::string_view name) const;
  // Normalises and stores (a built-in id gets a fresh "custom-" id), persists; returns what was
  // stored, whose id the caller applies.
  TerminalTheme save_custom_theme(TerminalTheme theme);
  // A copy named "<name> Copy", stored.
  TerminalTheme duplicate_theme(const TerminalTheme& source);
  // Removes it, records a tombstone, clears the references to it; unknown ids change nothing.
  void delete_custom_theme(std::string_view id);

  // ---- live preview (never persisted, synced or stamped) ----
  void begin_live_preview(const TerminalTheme& theme, std::optional<std::uint32_t> session_id);
  void end_live_preview();

  // Returns once every write queued before the call has finished.
  void flush_persistence();

  // ---- device sync ----
  SyncThemePayload export_sync_payload() const override;
  int apply_sync_payload(const SyncThemePayload& payload) override;
  void set_on_themes_mutated(std::function<void()> hook) override { on_themes_mutated_ = std::move(hook); }

  // The save normalisation (names, colours, palette, font, category), with this store's font.
  TerminalTheme normalized_for_save(TerminalTheme theme) const;
  static std::vector<std::string> sanitized_ansi_palette(const std::vector<std::string>& palette);
  static double clamped_font_size(double size);

 private:
  class Persister;

  std::int64_t next_timestamp_ms(std::int64_t after) const;
  void stamp_preferences();
  void mutated();
  void write_global_id(const std::string& id);
  void clear_references(const std::string& id);
  void persist();
  void notify_changed() { changed_.notify(); }

  std::filesystem::path file_;
  std::shared_ptr<SettingsStore> defaults_;
  std::function<std::int64_t()> now_ms_;
  std::function<void()> on_themes_mutated_;

  Published<std::vector<TerminalTheme>> custom_themes_;
  Published<std::string> global_theme_id_;
  Published<std::map<std::uint32_t, std::string>> session_overrides_;
  Published<std::string> font_name_;
  Published<double> font_size_{13};
  Published<std::optional<ThemePreviewOverride>> preview_;
  Signal<> changed_;

  double last_persisted_font_size_ = 13;
  std::map<std::string, std::int64_t> updated_at_;
  std::map<std::string, std::int64_t> tombstones_;
  std::int64_t preferences_updated_at_ = 0;
  bool applying_remote_sync_ = false;
  bool corrupt_pending_ = false;  // the unreadable file still has to move aside
  std::unique_ptr<Persister> persister_;
};

}  // namespace quarrin::app
