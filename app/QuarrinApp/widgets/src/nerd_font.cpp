/*
 * Finds an installed font that can draw Powerline separators and icons, and serves it as a
 * fallback for the normal font. Discovery ranks families by name, probes the most regular face of
 * each, and lists the covered code points of the winner; the answer is kept in a process-wide
 * cache with its own mutex. The provider runs discovery on its queue, stores the result under mu_,
 * and raises a generation number and a queued notification when the result changes. Its lookups
 * read only the stored result, so they do not wait for a scan. Primary font names are resolved to
 * faces through the same cache.
 */
#include "quarrin/app/widgets/nerd_font.hpp"

#include <QCollator>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QRawFont>
#include <algorithm>
#include <cmath>
#include <set>
#include <span>

#include "quarrin/app/widgets/installed_fonts.hpp"
#include "thread_queue.hpp"
#include "quarrin/base/closed_start.hpp"

namespace quarrin::app {

namespace {

// Both ends are inclusive; a single code point has first equal to last.
struct Range {
  char32_t first, last;
};
// These glyphs are stretched to the cell's edges. The gaps are deliberate to the lookup: 0xE0D3 is
// found in kIcons instead, while 0xE0C9 is in neither table and gets no fallback.
constexpr Range kSeparators[] = {
    {0xE0B0, 0xE0C8}, {0xE0CA, 0xE0CA}, {0xE0CC, 0xE0D2}, {0xE0D4, 0xE0D4}, {0xE0D6, 0xE0D7}};
// Must not overlap kSeparators or itself: fill_coverage joins both tables, and an overlap would
// put code points out of order in a list that is searched by bisection.
constexpr Range kIcons[] = {{0x23FB, 0x23FE}, {0x2B58, 0x2B58}, {0xE000, 0xE00A}, {0xE0A0, 0xE0A3}, {0xE0D3, 0xE0D3},
                            {0xE0D5, 0xE0D5}, {0xE200, 0xE2A9}, {0xE300, 0xE3E3}, {0xE5FA, 0xE6B7}, {0xE700, 0xE8EF},
                            {0xEA60, 0xEC1E}, {0xED00, 0xEFC1}, {0xF000, 0xF381}, {0xF400, 0xF8FF}, {0xF0001, 0xF1AF0}};

bool in(std::span<const Range> ranges, char32_t cp) {
  for (const Range& r : ranges)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

// The discovery's answers, shared by every provider.
struct DiscoveryCache {
  // Guards the fields below. It is not held while fonts are searched, so two threads may do the
  // same search, and the later answer stays.
  std::mutex mu;
  // Tells "searched and found nothing" (true, with an empty fallback) from "not searched yet".
  bool has_fallback = false;
  std::optional<NerdFontCandidate> fallback;
  // Lower-cased name -> the face it names (family, and the style when named by PostScript name).
  std::map<QString, std::optional<std::pair<QString, std::optional<QString>>>> primary_faces;
};
DiscoveryCache& cache() {
  static DiscoveryCache c;
  return c;
}

// Higher is more regular: upright, normal weight, not condensed, named so.
int regular_face_score(const QString& family, const QString& style) {
  const bool bold = QFontDatabase::bold(family, style);
  const bool italic = QFontDatabase::italic(family, style);
  // An upright, non-bold face called "Regular" gets 40 + 5 + 15 = 60, one called "Medium" 40 + 5 +
  // 6 = 51, and a bold upright "Bold Condensed" just 20.
  int score = bold && italic ? 0 : (bold || italic ? 20 : 40);
  const QString s = style.trimmed().toLower();
  if (!s.contains(QLatin1String("condensed"))) score += 5;
  if (s == QLatin1String("regular") || s == QLatin1String("book") || s == QLatin1String("normal"))
    score += 15;
  else if (s == QLatin1String("medium"))
    score += 6;
  return score;
}

// Only a strictly higher score replaces the best, so the first of equal styles wins. Scores are
// never below 0, so nullopt means that the family has no styles at all.
std::optional<QString> regular_style(const QString& family) {
  std::optional<QString> best;
  int best_score = -1;
  for (const QString& style : QFontDatabase::styles(family)) {
    const int score = regular_face_score(family, style);
    if (score > best_score) {
      best_score = score;
      best = style;
    }
  }
  return best;
}

QRawFont raw_font(const QString& family, const QString& style, int pixel_size) {
  QFont font = QFontDatabase::font(family, style, 13);
  // The pixel size takes over from the point size that QFontDatabase::font demands.
  font.setPixelSize(pixel_size);
  return QRawFont::fromFont(font);
}

// Rates a family by what its regular face can draw. The name only adds a bonus: without a single
// sentinel glyph the family is refused, whatever it is called.
std::optional<NerdFontCandidate> probe(const QString& family, int name_bonus) {
  const auto style = regular_style(family);
  if (!style) return std::nullopt;
  const QRawFont raw = raw_font(family, *style, 13);
  // Qt may substitute another family for the one asked for; without the name check, the
  // substitute's glyphs would be credited to this family.
  if (!raw.isValid() || raw.familyName().compare(family, Qt::CaseInsensitive) != 0) return std::nullopt;
  int hits = 0;
  for (char32_t cp : nerd_font::kSentinelCodePoints) hits += raw.supportsCharacter(static_cast<uint>(cp)) ? 1 : 0;
  if (hits == 0) return std::nullopt;
  NerdFontCandidate c;
  c.family_name = family;
  c.style_name = *style;
  c.sentinel_hit_count = hits;
  // Two sentinel hits, a bonus of 340 and a fixed pitch make 200 + 340 + 30 = 570.
  c.score = hits * 100 + name_bonus + (QFontDatabase::isFixedPitch(family, *style) ? 30 : 0);
  return c;
}

// Tests thousands of code points one by one, so discovery runs it for the winner alone and not for
// each family it probes.
void fill_coverage(NerdFontCandidate& c) {
  const QRawFont raw = raw_font(c.family_name, c.style_name, 13);
  c.coverage.clear();
  auto scan = [&](const Range& r) {
    for (char32_t cp = r.first; cp <= r.last; ++cp)
      if (raw.supportsCharacter(static_cast<uint>(cp))) c.coverage.push_back(cp);
  };
  std::vector<Range> all(std::begin(kSeparators), std::end(kSeparators));
  all.insert(all.end(), std::begin(kIcons), std::end(kIcons));
  // The two tables interleave (0xE0D3 lies between separators), and contains needs coverage in
  // ascending order.
  std::sort(all.begin(), all.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  for (const Range& r : all) scan(r);
}

void consider(std::optional<NerdFontCandidate>& best, std::optional<NerdFontCandidate> c) {
  // On equal scores the earlier candidate stays, which makes the order of probing the tie-breaker.
  if (c && (!best || c->score > best->score)) best = std::move(c);
}

}  // namespace

std::optional<NerdFontGlyphKind> nerd_font_glyph_kind(char32_t cp) noexcept {
  if (in(kSeparators, cp)) return NerdFontGlyphKind::PowerlineSeparator;
  if (in(kIcons, cp)) return NerdFontGlyphKind::Icon;
  return std::nullopt;
}

bool NerdFontCandidate::contains(char32_t cp) const noexcept {
  // Relies on the ascending order that fill_coverage produces; with an empty coverage nothing is
  // contained.
  return std::binary_search(coverage.begin(), coverage.end(), cp);
}

namespace nerd_font {

// Ranks a family by name; 0 means that it is not named as a Nerd Font. The tests run from specific
// to general and the first match decides, so their order matters: "Hack Nerd Font Mono" gives 340
// and must be caught before the plain "nerd font" test, which would give 310.
int name_priority(const QString& family) {
  const QString n = family.trimmed().toLower();
  const auto has = [&](const char* s) { return n.contains(QLatin1String(s)); };
  const bool propo = has("propo");
  if (n.isEmpty()) return 0;
  if (n == QLatin1String("symbols nerd font mono")) return 520;
  if (n == QLatin1String("symbols nerd font")) return 500;
  if (has("symbols nerd font")) return 480;
  if (has("nerd font mono")) return 340;
  if (n == QLatin1String("meslolgs nf") || n.startsWith(QLatin1String("meslolgs nf "))) return 330;
  if (has("nerd font")) return propo ? 260 : 310;
  if (n.endsWith(QLatin1String(" nfm")) || has(" nfm ") || has("nfm-")) return 320;
  // The space in " nf" keeps names that merely end in these letters from matching: "Hack NF" gives
  // 300, "Hacknf" goes on to the next test.
  if (n.endsWith(QLatin1String(" nf")) || has(" nf ") || has("nf-")) return propo ? 250 : 300;
  if (has("powerline")) return 160;
  return 0;
}

// A blank name counts as the system font, so resolve_primary_font returns nullopt for it without a
// search.
bool is_system_monospace_name(const QString& name) {
  const QString n = name.trimmed().toLower();
  return n.isEmpty() || n == QLatin1String("sf mono") || n == QLatin1String("sfmono") ||
         n == QLatin1String("sfmono-regular") || n == QLatin1String("system monospace") ||
         n == QLatin1String("monospace") || n == QLatin1String(".applesystemuifontmonospaced");
}

int register_bundled_fonts_if_present(const QString& folder) {
  static std::mutex mu;
  static std::set<QString> registered_folders;
  const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  {
    std::lock_guard<std::mutex> lock(mu);
    // The folder is noted before its files are loaded, so it is loaded once per process. A later
    // call returns 0, which means "nothing new" and not "no fonts".
    if (!registered_folders.insert(path).second) return 0;
  }
  int count = 0;
  const QDir top(path);
  for (const QDir& dir : {top, QDir(top.filePath(QStringLiteral("Fonts")))}) {
    for (const QString& pattern : {QStringLiteral("*.ttf"), QStringLiteral("*.otf")}) {
      for (const QFileInfo& file : dir.entryInfoList({pattern}, QDir::Files, QDir::Name | QDir::IgnoreCase)) {
        const QString name = file.fileName().toLower();
        // Only files whose names hint at symbol glyphs are registered; other fonts in the folder
        // are passed over.
        if (!name.contains(QLatin1String("nerd")) && !name.contains(QLatin1String("symbols")) &&
            !name.contains(QLatin1String("nf")))
          continue;
        // Qt returns -1 for a file it cannot load; such a file is left out of the count and does
        // not stop the loop.
        if (QFontDatabase::addApplicationFont(file.absoluteFilePath()) >= 0) ++count;
      }
    }
  }
  return count;
}

QString bundled_fonts_folder() {
  // The folder of the program's file (also when it runs from its sealed copy, which Qt's own
  // answer names).
  const QString bin = QString::fromStdString(own_executable().parent_path().string());
  return QDir::cleanPath(bin + QLatin1Char('/') + QStringLiteral(QUARRIN_BUNDLED_FONTS_FROM_BINDIR));
}

// Given an explicit list of families, the search leaves bundled fonts and the cached fallback
// alone, so its result never reaches callers that ask without a list. A forced refresh bypasses
// the cached fallback and also forgets the resolved primary names, since the installed fonts may
// have changed.
std::optional<NerdFontCandidate> discover_best_fallback_font(const std::optional<QStringList>& families,
                                                             bool force_refresh) {
  if (!families && QCoreApplication::instance()) register_bundled_fonts_if_present(bundled_fonts_folder());
  DiscoveryCache& c = cache();
  if (force_refresh) {
    std::lock_guard<std::mutex> lock(c.mu);
    c.primary_faces.clear();
  }
  if (!families && !force_refresh) {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.has_fallback) return c.fallback;
  }
  const QStringList names = families ? *families : QFontDatabase::families();

  // Phase 1: families named as Nerd Fonts, best name first.
  std::vector<std::pair<int, QString>> named;
  for (const QString& name : names)
    if (const int p = name_priority(name); p > 0) named.emplace_back(p, name);
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // Equal priorities are ordered by name, so that a tie in score does not depend on the order in
  // which the families were listed.
  std::stable_sort(named.begin(), named.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return collator.compare(a.second, b.second) < 0;
  });
  std::optional<NerdFontCandidate> best;
  for (const auto& [priority, name] : named) consider(best, probe(name, priority));

  // Phase 2: any other monospace family that has the glyphs.
  if (!best || best->sentinel_hit_count < 2) {
    // Families from phase 1 have already been probed with their bonus, so a second probe without
    // it could not win.
    std::set<QString> excluded;
    for (const auto& entry : named) excluded.insert(entry.second.toLower());
    for (const QString& name : names) {
      if (name.startsWith(QLatin1Char('.')) || excluded.count(name.toLower()) || !QFontDatabase::isFixedPitch(name))
        continue;
      // Without a name bonus a family needs more glyphs to win: two hits and a fixed pitch give
      // 230, still below a one-hit "powerline" family with 100 + 160 = 260.
      consider(best, probe(name, 0));
    }
  }
  if (best) fill_coverage(*best);
  if (!families) {
    std::lock_guard<std::mutex> lock(c.mu);
    // An empty result is stored too, so a system without a suitable font is not searched again on
    // each call.
    c.fallback = best;
    c.has_fallback = true;
  }
  return best;
}

// Empties the cache only; a provider keeps its current candidate until its next discovery.
void invalidate_fallback_cache() {
  DiscoveryCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.has_fallback = false;
  c.fallback.reset();
  c.primary_faces.clear();
}

std::optional<QFont> resolve_primary_font(const QString& name, double pixel_size) {
  const QString trimmed = name.trimmed();
  if (is_system_monospace_name(trimmed)) return std::nullopt;
  const QString key = trimmed.toLower();
  DiscoveryCache& c = cache();
  using Face = std::pair<QString, std::optional<QString>>;
  // The outer optional says whether the name was looked up before, the inner one whether a face
  // was found, so unknown names are remembered as well.
  std::optional<std::optional<Face>> cached;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (auto it = c.primary_faces.find(key); it != c.primary_faces.end()) cached = it->second;
  }
  if (!cached) {
    // A PostScript name names one face; otherwise the name is a family's (its regular face).
    std::optional<Face> face;
    // A PostScript match counts only when Qt knows its family, because the font is built through
    // QFontDatabase below.
    if (auto ps = installed_fonts::face_with_postscript_name(trimmed.toStdString());
        ps && QFontDatabase::hasFamily(QString::fromStdString(ps->family)))
      face = Face{QString::fromStdString(ps->family),
                  ps->style.empty() ? std::nullopt : std::optional(QString::fromStdString(ps->style))};
    for (const QString& f : QFontDatabase::families())
      if (!face && f.compare(trimmed, Qt::CaseInsensitive) == 0) face = Face{f, std::nullopt};
    std::lock_guard<std::mutex> lock(c.mu);
    // Bounds the memory used by ever new names. Dropping everything costs no more than looking the
    // names up again.
    if (c.primary_faces.size() >= 256) c.primary_faces.clear();
    c.primary_faces[key] = face;
    cached = face;
  }
  if (!*cached) return std::nullopt;
  const auto& [family, named_style] = **cached;
  // A style from a PostScript name is kept as it is; a family name gets its most regular style,
  // and a family without styles is left to QFont.
  const auto style = named_style ? named_style : regular_style(family);
  QFont font = style ? QFontDatabase::font(family, *style, 12) : QFont(family);
  // Qt wants a pixel size above 0: 12.5 becomes 13, and 0.3, which rounds to 0, becomes 1.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixel_size))));
  font.setStyleHint(QFont::Monospace);
  return font;
}

QFont system_monospace_font(double pixel_size) {
  static const QString kPreferred = QStringLiteral("JetBrains Mono");
  QFont font = QFontDatabase::families().contains(kPreferred) ? QFont(kPreferred)
                                                              : QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixel_size))));
  font.setStyleHint(QFont::Monospace);
  font.setWeight(QFont::Normal);
  return font;
}

}  // namespace nerd_font

