/*
 * Turns an UpdateState, a LanguageStore and a few extra inputs into plain models and strings for
 * the update UI: the pill, the check button, the status card, the detail card and the footer.
 * Nothing here changes the state; the functions branch mainly on s.kind and read s.info as
 * optional. Each user-facing sentence goes through l.t or a zh flag, so English and Chinese
 * wording sit side by side and must be edited together. Small formatters such as download_percent,
 * byte_text and check_date are shared, which keeps the same value looking alike wherever it is
 * shown.
 */
#include "quarrin/app/update/update_views.hpp"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <algorithm>
#include <cmath>

#include "quarrin/app/update/security.hpp"

namespace quarrin::app::update {

namespace {

// Gives an empty string when the state carries no info, so callers that prepend "v" then show a
// bare "v" instead of dereferencing an empty optional.
std::string version_of(const UpdateState& s) { return s.info ? s.info->latest_version.description() : std::string(); }

// The page rule: the preferred text decides; a fallback is tried only when it is absent.
std::optional<std::string> page_link(const std::optional<std::string>& preferred,
                                     const std::optional<std::string>& fallback) {
  // A preferred link that is present but fails validation yields no link at all, even if the
  // fallback would have passed.
  const auto& chosen = preferred ? preferred : fallback;
  if (auto u = validate_external_page_url(chosen)) return u->text;
  return std::nullopt;
}

}  // namespace

// Returns a whole percentage from 0 to 100. A total below 1 returns early, which also avoids
// dividing by zero. Rounding means 1 of 200 bytes (0.5) shows "1%", and 995 of 1000 (99.5) already
// shows "100%" before the download is complete.
std::string download_percent(std::int64_t received, std::int64_t total) {
  if (total < 1) return "0%";
  double pct = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);  // halves away from zero
  // Clamp both ends before the cast to int: more bytes received than announced stays at 100%, and
  // a negative count shows 0%.
  if (pct > 100) pct = 100;
  if (pct < 0) pct = 0;
  return std::to_string(static_cast<int>(pct)) + "%";
}

// Picks the short label, icon and tooltip for the pill, or nullopt when there should be no pill.
// Only the kinds from Available through Installing produce one.
std::optional<PillModel> pill_model(const UpdateState& s, const LanguageStore& l) {
  using K = UpdateState::Kind;
  const std::string generic = l.t("Software Update", "软件更新");
  switch (s.kind) {
    case K::Available: {
      const std::string v = version_of(s);
      return PillModel{"v" + v, UpdateIcon::Download,
                       l.t("Quarrin v" + v + " is available — click to review and update",
                           "Quarrin v" + v + " 已发布 — 点击查看并更新")};
    }
    case K::Downloading: {
      // A percentage needs a known total of at least 1; with a missing or zero total the label
      // falls back to the plain word, where download_percent would have stuck at "0%".
      std::string label = (s.total_bytes && *s.total_bytes >= 1) ? download_percent(s.bytes_received, *s.total_bytes)
                                                                 : l.t("Downloading", "下载中");
      return PillModel{std::move(label), UpdateIcon::DownloadOutline, generic};
    }
    case K::Verifying: return PillModel{l.t("Verifying", "校验中"), UpdateIcon::DownloadOutline, generic};
    case K::ReadyToInstall:
      return PillModel{l.t("Restart to Update", "重启以更新"), UpdateIcon::Restart,
                       l.t("Update verified and ready to install — click to install & relaunch",
                           "更新已校验，可以安装 — 点击安装并重新启动")};
    case K::Installing: return PillModel{l.t("Updating…", "正在更新…"), UpdateIcon::DownloadOutline, generic};
    // Idle, Checking, Error and the other remaining kinds hide the pill; a new Kind lands here
    // silently until it gets its own case.
    default: return std::nullopt;
  }
}

// Known intervals get hand-written wording; other values are spelled out in hours, so 48 becomes
// "Every 48 Hours".
std::string interval_label(std::int64_t hours, const LanguageStore& l) {
  switch (hours) {
    case 6: return l.t("Every 6 Hours", "每 6 小时");
    case 12: return l.t("Every 12 Hours", "每 12 小时");
    case 24: return l.t("Daily (24 Hours)", "每天（24 小时）");
    case 72: return l.t("Every 3 Days", "每 3 天");
    case 168: return l.t("Weekly (7 Days)", "每周（7 天）");
    default: {
      const std::string n = std::to_string(hours);
      return l.t("Every " + n + " Hours", "每 " + n + " 小时");
    }
  }
}

