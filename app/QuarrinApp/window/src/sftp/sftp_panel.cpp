/*
 * Shows the file panel beside a terminal tab and turns clicks, drops and dialogs into calls on
 * SftpPanelModel. Data flows one way: the model signals a change and refresh() reads its state
 * into the widgets, while the handlers only call the model. Dialogs outlive a change of focus, so
 * operations capture their session or folder before asking. A language change rebuilds the widgets
 * around the same model. FilePanelTabContent wraps a tab's content and creates, retargets or
 * deletes the panel as the tab's state asks.
 */
#include "quarrin/app/window/sftp/sftp_panel.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/local_files.hpp"
#include "quarrin/app/support/plain_text.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

QToolButton* icon_button(const char* icon, const std::string& help, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(QIcon::fromTheme(QString::fromLatin1(icon)));
  b->setToolTip(q(help));
  // The button shows an icon alone, so the help text is also the name a screen reader speaks.
  b->setAccessibleName(q(help));
  b->setAutoRaise(true);
  b->setFixedSize(24, 24);
  return b;
}

constexpr int kQuickSize = 18;                              // one quick-action button
constexpr int kQuickGap = 8;                                // between the two
// 2 * 18 + 8 + 4 = 48 pixels: both buttons, the gap between them, and 4 more that part the text
// from the first button.
constexpr int kQuickRoom = 2 * kQuickSize + kQuickGap + 4;  // kept beside a file's name, hovered or not

// Two lines per row: the name, then the mode and size; a hovered file row adds its two quick
// actions at the right edge (their room is kept on every file row, so the name never reflows).
class EntryDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    // Two text lines plus 10 pixels, which paint() spends as 5 above and 5 below. With a 16 pixel
    // font a row is 42 high. The height does not depend on the entry, which the list's uniform
    // item sizes rely on.
    return {option.rect.width(), option.fontMetrics.height() * 2 + 10};
  }
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The painter is shared with the rows that follow, so its font, pen and render hints are put
    // back by restore() at the end.
    p->save();
    const bool hovered = option.state & QStyle::State_MouseOver;
    // A hovered and a selected row get the same fill. The base class's paint() is not called, so
    // nothing else marks the selection.
    if (hovered || (option.state & QStyle::State_Selected))
      p->fillRect(option.rect, brand::with_alpha(brand::kDeepNavy, 0.85));
    const bool dir = index.data(SftpEntryListModel::IsDirRole).toBool();
    const QRect r = option.rect.adjusted(10, 5, -10, -5);
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    icon.paint(p, QRect(r.left(), r.top() + (r.height() - 16) / 2, 16, 16));
    QFont name_font = option.font;
    name_font.setBold(dir);
    p->setFont(name_font);
    p->setPen(brand::kFrostText);
    const int h = option.fontMetrics.height();
    // The text starts after the 16 pixel icon and 8 pixels of gap, and a file also gives up the
    // room of its quick actions. In a row 300 wide, r is 280 wide: a file's text gets 280 - 24 -
    // 48 = 208 pixels, a directory's 256.
    const QRect text(r.left() + 24, r.top(), r.width() - 24 - (dir ? 0 : kQuickRoom), h);
    p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, text.width()));
    QFont small = option.font;
    small.setFamily(QStringLiteral("monospace"));
    // pixelSize() is -1 for a font set in points, and then 10 is used. Otherwise the second line
    // is two pixels smaller than the first but at least 9: 13 gives 11, and 10 gives 9 instead of
    // 8.
    small.setPixelSize(std::max(9, option.font.pixelSize() > 0 ? option.font.pixelSize() - 2 : 10));
    p->setFont(small);
    p->setPen(brand::kMutedText);
    p->drawText(text.translated(0, h), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                index.data(SftpEntryListModel::DetailRole).toString());
    if (!dir && hovered) paint_quick_actions(p, option.rect, option.font);
    p->restore();
  }

 private:
  // Drawn rather than taken from the icon theme, so they keep their colours under any theme.
  static void paint_quick_actions(QPainter* p, const QRect& row, QFont font) {
    p->setRenderHint(QPainter::Antialiasing);
    font.setPixelSize(13);
    p->setFont(font);
    // The same rectangles serve quick_action_at(), so what is drawn here and what answers a click
    // stay in step.
    const QRect edit = sftp_quick_action_rect(row, SftpQuickAction::Edit);
    p->setPen(brand::kLuminousCursor);
    p->drawText(edit, Qt::AlignCenter, QString(QChar(0x270E)));  // a pencil
    const QRect down = sftp_quick_action_rect(row, SftpQuickAction::Download);
    p->setPen(QPen(brand::kMutedText, 1.3));
    // A circle 13 pixels wide, the 18 pixel square less 2.5 on each side, with a downward arrow
    // made of three lines around its centre.
    p->drawEllipse(QRectF(down).adjusted(2.5, 2.5, -2.5, -2.5));
    const QPointF c = QRectF(down).center();
    p->drawLine(QPointF(c.x(), c.y() - 4), QPointF(c.x(), c.y() + 3.5));
    p->drawLine(QPointF(c.x() - 3, c.y() + 0.5), QPointF(c.x(), c.y() + 3.5));
    p->drawLine(QPointF(c.x() + 3, c.y() + 0.5), QPointF(c.x(), c.y() + 3.5));
  }
};

}  // namespace

// Gives the square of one quick action from the row's rectangle alone, for painting and for hit
// tests. The insets repeat those of paint(). For a row at 0,0 of 300 by 42, r spans x 10 to 289
// and is 32 high: the top is 5 + (32 - 18) / 2 = 12, Download starts at 289 + 1 - 18 = 272 and
// Edit at 272 - 8 - 18 = 246. A file's text ends at 242, four pixels before.
QRect sftp_quick_action_rect(const QRect& row, SftpQuickAction which) {
  const QRect r = row.adjusted(10, 5, -10, -5);
  const int top = r.top() + (r.height() - kQuickSize) / 2;
  // QRect::right() is the last pixel inside, left + width - 1, hence the + 1.
  const int download_left = r.right() + 1 - kQuickSize;
  const int left = which == SftpQuickAction::Download ? download_left : download_left - kQuickGap - kQuickSize;
  return {left, top, kQuickSize, kQuickSize};
}

// Fills the chooser with the real dialogs of the desktop. The panel tests a member before calling
// it, so a chooser may leave some empty and the action then does nothing.
FilePanelChooser FilePanelChooser::system() {
  FilePanelChooser c;
  c.save_path = [](QWidget* parent, const std::string& title, const std::string& name) -> std::optional<std::string> {
    QFileDialog dialog(parent, q(title), q(local_files::dialog_start(name)));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    fit_file_dialog(dialog);
    // A cancelled dialog and one that names no file both come back as nullopt, and the remembered
    // choice stays as it was.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString path = dialog.selectedFiles().front();
    local_files::remember_choice(path.toStdString(), false);
    return path.toStdString();
  };
  c.open_paths = [](QWidget* parent, const std::string& title) {
    std::vector<std::string> out;
    QFileDialog dialog(parent, q(title), q(local_files::dialog_folder()));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    fit_file_dialog(dialog);
    if (dialog.exec() != QDialog::Accepted) return out;
    for (const auto& p : dialog.selectedFiles()) out.push_back(p.toStdString());
    // Several files can be picked, but only the first is remembered. A cancelled dialog has
    // returned the empty list above, which the caller takes as nothing to upload.
    if (!out.empty()) local_files::remember_choice(out.front(), false);
    return out;
  };
  c.open_folder = [](const std::string& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(q(folder))); };
  return c;
}

// ---- rows -------------------------------------------------------------------------------------------------

