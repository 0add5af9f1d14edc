/*
 * Holds the custom terminal themes, the global, per-session and preview choices and the font, and
 * decides which theme a session shows. Startup reads the archive file and the defaults; later
 * edits to themes and preferences change memory first, take a new timestamp, queue a file write
 * where themes changed, and then tell listeners. Files are written on one background thread that
 * gets finished bytes and never reads the store's fields. Sync merges by timestamp, and a deletion
 * leaves a tombstone so that an older copy from another device cannot bring the theme back.
 */
#include "quarrin/app/themes/terminal_theme_store.hpp"

#include <QByteArray>
#include <QSaveFile>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/settings_file/own_files.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/protocol/models/record_io.hpp"

namespace quarrin::app {
namespace {

constexpr std::string_view kDefaultFontName = TerminalTheme::kDefaultFontName;
constexpr double kDefaultFontSize = TerminalTheme::kDefaultFontSize;

std::string trimmed_unicode(std::string_view text) { return std::string(protocol::detail::trim_unicode(text)); }

std::string new_custom_id() { return "custom-" + Uuid::random().text(); }

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<double> parse_double(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    const double v = std::stod(*text, &used);
    if (used == 0) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> parse_int64(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long v = std::stoll(*text, &used);
    if (used == 0) return std::nullopt;
    return static_cast<std::int64_t>(v);
  } catch (...) {
    // A number written in another form ("1.7e12") still reads as its whole part.
    if (auto d = parse_double(text); d && std::isfinite(*d)) return static_cast<std::int64_t>(*d);
    return std::nullopt;
  }
}

// Seventeen significant digits are enough for a double to come back exactly, and the classic
// locale keeps the decimal mark a point: 12.5 gives "12.5" whatever the global locale is.
std::string number_text(double v) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(17);
  out << v;
  return out.str();
}

bool is_built_in_id(std::string_view id) { return theme_catalog::theme(id) != nullptr; }

// What a file read yields. An absent file gives the empty form with unusable false; a file that is
// there but cannot be used sets the flag, which makes the first save move it aside.
struct LoadedArchive {
  std::vector<TerminalTheme> themes;
  std::map<std::string, std::int64_t> updated_at;
  std::map<std::string, std::int64_t> tombstones;
  bool unusable = false;  // present but unreadable or undecodable
};

std::vector<TerminalTheme> read_theme_array(const JsonValue& array) {
  if (!array.is_array()) json::throw_invalid_type(array, "a sequence");
  std::vector<TerminalTheme> out;
  for (const auto& e : array) out.push_back(read<TerminalTheme>(e));
  return out;
}

// Tries the versioned object first, then a bare array, and then filters the themes. An object that
// fails the first form also fails the second, since read_theme_array demands an array, so a
// damaged versioned file ends as unusable rather than as an empty list.
LoadedArchive decode_archive(const std::string& bytes) {
  LoadedArchive out;
  JsonValue doc;
  try {
    doc = JsonValue::parse(bytes);
  } catch (...) {
    out.unusable = true;
    return out;
  }
  std::vector<TerminalTheme> themes;
  bool decoded = false;
  try {
    if (doc.is_object() && doc.contains("version") && !doc["version"].is_null() && doc.contains("themes")) {
      if (!doc["version"].is_number_integer()) json::throw_invalid_type(doc["version"], "an integer");
      themes = read_theme_array(doc["themes"]);
      // Read into locals and moved out only once the whole object has decoded, so a bad entry
      // cannot leave half the times behind.
      std::map<std::string, std::int64_t> times, tombs;
      if (auto it = doc.find("updatedAtById"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) json::throw_invalid_type(*it, "a map");
        for (const auto& [id, at] : it->items()) {
          if (!at.is_number_integer()) json::throw_invalid_type(at, "i64");
          times[id] = at.get<std::int64_t>();
        }
      }
      if (auto it = doc.find("tombstones"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) json::throw_invalid_type(*it, "a sequence");
        for (const auto& e : *it) {
          const SyncThemeTombstone t = decode_sync_theme_tombstone(e);
          auto& slot = tombs[t.theme_id];
          // A repeated id keeps its latest deletion: 100 and 120 give 120, in either order. A new
          // slot starts at 0.
          slot = std::max(slot, t.deleted_at);
        }
      }
      out.updated_at = std::move(times);
      out.tombstones = std::move(tombs);
      decoded = true;
    }
  } catch (...) {
    decoded = false;
  }
  if (!decoded) {
    try {
      themes = read_theme_array(doc);  // the earlier form: a bare array of themes
      out.updated_at.clear();
      out.tombstones.clear();
      decoded = true;
    } catch (...) {
      out.unusable = true;
      out.updated_at.clear();
      out.tombstones.clear();
      return out;
    }
  }
  std::set<std::string> kept;
  std::map<std::string, std::int64_t> retained_times;
  for (auto& theme : themes) {
    // Built-in ids belong to the catalogue, and the first of several equal ids wins; later ones
    // are dropped, so ids are unique in the list from here on.
    if (is_built_in_id(theme.id) || !kept.insert(theme.id).second) continue;
    theme.is_built_in = false;
    if (!theme.category || theme.category->empty()) theme.category = "Custom";
    theme.ansi_palette_hex = TerminalThemeStore::sanitized_ansi_palette(theme.ansi_palette_hex);
    // Times are kept only for themes that survived the filter. Tombstones are left whole, because
    // their themes are normally gone.
    if (auto it = out.updated_at.find(theme.id); it != out.updated_at.end()) retained_times.insert(*it);
    out.themes.push_back(std::move(theme));
  }
  out.updated_at = std::move(retained_times);
  return out;
}

LoadedArchive load_archive(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  // A FIFO there would hold the window until a writer came, a device would never end: neither is
  // opened, and both are named to the person.
  if (const auto mode = own_files::foreign_kind(file)) {
    own_files::refuse({own_files::Role::Themes, file, *mode});
    LoadedArchive out;
    out.unusable = true;
    return out;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    LoadedArchive out;
    out.unusable = true;
    return out;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    LoadedArchive out;
    out.unusable = true;
    return out;
  }
  // An empty file does not count as absent: parsing no bytes fails, so it comes back unusable.
  return decode_archive(buffer.str());
}

}  // namespace

