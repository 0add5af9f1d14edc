/*
 * Builds the software update page and keeps it in step with the update controller, and also shows
 * a file in the desktop's file manager. The constructor lays out widgets that stay for the page's
 * life, mostly without text, then registers the values to watch; apply() fills in texts and states
 * and ends in rebuild_status(), which replaces the status card. Button clicks call the controller
 * or its install flow, and the page changes when the watched values do. During a download the card
 * stays in place and just its bar and text are updated, through two pointers that must be cleared
 * whenever the card is dropped.
 */
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/update/install_flow.hpp"
#include "quarrin/app/update/session_snapshot.hpp"
#include "quarrin/app/update/update_controller.hpp"
#include "quarrin/app/update/update_views.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/update/software_update.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

using update::UpdateIcon;


// Text that may come from the feed: never read as markup or links.
QLabel* plain_label(const std::string& text, QWidget* parent, double px, const QColor& colour, bool bold = false) {
  auto* label = new QLabel(q(text), parent);
  // Set explicitly because QLabel otherwise guesses the format from the text, and a string that
  // looks like HTML would be rendered as such.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont f = label->font();
  // Pixel sizes are whole numbers in QFont, so the fraction is cut off: 11.5 gives 11 and 14.5
  // gives 14.
  f.setPixelSize(static_cast<int>(px));
  f.setBold(bold);
  label->setFont(f);
  brand::set_text_colour(label, colour);
  return label;
}

// Returns an empty rounded label; the caller sets the text afterwards. The opacity applies to the
// fill alone, the text colour stays solid.
QLabel* badge(QWidget* parent, const QColor& text, const QColor& fill, double opacity) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; padding: 2px 7px;"
                                      " font-family: monospace; font-size: 11px; font-weight: 600; }")
                           .arg(brand::css(text), brand::css(fill, opacity)));
  return label;
}

// Maps a model icon to the name brand::icon() expects. Kinds without a case of their own get the
// download symbol, so a new enum value still draws something.
const char* page_symbol_of(UpdateIcon icon) {
  switch (icon) {
    case UpdateIcon::Skipped: return "skip";
    case UpdateIcon::Checking: return "update-check";
    case UpdateIcon::UpToDate: return "verified-filled";
    case UpdateIcon::ComingSoon: return "clock-done";
    case UpdateIcon::Warning: return "alert-filled";
    case UpdateIcon::Error: return "error-filled";
    case UpdateIcon::Sparkles: return "sparkles";
    default: return "download-filled";
  }
}

// The colour that goes with page_symbol_of(). ComingSoon shares the amber of Warning, and kinds
// not listed get the normal accent colour.
QColor colour_of(UpdateIcon icon) {
  switch (icon) {
    case UpdateIcon::ComingSoon:
    case UpdateIcon::Warning: return brand::kWarnAmber;
    case UpdateIcon::Error: return brand::kProdCrimson;
    case UpdateIcon::Skipped: return brand::kMutedText;
    default: return brand::kLuminousCursor;
  }
}

// The filled main-action button. The style sheet sets its own background and text colour, so the
// disabled look has to be spelled out too. The text is passed on unescaped: a label that may hold
// "&" goes through button_text() first.
QPushButton* page_prominent(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 6px;"
                                  " padding: 5px 12px; font-weight: 600; }"
                                  " QPushButton:disabled { background: %3; color: %4; }")
                       .arg(brand::css(brand::kSeaGlassTeal), brand::css(brand::kPorcelainWhite),
                            brand::css(brand::kSeaGlassTeal, 0.35), brand::css(brand::kMutedText)));
  return b;
}