// ---- provider ----

std::shared_ptr<NerdFontGlyphFallbackProvider> NerdFontGlyphFallbackProvider::shared() {
  // Created on first use. Since create checks qGuiApp just once, that first call has to come after
  // the application object exists for font changes to be observed.
  static const std::shared_ptr<NerdFontGlyphFallbackProvider> instance = create(std::nullopt, true, true);
  return instance;
}

std::shared_ptr<NerdFontGlyphFallbackProvider> NerdFontGlyphFallbackProvider::create(
    std::optional<NerdFontCandidate> candidate, bool discover_at_start, bool observe_font_changes) {
  // Must be read before the candidate is moved into the provider.
  const bool given = candidate.has_value();
  auto p = std::make_shared<NerdFontGlyphFallbackProvider>(Token{}, std::move(candidate));
  // The connections hold weak pointers; a strong one would keep the provider alive for as long as
  // the connection lasts.
  std::weak_ptr<NerdFontGlyphFallbackProvider> weak = p;
  if (observe_font_changes && qGuiApp) {
    QObject::connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, p->notifier_, [weak] {
      if (auto self = weak.lock()) self->schedule_debounced_refresh();
    });
  }
  if (qGuiApp) {
    QObject::connect(qGuiApp, &QCoreApplication::aboutToQuit, p->notifier_, [weak] {
      if (auto self = weak.lock()) self->shutdown();
    });
  }
  // refresh needs weak_from_this, which is still empty inside the constructor, so the first
  // discovery starts here.
  if (!given && discover_at_start) p->refresh(false);
  return p;
}

