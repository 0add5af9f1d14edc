#pragma once
// Nerd Font icons and powerline separators: the private-use code points prompts and tools draw,
// which the terminal's own font usually lacks.
//
// NerdFontGlyphFallbackProvider is the one object every terminal view asks for them: it finds an
// installed Nerd Font off the main thread (again, 350 ms after the last change of the installed
// fonts), tells the renderer how to place each such glyph in its cell (separators stretched to
// the cell, icons fitted into it, only where the font has the glyph) and hands out that font at
// any pixel size. When the chosen font changes, its generation goes up and `notifier()` signals
// `changed()` on the main thread.
#include <QFont>
#include <QObject>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quarrin/app/timed_jobs/delivery_queue.hpp"

namespace quarrin::app {

enum class NerdFontGlyphKind : std::uint8_t { Icon, PowerlineSeparator };
// None for every code point outside the Nerd Font ranges.
std::optional<NerdFontGlyphKind> nerd_font_glyph_kind(char32_t cp) noexcept;

// One evaluated font family.
struct NerdFontCandidate {
  QString family_name;
  QString style_name;              // the upright regular face that was probed
  std::vector<char32_t> coverage;  // the Nerd Font code points the face has, ascending
  int sentinel_hit_count = 0;
  int score = 0;

  bool contains(char32_t cp) const noexcept;
  // Tells two candidates apart (family and face).
  QString identity() const { return family_name + QLatin1Char('/') + style_name; }
};

namespace nerd_font {

// Probe code points: a family covering none of them is no candidate.
inline constexpr std::array<char32_t, 8> kSentinelCodePoints{0xE0A0, 0xF015, 0xF179, 0xF302,
                                                             0xE700, 0xEA60, 0xF418, 0xF0001};
// 0: not a Nerd Font name; higher ranks first.
int name_priority(const QString& family);
// The names that stand for the system's monospace font (the empty name among them).
bool is_system_monospace_name(const QString& name);
// Registers for this process the Nerd Font files a folder of Quarrin's ships: the .ttf and .otf
// files, at its top and in its "Fonts" subfolder, whose lower-cased names contain "nerd",
// "symbols" or "nf". Once per folder (by its clean absolute path), never undone; a file that fails
// to register is not tried again. The number registered by this call.
int register_bundled_fonts_if_present(const QString& folder);
// Quarrin's own font folder: <prefix>/share/quarrin/fonts, beside the program's bin folder as
// installed (the install target puts the files named by QUARRIN_BUNDLED_FONTS there).
QString bundled_fonts_folder();
// The best fallback among `families` (none: every installed family, after the bundled folder's
// fonts are registered; that answer is cached until `force_refresh`).
std::optional<NerdFontCandidate> discover_best_fallback_font(const std::optional<QStringList>& families,
                                                             bool force_refresh);
void invalidate_fallback_cache();

// The terminal's font at a pixel size: the face of that PostScript name, else the named family's
// regular face; none when the name is a system monospace name or nothing installed has it. The
// answers are cached per name (at most 256) until the installed fonts change.
std::optional<QFont> resolve_primary_font(const QString& name, double pixel_size);
// The monospace font used when the named one is missing: JetBrains Mono where installed, else the
// system's fixed-pitch font.
QFont system_monospace_font(double pixel_size);

}  // namespace nerd_font

enum class GlyphPlacement : std::uint8_t { Icon, Stretch };

class GlyphFallbackNotifier : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void changed();
};

class ThreadDeliveryQueue;

class NerdFontGlyphFallbackProvider : public std::enable_shared_from_this<NerdFontGlyphFallbackProvider> {
 public:
  static constexpr std::chrono::milliseconds kFontChangeDebounce{350};

  // The process-wide provider: discovery at start, installed fonts observed. Main thread.
  static std::shared_ptr<NerdFontGlyphFallbackProvider> shared();
  // A candidate given here is used as is and nothing is discovered at start. Main thread.
  static std::shared_ptr<NerdFontGlyphFallbackProvider> create(std::optional<NerdFontCandidate> candidate,
                                                               bool discover_at_start, bool observe_font_changes);
  ~NerdFontGlyphFallbackProvider();

  // Any thread.
  std::optional<GlyphPlacement> placement_policy(char32_t cp) const;
  std::optional<QFont> fallback_font(double pixel_size) const;
  std::uint64_t generation() const;
  std::optional<NerdFontCandidate> candidate() const;

  // Main-thread object whose changed() follows every change of the candidate.
  GlyphFallbackNotifier* notifier() const noexcept { return notifier_; }

  // After a change of the installed fonts: one forced discovery 350 ms after the last call.
  void schedule_debounced_refresh();
  // Runs a discovery now (on the discovery queue).
  void refresh(bool force);
  // Stops discovering (waits for one in progress); the answers stay. The font database goes with
  // the QGuiApplication, so the application stops the shared provider before it (done by itself on
  // aboutToQuit).
  void shutdown();
  // Until the discovery queue has nothing due (tests).
  void wait_for_discovery();

  struct Token {};
  NerdFontGlyphFallbackProvider(Token, std::optional<NerdFontCandidate> candidate);

 private:
  void perform_discovery(bool force_refresh);

  mutable std::mutex mu_;
  std::optional<NerdFontCandidate> candidate_;
  mutable std::map<long long, QFont> font_cache_;  // by pixel size in hundredths
  std::uint64_t generation_ = 1;
  std::uint64_t refresh_token_ = 0;
  std::shared_ptr<DeliveryQueue::Job> pending_refresh_;

  std::shared_ptr<ThreadDeliveryQueue> discovery_queue_;
  GlyphFallbackNotifier* notifier_;
};

}  // namespace quarrin::app