// Button texts go through Qt's mnemonic parsing: "&" must be written twice to stay visible.
QString button_text(const std::string& text) { return q(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

// A plain_label() in monospace on a single line. The font is read back from the label before the
// family is changed, which keeps the size and weight plain_label() has set.
QLabel* mono(const std::string& text, QWidget* parent, double px, const QColor& colour, bool bold = false) {
  auto* label = plain_label(text, parent, px, colour, bold);
  label->setWordWrap(false);
  QFont f = label->font();
  f.setFamily(QStringLiteral("monospace"));
  label->setFont(f);
  return label;
}

}  // namespace

// Asks the file manager over D-Bus to select the file and, if that call fails, opens the parent
// folder with xdg-open. It returns at once; done may be empty and otherwise runs later from the
// event loop, after up to about 8 seconds in the slowest case (3 for the bus, 5 for xdg-open).
// Whatever done captures must still be valid then.
void reveal_in_file_manager(const std::filesystem::path& file, std::function<void(bool opened)> done) {
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
  auto message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  // ShowItems takes a list of URIs and a startup id, so both arguments have to be present for the
  // signature to match.
  message << QStringList{url.toString()} << QString();
  // Not waited for: a file manager started by the bus for this call must not hold the window.
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string()));
  // Parented to the application and not to a window, so the answer is still handled if the page
  // that asked is gone. The watcher deletes itself in the handler below.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message, 3000), qApp);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [folder, done](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (!w->isError()) {
      if (done) done(true);
      return;
    }
    // xdg-open's status says whether a program took the folder. One that is still running after a
    // few seconds is the program itself: it is left running (never killed) and counted as opened.
    auto* process = new QProcess(qApp);
    // The exit, the start failure and the timer can each give the answer. They hold copies of the
    // same lambda, so the flag lives behind a shared pointer; the first one to arrive wins and
    // done is called once.
    auto answered = std::make_shared<bool>(false);
    const auto answer = [done, answered](bool opened) {
      if (*answered) return;
      *answered = true;
      if (done) done(opened);
    };
    // A normal exit with code 0 counts as opened; a crash or another code, such as 3, counts as
    // not opened. If the timer has already answered, this just disposes of the process object.
    QObject::connect(process, &QProcess::finished, qApp, [process, answer](int code, QProcess::ExitStatus status) {
      answer(status == QProcess::NormalExit && code == 0);
      process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, qApp, [process, answer](QProcess::ProcessError e) {
      // FailedToStart is the one error that no finished() signal follows. Other errors are left to
      // the handlers around this one, which would otherwise compete to delete the process.
      if (e != QProcess::FailedToStart) return;
      answer(false);
      process->deleteLater();
    });
    QTimer::singleShot(5000, qApp, [process, answer, answered] {
      // This test has to come first: once an answer was given, the process object may already be
      // deleted and must not be touched.
      if (*answered) return;
      answer(true);
      // Destroying a QProcess kills the program it runs. Without a parent it is no longer
      // destroyed along with the application object, while the finished() handler still deletes it
      // when the program ends.
      process->setParent(nullptr);
    });
    // The program may run for a long time, so its streams go to the null device instead of pipes
    // that nobody reads. The handlers are connected before start() because a start failure can be
    // reported from within that call.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(QStringLiteral("xdg-open"), {folder.toString()});
  });
}