void SftpEntryListModel::set_entries(const std::vector<SftpEntry>& entries, bool supports_chmod) {
  // refresh() calls this at each change of the model, mostly with the same rows. A model reset
  // costs the list its selection, current row and scroll position, so equal input is dropped. The
  // chmod flag counts as input because it shapes the detail line.
  if (entries == entries_ && supports_chmod == supports_chmod_) return;
  beginResetModel();
  entries_ = entries;
  supports_chmod_ = supports_chmod;
  endResetModel();
}

const SftpEntry* SftpEntryListModel::entry(int row) const {
  // An invalid index has row -1 and ends here as null, so callers can pass indexAt(...).row()
  // without a check. The pointer returned goes into entries_ and is void after the next
  // set_entries() that changes the rows.
  if (row < 0 || row >= static_cast<int>(entries_.size())) return nullptr;
  return &entries_[static_cast<std::size_t>(row)];
}

int SftpEntryListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant SftpEntryListModel::data(const QModelIndex& index, int role) const {
  const SftpEntry* e = entry(index.row());
  if (!e) return {};
  switch (role) {
    // The server's names as plain text: a name cannot turn itself around ("\u202Egpj.exe") nor
    // hand a screen reader control bytes. The path the panel acts on stays as the server has it.
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return q(plain_line(e->name));
    case Qt::ToolTipRole: return q(plain_line(e->path));
    case PathRole: return q(e->path);
    case Qt::DecorationRole: return QIcon::fromTheme(q(sftp::icon_name(*e)));
    case IsDirRole: return e->is_dir;
    case Qt::AccessibleDescriptionRole:
    case DetailRole: {
      // row_detail() decides which parts an entry has; the missing ones leave no gap, since only
      // those present are joined. The same text is painted as the second line and read out as the
      // row's description.
      const auto d = sftp::row_detail(*e, supports_chmod_);
      QStringList parts;
      if (d.permissions) parts << q(*d.permissions);
      if (d.dir_label) parts << QStringLiteral("DIR");
      if (d.size) parts << q(*d.size);
      return parts.join(QStringLiteral("   "));
    }
    default: return {};
  }
}

// ---- the panel ----------------------------------------------------------------------------------------------

SftpPanelView::SftpPanelView(ViewContext& context, Uuid tab_id, std::uint32_t session_id, bool tab_visible,
                             FilePanelChooser chooser, QWidget* parent, SftpPanelModel::Options options)
    : QWidget(parent),
      context_(context),
      chooser_(std::move(chooser)),
      model_(std::make_unique<SftpPanelModel>(context.store, context.ui, tab_id, session_id, tab_visible,
                                              std::move(options))) {
  setObjectName(QStringLiteral("sftpPanel"));
  setMinimumWidth(kMinimumWidth);
  setMaximumWidth(kMaximumWidth);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  brand::fill_background(this, brand::kDeepNavyDark);
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(1, 0, 0, 0);
  layout->setSpacing(0);
  body_ = new QStackedWidget(this);
  layout->addWidget(body_);
  // Decides which page is built. The widgets of the remote page do not exist in a local panel,
  // which is why refresh(), follow_scroll() and the drag and drop handlers test local_ before they
  // touch them.
  local_ = model_->is_local();
  if (local_)
    build_local();
  else
    build_remote();
  // The signals are connected after the widgets exist, since refresh() writes to them, and before
  // appear(), so that changes it sets off are seen.
  changed_ = model_->changed.connect([this] { refresh(); });
  edit_ = model_->edit_requested.connect([this](const SftpEntry& e) { open_editor(e); });
  language_changed_ = context_.language.language.observe([this](const UiLanguage&) { rebuild(); });
  model_->appear();
  refresh();
}

void SftpPanelView::rebuild() {
  // The panel writes its texts as it makes its parts: in another language it makes them again and
  // shows what the model holds, where it is and what it lists.
  while (QWidget* page = body_->widget(0)) {
    // removeWidget() takes the page out of the stack without deleting it, so the delete must
    // follow. Its children go with it, the row model and the transfer footer included.
    body_->removeWidget(page);
    delete page;
  }
  // State tied to the old widgets is cleared before new ones are made. With shown_crumbs_ kept,
  // refresh_crumbs() would find its key unchanged and leave the new crumb box empty; with
  // listed_path_ kept, refresh() would try to restore a place in a list that has just been
  // created.
  editing_path_ = false;
  drop_targeted_ = false;
  pressed_quick_.reset();
  shown_crumbs_.clear();
  listed_path_.clear();
  if (local_)
    build_local();
  else
    build_remote();
  refresh();
}

SftpPanelView::~SftpPanelView() {
  // The connections go before disappear(), so that changes the model announces while closing down
  // no longer reach a panel being destroyed.
  language_changed_.reset();
  changed_.reset();
  edit_.reset();
  model_->disappear();
}

// Beside the tab's stretching content the panel takes its ideal width (a narrow window takes it
// down to the minimum).
QSize SftpPanelView::sizeHint() const { return {kIdealWidth, QWidget::sizeHint().height()}; }

// Builds the page for a local terminal, where there is nothing to transfer: a notice and a button
// that opens the session's folder. Only local_dir_ is updated later, by refresh().
void SftpPanelView::build_local() {
  auto& lang = context_.language;
  auto* page = new QWidget(body_);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QWidget(page);
  brand::fill_background(bar, brand::kDeepNavy);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(10, 8, 10, 8);
  auto* title = new QLabel(QStringLiteral("SFTP"), bar);
  brand::set_text_colour(title, brand::kFrostText);
  row->addWidget(title);
  row->addStretch();
  auto* close = icon_button(
      "window-close", lang.t("Close SFTP Panel", "关闭 SFTP 面板") + key_hint(WindowCommand::ToggleSftpPanel), bar);
  connect(close, &QToolButton::clicked, this, [this] { model_->close_panel(); });
  row->addWidget(close);
  col->addWidget(bar);
  col->addStretch();
  auto* heading = new QLabel(q(lang.t("Local Terminal Session", "本地终端会话")), page);
  heading->setAlignment(Qt::AlignCenter);
  brand::set_text_colour(heading, brand::kFrostText);
  col->addWidget(heading);
  auto* sub = new QLabel(q(lang.t("Files are already on this computer", "文件已在本机")), page);
  sub->setAlignment(Qt::AlignCenter);
  brand::set_text_colour(sub, brand::kMutedText);
  col->addWidget(sub);
  local_dir_ = plain_label(QString(), page);
  local_dir_->setAlignment(Qt::AlignCenter);
  local_dir_->setWordWrap(true);
  brand::set_text_colour(local_dir_, brand::kMutedText);
  col->addWidget(local_dir_);
  auto* open = new QPushButton(QIcon::fromTheme(QStringLiteral("folder")),
                               q(lang.t("Open in File Manager", "在文件管理器中打开")), page);
  open->setObjectName(QStringLiteral("openInFileManager"));
  connect(open, &QPushButton::clicked, this, [this] {
    // The folder is asked for at the click, so it is the current one and not that of the time the
    // page was built.
    if (chooser_.open_folder) chooser_.open_folder(model_->local_target_directory());
  });
  auto* center = new QHBoxLayout;
  center->addStretch();
  center->addWidget(open);
  center->addStretch();
  col->addLayout(center);
  col->addStretch();
  body_->addWidget(page);
}