// ---- the persist thread ----------------------------------------------------------------------------

class TerminalThemeStore::Persister {
 public:
  // The thread starts in the constructor, which works because thread_ is declared last: the mutex,
  // the queue and the counters exist before run() can touch them.
  Persister() : thread_([this] { run(); }) {}
  // Stops after the queue is drained, not at once: run() returns only when no job is left, so
  // writes already posted are still carried out before join() returns.
  ~Persister() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
      ++queued_;
    }
    cv_.notify_all();
  }

  // Waits for the jobs posted so far, not for later ones. With 3 queued and 1 finished it waits
  // until finished_ reaches 3; a job posted meanwhile makes queued_ 4 but does not move the
  // target. Called from inside a job it would never return, since that job is not yet counted.
  void flush() {
    std::unique_lock<std::mutex> lock(mu_);
    const std::uint64_t target = queued_;
    done_cv_.wait(lock, [&] { return finished_ >= target; });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        detail::report_callback_failure("the theme file's write");
      }
      {
        // Counted even when the job threw; otherwise flush() would wait for ever.
        std::lock_guard<std::mutex> lock(mu_);
        ++finished_;
      }
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t queued_ = 0, finished_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// ---- construction ----------------------------------------------------------------------------------

TerminalThemeStore::TerminalThemeStore(Options options)
    : file_(options.file.empty() ? QuarrinPaths::default_data_directory() / std::string(kFileName) : options.file),
      defaults_(std::move(options.defaults)),
      now_ms_(options.now_ms ? std::move(options.now_ms) : std::function<std::int64_t()>(wall_clock_ms)),
      persister_(std::make_unique<Persister>()) {
  LoadedArchive archive = load_archive(file_);
  if (archive.unusable) {
    // Never overwrite what we could not read: it moves aside before the first write.
    corrupt_pending_ = true;
    log::get("quarrin_app")
        ->warn("theme file {} cannot be read; it is kept aside before the next save", file_.string());
  }
  // The themes must be in place before the global id is checked below, since theme() looks through
  // custom_themes_.
  custom_themes_.set(std::move(archive.themes));
  updated_at_ = std::move(archive.updated_at);
  tombstones_ = std::move(archive.tombstones);

  preferences_updated_at_ = parse_int64(defaults_->string(kPreferencesUpdatedAtKey)).value_or(0);

  std::string global = trimmed_unicode(defaults_->string(kGlobalIdKey).value_or(""));
  // An id that no longer names a theme falls back in memory only; the stored default is not
  // rewritten here.
  if (global.empty() || !theme(global)) global = std::string(theme_catalog::kDefaultThemeId);
  global_theme_id_.set(std::move(global));

  font_name_.set(TerminalTheme::canonical_font_name(defaults_->string(kFontNameKey).value_or("")));

  double size = kDefaultFontSize;
  if (auto stored = parse_double(defaults_->string(kFontSizeKey))) size = clamped_font_size(*stored);
  font_size_.set(size);
  last_persisted_font_size_ = size;
}

