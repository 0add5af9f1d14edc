/*
 * Draws the device sync page, either embedded in settings or standing alone with a header and
 * close button, and hands the user's choices to FolderSyncManager. build() reads the manager's
 * observable values and the store's counts and makes the whole widget tree anew; the constructor
 * has the refresher watch those values, so a changed value comes back as a rebuild. What must
 * outlive a rebuild is carried over by hand: typed passphrases live in form_, while scroll
 * position and focus are read from the old widgets before they are replaced.
 */
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHideEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include "quarrin/app/records/sync_snapshot.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/local_files.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/qobject_guard.hpp"
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/app/window/sync/device_sync_page.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/toggle_switch.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "support/settings_support.hpp"

namespace quarrin::app {

using namespace settings_ui;

namespace {

constexpr auto kToast = std::chrono::seconds(3);

// Returns an empty framed box and hands its layout back through row for the caller to fill. The
// style names the object because QLabel is itself a QFrame: a bare QFrame selector would also draw
// the border round the labels put inside.
QWidget* tile(QWidget* parent, QHBoxLayout*& row) {
  auto* w = new QFrame(parent);
  w->setObjectName(QStringLiteral("tile"));
  w->setStyleSheet(QStringLiteral("QFrame#tile { background: %1; border: 0.75px solid %2; border-radius: 7px; }")
                       .arg(brand::css(brand::kDeepNavyDark, 0.65), brand::css(brand::kSubtleBorder, 0.6)));
  row = new QHBoxLayout(w);
  row->setContentsMargins(10, 8, 10, 8);
  row->setSpacing(8);
  return w;
}

QLabel* pill(const QString& text, const QColor& colour, QWidget* parent) {
  auto* l = label(text, parent, 10, colour, true, true);
  l->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 0.75px solid %2; border-radius: 8px;"
                                  " padding: 1px 7px; }")
                       .arg(brand::css(colour, 0.14), brand::css(colour, 0.35)));
  return l;
}

// The page is built anew at every change of what it shows; whoever reads it stays where they
// were. The new area learns its height only once it is laid out, so the position is put back as
// its range grows, until it fits, the reader scrolls or a moment has passed.
void keep_scroll_position(QScrollArea* scroll, int value) {
  // Zero means the top of the page, or a first build with no old area; a new area starts at the
  // top anyway.
  if (value <= 0) return;
  QScrollBar* bar = scroll->verticalScrollBar();
  // The slot has to end its own connection, but the handle exists only once connect() has
  // returned. The shared pointer is where the lambdas find it later, and it lives until the last
  // of them is gone.
  auto pending = std::make_shared<QMetaObject::Connection>();
  auto stop = [pending] { QObject::disconnect(*pending); };
  *pending = QObject::connect(bar, &QScrollBar::rangeChanged, bar, [bar, value, stop](int, int max) {
    // With value 600, a first range up to 200 puts the bar at 200 and the wait goes on; when the
    // range reaches 650 the bar moves to 600 and the connection ends.
    bar->setValue(std::min(value, max));
    if (max >= value) stop();
  });
  // actionTriggered comes from the reader's wheel, keys or dragging and not from setValue(), so
  // the restoring above does not stop itself.
  QObject::connect(bar, &QScrollBar::actionTriggered, bar, [stop](int) { stop(); });
  // Ends the wait even if the new page is too short to reach the old position; otherwise a much
  // later growth would make the page jump. With bar as its context, the timer does nothing once
  // the bar is deleted.
  QTimer::singleShot(std::chrono::milliseconds(1000), bar, stop);
}

// A switch (a track with its knob, as the MCP server's) with the label its row shows, for
// assistive technology. A bare check box drew as a faint square on the dark page.
QCheckBox* toggle(bool on, const QString& name, QWidget* parent) {
  auto* box = new ToggleSwitch(QSize(36, 20), brand::kSeaGlassTeal, brand::kSubtleBorder, parent);
  // Set before the caller connects to toggled, so showing a stored setting does not count as the
  // user switching it and call the manager at every rebuild.
  box->setChecked(on);
  box->setAccessibleName(name);
  return box;
}

}  // namespace