namespace {
// Formats seconds since the Unix epoch in the system time zone. Chinese uses one 24-hour pattern;
// every other language setting takes the US English form, with the date, " at " and the locale's
// short time joined from separate pieces.
std::string check_date(double seconds, const LanguageStore& l) {
  const bool zh = *l.language == UiLanguage::SimplifiedChinese;
  const QDateTime when =
      QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000.0), QTimeZone::systemTimeZone());
  // The locale is fixed by the UI language, not taken from the desktop, so month names match the
  // surrounding text.
  const QLocale locale = zh ? QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China)
                            : QLocale(QLocale::English, QLocale::UnitedStates);
  const QString date = zh ? locale.toString(when, QStringLiteral("yyyy年M月d日 HH:mm"))
                          : locale.toString(when, QStringLiteral("MMM d, yyyy")) + QStringLiteral(" at ") +
                                locale.toString(when.time(), QLocale::ShortFormat);
  return date.toStdString();
}
}  // namespace

std::string last_checked_description(const std::optional<double>& seconds, const LanguageStore& l) {
  if (!seconds) return l.t("Last checked: Never", "上次检查：从未");
  return l.t("Last checked: ", "上次检查：") + check_date(*seconds, l);
}

// Adds the failure time to the description only while the failure is newer than the last success.
// With success at 200 and failure at 100 the failure is ignored; with the two swapped, the failure
// comes first and the success follows it.
std::string last_checked_description(const std::optional<double>& seconds, const std::optional<double>& failed_at,
                                     const LanguageStore& l) {
  // A tie counts as success, because the comparison is >=. This return also covers the case where
  // neither time exists, which reads "Never".
  if (!failed_at || (seconds && *seconds >= *failed_at)) return last_checked_description(seconds, l);
  const std::string failed = l.t("Last check failed: ", "上次检查失败：") + check_date(*failed_at, l);
  if (!seconds) return failed + l.t(" · never checked successfully", " · 从未成功检查");
  return failed + l.t(" · last successful: ", " · 上次成功：") + check_date(*seconds, l);
}

CheckButtonModel check_button_model(const UpdateState& s) {
  using K = UpdateState::Kind;
  // ReadyToInstall and Available are not busy, so a new check can still be started from them. The
  // second returned value is true for Checking alone, which lets the button tell its own work from
  // a download or install.
  const bool busy =
      s.kind == K::Checking || s.kind == K::Downloading || s.kind == K::Verifying || s.kind == K::Installing;
  return {!busy, s.kind == K::Checking};
}