TerminalThemeStore::~TerminalThemeStore() { flush_persistence(); }

// ---- helpers -----------------------------------------------------------------------------------------

double TerminalThemeStore::clamped_font_size(double size) {
  // Clamp has no meaningful answer for NaN, and infinity is treated as no size at all rather than
  // as the maximum.
  if (!std::isfinite(size)) return kDefaultFontSize;
  return std::clamp(size, kMinFontSize, kMaxFontSize);
}

std::vector<std::string> TerminalThemeStore::sanitized_ansi_palette(const std::vector<std::string>& palette) {
  const auto& fallback = theme_catalog::default_theme().ansi_palette_hex;
  std::vector<std::string> out;
  out.reserve(16);
  // Each slot is judged alone: three good entries give those three and then the default theme's
  // slots 3 to 15, a bad one in the middle is replaced in place, and entries past the sixteenth
  // are dropped. The default palette must itself hold 16.
  for (std::size_t i = 0; i < 16; ++i) {
    std::optional<std::string> hex;
    if (i < palette.size()) hex = TerminalTheme::normalized_hex(palette[i]);
    out.push_back(hex ? *hex : fallback[i]);
  }
  return out;
}

// Gives a time strictly after the one passed, even if the clock stands still or went back: with
// now 1000 and after 1500 it returns 1501, with after 400 it returns 1000. At the largest int64 it
// returns that value unchanged, since adding 1 would overflow.
std::int64_t TerminalThemeStore::next_timestamp_ms(std::int64_t after) const {
  const std::int64_t now = now_ms_();
  return after == std::numeric_limits<std::int64_t>::max() ? after : std::max(now, after + 1);
}

void TerminalThemeStore::mutated() {
  // Silent while a remote payload is applied, so changes received from a peer are not announced as
  // local edits.
  if (applying_remote_sync_ || !on_themes_mutated_) return;
  // The hook may replace itself; call a copy.
  auto hook = on_themes_mutated_;
  hook();
}

void TerminalThemeStore::stamp_preferences() {
  if (applying_remote_sync_) return;
  preferences_updated_at_ = next_timestamp_ms(preferences_updated_at_);
  defaults_->set_string(kPreferencesUpdatedAtKey, std::to_string(preferences_updated_at_));
  mutated();
}

// Does not check that the id names a theme and does not tell listeners; both are left to the
// callers. An unchanged id returns early, so it gets no new timestamp.
void TerminalThemeStore::write_global_id(const std::string& id) {
  if (id == global_theme_id_.get()) return;
  global_theme_id_.set(id);
  defaults_->set_string(kGlobalIdKey, id);
  stamp_preferences();
}

