#pragma once
// What the update pill and the Updates page show, decided without widgets: labels, tooltips,
// which block the status card holds with its texts and actions, the preferences' labels and the
// check button's look. Texts from the feed (versions, notes, errors) are carried as plain text;
// the widgets show them with Qt::PlainText.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/update/session_snapshot.hpp"
#include "quarrin/app/update/state.hpp"

namespace quarrin::app::update {

enum class UpdateIcon : std::uint8_t {
  Download,  // an update on offer
  DownloadOutline,
  Restart,
  Skipped,
  Checking,
  UpToDate,
  ComingSoon,
  Warning,
  Error,
  Sparkles,
  Shield,
  Preferences,
};

struct PillModel {
  std::string label;
  UpdateIcon icon = UpdateIcon::Download;
  std::string tooltip;
  friend bool operator==(const PillModel&, const PillModel&) = default;
};

// "33%": rounded half away from zero, at most 100.
std::string download_percent(std::int64_t received, std::int64_t total);
// The pill while an update is on its way; none hides it.
std::optional<PillModel> pill_model(const UpdateState& state, const LanguageStore& l);

std::string interval_label(std::int64_t hours, const LanguageStore& l);
// "Last checked: Never", or the date in the interface language's locale.
std::string last_checked_description(const std::optional<double>& seconds_since_1970, const LanguageStore& l);
// With the last check that failed after it (none when the newest check obtained a manifest): the
// line then says that check failed, and when the last good one was.
std::string last_checked_description(const std::optional<double>& seconds_since_1970,
                                     const std::optional<double>& failed_at, const LanguageStore& l);

struct CheckButtonModel {
  bool enabled = true;
  bool spinning = false;
};
CheckButtonModel check_button_model(const UpdateState& state);

enum class CardAction : std::uint8_t { Reset, Redownload, CheckAgain, Retry };

struct StatusCardModel {
  enum class Block : std::uint8_t {
    None,
    SkippedNote,
    Checking,
    UpToDate,
    ComingSoon,
    Incompatible,
    UpdateAvailable,
    Error
  };
  Block block = Block::None;
  UpdateIcon icon = UpdateIcon::UpToDate;
  std::string title{};
  std::optional<std::string> capsule{};  // "v9.9.9" beside the coming-soon title
  std::string body{};
  std::string notes{};  // release notes, empty for none
  std::vector<std::pair<CardAction, std::string>> actions{};
  std::optional<std::pair<std::string, std::string>> link{};  // label, validated URL
  friend bool operator==(const StatusCardModel&, const StatusCardModel&) = default;
};

struct StatusCardInput {
  std::optional<std::string> skipped_version{};
  std::string primary_platform_key = "unknown";
};
StatusCardModel status_card_model(const UpdateState& state, const StatusCardInput& input, const LanguageStore& l);

// A byte count in the file-size style ("12.3 MB", decimal units).
std::string byte_text(std::int64_t bytes);

// The update detail card of an offered release: versions, size, digest, format, date, notes.
struct DetailCardModel {
  std::string from_version, to_version;  // "v1.0.0", "v2.0.0"
  bool required = false;                 // mandatory: the "REQUIRED" badge
  std::optional<std::string> size{};     // a stated size above 0
  std::optional<std::string> digest{};   // the full digest shown (verified, else the manifest's)
  bool digest_verified = false;
  std::string digest_label{}, digest_tooltip{};
  std::optional<std::string> format{};        // upper case
  std::optional<std::string> published_on{};  // the date part of published_at
  std::string notes{};
  bool notes_scroll = false;
  std::string notes_title{};
};
DetailCardModel detail_card_model(const UpdateAvailableInfo& info, const std::optional<std::string>& verified_sha256,
                                  const LanguageStore& l);
// Six lines or more than 260 characters (a CR LF pair is one character).
bool should_scroll_release_notes(const std::string& notes);

enum class FooterAction : std::uint8_t { Download, Skip, Cancel, Install, ShowInFolder };

// The footer of the "Update Available" group for the state's step.
struct FooterModel {
  enum class Kind : std::uint8_t { None, Available, Downloading, Verifying, Installing, ReadyToInstall };
  Kind kind = Kind::None;
  std::vector<std::pair<FooterAction, std::string>> actions{};  // the first is the prominent one
  std::optional<std::pair<std::string, std::string>> link{};    // "Release Page", validated URL
  std::optional<double> fraction{};                             // Downloading with a known total
  bool busy = false;                                            // an indeterminate indicator
  std::string text{};
  std::optional<std::string> banner{};  // live sessions before an install
  bool banner_production = false;
};
FooterModel footer_model(const UpdateState& state, const ActiveSessionSnapshot& live, const LanguageStore& l);
std::string skipped_toast(const UpdateState& state, const LanguageStore& l);

// The page's fixed texts.
struct PageTexts {
  std::string header_title, check_now, preferences_title, auto_check_title, auto_check_help, interval_title,
      interval_help, security_note, done;
};
// The security note names HTTPS only when the feed is reached over it (a plain-HTTP feed is
// allowed on loopback).
PageTexts page_texts(const LanguageStore& l, bool feed_is_https = true);

}  // namespace quarrin::app::update