// Creates the fixed widgets from top to bottom, then the watches, then calls apply() once. apply()
// uses these widgets without null checks, except for done_, so new ones must be created before the
// watches at the end. An empty on_done leaves out the Done button.
SoftwareUpdatePage::SoftwareUpdatePage(ViewContext& context, update::UpdateController& controller,
                                       std::function<void()> on_done, QWidget* parent)
    : QWidget(parent), context_(context), controller_(controller), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("softwareUpdatePage"));
  brand::fill_background(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  brand::fill_background(body);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);
  // QScrollArea needs the child's layout to be in place before setWidget(), or the child stays
  // invisible. Rows can still be added to that layout afterwards, as is done below.
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);

  // The header: logo, name, running version and platform, the last check and the manual check.
  header_box_ = new QGroupBox(body);
  auto* header = new QHBoxLayout(header_box_);
  header->setContentsMargins(10, 10, 10, 10);
  header->setSpacing(14);
  auto* logo = new QLabel(header_box_);
  logo->setPixmap(brand::logo(40));
  header->addWidget(logo);
  auto* names = new QVBoxLayout;
  names->setSpacing(4);
  auto* name_row = new QHBoxLayout;
  name_row->setSpacing(8);
  header_title_ = plain_label("Quarrin", header_box_, 14.5, brand::kFrostText, true);
  header_title_->setWordWrap(false);
  version_badge_ = badge(header_box_, brand::kLuminousCursor, brand::kSeaGlassTeal, 0.18);
  version_badge_->setObjectName(QStringLiteral("runningVersion"));
  platform_badge_ = badge(header_box_, brand::kMutedText, brand::kDeepNavy, 0.9);
  name_row->addWidget(header_title_);
  name_row->addWidget(version_badge_);
  name_row->addWidget(platform_badge_);
  name_row->addStretch(1);
  names->addLayout(name_row);
  last_checked_ = plain_label("", header_box_, 11.5, brand::kMutedText);
  last_checked_->setObjectName(QStringLiteral("lastChecked"));
  names->addWidget(last_checked_);
  header->addLayout(names, 1);
  check_spinner_ = new QProgressBar(header_box_);
  // A range of 0 to 0 turns the bar into a busy indicator without a percentage. apply() shows it
  // while a check is running.
  check_spinner_->setRange(0, 0);
  check_spinner_->setFixedSize(36, 6);
  check_spinner_->setTextVisible(false);
  header->addWidget(check_spinner_);
  check_now_ = page_prominent(QString(), header_box_);
  check_now_->setObjectName(QStringLiteral("checkForUpdatesNow"));
  header->addWidget(check_now_);
  connect(check_now_, &QPushButton::clicked, this, [this] {
    // A new check answers the question the note was about.
    if (controller_.install_flow) controller_.install_flow->fallback_note.set(std::nullopt);
    controller_.check_for_updates(true);
  });
  column->addWidget(header_box_);

  // Above the status card while the last install showed the package instead of installing it.
  fallback_note_ = new QGroupBox(body);
  fallback_note_->setObjectName(QStringLiteral("fallbackNote"));
  auto* note = new QHBoxLayout(fallback_note_);
  note->setContentsMargins(10, 10, 10, 10);
  note->setSpacing(10);
  auto* folder = new QLabel(fallback_note_);
  folder->setPixmap(brand::icon("folder-done", brand::kLuminousCursor).pixmap(16, 16));
  note->addWidget(folder, 0, Qt::AlignTop);
  fallback_text_ = plain_label("", fallback_note_, 12, brand::kFrostText);
  fallback_text_->setObjectName(QStringLiteral("fallbackText"));
  note->addWidget(fallback_text_, 1);
  fallback_note_->hide();
  column->addWidget(fallback_note_);

  // An empty slot that fixes the card's position between the note and the preferences.
  // rebuild_status() puts each new card in here, so the order on the page stays the same.
  status_holder_ = new QVBoxLayout;
  status_holder_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(status_holder_);

  // Preferences: automatic checks and their interval; neither starts a check.
  prefs_box_ = new QGroupBox(body);
  auto* prefs = new QVBoxLayout(prefs_box_);
  prefs->setContentsMargins(10, 10, 10, 10);
  prefs->setSpacing(12);
  auto_check_ = new QCheckBox(prefs_box_);
  auto_check_->setObjectName(QStringLiteral("autoCheckUpdates"));
  prefs->addWidget(auto_check_);
  auto_help_ = plain_label("", prefs_box_, 11, brand::kMutedText);
  prefs->addWidget(auto_help_);
  auto* line = new QFrame(prefs_box_);
  line->setFrameShape(QFrame::HLine);
  prefs->addWidget(line);
  auto* interval_row = new QHBoxLayout;
  auto* interval_texts = new QVBoxLayout;
  interval_texts->setSpacing(2);
  interval_title_ = plain_label("", prefs_box_, 12.5, brand::kFrostText, true);
  interval_help_ = plain_label("", prefs_box_, 11, brand::kMutedText);
  interval_texts->addWidget(interval_title_);
  interval_texts->addWidget(interval_help_);
  interval_row->addLayout(interval_texts, 1);
  interval_ = new QComboBox(prefs_box_);
  interval_->setObjectName(QStringLiteral("checkInterval"));
  interval_->setFixedWidth(150);
  interval_row->addWidget(interval_);
  prefs->addLayout(interval_row);
  // toggled() also fires when apply() sets the box from the controller. In that case the two
  // values already agree, and the comparison stops the value from being written back.
  connect(auto_check_, &QCheckBox::toggled, this, [this](bool on) {
    if (on != controller_.auto_check_updates()) controller_.set_auto_check_updates(on);
  });
  // activated() is sent for choices by the user but not for changes made in code, so apply() can
  // clear and refill the list without storing an interval. The hours come from the item's data,
  // since the index says nothing about them.
  connect(interval_, &QComboBox::activated, this, [this](int index) {
    const auto hours = interval_->itemData(index).toLongLong();
    if (hours != controller_.check_interval_hours()) controller_.set_check_interval_hours(hours);
  });
  column->addWidget(prefs_box_);
  column->addStretch(1);

  outer->addWidget(brand::hairline(this));
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(20, 12, 20, 12);
  auto* shield = new QLabel(this);
  shield->setPixmap(brand::icon("shield-check-filled", brand::kMutedText).pixmap(12, 12));
  footer->addWidget(shield);
  security_note_ = plain_label("", this, 11, brand::kMutedText);
  footer->addWidget(security_note_, 1);
  // apply() tests done_ before setting its text, because this button exists just when a callback
  // was given.
  if (on_done) {
    done_ = page_prominent(QString(), this);
    done_->setObjectName(QStringLiteral("done"));
    connect(done_, &QPushButton::clicked, this, [on_done] { on_done(); });
    footer->addWidget(done_);
  }
  outer->addLayout(footer);

  // A change in one of these sources leads to a full apply(). The language is among them because
  // the texts are set there and not in the constructor. The install flow is optional, so its note
  // is watched only if there is a flow.
  refresher_.watch(controller_.update_state);
  refresher_.watch(controller_.last_check_at);
  refresher_.watch(controller_.last_failed_check_at);
  refresher_.watch(controller_.skipped_version);
  refresher_.watch_signal(controller_.settings_changed);
  refresher_.watch(context_.language.language);
  if (controller_.install_flow) refresher_.watch(controller_.install_flow->fallback_note);
  apply();
}