// ---- lookups -----------------------------------------------------------------------------------------

std::vector<TerminalTheme> TerminalThemeStore::all_themes() const {
  std::vector<TerminalTheme> out = theme_catalog::built_in_themes();
  out.insert(out.end(), custom_themes_->begin(), custom_themes_->end());
  return out;
}

std::optional<TerminalTheme> TerminalThemeStore::theme(std::string_view id) const {
  if (const TerminalTheme* built_in = theme_catalog::theme(id)) return *built_in;
  for (const auto& t : *custom_themes_)
    if (t.id == id) return t;
  return std::nullopt;
}

std::optional<std::string> TerminalThemeStore::host_theme_id(const JsonValue* host_extra) {
  if (!host_extra || !host_extra->is_object()) return std::nullopt;
  auto it = host_extra->find(kHostThemeExtraKey);
  if (it == host_extra->end() || !it->is_string()) return std::nullopt;
  std::string id = trimmed_unicode(it->get_ref<const std::string&>());
  if (id.empty()) return std::nullopt;
  return id;
}

TerminalTheme TerminalThemeStore::resolved_theme(std::optional<std::uint32_t> session_id, const JsonValue* host_extra,
                                                 bool include_preview) const {
  // The first source that names a known theme wins: preview, session override, host, global
  // choice, then the default theme. An id that matches nothing, such as one for a deleted theme,
  // falls through to the next source instead of failing. Whichever wins goes through
  // with_typography with the store's current font and size.
  auto typed = [&](const TerminalTheme& t) { return t.with_typography(*font_name_, *font_size_); };
  if (include_preview && *preview_) {
    const auto& p = **preview_;
    // A preview with no session applies to every caller; one for session 7 applies only when
    // session 7 asks, not when no session is given.
    if (!p.session_id || (session_id && *p.session_id == *session_id)) return typed(p.theme);
  }
  if (session_id) {
    if (auto it = session_overrides_->find(*session_id); it != session_overrides_->end())
      if (auto t = theme(it->second)) return typed(*t);
  }
  if (host_extra && host_extra->is_object()) {
    // The host's own text, untrimmed, as the pane has it; a blank one names nothing.
    auto it = host_extra->find(kHostThemeExtraKey);
    if (it != host_extra->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      if (auto t = theme(it->get_ref<const std::string&>())) return typed(*t);
  }
  if (auto t = theme(*global_theme_id_)) return typed(*t);
  return typed(theme_catalog::default_theme());
}

// ---- choices -------------------------------------------------------------------------------------------

void TerminalThemeStore::set_global_theme(std::string_view id) {
  if (!theme(id) || id == *global_theme_id_) return;
  write_global_id(std::string(id));
  notify_changed();
}

void TerminalThemeStore::set_session_theme(std::optional<std::string_view> id, std::uint32_t session_id) {
  if (!id || id->empty()) {
    clear_session_override(session_id);
    return;
  }
  // An unknown id leaves the present override as it is rather than clearing it.
  if (!theme(*id)) return;
  if (auto it = session_overrides_->find(session_id); it != session_overrides_->end() && it->second == *id) return;
  session_overrides_.modify([&](auto& map) { map[session_id] = std::string(*id); });
  notify_changed();
}

void TerminalThemeStore::clear_session_override(std::uint32_t session_id) {
  if (!session_overrides_->contains(session_id)) return;
  session_overrides_.modify([&](auto& map) { map.erase(session_id); });
  notify_changed();
}

void TerminalThemeStore::prune_session_overrides(const std::set<std::uint32_t>& keeping) {
  bool any = false;
  for (const auto& [id, _] : *session_overrides_) any = any || !keeping.contains(id);
  if (!any) return;
  session_overrides_.modify(
      [&](auto& map) { std::erase_if(map, [&](const auto& e) { return !keeping.contains(e.first); }); });
  notify_changed();
}

// Carries a session's override and preview over when its id changes. An override already held by
// the new id is replaced; if the old id has none, the new one keeps its own.
void TerminalThemeStore::migrate_session_override(std::uint32_t from, std::uint32_t to) {
  if (from == to) return;
  bool changed = false;
  if (auto it = session_overrides_->find(from); it != session_overrides_->end()) {
    const std::string id = it->second;
    session_overrides_.modify([&](auto& map) {
      map.erase(from);
      map[to] = id;
    });
    changed = true;
  }
  if (*preview_ && (*preview_)->session_id == from) {
    preview_.set(ThemePreviewOverride{to, (*preview_)->theme});
    changed = true;
  }
  if (changed) notify_changed();
}

void TerminalThemeStore::set_font_name(std::string_view raw) {
  std::string normalized = TerminalTheme::canonical_font_name(raw);
  // A padded or blank name is a change even when its trimmed form is the current family.
  if (normalized == raw && raw == *font_name_) return;
  font_name_.set(normalized);
  defaults_->set_string(kFontNameKey, normalized);
  stamp_preferences();
  notify_changed();
}

void TerminalThemeStore::set_font_size(double raw) {
  const double size = clamped_font_size(raw);
  bool changed = false;
  if (size != *font_size_) {
    font_size_.set(size);
    changed = true;
  }
  if (size != last_persisted_font_size_) {
    last_persisted_font_size_ = size;
    defaults_->set_string(kFontSizeKey, number_text(size));
    stamp_preferences();
  }
  if (changed) notify_changed();
}

// ---- custom themes -------------------------------------------------------------------------------------

TerminalTheme TerminalThemeStore::create_custom_theme(const std::optional<TerminalTheme>& base,
                                                      std::string_view name) const {
  // Builds a draft and stores nothing; save_custom_theme puts it in the list. Without a base it
  // starts from the global theme. Colours come from the base, but the font comes from the current
  // settings.
  TerminalTheme from = base ? *base : theme(*global_theme_id_).value_or(theme_catalog::default_theme());
  TerminalTheme out;
  out.id = new_custom_id();
  out.name = trimmed_unicode(name);
  if (out.name.empty()) out.name = "Custom Theme";
  out.background_hex = from.background_hex;
  out.foreground_hex = from.foreground_hex;
  out.cursor_hex = from.cursor_hex;
  out.selection_hex = from.selection_hex;
  out.cursor_text_hex = from.cursor_text_hex;
  out.selection_foreground_hex = from.selection_foreground_hex;
  out.ansi_palette_hex = sanitized_ansi_palette(from.ansi_palette_hex);
  out.font_name = *font_name_;
  out.font_size = *font_size_;
  out.is_built_in = false;
  out.category = "Custom";
  return out;
}

// Brings a theme, edited here or received by sync, into the form the list holds. A required colour
// that does not parse takes the default theme's; an optional one becomes none.
TerminalTheme TerminalThemeStore::normalized_for_save(TerminalTheme theme) const {
  const TerminalTheme& fallback = theme_catalog::default_theme();
  theme.name = trimmed_unicode(theme.name);
  if (theme.name.empty()) theme.name = "Custom Theme";
  auto colour = [](std::string& field, const std::string& fallback_hex) {
    field = TerminalTheme::normalized_hex(field).value_or(fallback_hex);
  };
  colour(theme.background_hex, fallback.background_hex);
  colour(theme.foreground_hex, fallback.foreground_hex);
  colour(theme.cursor_hex, fallback.cursor_hex);
  colour(theme.selection_hex, fallback.selection_hex);
  theme.ansi_palette_hex = sanitized_ansi_palette(theme.ansi_palette_hex);
  if (trimmed_unicode(theme.font_name).empty()) theme.font_name = *font_name_;
  theme.font_size = clamped_font_size(theme.font_size);
  if (theme.cursor_text_hex) theme.cursor_text_hex = TerminalTheme::normalized_hex(*theme.cursor_text_hex);
  if (theme.selection_foreground_hex)
    theme.selection_foreground_hex = TerminalTheme::normalized_hex(*theme.selection_foreground_hex);
  theme.is_built_in = false;
  if (!theme.category || theme.category->empty()) theme.category = "Custom";
  return theme;
}

TerminalTheme TerminalThemeStore::save_custom_theme(TerminalTheme theme) {
  // Saving a built-in theme stores an edited copy; the catalogue never changes.
  if (is_built_in_id(theme.id)) theme.id = new_custom_id();
  theme = normalized_for_save(std::move(theme));
  custom_themes_.modify([&](std::vector<TerminalTheme>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const TerminalTheme& t) { return t.id == theme.id; });
    if (it != list.end())
      *it = theme;
    else
      list.push_back(theme);
  });
  // The new time must pass both the last edit and any deletion of this id, or peers holding the
  // later one would turn the save down. With a tombstone at 2000 and a clock at 1900 the save gets
  // 2001.
  std::int64_t previous = 0;
  if (auto it = updated_at_.find(theme.id); it != updated_at_.end()) previous = it->second;
  if (auto it = tombstones_.find(theme.id); it != tombstones_.end()) previous = std::max(previous, it->second);
  updated_at_[theme.id] = next_timestamp_ms(previous);
  tombstones_.erase(theme.id);
  persist();
  mutated();
  notify_changed();
  return theme;
}