NerdFontGlyphFallbackProvider::NerdFontGlyphFallbackProvider(Token, std::optional<NerdFontCandidate> candidate)
    : candidate_(std::move(candidate)),
      discovery_queue_(std::make_shared<ThreadDeliveryQueue>("quarrin.nerdfont")),
      notifier_(new GlyphFallbackNotifier) {}

NerdFontGlyphFallbackProvider::~NerdFontGlyphFallbackProvider() {
  shutdown();
  notifier_->deleteLater();  // it lives on the main thread; this may not be it
}

std::optional<GlyphPlacement> NerdFontGlyphFallbackProvider::placement_policy(char32_t cp) const {
  // The fixed tables come first, so ordinary characters are turned away without taking the lock.
  const auto kind = nerd_font_glyph_kind(cp);
  if (!kind) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (!candidate_ || !candidate_->contains(cp)) return std::nullopt;
  return *kind == NerdFontGlyphKind::PowerlineSeparator ? GlyphPlacement::Stretch : GlyphPlacement::Icon;
}

std::optional<QFont> NerdFontGlyphFallbackProvider::fallback_font(double pixel_size) const {
  // Non-finite and tiny sizes become 1 before llround, which has no defined result for NaN or
  // infinity.
  const double size = std::max(1.0, std::isfinite(pixel_size) ? pixel_size : 1.0);
  // Keys count hundredths of a pixel: 14.2 becomes 1420 and 14.4 becomes 1440, two entries
  // although both fonts end up at 14 pixels.
  const long long key = std::llround(size * 100);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = font_cache_.find(key); it != font_cache_.end()) return it->second;
  if (!candidate_) return std::nullopt;
  QFont font = QFontDatabase::font(candidate_->family_name, candidate_->style_name, 12);
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  font_cache_.emplace(key, font);
  return font;
}

