/*
 * Lets the user type one command and send it to several open sessions, with a red strip and a
 * confirmation when production hosts are among the targets. The widgets write into the ComposeBar
 * model, and its changes come back through the refresher to apply(), which redraws the bar from
 * the model. Sending starts with request_broadcast(); if the model then sets `confirmation`,
 * show_confirmation() asks, and the answer returns as confirm() or cancel_confirmation(). While
 * that dialog is open it is counted in the shared modal sheet count, so each raise needs exactly
 * one lower.
 */
#include <QCheckBox>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "quarrin/app/broadcast/model.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/widgets/badges.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/workspace/toast_overlay.hpp"
#include "quarrin/app/window/broadcast/compose_bar.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

// The label lets mouse events through, so that a click on an icon inside a session chip reaches
// the chip's button.
QLabel* compose_icon_label(QWidget* parent, std::string_view symbol, const QColor& colour, int size) {
  auto* l = new QLabel(parent);
  l->setPixmap(brand::icon(symbol, colour).pixmap(size, size));
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

}  // namespace

// Builds the rows from top to bottom: header, session chips, production strip, then editor and
// send button. Texts and states that can change are left to apply(), which touches nearly all of
// these widgets and so may run only once they exist.
ComposeBarView::ComposeBarView(ViewContext& context, QWidget* parent)
    : QFrame(parent),
      context_(context),
      model_(std::make_unique<ComposeBar>(context.store, context.ui)),
      refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("composeBar"));
  setProperty(ToastOverlay::kKeepClearProperty, true);
  setAccessibleName(QString::fromStdString(TL("Broadcast Bar", "广播栏")));
  brand::fill_background(this, brand::kDeepNavy);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(8);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  header->addWidget(compose_icon_label(this, "broadcast", brand::kLuminousCursor, 14));
  title_ = plain_label(QString(), this);
  title_->setStyleSheet(QStringLiteral("font-weight: 700; color: %1;").arg(brand::css(brand::kLuminousCursor)));
  header->addWidget(title_);
  all_open_ = new QCheckBox(this);
  all_open_->setObjectName(QStringLiteral("broadcastAllOpen"));
  all_open_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kFrostText)));
  // toggled also fires when code changes the box, which is why apply() blocks signals while it
  // sets the state.
  connect(all_open_, &QCheckBox::toggled, this, [this](bool on) { model_->select_all_open.set(on); });
  header->addWidget(all_open_);
  auto_enter_ = new QCheckBox(this);
  auto_enter_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  connect(auto_enter_, &QCheckBox::toggled, this, [this](bool on) { model_->auto_enter.set(on); });
  header->addWidget(auto_enter_);
  header->addStretch(1);
  close_ = new QToolButton(this);
  close_->setAutoRaise(true);
  close_->setIcon(brand::icon("close", brand::kMutedText));
  connect(close_, &QToolButton::clicked, this, [this] { model_->close(); });
  header->addWidget(close_);
  column->addLayout(header);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // With few chips the panel fills the view; with many it keeps the width they need and the row
  // scrolls, without bars, inside its fixed height.
  scroll->setWidgetResizable(true);
  scroll->setFixedHeight(30);
  scroll->setFocusPolicy(Qt::NoFocus);  // a chip's click leaves the keyboard in the editor
  chips_ = new QWidget(scroll);
  brand::fill_background(chips_, brand::kDeepNavy);
  chip_row_ = new QHBoxLayout(chips_);
  chip_row_->setContentsMargins(0, 0, 0, 0);
  chip_row_->setSpacing(6);
  scroll->setWidget(chips_);
  column->addWidget(scroll);
  chip_scroll_ = scroll;

  guard_strip_ = new QFrame(this);
  guard_strip_->setObjectName(QStringLiteral("prodGuardStrip"));
  guard_strip_->setStyleSheet(
      QStringLiteral("QFrame#prodGuardStrip { border-radius: 6px; background: qlineargradient(x1:0, y1:0, x2:1, y2:0,"
                     " stop:0 %1, stop:1 %2); }")
          .arg(brand::css(brand::kProdCrimson), brand::css(brand::kWarnAmber, 0.9)));
  auto* strip = new QHBoxLayout(guard_strip_);
  strip->setContentsMargins(8, 5, 8, 5);
  strip->setSpacing(8);
  strip->addWidget(compose_icon_label(guard_strip_, "shield-alert-filled", Qt::white, 14));
  guard_text_ = new ElidedLabel(guard_strip_);
  QFont bold = guard_text_->font();
  bold.setBold(true);
  guard_text_->setFont(bold);
  brand::set_text_colour(guard_text_, Qt::white);
  strip->addWidget(guard_text_, 1);
  column->addWidget(guard_strip_);

  auto* input = new QHBoxLayout;
  input->setSpacing(8);
  input->setAlignment(Qt::AlignBottom);
  editor_ = new QPlainTextEdit(this);
  editor_->setObjectName(QStringLiteral("broadcastEditor"));
  editor_->setAccessibleName(QString::fromStdString(TL("Broadcast Command", "广播命令")));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  editor_->setFont(mono);
  editor_->setFixedHeight(58);
  // Tab moves on to the next widget instead of typing a tab character into the command.
  editor_->setTabChangesFocus(true);
  // The filter sees a key before the editor does, so Ctrl+Return can be taken out before the
  // editor acts on it.
  editor_->installEventFilter(this);
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    const std::string text = editor_->toPlainText().toStdString();
    // Text that the model already holds is not written back to it.
    if (text != *model_->command_text) model_->command_text.set(text);
  });
  input->addWidget(editor_, 1);
  send_ = new QToolButton(this);
  send_->setObjectName(QStringLiteral("broadcastSend"));
  // Beside the icon: the label and the key hint get the whole height as two lines.
  send_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  send_->setFixedHeight(58);
  send_->setMinimumWidth(112);
  connect(send_, &QToolButton::clicked, this, [this] { model_->request_broadcast(); });
  input->addWidget(send_);
  column->addLayout(input);

  auto& m = *model_;
  // These are the values that apply() depends on; tabs and sessions are here because the open
  // sessions can change while the bar is shown. If apply() comes to read another value, it needs a
  // watch too, or the bar stays stale until something else changes.
  refresher_.watch(m.command_text);
  refresher_.watch(m.auto_enter);
  refresher_.watch(m.select_all_open);
  refresher_.watch(m.selected_session_ids);
  refresher_.watch(m.is_sending);
  refresher_.watch(context_.store.tabs);
  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.language.language);
  // The question is shown at once, not on the next redraw.
  subscriptions_.push_back(m.confirmation.observe([this](const auto& c) {
    // An emptied confirmation needs no action here, as the dialog closes through its own buttons.
    if (c) show_confirmation();
  }));
  apply();
  editor_->setFocus();
}