// Copies the controller's present state into the widgets and finishes with the status card. It
// keeps no record of what changed, so it can run at any time and as often as needed.
void SoftwareUpdatePage::apply() {
  // The page texts depend on whether the feed address uses https. The comparison ignores case, so
  // a scheme written "HTTPS" counts as well.
  const auto& l = context_.language;
  const auto texts = update::page_texts(
      l, q(controller_.feed_url_string()).startsWith(QStringLiteral("https://"), Qt::CaseInsensitive));
  header_box_->setTitle(q(texts.header_title));
  prefs_box_->setTitle(q(texts.preferences_title));
  version_badge_->setText(q("v" + controller_.current_version()));
  platform_badge_->setText(q(controller_.primary_platform_key()));
  last_checked_->setText(
      q(update::last_checked_description(*controller_.last_check_at, *controller_.last_failed_check_at, l)));
  const auto button = update::check_button_model(*controller_.update_state);
  check_now_->setText(q(texts.check_now));
  // While a check runs, the moving bar beside the button takes over from the icon; an empty QIcon
  // removes it.
  check_now_->setIcon(button.spinning ? QIcon() : brand::icon("update-check", brand::kPorcelainWhite));
  check_now_->setEnabled(button.enabled);
  check_spinner_->setVisible(button.spinning);

  auto_check_->setText(q(texts.auto_check_title));
  // This emits toggled() if the value differs from the box, which is harmless because the handler
  // compares with the controller first.
  auto_check_->setChecked(controller_.auto_check_updates());
  auto_help_->setText(q(texts.auto_check_help));
  interval_title_->setText(q(texts.interval_title));
  interval_help_->setText(q(texts.interval_help));
  interval_->setAccessibleName(q(l.t("Check Interval", "检查频率")));
  interval_->clear();
  std::vector<std::int64_t> hours(update::UpdateConstants::kSupportedIntervalHours.begin(),
                                  update::UpdateConstants::kSupportedIntervalHours.end());
  // A stored interval outside the offered ones is still shown as it is.
  if (std::find(hours.begin(), hours.end(), controller_.check_interval_hours()) == hours.end())
    hours.push_back(controller_.check_interval_hours());
  // The current entry is chosen by value right after it is added, hence count() - 1. If 5 hours
  // were stored and not offered, 5 would have been appended above, would come last in the list and
  // would be selected. The data is stored as qlonglong to match toLongLong() in the handler.
  for (auto h : hours) {
    interval_->addItem(q(update::interval_label(h, l)), QVariant::fromValue<qlonglong>(h));
    if (h == controller_.check_interval_hours()) interval_->setCurrentIndex(interval_->count() - 1);
  }
  interval_->setEnabled(controller_.auto_check_updates());
  security_note_->setText(q(texts.security_note));
  if (done_) done_->setText(q(texts.done));
  const auto* flow = controller_.install_flow;
  // The first dereference yields the watched optional, the second its content. With no flow or no
  // content the note is hidden, so an old text can't remain on screen.
  if (flow && *flow->fallback_note) {
    fallback_text_->setText(q(update::fallback_text(**flow->fallback_note, l)));
    fallback_note_->setAccessibleName(fallback_text_->text());
    fallback_note_->show();
  } else {
    fallback_note_->hide();
  }
  rebuild_status();
}