std::uint64_t NerdFontGlyphFallbackProvider::generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

std::optional<NerdFontCandidate> NerdFontGlyphFallbackProvider::candidate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return candidate_;
}

// Turns a burst of font changes into one forced discovery: each call takes a new token and
// replaces the waiting job, so the delay starts again.
void NerdFontGlyphFallbackProvider::schedule_debounced_refresh() {
  std::uint64_t token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = ++refresh_token_;
  }
  std::weak_ptr<NerdFontGlyphFallbackProvider> weak = weak_from_this();
  auto job = discovery_queue_->schedule(kFontChangeDebounce, [weak, token] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // Cancelling may come too late for a job that has begun; the token makes such a job give way
      // to the newer one.
      if (self->refresh_token_ != token) return;
      self->pending_refresh_.reset();
    }
    self->perform_discovery(true);
  });
  std::shared_ptr<DeliveryQueue::Job> replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (refresh_token_ != token) {
      job->cancel();  // a newer call came in between and queued its own
      return;
    }
    replaced = std::exchange(pending_refresh_, job);
  }
  if (replaced) replaced->cancel();
}

// Unlike the debounced path this queues at once and takes no token, so it does not replace a
// waiting refresh.
void NerdFontGlyphFallbackProvider::refresh(bool force) {
  std::weak_ptr<NerdFontGlyphFallbackProvider> weak = weak_from_this();
  discovery_queue_->schedule(std::chrono::nanoseconds(0), [weak, force] {
    if (auto self = weak.lock()) self->perform_discovery(force);
  });
}