// Builds the whole remote page once, with the parts for SSH and peer sessions side by side. Which
// of them show, and most of their texts, are left to refresh(), so the page holds nothing useful
// until that has run.
void SftpPanelView::build_remote() {
  auto& lang = context_.language;
  auto* page = new QWidget(body_);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  // Header.
  auto* header = new QWidget(page);
  brand::fill_background(header, brand::kDeepNavy);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(8, 8, 8, 8);
  row->setSpacing(5);
  title_ = new QLabel(header);
  brand::set_text_colour(title_, brand::kFrostText);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  row->addWidget(title_);
  auto* spin = new QLabel(QStringLiteral("…"), header);
  brand::set_text_colour(spin, brand::kLuminousCursor);
  spin->setObjectName(QStringLiteral("headerSpinner"));
  spinner_ = spin;
  row->addWidget(spinner_);
  follow_ = new QCheckBox(q(lang.t("CWD", "跟随目录")), header);
  follow_->setToolTip(
      q(lang.t("Automatically follow terminal working directory (OSC 7)", "自动跟随终端工作目录（OSC 7）")));
  // clicked is emitted for the user's clicks alone. The setChecked() in refresh() would emit
  // toggled and send the model's own value back to it.
  connect(follow_, &QCheckBox::clicked, this, [this](bool on) { model_->set_follow_terminal_cwd(on); });
  row->addWidget(follow_);
  row->addStretch();
  home_ = icon_button("go-home", lang.t("Switch to remote home (~)", "切换到远程主目录（~）"), header);
  connect(home_, &QToolButton::clicked, this, [this] { model_->go_home(); });
  row->addWidget(home_);
  auto* up = icon_button("go-up", lang.t("Parent Directory (..)", "上级目录（..）"), header);
  connect(up, &QToolButton::clicked, this, [this] { model_->navigate_up(); });
  row->addWidget(up);
  auto* reload = icon_button("view-refresh", lang.t("Refresh", "刷新"), header);
  connect(reload, &QToolButton::clicked, this, [this] { model_->refresh(); });
  row->addWidget(reload);
  new_folder_ = icon_button("folder-new", lang.t("New Remote Folder", "新建远程文件夹"), header);
  connect(new_folder_, &QToolButton::clicked, this, [this] { open_new_folder_sheet(); });
  row->addWidget(new_folder_);
  upload_ = icon_button("document-import", lang.t("Upload File(s)", "上传文件"), header);
  connect(upload_, &QToolButton::clicked, this, [this] { pick_and_upload(); });
  row->addWidget(upload_);
  auto* close = icon_button(
      "window-close", lang.t("Close File Panel", "关闭文件面板") + key_hint(WindowCommand::ToggleSftpPanel), header);
  connect(close, &QToolButton::clicked, this, [this] { model_->close_panel(); });
  row->addWidget(close);
  col->addWidget(header);

  // The host the panel lists and acts on: in a split tab it follows the focused pane, and says so.
  host_ = plain_label(QString(), page);
  host_->setObjectName(QStringLiteral("panelHost"));
  host_->setContentsMargins(10, 3, 10, 3);
  host_->setAutoFillBackground(true);
  brand::fill_background(host_, brand::kDeepNavy);
  brand::set_text_colour(host_, brand::kLuminousCursor);
  col->addWidget(host_);

  // Under the CWD switch: how to make the shell report its directory, while following it cannot
  // work.
  cwd_hint_ = new QLabel(page);
  cwd_hint_->setObjectName(QStringLiteral("cwdReportHint"));
  cwd_hint_->setWordWrap(true);
  // Selectable, so that the shell instructions can be copied into the terminal.
  cwd_hint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  cwd_hint_->setContentsMargins(10, 4, 10, 4);
  brand::set_text_colour(cwd_hint_, brand::kMutedText);
  col->addWidget(cwd_hint_);

  // Crumbs and the path field.
  crumbs_row_ = new QWidget(page);
  auto* crow = new QHBoxLayout(crumbs_row_);
  crow->setContentsMargins(10, 5, 10, 5);
  crow->setSpacing(4);
  root_ = new QToolButton(crumbs_row_);
  root_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  connect(root_, &QToolButton::clicked, this, [this] { model_->select_root(); });
  crow->addWidget(root_);
  auto* scroll = new QScrollArea(crumbs_row_);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setFixedHeight(26);
  crumb_box_ = new QWidget(scroll);
  auto* cl = new QHBoxLayout(crumb_box_);
  cl->setContentsMargins(0, 0, 0, 0);
  cl->setSpacing(3);
  scroll->setWidget(crumb_box_);
  // The current directory is the last crumb: when the crumbs change, a long path shows its end.
  connect(scroll->horizontalScrollBar(), &QScrollBar::rangeChanged, scroll,
          [bar = scroll->horizontalScrollBar()](int, int max) { bar->setValue(max); });
  crow->addWidget(scroll, 1);
  path_editor_ = new QWidget(crumbs_row_);
  auto* pl = new QHBoxLayout(path_editor_);
  pl->setContentsMargins(0, 0, 0, 0);
  path_field_ = new QLineEdit(path_editor_);
  path_field_->setObjectName(QStringLiteral("pathField"));
  auto commit = [this] {
    // Cleared before the model is called, so a refresh set off by commit_path() already shows the
    // crumbs again. The refresh() at the end closes the field even if the model announces no
    // change.
    editing_path_ = false;
    model_->commit_path(path_field_->text().toStdString());
    refresh();
  };
  connect(path_field_, &QLineEdit::returnPressed, this, commit);
  pl->addWidget(path_field_, 1);
  auto* go = new QPushButton(q(lang.t("Go", "前往")), path_editor_);
  connect(go, &QPushButton::clicked, this, commit);
  pl->addWidget(go);
  crow->addWidget(path_editor_, 1);
  auto* edit = icon_button("document-edit", lang.t("Edit Remote Path", "编辑远程路径"), crumbs_row_);
  edit->setObjectName(QStringLiteral("editPath"));
  connect(edit, &QToolButton::clicked, this, [this] {
    editing_path_ = true;
    path_field_->setText(q(model_->display_path()));
    // Makes the field visible first; a hidden widget cannot take the keyboard. The text was set
    // before from the model's path, so editing starts from where the panel is.
    refresh();
    path_field_->setFocus();
    path_field_->selectAll();
  });
  crow->addWidget(edit);
  col->addWidget(crumbs_row_);

  drive_hint_ = new QWidget(page);
  auto* hl = new QHBoxLayout(drive_hint_);
  hl->setContentsMargins(10, 5, 10, 5);
  // Wrapped (two lines): one line of the panel holds only part of the sentence.
  auto* hint = new QLabel(q(lang.t("Cannot upload to drive list root — open C:\\, /, or switch to",
                                   "无法上传到驱动器列表根目录 — 请打开 C:\\、/ 或切换到")),
                          drive_hint_);
  hint->setWordWrap(true);
  brand::set_text_colour(hint, brand::kMutedText);
  hl->addWidget(hint, 1);
  auto* home_link = new QPushButton(QStringLiteral("~ Home"), drive_hint_);
  connect(home_link, &QPushButton::clicked, this, [this] { model_->go_home(); });
  hl->addWidget(home_link);
  col->addWidget(drive_hint_);

  // Error banner.
  banner_ = new QWidget(page);
  banner_->setObjectName(QStringLiteral("errorBanner"));
  brand::fill_background(banner_, brand::with_alpha(brand::kWarnAmber, 0.14));
  auto* bl = new QHBoxLayout(banner_);
  bl->setContentsMargins(10, 6, 10, 6);
  auto* warn = new QLabel(banner_);
  warn->setPixmap(QIcon::fromTheme(QStringLiteral("dialog-warning")).pixmap(12, 12));
  bl->addWidget(warn);
  banner_text_ = plain_label(QString(), banner_);
  banner_text_->setWordWrap(true);
  brand::set_text_colour(banner_text_, brand::kFrostText);
  bl->addWidget(banner_text_, 1);
  auto* retry = new QPushButton(q(lang.t("Retry", "重试")), banner_);
  connect(retry, &QPushButton::clicked, this, [this] { model_->refresh(); });
  bl->addWidget(retry);
  auto* dismiss = icon_button("window-close", lang.t("Dismiss Error", "关闭错误"), banner_);
  connect(dismiss, &QToolButton::clicked, this, [this] { model_->dismiss_error(); });
  bl->addWidget(dismiss);
  col->addWidget(banner_);

  // Content: waiting, list, error, empty, loading.
  content_ = new QStackedWidget(page);
  waiting_ = new QLabel(content_);
  waiting_->setAlignment(Qt::AlignCenter);
  brand::set_text_colour(waiting_, brand::kMutedText);
  content_->addWidget(waiting_);
  auto* list_page = new QWidget(content_);
  auto* lpl = new QVBoxLayout(list_page);
  lpl->setContentsMargins(0, 0, 0, 0);
  lpl->setSpacing(0);
  window_notice_ = plain_label(QString(), list_page);
  window_notice_->setObjectName(QStringLiteral("windowNotice"));
  window_notice_->setWordWrap(true);
  window_notice_->setContentsMargins(10, 4, 10, 4);
  brand::set_text_colour(window_notice_, brand::kMutedText);
  // Hidden until refresh() finds a notice to show, so the list starts at the top of the page.
  window_notice_->hide();
  lpl->addWidget(window_notice_);
  list_ = new QListView(list_page);
  list_->setObjectName(QStringLiteral("sftpEntries"));
  list_->setAccessibleName(q(lang.t("Remote Files", "远程文件")));
  // Owned by the list, so it is deleted with the page in rebuild(). The delegate has the same
  // owner.
  rows_ = new SftpEntryListModel(list_);
  list_->setModel(rows_);
  list_->setItemDelegate(new EntryDelegate(list_));
  // Lets the view measure one row and use its size for the rest, which keeps the layout of a long
  // directory cheap. It holds because sizeHint() ignores the index.
  list_->setUniformItemSizes(true);
  list_->setMouseTracking(true);
  // Hover events and mouse tracking make the view repaint the row under the pointer, which is how
  // the quick actions appear and vanish.
  list_->viewport()->setAttribute(Qt::WA_Hover);
  // eventFilter() sees the viewport's mouse and tooltip events before the list does.
  list_->viewport()->installEventFilter(this);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  // The list and its viewport refuse drops, so a drag over them goes on to the panel, whose own
  // handlers take it.
  list_->setAcceptDrops(false);
  list_->viewport()->setAcceptDrops(false);
  QPalette lp = list_->palette();
  lp.setColor(QPalette::Base, brand::kDeepNavyDark);
  list_->setPalette(lp);
  connect(list_, &QListView::doubleClicked, this, [this](const QModelIndex& i) {
    // A double click on a quick action does not get here; the event filter has swallowed it.
    if (const SftpEntry* e = rows_->entry(i.row())) model_->open_entry(*e);
  });
  connect(list_, &QListView::customContextMenuRequested, this, &SftpPanelView::show_context_menu);
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { follow_scroll(); });
  // The range is watched as well as the value: when new rows arrive or the panel is resized, the
  // view can be near an end without having been scrolled.
  connect(list_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { follow_scroll(); });
  lpl->addWidget(list_, 1);
  content_->addWidget(list_page);
  auto* error_page = new QWidget(content_);
  auto* el = new QVBoxLayout(error_page);
  el->addStretch();
  error_text_ = plain_label(QString(), error_page);
  error_text_->setObjectName(QStringLiteral("errorText"));
  error_text_->setWordWrap(true);
  error_text_->setAlignment(Qt::AlignCenter);
  // Selectable, so that an error can be copied out of the panel.
  error_text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  brand::set_text_colour(error_text_, brand::kMutedText);
  el->addWidget(error_text_);
  auto* retry2 = new QPushButton(q(lang.t("Retry", "重试")), error_page);
  connect(retry2, &QPushButton::clicked, this, [this] { model_->refresh(); });
  el->addWidget(retry2, 0, Qt::AlignCenter);
  el->addStretch();
  content_->addWidget(error_page);
  auto* empty_page = new QWidget(content_);
  auto* eml = new QVBoxLayout(empty_page);
  eml->addStretch();
  auto* empty_label = new QLabel(q(lang.t("Empty directory", "空目录")), empty_page);
  empty_label->setAlignment(Qt::AlignCenter);
  brand::set_text_colour(empty_label, brand::kMutedText);
  eml->addWidget(empty_label);
  empty_hint_ = new QLabel(empty_page);
  empty_hint_->setAlignment(Qt::AlignCenter);
  empty_hint_->setWordWrap(true);
  eml->addWidget(empty_hint_);
  eml->addStretch();
  content_->addWidget(empty_page);
  auto* loading = new QLabel(q(lang.t("Loading remote directory...", "正在加载远程目录…")), content_);
  loading->setAlignment(Qt::AlignCenter);
  brand::set_text_colour(loading, brand::kMutedText);
  content_->addWidget(loading);
  col->addWidget(content_, 1);

  // A child of the stack but not one of its pages, so it can lie over whichever page is showing.
  // No layout places it; dragEnterEvent() sets its geometry.
  drop_overlay_ = plain_label(QString(), content_);
  drop_overlay_->setObjectName(QStringLiteral("dropOverlay"));
  drop_overlay_->setAlignment(Qt::AlignCenter);
  drop_overlay_->setWordWrap(true);
  drop_overlay_->hide();

  footer_ = new SftpTransferFooter(context_.store, context_.language, model_->session_id(), page);
  col->addWidget(footer_);
  body_->addWidget(page);
}