TerminalTheme TerminalThemeStore::duplicate_theme(const TerminalTheme& source) {
  const std::string base = trimmed_unicode(source.name);
  const std::string name = (base.empty() ? std::string("Custom Theme") : base) + " Copy";
  return save_custom_theme(create_custom_theme(source, name));
}

// Called once the theme is out of the list. Sessions that named it lose their override and fall
// back through resolved_theme. It does not call notify_changed itself; callers do that when they
// are done.
void TerminalThemeStore::clear_references(const std::string& id) {
  if (*global_theme_id_ == id) write_global_id(std::string(theme_catalog::kDefaultThemeId));
  bool named = false;
  for (const auto& [_, theme_id] : *session_overrides_) named = named || theme_id == id;
  if (named)
    session_overrides_.modify([&](auto& map) { std::erase_if(map, [&](const auto& e) { return e.second == id; }); });
  if (*preview_ && (*preview_)->theme.id == id) preview_.set(std::nullopt);
}

void TerminalThemeStore::delete_custom_theme(std::string_view id_view) {
  // An own copy, because the view may point into the very theme being erased.
  const std::string id(id_view);
  bool removed = false;
  custom_themes_.modify_if_changed([&](std::vector<TerminalTheme>& list) {
    removed = std::erase_if(list, [&](const TerminalTheme& t) { return t.id == id; }) > 0;
  });
  // Built-in and unknown ids stop here, so they get no tombstone.
  if (!removed) return;
  std::int64_t previous = 0;
  if (auto it = updated_at_.find(id); it != updated_at_.end()) previous = it->second;
  if (auto it = tombstones_.find(id); it != tombstones_.end()) previous = std::max(previous, it->second);
  // The deletion must be later than the last edit for peers to drop the theme: edited at 1500 with
  // the clock at 1200 gives 1501.
  tombstones_[id] = next_timestamp_ms(previous);
  updated_at_.erase(id);
  persist();
  // Can run the mutation hook by way of write_global_id, so the list, the times and the tombstone
  // must already be right.
  clear_references(id);
  mutated();
  notify_changed();
}