ComposeBarView::~ComposeBarView() {
  // The dialog's parent is the window, not this bar, so it would stay on screen after the bar is
  // gone.
  if (alert_) {
    // Deleting it emits no finished(): the count is lowered here.
    QObject::disconnect(alert_, nullptr, this, nullptr);
    context_.ui.lower_local_modal_sheet_count();
    delete alert_;
  }
}

bool ComposeBarView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Key_Enter is the one on the keypad.
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Ctrl+Return sends; Return alone is a new line in the command.
    if (enter && (key->modifiers() & Qt::ControlModifier)) {
      if (model_->can_send()) model_->request_broadcast();
      // The key is consumed even when nothing can be sent, so the shortcut has no side effect in
      // the editor.
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

void ComposeBarView::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter p(this);
  // Uses production_ as the last apply() left it; apply() ends with update() so that the line
  // follows.
  const QColor line = production_ ? brand::kProdCrimson : brand::with_alpha(brand::kSeaGlassTeal, 0.6);
  p.fillRect(QRectF(0, 0, width(), 1.5), line);
}

// Makes the chips again from the open sessions and the model's selection. A chip is never altered
// in place: a click changes the model, and the next run replaces the whole row.
void ComposeBarView::rebuild_chips() {
  const auto open = model_->open_sessions();
  // Typing redraws the bar; the chips are made again only when they would change.
  if (broadcast::ids_of(open) == shown_chip_ids_ && *model_->selected_session_ids == shown_selection_ &&
      !chip_row_->isEmpty())
    return;
  shown_selection_ = *model_->selected_session_ids;
  while (QLayoutItem* item = chip_row_->takeAt(0)) {
    // The click that led here may have come from one of these chips, so they are deleted later,
    // not at once. The layout item itself belongs to the caller after takeAt(); the stretch is an
    // item without a widget.
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  shown_chip_ids_.clear();
  const auto& selected = *model_->selected_session_ids;
  for (const auto& s : open) {
    const bool on = selected.contains(s.session_id);
    auto* chip = new QPushButton(chips_);
    chip->setObjectName(QStringLiteral("broadcastSessionChip"));
    chip->setCheckable(true);
    chip->setChecked(on);
    chip->setFocusPolicy(Qt::NoFocus);
    chip->setAccessibleName(q(s.host_name));
    // The crimson border needs both: a production host that is not selected looks like the others.
    const QColor border = on && s.host_env == HostEnv::Prod ? brand::kProdCrimson : brand::kSubtleBorder;
    chip->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 6px; }")
            .arg(on ? brand::css(brand::kSeaGlassTeal, 0.2) : brand::css(brand::kDeepNavy), brand::css(border)));
    auto* row = new QHBoxLayout(chip);
    row->setContentsMargins(7, 3, 7, 3);
    row->setSpacing(5);
    row->addWidget(compose_icon_label(chip, on ? "checkbox-filled" : "square",
                                      on ? brand::kLuminousCursor : brand::kMutedText, 12));
    auto* name = plain_label(q(s.host_name), chip);
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    name->setStyleSheet(
        QStringLiteral("color: %1; background: transparent; border: none;").arg(brand::css(brand::kFrostText)));
    row->addWidget(name);
    auto* badge = new EnvBadge(s.host_env, true, chip);
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(badge);
    // A push button's size hint comes from its own text and icon, which are empty here, and not
    // from the layout inside it. Without this width the chip would be too narrow for its name and
    // badge.
    chip->setMinimumWidth(row->sizeHint().width());
    // The handler captures the id by value, because `s` refers into a local list that ends with
    // this method.
    const std::uint32_t id = s.session_id;
    connect(chip, &QPushButton::clicked, this, [this, id] { model_->toggle_session(id); });
    chip_row_->addWidget(chip);
    shown_chip_ids_.push_back(id);
  }
  // Keeps the chips to the left and at their own width.
  chip_row_->addStretch(1);
}