// Builds the status card by filling a default model and returning from inside each case. The
// switch has no default label, so a compiler with switch warnings on can point out a Kind that was
// added but not handled.
StatusCardModel status_card_model(const UpdateState& s, const StatusCardInput& in, const LanguageStore& l) {
  using K = UpdateState::Kind;
  using B = StatusCardModel::Block;
  const bool zh = *l.language == UiLanguage::SimplifiedChinese;
  StatusCardModel m;
  switch (s.kind) {
    case K::Idle: {
      // With no skipped version, or an empty one, the untouched default model goes back and no
      // block is selected.
      if (!in.skipped_version || in.skipped_version->empty()) return m;
      m.block = B::SkippedNote;
      m.icon = UpdateIcon::Skipped;
      m.body = l.t("Skipped version v" + *in.skipped_version + ". Click \"Check for Updates Now\" to review it again.",
                   "已跳过版本 v" + *in.skipped_version + "。点击“立即检查更新”可重新查看。");
      m.actions.emplace_back(CardAction::Reset, l.t("Reset", "重置"));
      return m;
    }
    case K::Checking:
      m.block = B::Checking;
      m.icon = UpdateIcon::Checking;
      m.title = l.t("Checking the Quarrin release manifest…", "正在检查 Quarrin 发布清单…");
      return m;
    case K::UpToDate:
      m.block = B::UpToDate;
      m.icon = UpdateIcon::UpToDate;
      m.title = l.t("Quarrin is Up to Date", "Quarrin 已是最新版本");
      m.body = l.t("You are running the latest release (v" + s.current_version + ").",
                   "当前运行的是最新版本（v" + s.current_version + "）。");
      return m;
    case K::ComingSoon: {
      m.block = B::ComingSoon;
      m.icon = UpdateIcon::ComingSoon;
      const std::string v = s.manifest ? s.manifest->version : std::string();
      // The key stored in the state wins; the caller's primary key is used only when the state has
      // none.
      const std::string platform = s.platform_key.value_or(in.primary_platform_key);
      m.title = l.t("Release Coming Soon", "新版本即将发布");
      m.capsule = "v" + v;
      m.body = l.t("The " + platform + " installer for v" + v + " is not published yet. Check back soon.",
                   "v" + v + " 的 " + platform + " 安装包尚未发布，请稍后再来查看。");
      // The manifest is optional here as well: without it the card keeps its title and body but
      // gets neither link nor notes, and the version text is empty.
      if (s.manifest) {
        // The homepage stands in only when the manifest names no download page.
        if (auto url = page_link(s.manifest->download_page_url, s.manifest->homepage_url))
          m.link = std::pair(l.t("Download Page", "下载页面"), *url);
        if (s.manifest->release_notes) m.notes = s.manifest->release_notes->text(zh);
      }
      return m;
    }
    case K::IncompatibleSystem: {
      m.block = B::Incompatible;
      m.icon = UpdateIcon::Warning;
      const std::string v = s.manifest ? s.manifest->version : std::string();
      m.title = l.t("glibc " + s.required_min_os + "+ Required for v" + v,
                    "v" + v + " 需要 glibc " + s.required_min_os + " 或更高版本");
      m.body = l.t("This system runs glibc " + s.current_os + ". Upgrade the system to install this release.",
                   "此系统运行的是 glibc " + s.current_os + "。请先升级系统再安装此版本。");
      return m;
    }
    // These five kinds share one card, since the update on offer stays the same while it is
    // fetched, checked and installed. What differs between them, such as progress and buttons,
    // comes from footer_model.
    case K::Available:
    case K::Downloading:
    case K::Verifying:
    case K::ReadyToInstall:
    case K::Installing:
      m.block = B::UpdateAvailable;
      m.icon = UpdateIcon::Sparkles;
      m.title = l.t("Update Available", "有可用更新");
      m.body = l.t("Quarrin v" + version_of(s) + " is available (you have v" +
                       (s.info ? s.info->current_version.description() : std::string()) + ").",
                   "Quarrin v" + version_of(s) + " 已发布（当前为 v" +
                       (s.info ? s.info->current_version.description() : std::string()) + "）。");
      return m;
    case K::Error: {
      m.block = B::Error;
      m.icon = UpdateIcon::Error;
      // The presence of info separates the two kinds of failure. With it, a version had been
      // found, so the title names it and downloading again is possible; without it there is
      // nothing to download and a single Retry is offered.
      if (s.info) {
        const std::string v = s.info->latest_version.description();
        m.title = l.t("Failed to Download / Install v" + v, "下载或安装 v" + v + " 失败");
        m.actions.emplace_back(CardAction::Redownload, l.t("Re-download", "重新下载"));
        m.actions.emplace_back(CardAction::CheckAgain, l.t("Check Again", "再次检查"));
      } else {
        m.title = l.t("Update Check / Download Failed", "检查或下载更新失败");
        m.actions.emplace_back(CardAction::Retry, l.t("Retry", "重试"));
      }
      if (s.error) m.body = s.error->message(zh);
      // The built-in page is passed as the fallback, so an error state without a page of its own
      // can still offer a link.
      if (auto url = page_link(s.download_page_url, std::string(UpdateConstants::fallback_download_page_url())))
        m.link = std::pair(l.t("Open Release Page", "打开发布页面"), *url);
      return m;
    }
  }
  // Reached only if kind holds a value that none of the cases names.
  return m;
}