// Either updates the running download in place or drops the old card and builds the one the model
// asks for. It is called from apply() and also directly when the checksum button changes its icon.
void SoftwareUpdatePage::rebuild_status() {
  const auto& l = context_.language;
  update::StatusCardInput input;
  input.skipped_version = *controller_.skipped_version;
  input.primary_platform_key = controller_.primary_platform_key();
  const auto model = update::status_card_model(*controller_.update_state, input, l);
  // Download progress arrives often, and a rebuild each time would replace the Cancel button under
  // the user's pointer. The shortcut needs a card that was built while downloading: on the first
  // pass the two pointers are null, so the full build below runs and update_group() sets them.
  // Once the state leaves Downloading, the full build runs again.
  if (status_ && download_bar_ && download_text_ &&
      controller_.update_state->kind == update::UpdateState::Kind::Downloading) {
    // An empty session list is enough here, since just the fraction and the text of the result are
    // used.
    const auto footer = update::footer_model(*controller_.update_state, {}, l);
    if (footer.fraction) {
      download_bar_->setRange(0, 1000);
      // The bar counts in thousandths, so a fraction of 0.375 becomes 375. Without a fraction the
      // range of 0 to 0 below shows a busy bar.
      download_bar_->setValue(static_cast<int>(*footer.fraction * 1000));
    } else {
      download_bar_->setRange(0, 0);
    }
    download_text_->setText(q(footer.text));
    return;
  }
  // Both pointers refer to children of the card that is about to go. Cleared here, they can't be
  // used after its deletion, and update_group() sets them again if the new card shows a download.
  download_bar_ = nullptr;
  download_text_ = nullptr;
  if (status_) {
    // Deletion waits for the event loop because this can run inside a click handler of a button on
    // this very card, as with the checksum button.
    status_->deleteLater();
    status_ = nullptr;
  }
  // No card at all: status_ is already null, so the slot stays empty until a later state calls for
  // one.
  if (model.block == update::StatusCardModel::Block::None) return;

  // An available update has its own, larger card. The code after this branch builds the simple
  // card for the remaining blocks.
  if (model.block == update::StatusCardModel::Block::UpdateAvailable) {
    status_ = update_group(this);
    status_holder_->addWidget(status_);
    return;
  }
  auto* box = new QGroupBox(this);
  box->setObjectName(QStringLiteral("updateStatusCard"));
  if (model.block == update::StatusCardModel::Block::UpdateAvailable) box->setTitle(q(model.title));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(10);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* icon = new QLabel(box);
  icon->setPixmap(brand::icon(page_symbol_of(model.icon), colour_of(model.icon)).pixmap(20, 20));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  if (!model.title.empty() && model.block != update::StatusCardModel::Block::UpdateAvailable) {
    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(6);
    auto* title = plain_label(model.title, box, 13, brand::kFrostText, true);
    title->setObjectName(QStringLiteral("statusTitle"));
    title->setWordWrap(false);  // one line: the stretch beside it would otherwise squeeze it
    title_row->addWidget(title);
    if (model.capsule) title_row->addWidget(badge(box, brand::kWarnAmber, brand::kWarnAmber, 0.18));
    // The title is item 0 of the row, so the badge just added is item 1. Putting another widget
    // before it would make this cast hit the wrong one.
    if (model.capsule) static_cast<QLabel*>(title_row->itemAt(1)->widget())->setText(q(*model.capsule));
    title_row->addStretch(1);
    texts->addLayout(title_row);
  }
  if (!model.body.empty()) {
    auto* body = plain_label(
        model.body, box, 11.5,
        model.block == update::StatusCardModel::Block::UpdateAvailable ? brand::kFrostText : brand::kMutedText);
    body->setObjectName(QStringLiteral("statusBody"));
    texts->addWidget(body);
  }
  row->addLayout(texts, 1);
  column->addLayout(row);
  if (!model.notes.empty()) {
    auto* notes = plain_label(model.notes, box, 11.5, brand::kFrostText);
    notes->setObjectName(QStringLiteral("releaseNotes"));
    notes->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 6px; padding: 8px; }")
                             .arg(brand::css(brand::kDeepNavy, 0.9)));
    column->addWidget(notes);
  }
  if (!model.actions.empty() || model.link) {
    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    bool first = true;
    // The first action gets the filled style unless it is Reset, which is always drawn as an
    // ordinary button.
    for (const auto& [action, label] : model.actions) {
      QPushButton* b =
          first && action != update::CardAction::Reset ? page_prominent(q(label), box) : new QPushButton(q(label), box);
      first = false;
      // The action is copied into the lambda because the model it comes from is local and gone by
      // the time of the click.
      connect(b, &QPushButton::clicked, this, [this, action = action] {
        switch (action) {
          case update::CardAction::Reset: controller_.clear_skipped_version(); break;
          case update::CardAction::Redownload: controller_.download_available_update(); break;
          case update::CardAction::CheckAgain:
          // CheckAgain and Retry differ in their label; both start the same check as the button in
          // the header.
          case update::CardAction::Retry: controller_.check_for_updates(true); break;
        }
      });
      actions->addWidget(b);
    }
    if (model.link) {
      auto* link = new QPushButton(q(model.link->first), box);
      link->setFlat(true);
      link->setIcon(brand::icon("open-external", brand::kLuminousCursor));
      const QUrl url(q(model.link->second));
      connect(link, &QPushButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
      actions->addWidget(link);
    }
    actions->addStretch(1);
    column->addLayout(actions);
  }
  // Remembered so that the next rebuild can remove this card before it adds another.
  status_ = box;
  status_holder_->addWidget(box);
}