// Brings the widgets in line with the model and may run at any time. It changes nothing in the
// model itself, and its steps are written so that repeating them with unchanged state leaves rows,
// crumbs and scroll position alone.
void SftpPanelView::refresh() {
  if (local_) {
    local_dir_->setText(q(model_->local_target_directory()));
    return;
  }
  // Opened from the event loop and not from here, because refresh() often runs inside the model's
  // changed signal. Several refreshes may queue several calls; show_upload_question() tests again
  // and opens one sheet.
  if (!question_ && model_->upload_question()) QTimer::singleShot(0, this, [this] { show_upload_question(); });
  auto& lang = context_.language;
  const bool peer = model_->is_peer();
  const bool drive_root = model_->is_at_drive_root();
  const SftpPanelState& state = model_->panel_state();
  title_->setText(peer ? QStringLiteral("CH-5 Files") : QStringLiteral("SFTP"));
  title_->setToolTip(q(peer ? lang.t("Peer File Channel", "对端文件通道")
                            : lang.t("SSH SFTP Remote File Browser", "SSH SFTP 远程文件浏览器")));
  spinner_->setVisible(model_->header_spinner());
  const auto host = model_->host_line(lang);
  host_->setVisible(host.has_value());
  // Without a host the label is emptied as well as hidden, so its tooltip, taken from its text,
  // does not keep the last host's name.
  host_->setText(q(host.value_or("")));
  host_->setToolTip(host_->text());
  follow_->setChecked(state.follow_terminal_cwd);
  const bool cwd_hint = model_->shows_cwd_report_hint();
  const std::string follow_help =
      lang.t("Automatically follow terminal working directory (OSC 7)", "自动跟随终端工作目录（OSC 7）");
  // While following cannot work, the switch's tooltip carries the same instructions as the hint
  // below it.
  follow_->setToolTip(q(cwd_hint ? follow_help + "\n" + SftpPanelModel::cwd_report_hint(lang) : follow_help));
  cwd_hint_->setText(q(SftpPanelModel::cwd_report_hint(lang)));
  cwd_hint_->setVisible(cwd_hint);
  path_field_->setPlaceholderText(q(model_->path_placeholder(lang)));
  // The page differs by kind of session: a peer gets the home and root buttons, an SSH session the
  // button for new folders.
  home_->setVisible(peer);
  new_folder_->setVisible(!peer);
  upload_->setEnabled(!drive_root);
  upload_->setToolTip(q(drive_root ? lang.t("Double-click a drive (C:\\) or root (/), or click ~ Home before uploading",
                                            "请先双击驱动器（C:\\）或根目录（/），或点击 ~ 主目录后再上传")
                                   : lang.t("Upload File(s)", "上传文件")));
  // Crumbs.
  root_->setVisible(peer);
  if (peer) {
    const bool unix_peer = model_->is_unix_peer();
    root_->setText(unix_peer ? q(lang.t("Root /", "根目录 /")) : q(lang.t("Drives", "驱动器")));
    // The desktop's drive symbol, else Qt's own (there is always one).
    root_->setIcon(QIcon::fromTheme(unix_peer ? QStringLiteral("drive-harddisk") : QStringLiteral("drive-multidisk"),
                                    style()->standardIcon(QStyle::SP_DriveHDIcon)));
    root_->setToolTip(q(model_->root_button_tooltip(lang)));
    root_->setAccessibleName(root_->text());
    root_->setCheckable(true);
    // A checkable button flips itself when clicked. Setting the state from the model at each
    // refresh keeps it a sign of where the panel is.
    root_->setChecked(model_->crumbs_at_root());
  }
  path_editor_->setVisible(editing_path_);
  // The crumb box's parent is the scroll area's viewport, and the parent of that is the scroll
  // area, which is what has to give way to the path field.
  crumb_box_->parentWidget()->parentWidget()->setVisible(!editing_path_);
  refresh_crumbs();
  drive_hint_->setVisible(drive_root);

  const auto error = model_->displayed_error();
  const bool waiting = model_->waiting_for_connection();
  const auto& sorted = model_->sorted_entries();
  // A large directory arrives in parts: the rows shown so far are replaced by more of the same
  // directory, and the list stays where the user scrolled to. When a window of a larger folder
  // moves, the row at the top stays at the top: its place in the listing is known.
  const std::string listed = model_->display_path();
  // Scroll value, top row and current row are read before set_entries(), since the reset loses
  // them. The probe point lies one pixel inside the view; an empty list gives row -1.
  const int scrolled = list_->verticalScrollBar()->value();
  const int top = list_->indexAt(QPoint(1, 1)).row();
  const int current = list_->currentIndex().row();
  // The number of rows of the directory that lie before the window the model holds. It turns a row
  // number of the view into a place in the whole listing.
  const std::uint64_t first = model_->rows_before();
  // New rows reset the list's place on the way (to the top): that is no scrolling of the person's.
  placing_rows_ = true;
  rows_->set_entries(sorted, !peer);
  if (listed == listed_path_ && first != listed_first_ && top >= 0) {
    // How far a given entry moves in the view when the window moves. If the window began at 500
    // and now begins at 300, shift is 200 and the entry at row 10 is found at row 210: 500 + 10 =
    // 300 + 210. Moving the other way gives -200, hence the signed types.
    const auto shift = static_cast<std::int64_t>(listed_first_) - static_cast<std::int64_t>(first);
    const auto at = static_cast<std::int64_t>(top) + shift;
    const auto selected = static_cast<std::int64_t>(current) + shift;
    // The view would otherwise lay out its new rows later, and scrollTo() below would work with
    // old positions.
    list_->doItemsLayout();
    // The row the person was on stays the current one (also for the list, which scrolls to it).
    if (current >= 0 && selected >= 0 && selected < rows_->rowCount())
      list_->selectionModel()->setCurrentIndex(rows_->index(static_cast<int>(selected)),
                                               QItemSelectionModel::ClearAndSelect);
    // An entry that has fallen outside the new window has no row to scroll to, so the list is left
    // where it is.
    if (at >= 0 && at < rows_->rowCount())
      list_->scrollTo(rows_->index(static_cast<int>(at)), QAbstractItemView::PositionAtTop);
  } else if (listed == listed_path_ && scrolled > 0) {
    list_->doItemsLayout();  // the scroll range of the new rows, before the place is set
    list_->verticalScrollBar()->setValue(scrolled);
  }
  // Cleared only once the place is restored. Until then follow_scroll() ignores the scroll
  // signals, which would otherwise ask for yet another window.
  placing_rows_ = false;
  // Remembered for the next call, which compares path and window start to tell more of the same
  // directory from a different one. A different one matches neither branch above and starts at its
  // top.
  listed_path_ = listed;
  listed_first_ = first;
  const auto notice = model_->window_notice(lang);
  window_notice_->setVisible(notice.has_value());
  if (notice) window_notice_->setText(q(*notice));
  // With rows on screen an error is shown as a banner above them. With none it fills the page
  // instead, in the branches below, so it does not appear twice.
  banner_->setVisible(error && !waiting && !sorted.empty());
  if (error) {
    banner_text_->setText(q(plain_message(*error)));
    banner_text_->setToolTip(banner_text_->text());
  }
  if (waiting) {
    const bool reconnecting = model_->session() && model_->session()->state == SessionState::Reconnecting;
    waiting_->setText(q(peer ? (reconnecting ? lang.t("Reconnecting peer session...", "正在重连对端会话…")
                                             : lang.t("Waiting for peer connection...", "正在等待对端连接…"))
                             : (reconnecting ? lang.t("Reconnecting SSH session...", "正在重连 SSH 会话…")
                                             : lang.t("Waiting for SSH connection...", "正在等待 SSH 连接…"))));
    content_->setCurrentIndex(0);
  } else if (!model_->is_loading() || !sorted.empty()) {
    // Rows still listed keep their page while a reload runs. The loading page is left for a load
    // with nothing to show.
    if (!sorted.empty()) {
      content_->setCurrentIndex(1);
    } else if (error) {
      error_text_->setText(q(plain_message(*error)));
      content_->setCurrentIndex(2);
    } else if (const auto reason = model_->unlisted_reason(lang)) {
      // Nothing listed is not an empty folder: only a listing that succeeded says that.
      error_text_->setText(q(*reason));
      content_->setCurrentIndex(2);
    } else {
      empty_hint_->setText(q(drive_root ? lang.t("Double-click a drive (C:\\) or root (/), or switch to ~ Home to "
                                                 "upload files",
                                                 "双击驱动器（C:\\）或根目录（/），或切换到 ~ 主目录以上传文件")
                                        : lang.t("Drop local files here to upload", "将本地文件拖到此处上传")));
      content_->setCurrentIndex(3);
    }
  } else {
    content_->setCurrentIndex(4);
  }
  // A hidden tab drops its footer; with no transfers of the session there is none either.
  footer_->setProperty("tabVisible", model_->tab_visible());
  footer_->setVisible(
      model_->tab_visible() &&
      !sftp::session_transfers(*context_.store.sftp_transfer_store.transfers, model_->session_id()).empty());
}