// ---- live preview --------------------------------------------------------------------------------------

void TerminalThemeStore::begin_live_preview(const TerminalTheme& theme, std::optional<std::uint32_t> session_id) {
  // The theme is kept whole and need not be saved or have a known id. Nothing is stamped or
  // written, so a preview stays out of the file, the defaults and the sync payload.
  preview_.set(ThemePreviewOverride{session_id, theme});
  notify_changed();
}

void TerminalThemeStore::end_live_preview() {
  if (!*preview_) return;
  preview_.set(std::nullopt);
  notify_changed();
}

// ---- persisting ----------------------------------------------------------------------------------------

void TerminalThemeStore::persist() {
  // Encodes on the caller's thread and hands over finished bytes. If encoding throws, nothing is
  // queued and the file on disk stays as it was.
  std::string bytes;
  try {
    JsonValue themes = JsonValue::array();
    for (const auto& t : *custom_themes_) themes.push_back(write(t));
    JsonValue times = JsonValue::object();
    for (const auto& [id, at] : updated_at_) times[id] = at;
    JsonValue tombstones = JsonValue::array();
    for (const auto& [id, at] : tombstones_) tombstones.push_back(encode_sync_theme_tombstone({id, at}));
    const JsonValue archive{{"version", 2},
                            {"themes", std::move(themes)},
                            {"updatedAtById", std::move(times)},
                            {"tombstones", std::move(tombstones)}};
    bytes = archive.dump(2) + "\n";
  } catch (...) {
    detail::report_callback_failure("the theme file's encoding");
    return;
  }
  std::optional<std::filesystem::path> aside;
  // Taken only by the first save after a failed load, and only once encoding has worked, so a
  // failed encoding leaves the flag for the next save.
  if (std::exchange(corrupt_pending_, false))
    aside = std::filesystem::path(file_.string() + ".corrupt-" + std::to_string(now_ms_()));
  // Captures copies, not this: the job runs on the persist thread while the store may be changing.
  // Jobs run in the order posted, so an older save cannot land on top of a newer one.
  persister_->post([bytes = std::move(bytes), file = file_, aside] {
    std::error_code ec;
    const auto dir = file.parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
    static const auto logger = log::get("quarrin_app");
    if (aside) {
      std::filesystem::rename(file, *aside, ec);
      if (ec)
        logger->warn("the unreadable theme file could not be moved aside: {}", ec.message());
      else
        logger->warn("the unreadable theme file was kept as {}", aside->string());
    }
    // QSaveFile writes a temporary file and swaps it in at commit(), so an interrupted or short
    // write leaves the previous file in place.
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !out.commit())
      logger->warn("the theme file could not be written: {}", out.errorString().toStdString());
  });
}