// Builds the card for an available update, from the version row down to the footer buttons. The
// state must carry its info, which is dereferenced without a test. While downloading it also sets
// download_bar_ and download_text_, so the caller has to clear them beforehand; placing the
// returned widget and storing it in status_ is the caller's part too.
QWidget* SoftwareUpdatePage::update_group(QWidget* parent) {
  const auto& l = context_.language;
  const update::UpdateState& state = *controller_.update_state;
  const auto& info = *state.info;
  const bool ready = state.kind == update::UpdateState::Kind::ReadyToInstall;
  // A verified checksum is handed over just in the ReadyToInstall state. Before that the model
  // gets nullopt and can't take a leftover value for a finished verification.
  const auto card = update::detail_card_model(info, ready ? std::optional(state.verified_sha256) : std::nullopt, l);
  // The sessions as they are while the card is built. The install flow is asked again at the
  // click, in request_install().
  const auto live = update::active_session_snapshot(context_.store);
  const auto footer = update::footer_model(state, live, l);

  auto* box = new QGroupBox(q(l.t("Update Available", "有可用更新")), parent);
  box->setObjectName(QStringLiteral("updateStatusCard"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(12);

  auto* versions = new QHBoxLayout;
  versions->setSpacing(8);
  versions->addWidget(mono(card.from_version, box, 12, brand::kMutedText, true));
  auto* arrow = new QLabel(box);
  arrow->setPixmap(brand::icon("next", brand::kLuminousCursor).pixmap(12, 12));
  versions->addWidget(arrow);
  auto* to = badge(box, brand::kLuminousCursor, brand::kSeaGlassTeal, 0.2);
  to->setObjectName(QStringLiteral("latestVersion"));
  to->setText(q(card.to_version));
  versions->addWidget(to);
  if (card.required) {
    auto* required = badge(box, brand::kPorcelainWhite, brand::kProdCrimson, 1.0);
    required->setText(QStringLiteral("REQUIRED"));
    versions->addWidget(required);
  }
  versions->addStretch(1);
  if (card.size) versions->addWidget(mono(*card.size, box, 11, brand::kMutedText));
  column->addLayout(versions);

  auto* strip = new QHBoxLayout;
  strip->setSpacing(10);
  if (card.digest) {
    auto* sha = new QPushButton(q(card.digest_label), box);
    sha->setObjectName(QStringLiteral("sha256Button"));
    sha->setFlat(true);
    sha->setToolTip(q(card.digest_tooltip));
    // The copied mark lives in the page and not in the button, because each rebuild creates a new
    // button that has to know which icon to show.
    sha->setIcon(brand::icon(did_copy_sha_ ? "done-filled" : "copy",
                             card.digest_verified ? brand::kLuminousCursor : brand::kMutedText));
    sha->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-family: monospace; font-size: 10.5px;"
                                      " font-weight: %2; text-align: left; border: none; }")
                           .arg(brand::css(card.digest_verified ? brand::kLuminousCursor : brand::kMutedText),
                                card.digest_verified ? QStringLiteral("600") : QStringLiteral("400")));
    // The button shows a label of its own; the clipboard gets the full digest. It is copied here
    // because the card model ends with this method.
    const std::string digest = *card.digest;
    connect(sha, &QPushButton::clicked, this, [this, digest] {
      QApplication::clipboard()->setText(q(digest));
      did_copy_sha_ = true;
      context_.ui.toast_presenter().show(
          context_.language.t("Copied full SHA-256 checksum", "已复制完整 SHA-256 校验值"), std::chrono::seconds(3));
      // This replaces the card, including the button whose click is being handled. The timer below
      // therefore hangs on the page, which outlives the button, and brings the copy icon back
      // after 1.8 seconds.
      rebuild_status();
      QTimer::singleShot(1800, this, [this] {
        did_copy_sha_ = false;
        rebuild_status();
      });
    });
    strip->addWidget(sha);
  }
  if (card.format) {
    auto* format = badge(box, brand::kSeaGlassTeal, brand::kSeaGlassTeal, 0.14);
    format->setText(q(*card.format));
    strip->addWidget(format);
  }
  if (card.published_on) strip->addWidget(mono(*card.published_on, box, 10.5, brand::kMutedText));
  strip->addStretch(1);
  column->addLayout(strip);

  if (!card.notes.empty()) {
    column->addWidget(plain_label(card.notes_title, box, 11, brand::kMutedText, true));
    auto* notes = plain_label(card.notes, box, 12, brand::kFrostText);
    notes->setObjectName(QStringLiteral("releaseNotes"));
    notes->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 7px;"
                                        " padding: 9px; }")
                             .arg(brand::css(brand::kDeepNavyDark, 0.85), brand::css(brand::kSubtleBorder, 0.65)));
    // Long notes get a frame of fixed height with its own scrolling, so the buttons below stay
    // within reach. setWidget() makes the scroll area the owner of the label.
    if (card.notes_scroll) {
      auto* scroll = new QScrollArea(box);
      scroll->setWidgetResizable(true);
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setFixedHeight(130);
      scroll->setWidget(notes);
      column->addWidget(scroll);
    } else {
      column->addWidget(notes);
    }
  }
  auto* line = new QFrame(box);
  line->setFrameShape(QFrame::HLine);
  column->addWidget(line);

  if (footer.banner) {
    const QColor colour = footer.banner_production ? brand::kProdCrimson : brand::kWarnAmber;
    auto* banner = new QFrame(box);
    banner->setObjectName(QStringLiteral("sessionBanner"));
    // The selector names the object because QLabel is itself a QFrame: a plain "QFrame" rule would
    // draw the border around the icon and the text inside as well. It has to match the object name
    // set above.
    banner->setStyleSheet(QStringLiteral("QFrame#sessionBanner { background: %1; border: 1px solid %2;"
                                         " border-radius: 7px; }")
                              .arg(brand::css(colour, 0.14), brand::css(colour, 0.45)));
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(9, 9, 9, 9);
    row->setSpacing(8);
    auto* icon = new QLabel(banner);
    icon->setPixmap(brand::icon("alert-filled", colour).pixmap(13, 13));
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(plain_label(*footer.banner, banner, 11.5, brand::kFrostText), 1);
    column->addWidget(banner);
  }
  // A known fraction gives a measured bar in thousandths, so 0.5 stands at 500; busy without a
  // fraction gives the moving one.
  if (footer.fraction || footer.busy) {
    auto* progress = new QProgressBar(box);
    progress->setObjectName(QStringLiteral("downloadProgress"));
    progress->setTextVisible(false);
    progress->setFixedHeight(6);
    if (footer.fraction) {
      progress->setRange(0, 1000);
      progress->setValue(static_cast<int>(*footer.fraction * 1000));
    } else {
      progress->setRange(0, 0);
    }
    column->addWidget(progress);
    // Only a download's bar is remembered for updates in place. A busy bar of another kind is
    // replaced along with its card.
    if (footer.kind == update::FooterModel::Kind::Downloading) download_bar_ = progress;
  }
  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  if (!footer.text.empty()) {
    auto* text = plain_label(footer.text, box, 11.5, brand::kMutedText);
    text->setObjectName(QStringLiteral("footerText"));
    actions->addWidget(text, 1);
    if (footer.kind == update::FooterModel::Kind::Downloading) download_text_ = text;
  }
  // While downloading no button is drawn as the main action. In the other kinds the first one is.
  bool first = footer.kind != update::FooterModel::Kind::Downloading;
  for (const auto& [action, label] : footer.actions) {
    QPushButton* b = first ? page_prominent(button_text(label), box) : new QPushButton(button_text(label), box);
    first = false;
    // Assistive technology gets the label as it is. The visible text has its "&" doubled, and that
    // form should not be read out.
    b->setAccessibleName(q(label));
    if (action == update::FooterAction::Download) b->setIcon(brand::icon("download-filled", brand::kPorcelainWhite));
    if (action == update::FooterAction::Install)
      b->setIcon(brand::icon("reload-circle-filled", brand::kPorcelainWhite));
    if (action == update::FooterAction::ShowInFolder) b->setIcon(brand::icon("folder", brand::kFrostText));
    // The action travels as an int, which is what run_footer_action() takes, and is turned back
    // into the enum there.
    connect(b, &QPushButton::clicked, this, [this, a = static_cast<int>(action)] { run_footer_action(a); });
    actions->addWidget(b);
  }
  // With a text, the label takes the free width and pushes the buttons to the right. Without one,
  // this stretch takes it and the buttons stay on the left.
  if (footer.text.empty()) actions->addStretch(1);
  if (footer.link) {
    auto* link = new QPushButton(q(footer.link->first), box);
    link->setFlat(true);
    link->setIcon(brand::icon("open-external", brand::kLuminousCursor));
    const QUrl url(q(footer.link->second));
    connect(link, &QPushButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
    actions->addWidget(link);
  }
  column->addLayout(actions);
  return box;
}