void SftpPanelView::follow_scroll() {
  // Rows being placed, an empty list and a window already on its way ask for nothing. Without the
  // last test each scroll step near an end would send another request.
  if (local_ || !list_ || placing_rows_ || rows_->rowCount() == 0 || model_->moving_window()) return;
  // A screenful of rows from either end of the window is near enough to read on.
  const QRect view = list_->viewport()->rect();
  const int top = list_->indexAt(view.topLeft() + QPoint(1, 1)).row();
  const int bottom = list_->indexAt(QPoint(1, view.bottom() - 1)).row();
  // Rows now in view, at least 1. With rows 140 to 159 showing, shown is 20; of 200 rows, 2 * 20 =
  // 40 from the end is row 160, so one more step down asks for more. Upwards the limit is a top
  // row below 40, and only when rows lie before the window.
  const int shown = top >= 0 && bottom >= top ? bottom - top + 1 : 1;
  // bottom is -1 when the rows end above the lower edge of the view, which counts as being at the
  // end.
  if (bottom < 0 || bottom >= rows_->rowCount() - 2 * shown)
    model_->load_more();
  else if (top >= 0 && top < 2 * shown && model_->rows_before() > 0)
    model_->load_earlier();
}

// Rebuilds the crumb buttons, but only when they would look different. refresh() comes through
// here at each change, and new buttons each time would flicker and drop the one under the pointer.
void SftpPanelView::refresh_crumbs() {
  const auto crumbs = model_->crumbs();
  std::vector<std::string> key;
  // The zero character keeps label and path apart, so that "a" with "bc" and "ab" with "c" give
  // different keys.
  for (const auto& c : crumbs) key.push_back(c.label + '\0' + c.path);
  const std::string current = model_->display_path();
  // The current path is part of the key because it decides which crumb is highlighted.
  key.push_back(current);
  if (key == shown_crumbs_) return;
  shown_crumbs_ = key;
  auto* layout = static_cast<QHBoxLayout*>(crumb_box_->layout());
  // Takes the separators and the final stretch out too. takeAt() hands over the layout item but
  // not its widget, so each is disposed of by itself.
  while (auto* item = layout->takeAt(0)) {
    if (auto* w = item->widget()) {
      // A click on a crumb loads a directory and can lead back here while that button is still
      // emitting clicked, so it must not be deleted at once. Hiding it keeps it off the screen
      // until deleteLater() takes effect.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  for (const auto& c : crumbs) {
    auto* b = new QToolButton(crumb_box_);
    b->setText(q(plain_line(c.label)));
    b->setAutoRaise(true);
    b->setObjectName(QStringLiteral("crumb"));
    b->setProperty("crumbPath", q(c.path));
    b->setToolTip(q(plain_line(c.path)));
    QFont mono(QStringLiteral("monospace"));
    b->setFont(mono);
    QPalette pal = b->palette();
    pal.setColor(QPalette::ButtonText, c.path == current ? brand::kLuminousCursor : brand::kFrostText);
    b->setPalette(pal);
    // The path is copied into the slot, since the crumbs are gone when this function returns.
    connect(b, &QToolButton::clicked, this, [this, path = c.path] { model_->load_directory(path, true); });
    layout->addWidget(b);
    // No slash after the last crumb, and none after a crumb that is itself a slash: for /var/log,
    // crumbs "/", "var" and "log" read as / var / log.
    if (c.path != current && c.label != "/") {
      auto* sep = new QLabel(QStringLiteral("/"), crumb_box_);
      brand::set_text_colour(sep, brand::kMutedText);
      layout->addWidget(sep);
    }
  }
  // Pushes the crumbs to the left; it has to be added again because the loop above took the old
  // one out.
  layout->addStretch();
}

void SftpPanelView::set_session_id(std::uint32_t session_id) {
  // A half typed path belongs to the session being left. It is dropped before the model changes,
  // so a refresh set off by the change already shows crumbs.
  editing_path_ = false;
  model_->set_session_id(session_id);
  // A local panel has no footer.
  if (footer_) footer_->set_session_id(session_id);
}

void SftpPanelView::set_tab_visible(bool visible) { model_->set_tab_visible(visible); }

void SftpPanelView::show_context_menu(const QPoint& at) {
  const SftpEntry* found = rows_->entry(list_->indexAt(at).row());
  if (!found) return;
  // Copied, because the menu runs its own event loop: a listing that arrives meanwhile replaces
  // the rows, and the pointer would then point nowhere. The actions take further copies.
  const SftpEntry e = *found;
  auto& lang = context_.language;
  const bool peer = model_->is_peer();
  QMenu menu(this);
  if (e.is_dir) {
    menu.addAction(q(lang.t("Open Directory", "打开目录")), this, [this, e] { model_->open_entry(e); });
  } else {
    menu.addAction(q(lang.t("Quick Edit Remote Text...", "快速编辑远程文本…")), this, [this, e] { open_editor(e); });
    menu.addAction(q(lang.t("Download...", "下载…")), this, [this, e] { download(e); });
  }
  menu.addSeparator();
  // A peer session offers neither chmod nor delete, so both entries are left out for it.
  if (!peer)
    menu.addAction(q(lang.t("Permissions (chmod)...", "权限（chmod）…")), this, [this, e] { open_chmod_sheet(e); });
  menu.addAction(q(lang.t("Copy Remote Path", "复制远程路径")), this, [this, e] { copy_path(e); });
  if (!peer) {
    menu.addSeparator();
    menu.addAction(q(lang.t("Delete", "删除")), this, [this, e] { confirm_delete(e); });
  }
  // The position comes in the viewport's coordinates and is mapped from there, not from the list,
  // whose frame could differ.
  menu.exec(list_->viewport()->mapToGlobal(at));
}

// Finds the quick action at a point of the viewport, with a copy of its entry. Empty space,
// directories and the rest of a file's row give nullopt. It uses the rectangles that paint() draws
// into.
std::optional<std::pair<SftpEntry, SftpQuickAction>> SftpPanelView::quick_action_at(const QPoint& at) const {
  const QModelIndex index = list_->indexAt(at);
  const SftpEntry* e = rows_->entry(index.row());
  if (!e || e->is_dir) return std::nullopt;
  const QRect row = list_->visualRect(index);
  for (auto which : {SftpQuickAction::Edit, SftpQuickAction::Download})
    if (sftp_quick_action_rect(row, which).contains(at)) return std::pair{*e, which};
  return std::nullopt;
}

// The quick actions are painted by the rows' delegate, so their clicks and tooltips are caught on
// the list's viewport: a press there neither selects nor starts a double click on the row.
bool SftpPanelView::eventFilter(QObject* watched, QEvent* event) {
  // The filter is meant for the list's viewport alone; what comes from elsewhere goes to the base
  // class.
  if (!list_ || watched != list_->viewport()) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* m = static_cast<QMouseEvent*>(event);
      // In a quick double click the second press arrives as a double click event, so both kinds
      // are treated as a press. Other buttons count as no hit, which leaves the right button to
      // the context menu.
      const auto hit = m->button() == Qt::LeftButton ? quick_action_at(m->position().toPoint()) : std::nullopt;
      if (!hit) {
        // An older press whose release was not seen here is forgotten, and the list handles the
        // event as usual.
        pressed_quick_.reset();
        return false;
      }
      // The path is kept and not the row number, since a refresh between press and release can put
      // another entry in that row.
      pressed_quick_ = std::pair{hit->first.path, hit->second};
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* m = static_cast<QMouseEvent*>(event);
      if (!pressed_quick_ || m->button() != Qt::LeftButton) return false;
      // Cleared before the action runs, because download() opens a dialog with its own event loop,
      // in which further mouse events may pass through this filter.
      const auto pressed = std::exchange(pressed_quick_, std::nullopt);
      const auto hit = quick_action_at(m->position().toPoint());
      // Released elsewhere: nothing, as with a button.
      if (hit && hit->first.path == pressed->first && hit->second == pressed->second) {
        if (hit->second == SftpQuickAction::Edit)
          open_editor(hit->first);
        else
          download(hit->first);
      }
      // Swallowed even when nothing was triggered: the list has not seen the press and should not
      // see a release without one.
      return true;
    }
    case QEvent::ToolTip: {
      auto* h = static_cast<QHelpEvent*>(event);
      const auto hit = quick_action_at(h->pos());
      // Elsewhere the list shows its usual tooltip, the entry's path.
      if (!hit) return false;
      auto& lang = context_.language;
      QToolTip::showText(h->globalPos(),
                         q(hit->second == SftpQuickAction::Edit ? lang.t("Quick Edit Remote Text", "快速编辑远程文本")
                                                                : lang.t("Download", "下载")),
                         list_->viewport());
      return true;
    }
    default: return false;
  }
}