void TerminalThemeStore::flush_persistence() { persister_->flush(); }

// ---- device sync ---------------------------------------------------------------------------------------

SyncThemePayload TerminalThemeStore::export_sync_payload() const {
  SyncThemePayload out;
  out.global_theme_id = *global_theme_id_;
  out.font_name = *font_name_;
  out.font_size = *font_size_;
  out.preferences_updated_at = preferences_updated_at_;
  out.custom_themes = *custom_themes_;
  // A theme with no entry here is sent without a time; apply_sync_payload on the receiving side
  // then dates it by preferences_updated_at.
  out.custom_theme_updated_at = updated_at_;
  for (const auto& [id, at] : tombstones_) out.tombstones.push_back({id, at});  // ascending by id
  return out;
}

// Merges a peer's payload, the later time winning for each theme and for the preferences as a
// group. Tombstones go first, so the theme pass can test against the newest deletions; preferences
// go last, so the global id may name a theme that came in the same payload. Returns the number of
// removals, additions and replacements, plus one if a preference changed.
int TerminalThemeStore::apply_sync_payload(const SyncThemePayload& payload) {
  applying_remote_sync_ = true;
  int count = 0;
  bool themes_changed = false;
  bool anything = false;

  for (const auto& tombstone : payload.tombstones) {
    if (is_built_in_id(tombstone.theme_id)) continue;
    auto local = tombstones_.find(tombstone.theme_id);
    if (local == tombstones_.end()) {
      // A deletion is recorded even when the theme is not here, so that an older copy arriving
      // later is turned down. Times of 0 or less are not recorded.
      if (tombstone.deleted_at > 0) {
        tombstones_[tombstone.theme_id] = tombstone.deleted_at;
        themes_changed = true;
      }
    } else if (tombstone.deleted_at > local->second) {
      local->second = tombstone.deleted_at;
      themes_changed = true;
    }
    auto effective_it = tombstones_.find(tombstone.theme_id);
    const std::int64_t effective = effective_it != tombstones_.end() ? effective_it->second : tombstone.deleted_at;
    const auto& list = *custom_themes_;
    if (std::none_of(list.begin(), list.end(), [&](const TerminalTheme& t) { return t.id == tombstone.theme_id; }))
      continue;
    auto updated = updated_at_.find(tombstone.theme_id);
    // A local edit at 100 loses to a deletion at 120 and stays against one at 90 or 100. A theme
    // with no recorded time loses to a deletion later than 0.
    const bool remove = updated == updated_at_.end() ? effective > 0 : updated->second < effective;
    if (!remove) continue;
    custom_themes_.modify([&](std::vector<TerminalTheme>& l) {
      std::erase_if(l, [&](const TerminalTheme& t) { return t.id == tombstone.theme_id; });
    });
    updated_at_.erase(tombstone.theme_id);
    clear_references(tombstone.theme_id);
    ++count;
    themes_changed = true;
  }

  for (const auto& incoming : payload.custom_themes) {
    if (is_built_in_id(incoming.id)) continue;
    auto time_it = payload.custom_theme_updated_at.find(incoming.id);
    const std::int64_t time =
        time_it != payload.custom_theme_updated_at.end() ? time_it->second : payload.preferences_updated_at;
    // On a tie the incoming copy is refused: a tombstone at 120 turns away a copy dated 120 and
    // lets one dated 121 in.
    if (auto t = tombstones_.find(incoming.id); t != tombstones_.end() && t->second >= time) continue;
    TerminalTheme theme = normalized_for_save(incoming);
    const auto& list = *custom_themes_;
    const bool present =
        std::any_of(list.begin(), list.end(), [&](const TerminalTheme& t) { return t.id == incoming.id; });
    if (present) {
      auto local = updated_at_.find(incoming.id);
      // Strictly newer, so receiving the same theme at the same time again changes nothing.
      const bool newer = local == updated_at_.end() ? time > 0 : local->second < time;
      if (!newer) continue;
      custom_themes_.modify([&](std::vector<TerminalTheme>& l) {
        for (auto& t : l)
          if (t.id == theme.id) {
            t = theme;
            break;
          }
      });
    } else {
      custom_themes_.modify([&](std::vector<TerminalTheme>& l) { l.push_back(theme); });
    }
    // Keeps the sender's time rather than a local one, so both devices hold the same time for this
    // theme.
    updated_at_[incoming.id] = time;
    tombstones_.erase(incoming.id);
    ++count;
    themes_changed = true;
  }

  if (preferences_updated_at_ < payload.preferences_updated_at) {
    bool assigned = false;
    // An id unknown here leaves the current choice alone. The setters in this block still write
    // the defaults, but stamp_preferences makes no time of its own during a sync.
    if (theme(payload.global_theme_id) && payload.global_theme_id != *global_theme_id_) {
      write_global_id(payload.global_theme_id);
      assigned = true;
    }
    std::string name = TerminalTheme::canonical_font_name(payload.font_name);
    if (name != *font_name_) {
      set_font_name(name);
      assigned = true;
    }
    const double size = clamped_font_size(payload.font_size);
    if (size != *font_size_) {
      set_font_size(size);
      assigned = true;
    }
    // Adopted even if no value differed, so the same preferences are not weighed again.
    preferences_updated_at_ = payload.preferences_updated_at;
    defaults_->set_string(kPreferencesUpdatedAtKey, std::to_string(preferences_updated_at_));
    if (assigned) ++count;
    anything = anything || assigned;
  }

  // One write for the whole merge, after the last change to the list, the times and the
  // tombstones.
  if (themes_changed) persist();
  applying_remote_sync_ = false;
  if (themes_changed || anything) notify_changed();
  return count;
}

}  // namespace quarrin::app