void NerdFontGlyphFallbackProvider::wait_for_discovery() { discovery_queue_->wait_idle(); }

// Runs from aboutToQuit and again from the destructor. The queue is shut down without mu_ held, so
// that a running job that needs the mutex can go on.
void NerdFontGlyphFallbackProvider::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_refresh_) pending_refresh_->cancel();
  }
  discovery_queue_->shutdown();
}

void NerdFontGlyphFallbackProvider::perform_discovery(bool force_refresh) {
  // Searched without mu_, so lookups keep answering from the old candidate meanwhile.
  std::optional<NerdFontCandidate> found = nerd_font::discover_best_fallback_font(std::nullopt, force_refresh);
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const QString old_id = candidate_ ? candidate_->identity() : QString();
    const QString new_id = found ? found->identity() : QString();
    // Comparing has_value as well catches a candidate whose identity is an empty string.
    changed = old_id != new_id || candidate_.has_value() != found.has_value();
    if (changed) {
      // Candidate, font cache and generation change under one lock, so whoever sees the new
      // generation also gets fonts of the new candidate.
      candidate_ = std::move(found);
      font_cache_.clear();
      ++generation_;
    }
  }
  // The call is queued to the notifier's thread and captures the notifier instead of this, as the
  // provider may be gone when it is delivered.
  if (changed)
    // Dropped by Qt should the notifier be gone by then.
    QMetaObject::invokeMethod(
        notifier_, [n = notifier_] { Q_EMIT n->changed(); }, Qt::QueuedConnection);
}

}  // namespace quarrin::app