// Brings the whole bar in line with the model. It runs on each watched change, typing included, so
// it must not disturb the editor or write back into the model.
void ComposeBarView::apply() {
  const auto& l = context_.language;
  const auto open = model_->open_sessions();
  const auto targets = model_->targets();
  const auto production = broadcast::production_targets(targets);
  // Kept in a member because paintEvent() needs it later.
  production_ = !production.empty();

  title_->setText(q(broadcast::title(l)));
  {
    // setChecked() would otherwise emit toggled and send the value back to the model in the middle
    // of a redraw.
    const QSignalBlocker b1(all_open_), b2(auto_enter_);
    all_open_->setText(q(broadcast::all_open_label(open.size(), l)));
    all_open_->setChecked(*model_->select_all_open);
    auto_enter_->setText(q(broadcast::auto_enter_label(l)));
    auto_enter_->setChecked(*model_->auto_enter);
  }
  const QString close = q(l.t("Close Broadcast Bar", "关闭广播栏"));
  close_->setToolTip(close);
  close_->setAccessibleName(close);

  chip_scroll_->setVisible(!*model_->select_all_open);
  // While all open sessions are chosen, the hidden chips are left as they are. When the row comes
  // back, rebuild_chips() compares it with the current sessions and selection and catches up.
  if (!*model_->select_all_open) rebuild_chips();

  guard_strip_->setVisible(production_);
  if (production_) {
    const QString text = q(broadcast::guard_strip_text(production.size(), broadcast::host_list(production), l));
    guard_text_->setText(text);
    guard_text_->setAccessibleName(text);
  }

  // Setting the text moves the cursor to the start and clears the undo history, so it happens only
  // when the model's text came from elsewhere. After typing the two are already equal.
  if (editor_->toPlainText().toStdString() != *model_->command_text) {
    const QSignalBlocker block(editor_);
    editor_->setPlainText(q(*model_->command_text));
  }
  editor_->setStyleSheet(
      QStringLiteral("QPlainTextEdit { color: %1; background: %2; border: 1px solid %3;"
                     " border-radius: 6px; }")
          .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavyDark),
               production_ ? brand::css(brand::kProdCrimson, 0.85) : brand::css(brand::kSubtleBorder)));

  const QString label = q(broadcast::send_label(targets.size(), l));
  // The button shows two lines, label and key hint; the accessible name has the label alone.
  send_->setText(label + QStringLiteral("\n") + q(std::string(broadcast::kSendHint)));
  send_->setAccessibleName(label);
  const QColor fill = production_ ? brand::kProdCrimson : brand::kLuminousCursor;
  const QColor ink = production_ ? QColor(Qt::white) : brand::kDeepNavyDark;
  send_->setIcon(brand::icon("send-filled", ink));
  send_->setStyleSheet(QStringLiteral("QToolButton { background: %1; color: %2; border: none; border-radius: 8px;"
                                      " font-weight: 700; padding: 4px 10px; }"
                                      " QToolButton:disabled { background: %3; color: %4; }")
                           .arg(brand::css(fill), brand::css(ink), brand::css(fill, 0.35), brand::css(ink, 0.6)));
  // The same test guards Ctrl+Return in eventFilter(), so the button and the shortcut agree.
  send_->setEnabled(model_->can_send());
  update();
}