// ---- operations -------------------------------------------------------------------------------------------------

void SftpPanelView::download(const SftpEntry& entry) {
  // Asks for a local name and starts the download. The entry is used again after the dialog has
  // closed, so it must not point into the row model; the callers in this class pass their own
  // copies.
  if (!chooser_.save_path) return;
  // The dialog runs its own loop: the focus may move to another host's pane meanwhile.
  const std::uint32_t session = model_->session_id();
  auto local = chooser_.save_path(this, TL("Download ", "下载 ") + entry.name, entry.name);
  // Uses the session noted above, so the file comes from the host it was picked on. A cancelled
  // dialog starts nothing.
  if (local) model_->download(entry, *local, session);
}

void SftpPanelView::pick_and_upload() {
  if (model_->is_at_drive_root()) {
    model_->upload({std::string()});  // refused with its toast
    return;
  }
  if (!chooser_.open_paths) return;
  // Taken before the dialog opens and handed on to upload(), so the files go to the folder named
  // in the title even if the panel has moved on meanwhile.
  const auto at = model_->place();
  auto files = chooser_.open_paths(this, TL("Upload Files to ", "上传文件到 ") + at.folder + on_host());
  if (!files.empty()) model_->upload(std::move(files), at);
}

// Uploads dropped files one call at a time and tells whether there was a local one among them. A
// file and a web link dropped together give one upload and true; a link alone gives none and
// false.
bool SftpPanelView::drop_local_files(const QList<QUrl>& urls) {
  if (model_->is_at_drive_root()) {
    model_->upload({std::string()});  // the refusal's toast
    return false;
  }
  bool any = false;
  for (const auto& u : urls) {
    if (!u.isLocalFile()) continue;
    any = true;
    model_->upload({u.toLocalFile().toStdString()});
  }
  return any;
}