// The strings are matched to the PageTexts fields by position. Swapping two of them would still
// compile and merely put the wrong text in the wrong place, so keep this order in step with the
// struct.
PageTexts page_texts(const LanguageStore& l, bool feed_is_https) {
  return PageTexts{
      l.t("Software Update", "软件更新"),
      l.t("Check for Updates Now", "立即检查更新"),
      l.t("Update Preferences", "更新偏好设置"),
      l.t("Automatically check for updates", "自动检查更新"),
      l.t("Performs a lightweight background check 12 seconds after launch when the check interval has elapsed.",
          "启动 12 秒后按检查周期在后台静默检查更新，不影响应用启动速度。"),
      l.t("Check Interval", "自动检查频率"),
      l.t("Minimum interval between automatic background checks.", "两次后台自动检查之间的最短间隔。"),
      feed_is_https ? l.t("All updates are verified over HTTPS with streaming SHA-256 checksums before installation.",
                          "所有更新在安装前均通过 HTTPS 传输并以流式 SHA-256 校验。")
                    : l.t("This feed is plain HTTP on this computer (not HTTPS); updates are checked with streaming "
                          "SHA-256 checksums before installation.",
                          "此更新源是本机上的明文 HTTP（不是 HTTPS）；更新在安装前以流式 SHA-256 校验。"),
      l.t("Done", "完成"),
  };
}

// Uses decimal units with one decimal place, so 1500000 reads "1.5 MB"; negative counts are raised
// to 0. The English locale is fixed, so sizes look the same in both UI languages.
std::string byte_text(std::int64_t bytes) {
  return QLocale(QLocale::English)
      .formattedDataSize(std::max<std::int64_t>(0, bytes), 1, QLocale::DataSizeSIFormat)
      .toStdString();
}

// Decides from the text alone, without measuring the layout. Five line feeds (six lines) are
// enough to scroll, as are 261 characters; exactly 260 characters on fewer lines are not.
bool should_scroll_release_notes(const std::string& notes) {
  const QString text = QString::fromStdString(notes);
  std::int64_t chars = 0, line_feeds = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // A character outside the basic plane takes two UTF-16 units; skipping the low one counts an
    // emoji of that kind once.
    if (text[i].isLowSurrogate()) continue;
    // For example, "a\r\nb" counts as 3 characters and 0 line feeds, so notes that use only CRLF
    // can scroll by length alone. The extra ++i steps over the '\n' so that it isn't counted
    // again.
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
      ++chars;  // one character, not a line feed
      ++i;
      continue;
    }
    ++chars;
    if (text[i] == u'\n') ++line_feeds;
  }
  return line_feeds + 1 >= 6 || chars > 260;
}

// Fills the card from the update info. The verified argument is the digest of a completed check,
// or empty before that, and it decides both which digest is shown and how it is labelled.
DetailCardModel detail_card_model(const UpdateAvailableInfo& info, const std::optional<std::string>& verified,
                                  const LanguageStore& l) {
  const bool zh = *l.language == UiLanguage::SimplifiedChinese;
  DetailCardModel m;
  m.from_version = "v" + info.current_version.description();
  m.to_version = "v" + info.latest_version.description();
  m.required = info.manifest.mandatory;
  // A missing or zero size leaves the field unset, so no "0 bytes" appears.
  if (info.asset.size && *info.asset.size > 0) m.size = byte_text(*info.asset.size);
  // The verified digest takes precedence; otherwise the published one is used if it normalizes to
  // a valid SHA-256. If neither exists, the label and tooltip stay unset too.
  m.digest = verified ? verified : normalized_valid_sha256(info.asset.sha256);
  m.digest_verified = verified.has_value();
  if (m.digest) {
    // Only the first 12 characters go into the label; the tooltip carries the full value.
    const std::string head = m.digest->substr(0, 12) + "…";
    m.digest_label = m.digest_verified ? l.t("SHA-256 Verified · ", "SHA-256 已校验 · ") + head : "SHA-256: " + head;
    m.digest_tooltip = l.t("Click to copy full SHA-256: ", "点击复制完整 SHA-256：") + *m.digest;
  }
  if (auto f = info.asset.inferred_format()) m.format = QString::fromStdString(*f).toUpper().toStdString();
  if (info.manifest.published_at) {
    const std::string d = trim(*info.manifest.published_at);
    // Keeps the first ten characters, so "2030-01-02T08:00:00Z" becomes "2030-01-02". The text is
    // cut, not parsed, so there is no time zone conversion.
    if (!d.empty()) m.published_on = QString::fromStdString(d).left(10).toStdString();
  }
  m.notes = info.localized_release_notes(zh);
  // Must follow the assignment of m.notes, because it measures the localized text that will be
  // displayed.
  m.notes_scroll = should_scroll_release_notes(m.notes);
  m.notes_title = l.t("Release Notes", "发行说明");
  return m;
}