void ComposeBarView::show_confirmation() {
  // One question at a time: while a dialog is open, a further call does nothing.
  if (alert_ || !*model_->confirmation) return;
  const auto& l = context_.language;
  const auto c = **model_->confirmation;
  // Parented to the window, so that the window-modal dialog blocks the whole window and not just
  // the bar.
  auto* box = new QDialog(window());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  const QString title = q(broadcast::alert_title(c.production_count, l));
  box->setWindowTitle(title);
  box->setAccessibleName(title);
  box->setObjectName(QStringLiteral("prodBroadcastAlert"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(20, 18, 20, 14);
  column->setSpacing(10);
  auto* heading = plain_label(title, box);
  heading->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 700;"));
  column->addWidget(heading);
  // The text is composed once, from the targets in the question and the command as it stands now;
  // an open dialog does not follow later changes.
  auto* message = plain_label(q(broadcast::alert_message(c.target_ids.size(), c.hosts, *model_->command_text, l)), box);
  message->setWordWrap(true);
  message->setMaximumWidth(460);
  column->addWidget(message);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(q(broadcast::cancel_label(l)), box);
  auto* confirm = new QPushButton(q(broadcast::confirm_label(l)), box);
  confirm->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 5px;"
                                        " padding: 4px 12px; font-weight: 600; }")
                             .arg(brand::css(brand::kProdCrimson)));
  cancel->setDefault(true);  // Return does not send to production by accident
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  column->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, box, &QDialog::reject);
  connect(confirm, &QPushButton::clicked, box, &QDialog::accept);
  // Paired with the lowering in the finished handler, or in the destructor if the bar goes first.
  context_.ui.raise_local_modal_sheet_count();
  alert_ = box;
  connect(box, &QDialog::finished, this, [this](int result) {
    // Must be cleared before confirm(): if that call sets a new confirmation, show_confirmation()
    // would return early while alert_ still pointed to the old dialog. Closing the dialog with
    // Escape also ends here, as a rejection.
    alert_ = nullptr;
    context_.ui.lower_local_modal_sheet_count();
    // A repeated question (a production host joined meanwhile) opens a new alert from here.
    if (result == QDialog::Accepted)
      model_->confirm();
    else
      model_->cancel_confirmation();
  });
  // open() returns at once, and the answer arrives later through finished.
  box->open();
}

}  // namespace quarrin::app