DeviceSyncPage::DeviceSyncPage(ViewContext& context, bool embedded_in_settings, std::function<void()> dismiss,
                               QWidget* parent)
    : QWidget(parent),
      context_(context),
      embedded_(embedded_in_settings),
      dismiss_(std::move(dismiss)),
      form_(std::make_unique<SyncPassphraseForm>()),
      refresher_(this, [this] { build(); }) {
  setObjectName(QStringLiteral("deviceSyncPage"));
  brand::fill_background(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  FolderSyncManager& sync = *context_.sync;
  // These are the values build() reads. One that is shown there but not watched here would stay
  // stale until something else causes a rebuild. The form's feedback is not among them, which is
  // why the save and clear handlers call refresher_.request() themselves.
  refresher_.watch(context_.language.language);
  refresher_.watch(sync.settings);
  refresher_.watch(sync.state);
  refresher_.watch(sync.availability);
  refresher_.watch(sync.has_e2ee_passphrase);
  refresher_.watch(sync.last_merge_report);
  refresher_.watch(sync.active_transport_kind);
  refresher_.watch(sync.peer_device_count);
  refresher_.watch(context_.store.folders);
  refresher_.watch(context_.store.hosts);
  refresher_.watch(context_.store.quick_commands);
  refresher_.watch(context_.store.highlight_sets);
  refresher_.watch(context_.store.port_forwards);
  // Called directly so that the page has its widgets before the two tasks below finish; whatever
  // they change in the watched values leads to another build.
  build();
  // What the transport can do now; the engine refreshes it itself on every pass.
  spawn_for(*this, sync.refresh_availability(), "sync availability");
  // The page says whether a passphrase is stored: the keyring is read when someone looks here.
  spawn_for(*this, sync.load_stored_passphrase(), "sync passphrase");
}

DeviceSyncPage::~DeviceSyncPage() = default;

void DeviceSyncPage::hideEvent(QHideEvent* e) {
  // Leaving the page drops the typed passphrases.
  form_->reset_drafts();
  // Dropping the drafts alone would leave the text in the fields, since hiding the page does not
  // rebuild it. Clearing a filled field also fires textChanged, whose handler writes the empty
  // text to the draft, so both sides agree.
  if (passphrase_) passphrase_->clear();
  if (confirmation_) confirmation_->clear();
  QWidget::hideEvent(e);
}

// Does not test whether a pass may start: the buttons that lead here are enabled only if sync was
// on and no pass was running at the last build.
void DeviceSyncPage::sync_now() { spawn_for(*this, context_.sync->sync_now(), "sync now"); }

// Lets the user pick the sync folder and passes it to the manager. In one case, decided near the
// end, it also switches the preferred transport to the local folder.
void DeviceSyncPage::choose_folder() {
  FolderSyncManager& sync = *context_.sync;
  QString start = q(local_files::dialog_folder());
  // A folder chosen earlier wins over the general starting place; an unset or empty path leaves
  // that one in use.
  if (const auto& path = sync.settings->custom_folder_path; path && !path->empty()) {
    start = q(*path);
    // Qt does not expand a tilde as a shell does. With the home directory /home/me, "~/Sync" loses
    // its first character and becomes /home/me/Sync.
    if (start.startsWith(QStringLiteral("~"))) start = QDir::homePath() + start.mid(1);
  }
  // The parent is the page and not a widget made by build(): exec() runs its own event loop, in
  // which a watched value may change and the page's contents be replaced while the dialog is open.
  QFileDialog dialog(this, q(TL("Choose Local Sync Folder", "选择本地同步文件夹")), start);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setLabelText(QFileDialog::Accept, q(TL("Select Folder", "选择文件夹")));
  fit_file_dialog(dialog);
  // Cancelling ends here, before anything is remembered, set or announced.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString chosen = dialog.selectedFiles().first();
  local_files::remember_choice(chosen.toStdString(), true);
  // Read before the folder is set, so that the test below judges the transport as it was when the
  // user chose, not as the new folder may have left it.
  const bool was_unavailable = !sync.availability->is_available();
  sync.set_custom_folder_path(chosen.toStdString());
  // Switches only if the transport in use was not available. If another one is preferred and
  // working, the folder is set and the preference stays.
  if (sync.settings->preferred_transport != SyncTransportPreference::LocalFolder && was_unavailable)
    sync.set_preferred_transport(SyncTransportPreference::LocalFolder);
  // Names just the last part of the path: /home/me/Sync is announced as Sync.
  context_.ui.toast_presenter().show(
      TL("Sync folder set to ", "同步文件夹已设为 ") + QFileInfo(chosen).fileName().toStdString(), kToast);
}

// Makes the whole page under one new widget, fresh, and swaps it for the old one at the very end.
// Since everything hangs below that widget, deleting it at the next build removes all the controls
// and their connections in one go.
void DeviceSyncPage::build() {
  auto& l = context_.language;
  FolderSyncManager& sync = *context_.sync;
  // Copies, so that the header, the cards and the footer of one build agree on these three.
  const FolderSyncSettings settings = *sync.settings;
  const SyncRuntimeState state = *sync.state;
  const SyncAvailability availability = *sync.availability;
  const QColor status = tone_colour(sync_status_tone(state, settings.is_enabled));
  // Focus and scroll position belong to the old widgets, so they are read now: further down
  // passphrase_, confirmation_ and scroll_ are pointed at the new ones. At the first build there
  // are no old widgets and nothing is carried over.
  const bool refocus_first = passphrase_ && passphrase_->hasFocus();
  const bool refocus_second = confirmation_ && confirmation_->hasFocus();
  const int scrolled_to = scroll_ ? scroll_->verticalScrollBar()->value() : 0;

  auto* fresh = new QWidget(this);
  brand::fill_background(fresh);
  auto* page = new QVBoxLayout(fresh);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  // Only the standalone page has this header. The embedded one gets its Sync Now button in the
  // footer instead, so either form offers that action once.
  if (!embedded_) {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 14, 20, 12);
    header->setSpacing(12);
    auto* logo = new QLabel(fresh);
    logo->setPixmap(brand::logo(28));
    header->addWidget(logo);
    auto* titles = new QVBoxLayout;
    auto* title_row = new QHBoxLayout;
    title_row->addWidget(label(q(l.t("Quarrin Device Sync", "Quarrin 设备同步")), fresh, 15, brand::kFrostText, true));
    title_row->addWidget(pill(q(state.status_label()), status, fresh));
    title_row->addStretch(1);
    titles->addLayout(title_row);
    titles->addWidget(
        label(q(l.t("Between your devices \u00B7 Per-device LWW sync \u00B7 Optional AES-256-GCM E2EE vault",
                    "在你的设备之间 \u00B7 按设备 LWW 同步 \u00B7 可选 AES-256-GCM 端到端加密保险库")),
              fresh, 11, brand::kMutedText));
    header->addLayout(titles, 1);
    auto* now = prominent(q(l.t("Sync Now", "立即同步")), fresh);
    // Fixed at build time. Settings and state are both watched, so a pass that starts or ends
    // rebuilds the page and decides this anew.
    now->setEnabled(settings.is_enabled && !state.is_syncing());
    connect(now, &QPushButton::clicked, this, [this] { sync_now(); });
    header->addWidget(now);
    auto* close = new QToolButton(fresh);
    close->setIcon(brand::icon("close", brand::kMutedText));
    close->setAutoRaise(true);
    close->setToolTip(q(l.t("Close", "关闭")));
    close->setAccessibleName(close->toolTip());
    // dismiss_ may be empty, and calling an empty std::function throws std::bad_function_call;
    // hence the test.
    connect(close, &QToolButton::clicked, this, [this] {
      if (dismiss_) dismiss_();
    });
    header->addWidget(close);
    page->addLayout(header);
    page->addWidget(divider(fresh));
  }

  // Only the cards go into the scrolling column. The header was added to page before it and the
  // footer follows after it, so both stay in view while the cards move.
  const ScrollingColumn scrolled = scrolling_column(fresh, page, 20, 20, 16);
  QWidget* body = scrolled.body;
  QVBoxLayout* column = scrolled.column;
  scroll_ = scrolled.scroll;
  // Called while the column is still empty: the listener has to be in place before the layout
  // reports the range of the filled page.
  keep_scroll_position(scroll_, scrolled_to);

  // Master switch and transport.
  QVBoxLayout* master = nullptr;
  column->addWidget(card(q(l.t("Device Sync & Transport", "设备同步与传输")), body, master, 12));
  auto* master_row = new QHBoxLayout;
  auto* dot = new QLabel(body);
  dot->setFixedSize(10, 10);
  // A radius of 5 on a square of 10 pixels gives a round dot. With sync off it is grey, whatever
  // the last pass left as status.
  dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;")
                         .arg(brand::css(settings.is_enabled ? status : tone_colour(SyncTone::Grey))));
  master_row->addWidget(dot);
  auto* master_texts = new QVBoxLayout;
  const QString enable_title =
      q(l.t("Enable Device Sync (between this device and others)", "启用设备同步（本机与其他设备之间）"));
  master_texts->addWidget(label(enable_title, body, 13, brand::kFrostText, true));
  auto* device =
      label(q(l.t("This device: ", "本机：") + settings.device_name +
              l.t(" \u00B7 Active transport: ", " \u00B7 当前传输：") + display_name(*sync.active_transport_kind)),
            body, 11, brand::kSeaGlassTeal, false, true);
  master_texts->addWidget(device);
  master_row->addLayout(master_texts, 1);
  auto* enabled = toggle(settings.is_enabled, enable_title, body);
  enabled->setObjectName(QStringLiteral("syncEnabled"));
  // Only hands the choice on. The dot, the status and the Sync Now button follow when the changed
  // settings cause a rebuild.
  connect(enabled, &QCheckBox::toggled, this, [this](bool on) {
    context_.sync->set_enabled(on);
    context_.ui.toast_presenter().show(
        on ? TL("Device Sync enabled", "设备同步已启用") : TL("Device Sync disabled", "设备同步已关闭"), kToast);
  });
  master_row->addWidget(enabled);
  master->addLayout(master_row);

  const QColor accent = tone_colour(sync_availability_tone(state, availability));
  auto* avail = new QFrame(body);
  avail->setObjectName(QStringLiteral("availabilityBox"));
  // The object name keeps the border to the box itself, for the same reason as in tile(): the text
  // labels inside are QFrames too.
  avail->setStyleSheet(
      QStringLiteral("QFrame#availabilityBox { background: %1; border: 0.75px solid %2; border-radius: 7px; }")
          .arg(brand::css(accent, 0.10), brand::css(accent, 0.28)));
  auto* avail_row = new QHBoxLayout(avail);
  avail_row->setContentsMargins(10, 8, 10, 8);
  avail_row->addWidget(icon_label(sync_availability_symbol(state, availability), accent, 14, avail), 0, Qt::AlignTop);
  auto* avail_texts = new QVBoxLayout;
  auto* headline =
      label(q(sync_availability_headline(availability, *sync.active_transport_kind)), avail, 12, brand::kFrostText);
  headline->setObjectName(QStringLiteral("availabilityHeadline"));
  headline->setWordWrap(true);
  avail_texts->addWidget(headline);
  // Present only when there is more to say than the headline. The text can be selected, so the
  // user can copy it.
  if (const auto detail = sync_availability_detail(state, availability)) {
    auto* line = label(q(detail->text), avail, 11, tone_colour(detail->tone));
    line->setWordWrap(true);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    avail_texts->addWidget(line);
  }
  avail_row->addLayout(avail_texts, 1);
  master->addWidget(avail);
  master->addWidget(divider(body));

  // The folder is what this system offers (there is no cloud service here): always shown.
  master->addWidget(label(q(l.t("Local Sync Folder (shared with your other devices by folder sync)",
                                "本地同步文件夹（通过文件夹同步与其他设备共享）")),
                          body, 12.5, brand::kFrostText, true));
  auto* hint = label(q(transport_hint(SyncTransportPreference::LocalFolder, l)), body, 11, brand::kMutedText);
  hint->setWordWrap(true);
  master->addWidget(hint);
  auto* folder_row = new QHBoxLayout;
  const bool has_folder = settings.custom_folder_path.has_value();
  auto* path = new ElidedLabel(body);
  path->setObjectName(QStringLiteral("syncFolderPath"));
  path->setText(has_folder ? q(*settings.custom_folder_path) : q(l.t("(No folder selected)", "（未选择文件夹）")));
  brand::set_text_colour(path, has_folder ? brand::kFrostText : brand::kMutedText);
  folder_row->addWidget(path, 1);
  auto* choose = prominent(q(l.t("Choose Sync Folder...", "选择同步文件夹...")), body);
  connect(choose, &QPushButton::clicked, this, [this] { choose_folder(); });
  folder_row->addWidget(choose);
  if (has_folder) {
    auto* clear = new QPushButton(q(l.t("Clear", "清除")), body);
    connect(clear, &QPushButton::clicked, this, [this] { context_.sync->set_custom_folder_path(std::nullopt); });
    folder_row->addWidget(clear);
  }
  master->addLayout(folder_row);

  // What syncs.
  QVBoxLayout* scope = nullptr;
  column->addWidget(card(q(l.t("What Syncs Across Devices", "跨设备同步的内容")), body, scope));
  auto* grid = new QGridLayout;
  grid->setSpacing(8);
  // Filled by position, so the order must match SyncLocalCounts. These are all plain sizes: a
  // swapped pair would still compile and only show wrong numbers on the badges.
  SyncLocalCounts counts{context_.store.folders->size(), context_.store.hosts->size(),
                         context_.store.quick_commands->size(), context_.store.highlight_sets->size(),
                         context_.store.port_forwards->size()};
  int i = 0;
  for (const SyncScopeBadge& badge : sync_scope_badges(counts, l)) {
    QHBoxLayout* row = nullptr;
    QWidget* t = tile(body, row);
    row->addWidget(icon_label(badge.symbol, brand::kSeaGlassTeal, 13, t), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(q(badge.title), t, 12, brand::kFrostText, true));
    auto* detail = label(q(badge.detail), t, 10.5, brand::kMutedText);
    detail->setWordWrap(true);
    texts->addWidget(detail);
    row->addLayout(texts, 1);
    // Two tiles to a row, filled from left to right: the badge with i = 3 goes to row 1, column 1.
    grid->addWidget(t, i / 2, i % 2);
    ++i;
  }
  scope->addLayout(grid);
  scope->addWidget(divider(body));
  auto* themes_row = new QHBoxLayout;
  themes_row->addWidget(icon_label("palette-filled", brand::kSeaGlassTeal, 14, body));
  auto* themes_texts = new QVBoxLayout;
  const QString themes_title = q(l.t("Sync Terminal Themes & Typography", "同步终端主题与字体"));
  themes_texts->addWidget(label(themes_title, body, 12.5, brand::kFrostText, true));
  auto* themes_help =
      label(q(l.t("Synchronizes custom terminal palettes, deleted theme tombstones, global theme selection, "
                  "and monospace font preferences.",
                  "同步自定义终端配色、已删除主题记录、全局主题选择和等宽字体偏好。")),
            body, 11, brand::kMutedText);
  themes_help->setWordWrap(true);
  themes_texts->addWidget(themes_help);
  themes_row->addLayout(themes_texts, 1);
  auto* themes = toggle(settings.sync_themes, themes_title, body);
  connect(themes, &QCheckBox::toggled, this, [this](bool on) { context_.sync->set_sync_themes(on); });
  themes_row->addWidget(themes);
  scope->addLayout(themes_row);

  // Last merge.
  QVBoxLayout* merge = nullptr;
  column->addWidget(card(q(l.t("Last Sync & Merge Summary", "最近同步与合并摘要")), body, merge));
  auto* metrics = new QHBoxLayout;
  metrics->setSpacing(8);
  const std::pair<std::string, std::string> tiles[] = {
      {l.t("Peer Devices", "对端设备"), std::to_string(*sync.peer_device_count)},
      {l.t("Last Sync", "最近同步"), last_sync_label(state, l)},
      {l.t("Items Merged", "已合并项目"), items_merged(state)},
  };
  for (const auto& [title, value] : tiles) {
    QHBoxLayout* row = nullptr;
    QWidget* t = tile(body, row);
    auto* texts = new QVBoxLayout;
    texts->addWidget(label(q(title), t, 11, brand::kMutedText));
    auto* v = label(q(value), t, 15, brand::kFrostText, true, true);
    // Heard alone, a value such as 3 tells a screen reader user nothing; with its title it becomes
    // "Peer Devices: 3".
    v->setAccessibleName(q(title) + QStringLiteral(": ") + q(value));
    texts->addWidget(v);
    row->addLayout(texts, 1);
    metrics->addWidget(t, 1);
  }
  merge->addLayout(metrics);
  // Without a summary the whole line is left out, instead of showing zeros that no pass has
  // reported.
  if (const auto summary = state.last_summary()) {
    auto* line = new QHBoxLayout;
    line->addWidget(label(QString::number(summary->assets_applied) + q(l.t(" assets", " 项资产")), body, 11,
                          brand::kMutedText, false, true));
    line->addWidget(label(QString::number(summary->themes_applied) + q(l.t(" themes", " 个主题")), body, 11,
                          brand::kMutedText, false, true));
    line->addWidget(label(QString::number(summary->credentials_decrypted) + q(l.t(" creds decrypted", " 个凭据已解密")),
                          body, 11, brand::kMutedText, false, true));
    // The counts before this one are shown even at zero; this one appears only from one up, in
    // amber, because it stands for credentials that were skipped.
    if (summary->credentials_skipped_locked >= 1)
      line->addWidget(label(QString::number(summary->credentials_skipped_locked) + q(l.t(" locked", " 个已锁定")), body,
                            11, brand::kWarnAmber, false, true));
    if (const auto merged = merged_at_label(state, l))
      line->addWidget(label(q(*merged), body, 11, brand::kMutedText, false, true));
    line->addStretch(1);
    merge->addLayout(line);
  }
  if (const auto breakdown = merge_breakdown(*sync.last_merge_report, l)) {
    auto* b = label(q(*breakdown), body, 11, brand::kMutedText, false, true);
    b->setObjectName(QStringLiteral("mergeBreakdown"));
    b->setWordWrap(true);
    merge->addWidget(b);
  }
  // What the pass did not apply or held back, and what to do about it.
  for (const SyncPassNotice& notice :
       sync_pass_notices(state, *sync.last_merge_report, *sync.has_e2ee_passphrase, l, &context_.store.hosts_by_id())) {
    auto* line = label(q(notice.text), body, 11.5, tone_colour(notice.tone));
    line->setObjectName(QStringLiteral("syncNotice"));
    line->setWordWrap(true);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    merge->addWidget(line);
  }

  // The passphrase that seals synced credentials.
  QVBoxLayout* e2ee = nullptr;
  column->addWidget(
      card(q(l.t("End-to-End Encrypted Credential Sync (E2EE)", "端到端加密凭据同步（E2EE）")), body, e2ee));
  // Decides the badge, the heading above the fields, the save button's text and whether the clear
  // button is enabled. It is separate from settings.sync_credentials_e2ee, which the switch shows:
  // either can be on without the other, and the badge is amber while no passphrase is set.
  const bool has_passphrase = *sync.has_e2ee_passphrase;
  auto* e2ee_row = new QHBoxLayout;
  auto* e2ee_texts = new QVBoxLayout;
  auto* e2ee_head = new QHBoxLayout;
  const QString e2ee_title = q(l.t("Enable Encrypted Credential Sync (E2EE)", "启用加密凭据同步（E2EE）"));
  e2ee_head->addWidget(label(e2ee_title, body, 12.5, brand::kFrostText, true));
  auto* badge =
      pill(has_passphrase ? q(l.t("Passphrase Set", "已设置口令")) : q(l.t("Passphrase Not Set", "未设置口令")),
           has_passphrase ? brand::kLuminousCursor : brand::kWarnAmber, body);
  badge->setObjectName(QStringLiteral("passphraseBadge"));
  e2ee_head->addWidget(badge);
  e2ee_head->addStretch(1);
  e2ee_texts->addLayout(e2ee_head);
  auto* e2ee_help = label(q(l.t("Optional zero-plaintext vault for SSH/RDP host credentials referenced by keyring IDs.",
                                "可选的零明文保险库，用于按密钥环 ID 引用的 SSH/RDP 主机凭据。")),
                          body, 11, brand::kMutedText);
  e2ee_help->setWordWrap(true);
  e2ee_texts->addWidget(e2ee_help);
  e2ee_row->addLayout(e2ee_texts, 1);
  auto* e2ee_switch = toggle(settings.sync_credentials_e2ee, e2ee_title, body);
  connect(e2ee_switch, &QCheckBox::toggled, this, [this](bool on) {
    context_.sync->set_sync_credentials_e2ee(on);
    context_.ui.toast_presenter().show(on ? TL("E2EE credential sync enabled", "端到端加密凭据同步已启用")
                                          : TL("E2EE credential sync disabled", "端到端加密凭据同步已关闭"),
                                       kToast);
  });
  e2ee_row->addWidget(e2ee_switch);
  e2ee->addLayout(e2ee_row);
  auto* facts = new QFrame(body);
  facts->setObjectName(QStringLiteral("factsBox"));
  facts->setStyleSheet(
      QStringLiteral("QFrame#factsBox { background: %1; border: 0.75px solid %2; border-radius: 7px; }")
          .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kSubtleBorder)));
  auto* facts_column = new QVBoxLayout(facts);
  // The first entry spells out its type because the loop deduces the element type from it; the
  // bare braces of the others give the compiler nothing to deduce from.
  for (const auto& [symbol, text] :
       {std::pair<const char*, std::string>{
            "shield-check-filled",
            l.t("AES-256-GCM + PBKDF2-HMAC-SHA256 (210,000 iterations) with "
                "per-credential random salt, nonce & refId AAD.",
                "AES-256-GCM + PBKDF2-HMAC-SHA256（210,000 次迭代），每个凭据使用随机盐、随机数和 refId 附加数据。")},
        {"lock-filled", l.t("Zero plaintext ever leaves this device. The passphrase is stored solely in the local "
                            "keyring of this device.",
                            "明文绝不离开此设备。口令仅保存在此设备的本地密钥环中。")},
        {"shield-check-filled",
         l.t("With a passphrase set, every envelope is signed with it: one from a device with "
             "another passphrase, or none, is not applied.",
             "设置口令后，每个信封都会用它签名：来自口令不同或未设口令的设备的信封不会被应用。")},
        {"lock-shield-filled", l.t("Local MCP Bearer Token is strictly excluded and NEVER synced across devices.",
                                   "本地 MCP 令牌严格排除在外，从不跨设备同步。")}}) {
    auto* row = new QHBoxLayout;
    row->addWidget(icon_label(symbol, brand::kMutedText, 12, facts), 0, Qt::AlignTop);
    auto* t = label(q(text), facts, 11, brand::kMutedText);
    t->setWordWrap(true);
    row->addWidget(t, 1);
    facts_column->addLayout(row);
  }
  e2ee->addWidget(facts);
  e2ee->addWidget(label(
      has_passphrase ? q(l.t("Update Sync Passphrase", "更新同步口令")) : q(l.t("Set Sync Passphrase", "设置同步口令")),
      body, 12.5, brand::kFrostText, true));
  auto* fields = new QHBoxLayout;
  // From here the members mean this build's fields. The old pair still exists, hidden later and
  // deleted by the event loop, so code that runs after a rebuild must go through the members and
  // not keep a field's pointer.
  passphrase_ = new QLineEdit(body);
  confirmation_ = new QLineEdit(body);
  const std::pair<QLineEdit*, SecretString*> pairs[] = {{passphrase_, &form_->passphrase},
                                                        {confirmation_, &form_->confirmation}};
  for (const auto& [field, draft] : pairs) {
    field->setEchoMode(QLineEdit::Password);
    // Brings back what was typed before the rebuild. The change handlers are not connected yet, so
    // this does not write to the draft it reads from.
    field->setText(q(draft->view()));
    fields->addWidget(field, 1);
  }
  passphrase_->setObjectName(QStringLiteral("syncPassphrase"));
  confirmation_->setObjectName(QStringLiteral("syncPassphraseConfirmation"));
  passphrase_->setPlaceholderText(q(l.t("Enter E2EE passphrase", "输入端到端加密口令")));
  confirmation_->setPlaceholderText(q(l.t("Confirm passphrase", "确认口令")));
  passphrase_->setAccessibleName(passphrase_->placeholderText());
  confirmation_->setAccessibleName(confirmation_->placeholderText());
  e2ee->addLayout(fields);
  auto* actions = new QHBoxLayout;
  auto* save =
      prominent(has_passphrase ? q(l.t("Update Passphrase", "更新口令")) : q(l.t("Set Passphrase", "设置口令")), body);
  save->setObjectName(QStringLiteral("savePassphrase"));
  // Set by hand because the restored text went past the change handlers; after that, each edit
  // updates it.
  save->setEnabled(form_->can_save());
  auto* clear = new QPushButton(q(l.t("Clear Passphrase", "清除口令")), body);
  clear->setObjectName(QStringLiteral("clearPassphrase"));
  clear->setEnabled(has_passphrase);
  for (const auto& [field, draft] : pairs) {
    // A plain copy for the handler to hold, as not every compiler lets a lambda capture a
    // structured binding. It points into form_, which belongs to the page and so outlasts the
    // fields of a single build.
    SecretString* d = draft;
    // The handler may hold save because the button and the field sit under the same body and are
    // deleted together.
    connect(field, &QLineEdit::textChanged, this, [this, d, save](const QString& text) {
      QByteArray bytes = text.toUtf8();
      *d = SecretString(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
      // Overwrites the temporary UTF-8 copy of the passphrase before its memory is given back.
      // This must stay after the assignment above, which reads these bytes.
      secure_wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
      save->setEnabled(form_->can_save());
    });
  }
  connect(save, &QPushButton::clicked, this, [this] {
    // The page is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures stay in the lambda object, which is gone when the click handler
    // returns and the coroutine may still be waiting.
    auto run = [](DeviceSyncPage* self) -> boost::asio::awaitable<void> {
      co_await self->form_->save(*self->context_.sync, self->context_.ui.toast_presenter());
      // The draft tells how the save went on: if it was left empty the fields are emptied to
      // match, otherwise the typed text stays for another try. The fields are reached through self
      // because the page may have been rebuilt during the wait.
      if (self->form_->passphrase.empty()) {
        self->passphrase_->clear();
        self->confirmation_->clear();
      }
      self->refresher_.request();
    };
    spawn_for(*this, run(this), "sync passphrase");
  });
  connect(clear, &QPushButton::clicked, this, [this] {
    form_->clear(*context_.sync, context_.ui.toast_presenter());
    // Emptying the fields also empties their drafts through textChanged. It comes before the
    // rebuild is requested, since build() would put any text left in a draft back on the page.
    passphrase_->clear();
    confirmation_->clear();
    refresher_.request();
  });
  actions->addWidget(save);
  actions->addWidget(clear);
  // The message takes the room beside the buttons; without one a stretch does, so the buttons stay
  // at the left either way.
  if (form_->feedback) {
    auto* feedback =
        label(q(*form_->feedback), body, 11, form_->feedback_is_error ? brand::kProdCrimson : brand::kLuminousCursor);
    feedback->setObjectName(QStringLiteral("passphraseFeedback"));
    feedback->setWordWrap(true);
    actions->addWidget(feedback, 1);
  } else {
    actions->addStretch(1);
  }
  e2ee->addLayout(actions);
  // Takes up spare height, so that the cards keep to the top instead of spreading over a tall
  // window.
  column->addStretch(1);

  // Footer.
  page->addWidget(divider(fresh));
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(20, 12, 20, 12);
  footer->setSpacing(8);  // the page's own layout has none, which a nested one takes over
  footer->addWidget(icon_label("lock-shield-filled", brand::kMutedText, 12, fresh));
  auto* note = label(q(l.t("Per-device atomic envelopes \u00B7 MCP opt-in & tokens stay strictly device-local",
                           "按设备的原子信封 \u00B7 MCP 启用状态与令牌严格保留在本机")),
                     fresh, 11, brand::kMutedText);
  note->setWordWrap(true);
  footer->addWidget(note, 1);
  auto* check = new QPushButton(q(l.t("Check Availability", "检查可用性")), fresh);
  connect(check, &QPushButton::clicked, this,
          [this] { spawn_for(*this, context_.sync->refresh_availability(), "sync availability"); });
  footer->addWidget(check);
  // The embedded form ends with Sync Now, having no header to hold it; the standalone one ends
  // with Done, which does the same as the close button.
  if (embedded_) {
    auto* now = prominent(q(l.t("Sync Now", "立即同步")), fresh);
    now->setObjectName(QStringLiteral("syncNow"));
    now->setEnabled(settings.is_enabled && !state.is_syncing());
    connect(now, &QPushButton::clicked, this, [this] { sync_now(); });
    footer->addWidget(now);
  } else {
    auto* done = prominent(q(l.t("Done", "完成")), fresh);
    connect(done, &QPushButton::clicked, this, [this] {
      if (dismiss_) dismiss_();
    });
    footer->addWidget(done);
  }
  page->addLayout(footer);

  // The old page is hidden at once but deleted only when control is back in the event loop, so a
  // signal handler of one of its widgets that is still running does not lose its sender.
  if (body_) {
    body_->hide();
    body_->deleteLater();
  }
  body_ = fresh;
  layout()->addWidget(fresh);
  // passphrase_ and confirmation_ are the new fields by now. setText() left the cursor at the end,
  // so someone interrupted by a rebuild can go on typing there.
  if (refocus_first) passphrase_->setFocus();
  if (refocus_second) confirmation_->setFocus();
}

}  // namespace quarrin::app