void SftpPanelView::dragEnterEvent(QDragEnterEvent* e) {
  // A drag that is not accepted here is not offered to dropEvent() either. One over the drive root
  // is accepted all the same, so that the overlay can say why the files cannot go there; the drop
  // is then refused.
  if (local_ || !e->mimeData()->hasUrls()) return;
  drop_targeted_ = true;
  auto& lang = context_.language;
  const bool root = model_->is_at_drive_root();
  drop_overlay_->setText(
      q(root ? lang.t("Cannot upload to drive root — open a drive or ~ Home first",
                      "无法上传到驱动器根目录 — 请先打开驱动器或 ~ 主目录")
             : lang.t("Drop files to upload to ", "拖放文件上传到 ") + plain_line(model_->panel_state().current_path)));
  const QColor accent = root ? brand::kWarnAmber : brand::kSeaGlassTeal;
  const QColor border = root ? brand::kWarnAmber : brand::kLuminousCursor;
  drop_overlay_->setStyleSheet(QStringLiteral("background:%1; border:2px dashed %2; border-radius:8px; color:%3;")
                                   .arg(brand::css(accent, 0.16), brand::css(border), brand::css(brand::kFrostText)));
  // Set at each drag, as the panel may have been resized since the last one. The overlay keeps 8
  // pixels from the edges of the content area.
  drop_overlay_->setGeometry(content_->rect().adjusted(8, 8, -8, -8));
  drop_overlay_->show();
  // Above the current page, which could otherwise cover it.
  drop_overlay_->raise();
  e->acceptProposedAction();
}

void SftpPanelView::dragLeaveEvent(QDragLeaveEvent*) {
  drop_targeted_ = false;
  if (drop_overlay_) drop_overlay_->hide();
}

void SftpPanelView::dropEvent(QDropEvent* e) {
  drop_targeted_ = false;
  if (drop_overlay_) drop_overlay_->hide();
  if (local_) return;
  // Accepted only if a local file was among the URLs, so the source of the drag is not told of a
  // success that did not happen.
  if (drop_local_files(e->mimeData()->urls())) e->acceptProposedAction();
}

// Makes an empty window-modal dialog that deletes itself when closed. The shared count of modal
// sheets is raised here and lowered by finished, so a caller has to open what it gets; a sheet
// made and not opened would leave the count raised.
QDialog* SftpPanelView::sheet(const QString& object_name, const QString& title) {
  auto* d = new QDialog(this);
  d->setObjectName(object_name);
  d->setWindowTitle(title);
  d->setWindowModality(Qt::WindowModal);
  d->setAttribute(Qt::WA_DeleteOnClose);
  context_.ui.raise_local_modal_sheet_count();
  connect(d, &QDialog::finished, this, [this] { context_.ui.lower_local_modal_sheet_count(); });
  return d;
}

// Asks for a name and creates the folder in the place the panel shows now. Blank names are kept
// out twice, by the disabled button and by the test in the slot.
void SftpPanelView::open_new_folder_sheet() {
  auto& lang = context_.language;
  QDialog* d = sheet(QStringLiteral("newFolderSheet"), q(TL("New Remote Folder", "新建远程文件夹")));
  d->setFixedWidth(320);
  auto* col = new QVBoxLayout(d);
  col->setContentsMargins(18, 18, 18, 18);
  col->setSpacing(14);
  col->addWidget(new QLabel(q(lang.t("New Remote Folder", "新建远程文件夹")), d));
  col->addWidget(
      plain_label(q(lang.t("In ", "位于 ") + plain_line(model_->panel_state().current_path) + on_host()), d));
  auto* name = new QLineEdit(d);
  name->setObjectName(QStringLiteral("folderName"));
  name->setPlaceholderText(q(lang.t("folder-name", "文件夹名称")));
  name->setAccessibleName(q(lang.t("Folder Name", "文件夹名称")));
  col->addWidget(name);
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* cancel = new QPushButton(q(lang.t("Cancel", "取消")), d);
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  row->addWidget(cancel);
  auto* create = new QPushButton(q(lang.t("Create", "创建")), d);
  create->setObjectName(QStringLiteral("create"));
  // Return in the name field presses the default button, and does nothing while it is disabled.
  create->setDefault(true);
  create->setEnabled(false);
  row->addWidget(create);
  col->addLayout(row);
  connect(name, &QLineEdit::textChanged, d,
          [create](const QString& t) { create->setEnabled(!sftp::trimmed(t.toStdString()).empty()); });
  // The place is captured as the sheet is made, so the folder is created where the sheet's own
  // text says, even if the panel goes elsewhere while it is open.
  auto go = [this, d, name, at = model_->place()] {
    // Read before accept(), which starts the closing and so the deletion of the dialog that owns
    // the field.
    const std::string n = name->text().toStdString();
    if (sftp::trimmed(n).empty()) return;
    d->accept();
    model_->create_folder(n, at);
  };
  connect(create, &QPushButton::clicked, d, go);
  d->open();
}