// Carries out a footer button's action. The argument must be the integer value of a FooterAction;
// other values match no case and do nothing.
void SoftwareUpdatePage::run_footer_action(int a) {
  using update::FooterAction;
  // A copy on purpose: skip_version() may change the watched state, and the test and the toast
  // after it need the state as it was at the click.
  const update::UpdateState state = *controller_.update_state;
  switch (static_cast<FooterAction>(a)) {
    case FooterAction::Download: controller_.download_available_update(); break;
    case FooterAction::Cancel: controller_.cancel_download(); break;
    case FooterAction::Skip:
      if (!state.info) break;
      controller_.skip_version(state.info->latest_version.description());
      // The toast appears just when the update was still merely available. Skipping from another
      // state, such as a finished download, stores the version without this message.
      if (state.kind == update::UpdateState::Kind::Available)
        context_.ui.toast_presenter().show(update::skipped_toast(state, context_.language), std::chrono::seconds(3));
      break;
    case FooterAction::Install: request_install(); break;
    case FooterAction::ShowInFolder:
      if (!state.downloaded_file.empty()) reveal_in_file_manager(state.downloaded_file);
      break;
  }
}

// Starts the installation by way of the install flow and asks first if the flow reports something
// to confirm. An empty result means there is no question to put, and nothing more happens here.
// Without a flow the click has no effect.
void SoftwareUpdatePage::request_install() {
  auto* flow = controller_.install_flow;
  if (!flow) return;
  const auto pending = flow->request_install();
  if (!pending) return;
  const auto texts = update::session_alert(*pending, context_.language);
  QMessageBox box(QMessageBox::Warning, q(texts.title), q(texts.message), QMessageBox::NoButton, this);
  box.setObjectName(QStringLiteral("activeSessionsAlert"));
  box.setTextFormat(Qt::PlainText);
  auto* not_now = box.addButton(q(texts.not_now), QMessageBox::RejectRole);
  auto* install = box.addButton(button_text(texts.install), QMessageBox::DestructiveRole);
  install->setAccessibleName(q(texts.install));
  // Enter picks the harmless answer, so the installation needs a deliberate choice.
  box.setDefaultButton(not_now);
  box.exec();
  // Compared with the button itself, so closing the dialog or pressing Escape counts as a refusal.
  // exec() runs its own event loop, and the page may refresh while the question is open.
  if (box.clickedButton() == install) flow->execute_install_now();
}

}  // namespace quarrin::app