// Chooses the footer's buttons, progress and notices for the current step. Buttons are appended in
// the order given here, and a mandatory update never gets the Skip action.
FooterModel footer_model(const UpdateState& s, const ActiveSessionSnapshot& live, const LanguageStore& l) {
  using K = UpdateState::Kind;
  FooterModel m;
  // Every footer below describes a concrete update, and the cases dereference s.info freely
  // because of this check.
  if (!s.info) return m;
  const bool mandatory = s.info->manifest.mandatory;
  const std::string skip = l.t("Skip This Version", "跳过此版本");
  switch (s.kind) {
    case K::Available:
      m.kind = FooterModel::Kind::Available;
      m.actions.emplace_back(FooterAction::Download, l.t("Download & Update", "下载并更新"));
      if (!mandatory) m.actions.emplace_back(FooterAction::Skip, skip);
      // Unlike the ComingSoon card, this link has no fallback page; it is left out if the
      // manifest's URL is absent or rejected.
      if (auto u = validate_external_page_url(s.info->manifest.download_page_url))
        m.link = std::pair(l.t("Release Page", "发布页面"), u->text);
      return m;
    case K::Downloading: {
      m.kind = FooterModel::Kind::Downloading;
      const std::string received = byte_text(s.bytes_received);
      // Without a usable total there is no fraction to draw, so the model is marked busy and the
      // text shows only the bytes received.
      if (!s.total_bytes || *s.total_bytes < 1) {
        m.busy = true;
        m.text = l.t("Downloading… ", "正在下载… ") + received;
      } else {
        double f = static_cast<double>(s.bytes_received) / static_cast<double>(*s.total_bytes);
        // Keeps the fraction between 0 and 1. The byte text is not limited this way, so 150 of 100
        // bytes gives a full bar and "100%" beside the real count.
        f = std::min(1.0, std::max(0.0, f));
        m.fraction = f;
        m.text = l.t("Downloading… ", "正在下载… ") + received + " / " + byte_text(*s.total_bytes) + " (" +
                 download_percent(s.bytes_received, *s.total_bytes) + ")";
      }
      m.actions.emplace_back(FooterAction::Cancel, l.t("Cancel", "取消"));
      return m;
    }
    case K::Verifying:
      m.kind = FooterModel::Kind::Verifying;
      m.busy = true;
      m.text = l.t("Verifying SHA-256 integrity checksum and release signature…", "正在校验 SHA-256 完整性与发布签名…");
      return m;
    case K::Installing:
      m.kind = FooterModel::Kind::Installing;
      m.busy = true;
      m.text = l.t("Extracting package, verifying signature & relaunching…", "正在解压更新包、校验签名并重新启动…");
      return m;
    case K::ReadyToInstall: {
      m.kind = FooterModel::Kind::ReadyToInstall;
      // The banner warns before an install that will quit the app; its production flag needs at
      // least one production session among the active ones.
      if (live.has_any_active_sessions()) {
        const bool zh = *l.language == UiLanguage::SimplifiedChinese;
        m.banner =
            zh ? "检测到活动会话：" + live.summary(true) + "。退出前会请你确认。"
               : "Active sessions detected: " + live.summary(false) + ". You will be asked to confirm before quitting.";
        m.banner_production = live.production_session_count() >= 1;
      }
      // This notice is set only when signature_verified is false; otherwise the text stays empty.
      if (!s.signature_verified)
        m.text =
            l.t("Release signature not checked: this copy trusts no release key, so only the SHA-256 checksum "
                "was verified.",
                "未校验发布签名：此副本不信任任何发布密钥，因此只校验了 SHA-256。");
      m.actions.emplace_back(FooterAction::Install, l.t("Install & Relaunch", "安装并重新启动"));
      m.actions.emplace_back(FooterAction::ShowInFolder, l.t("Show in Folder", "在文件夹中显示"));
      if (!mandatory) m.actions.emplace_back(FooterAction::Skip, skip);
      return m;
    }
    default: return m;
  }
}

// Call this while the state still holds the info of the skipped update; once that is cleared the
// version part comes out empty.
std::string skipped_toast(const UpdateState& s, const LanguageStore& l) {
  const std::string v = version_of(s);
  return l.t("Skipped Quarrin v" + v, "已跳过 Quarrin v" + v);
}

}  // namespace quarrin::app::update