// Asks for an octal mode for one entry. The slot holds a copy of the entry and the session of this
// moment, so the change applies to the item named in the sheet whatever the panel shows later.
void SftpPanelView::open_chmod_sheet(const SftpEntry& entry) {
  auto& lang = context_.language;
  QDialog* d = sheet(QStringLiteral("chmodSheet"), q(TL("Change Permissions (chmod)", "修改权限（chmod）")));
  d->setFixedWidth(340);
  auto* col = new QVBoxLayout(d);
  col->setContentsMargins(18, 18, 18, 18);
  col->setSpacing(14);
  col->addWidget(new QLabel(q(lang.t("Change Permissions (chmod)", "修改权限（chmod）")), d));
  col->addWidget(plain_label(q(entry.path + on_host()), d));
  auto* mode = new QLineEdit(q(sftp::octal_draft(entry.permissions)), d);
  mode->setObjectName(QStringLiteral("octalMode"));
  mode->setPlaceholderText(q(lang.t("Octal mode (e.g. 0755 or 0644)", "八进制权限（例如 0755 或 0644）")));
  col->addWidget(mode);
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* cancel = new QPushButton(q(lang.t("Cancel", "取消")), d);
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  row->addWidget(cancel);
  auto* apply = new QPushButton(q(lang.t("Apply", "应用")), d);
  apply->setObjectName(QStringLiteral("apply"));
  row->addWidget(apply);
  // Return is the field's submit alone (which also answers an invalid mode with its toast): no
  // button of the sheet takes it as well.
  cancel->setAutoDefault(false);
  apply->setAutoDefault(false);
  col->addLayout(row);
  connect(mode, &QLineEdit::textChanged, d,
          [apply](const QString& t) { apply->setEnabled(sftp::parse_octal_mode(t.toStdString()).has_value()); });
  auto go = [this, d, mode, entry, session = model_->session_id()] {
    // The sheet closes only when the model takes the mode; otherwise it stays open with the text
    // still there to correct.
    if (model_->apply_chmod(entry, mode->text().toStdString(), session)) d->accept();
  };
  connect(apply, &QPushButton::clicked, d, go);
  connect(mode, &QLineEdit::returnPressed, d, go);
  d->open();
}

// Asks before deleting. Only the Delete button is connected to the model, so Cancel, Escape and
// closing the window have no effect beyond closing the box.
void SftpPanelView::confirm_delete(const SftpEntry& entry) {
  auto* box = new QMessageBox(QMessageBox::Warning, q(TL("Delete Remote Item?", "删除远程项目？")),
                              q(sftp::delete_message(entry, context_.language)), QMessageBox::NoButton, this);
  box->setObjectName(QStringLiteral("deleteConfirmation"));
  // The message speaks of an item named by the server; as plain text, a name such as <b>x</b> is
  // shown letter for letter and not taken as markup.
  box->setTextFormat(Qt::PlainText);
  if (const auto host = model_->host_line(context_.language)) box->setInformativeText(q(*host));
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->addButton(q(context_.language.t("Cancel", "取消")), QMessageBox::RejectRole);
  auto* del = box->addButton(q(context_.language.t("Delete", "删除")), QMessageBox::DestructiveRole);
  del->setObjectName(QStringLiteral("confirmDelete"));
  // Entry and session are captured when the question is put, so the answer concerns the item and
  // host it named.
  connect(del, &QPushButton::clicked, this,
          [this, entry, session = model_->session_id()] { model_->delete_entry(entry, session); });
  box->open();
}

// Opens the model's pending upload question, if there is one. It is reached by timers from
// refresh() and from the end of the previous sheet, which is why both conditions are tested again
// here.
void SftpPanelView::show_upload_question() {
  // One question at a time; the next once this one has gone.
  const auto question = model_->upload_question();
  if (question_ || !question) return;
  question_ = new SftpUploadQuestionSheet(context_, *model_, *question, this);
  connect(question_, &QDialog::finished, this, [this] {
    // Freed for the next question before it is asked for. The timer lets this sheet finish its
    // closing first, and the call ends the chain when no question is left.
    question_ = nullptr;
    QTimer::singleShot(0, this, [this] { show_upload_question(); });
  });
  question_->open();
}

// Opens the editor sheet, which deletes itself when closed, and hands it a callback that lists the
// folder again after a save, so that the new size shows.
void SftpPanelView::open_editor(const SftpEntry& entry) {
  auto* sheet = new RemoteFileEditorSheet(
      context_, model_->session_id(), entry,
      [guard = QPointer<SftpPanelView>(this), session = model_->session_id()] {
        // The panel may be gone or show another session by the time the save is done. Then nothing
        // is reloaded, since the listing on screen does not hold the saved file.
        if (guard && guard->model_->session_id() == session)
          guard->model_->load_directory(guard->model_->panel_state().current_path, true);
      },
      this);
  sheet->open();
}

// Gives the " on name" part for titles, with its leading space, so callers can append it as it is:
// "/srv" becomes "/srv on web1". It is empty without a session or a name.
std::string SftpPanelView::on_host() const {
  const auto s = model_->session();
  if (!s) return {};
  const auto host = context_.store.resolved_host(s->host_id);
  // The stored host's name is preferred; the name kept in the session stands in when the host
  // cannot be resolved.
  const std::string name = host ? host->name : s->host_name;
  return name.empty() ? std::string() : TL(" on ", "，主机 ") + name;
}

void SftpPanelView::copy_path(const SftpEntry& entry) {
  QApplication::clipboard()->clear();
  // The path goes out as the server has it, unlike the cleaned text on screen, so that it still
  // names the same file when pasted.
  QApplication::clipboard()->setText(q(entry.path));
  model_->path_copied(entry);
}

// ---- the tab content ------------------------------------------------------------------------------------------------

FilePanelTabContent::FilePanelTabContent(ViewContext& context, const TerminalTab& tab, TabContent* inner,
                                         FilePanelChooser chooser, QWidget* parent)
    : TabContent(parent), context_(context), tab_(tab), inner_(inner), chooser_(std::move(chooser)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The factory builds the inner content without a parent; from here on this widget owns it.
  inner_->setParent(this);
  // The stretch gives spare width to the terminal side, while the panel, added without one, keeps
  // to its ideal width.
  row->addWidget(inner_, 1);
  apply();
}

void FilePanelTabContent::update_tab(const TerminalTab& tab) {
  // Stored first, because apply() reads tab_ to decide about the panel.
  tab_ = tab;
  inner_->update_tab(tab);
  apply();
}

void FilePanelTabContent::set_tab_visible(bool visible) {
  // Kept for a panel that does not exist yet: apply() passes it on when it creates one.
  visible_ = visible;
  inner_->set_tab_visible(visible);
  if (panel_) panel_->set_tab_visible(visible);
}

// Brings the panel in line with the tab. No session, or a panel switched off, removes it; a
// session without a panel creates one; another session retargets the existing one. If the session
// is the same nothing is done, so the panel keeps its folder and scroll position.
void FilePanelTabContent::apply() {
  const auto session = tab_.sftp_panel.is_visible
                           ? workspace_rules::resolved_sftp_session_id(*context_.store.sessions, tab_)
                           : std::nullopt;
  if (!session) {
    // Deleted at once, which also takes it out of the layout. panel_ is tested for null
    // afterwards, so the next visible session builds a fresh panel.
    if (panel_) delete panel_.data();
    return;
  }
  if (!panel_) {
    panel_ = new SftpPanelView(context_, tab_.id, *session, visible_, chooser_, this);
    static_cast<QHBoxLayout*>(layout())->addWidget(panel_);
    panel_->show();
  } else if (panel_->model().session_id() != *session) {
    // The same widget is kept for the new session, so moving the focus between panes of a split
    // tab does not rebuild it.
    panel_->set_session_id(*session);
  }
}

// Wraps a factory so that each tab it makes can show the file panel beside its content. The
// returned function owns its copies of the inner factory and the chooser, and hands each tab a
// copy of the chooser.
TabContentFactory with_file_panel(TabContentFactory inner, FilePanelChooser chooser) {
  return [inner = std::move(inner), chooser = std::move(chooser)](ViewContext& context, const TerminalTab& tab,
                                                                  QWidget* parent) -> TabContent* {
    return new FilePanelTabContent(context, tab, inner(context, tab, nullptr), chooser, parent);
  };
}

}  // namespace quarrin::app
