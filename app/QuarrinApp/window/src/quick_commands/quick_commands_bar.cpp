/*
 * Shows the strip of quick commands: a group picker, a row of chips and a button that opens the
 * manager. The model decides which groups and commands are visible; rebuild() remakes the picker's
 * entries and the chips whenever the model reports a refresh or the language changes. A chip's
 * click hands its command to the model, and a command that needs confirming comes back through
 * lines_to_confirm, which opens the lines sheet. The sheet's answer returns to the model, and a
 * count in the shared UI state is raised while the sheet is open.
 */
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/quick_commands/model.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/workspace/toast_overlay.hpp"
#include "quarrin/app/window/quick_commands/quick_commands_bar.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quick_command_lines_sheet.hpp"

namespace quarrin::app {

namespace {

// The strip's top edge: a hairline in the border colour.
class TopLine : public QWidget {
 public:
  TopLine(QColor colour, int height, QWidget* parent) : QWidget(parent), colour_(colour) { setFixedHeight(height); }
  void set_colour(QColor colour) {
    colour_ = colour;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

 private:
  QColor colour_;
};

}  // namespace

QuickCommandsBarView::QuickCommandsBarView(ViewContext& context, QWidget* parent)
    : QFrame(parent),
      context_(context),
      model_(std::make_unique<QuickCommandsBar>(context.store, context.ui)),
      refresher_(this, [this] { rebuild(); }) {
  setObjectName(QStringLiteral("quickCommandsBar"));
  setProperty(ToastOverlay::kKeepClearProperty, true);
  setAccessibleName(QString::fromStdString(TL("Quick Commands", "快捷命令")));
  brand::fill_background(this, brand::kDeepNavyDark);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new TopLine(brand::with_alpha(brand::kSubtleBorder, 0.45), 1, this));
  auto* row = new QHBoxLayout;
  row->setContentsMargins(10, 5, 10, 5);
  row->setSpacing(8);
  column->addLayout(row);

  auto* groups = new QHBoxLayout;
  groups->setSpacing(4);
  auto* bolt = new QLabel(this);
  bolt->setPixmap(brand::icon("bolt-filled", brand::kLuminousCursor).pixmap(12, 12));
  groups->addWidget(bolt);
  picker_ = new QComboBox(this);
  picker_->setObjectName(QStringLiteral("quickCommandGroup"));
  picker_->setMaximumWidth(96);
  picker_->setFocusPolicy(Qt::NoFocus);
  picker_->setStyleSheet(QStringLiteral("font-size: 10px;"));
  // activated fires for the user's choices only, so refilling the picker in rebuild() does not
  // write a group back to the model.
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    // The group is read from the item's data, not its text, because the text shown is translated
    // or adapted for display.
    const QVariant key = picker_->itemData(index);
    if (key.isValid()) model_->selected_group.set(key.toString().toStdString());
  });
  groups->addWidget(picker_);
  row->addLayout(groups);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Lets the chip container follow the size its layout asks for and fill the free width; with a
  // fixed size it would not adapt when rebuild() changes the chips.
  scroll->setWidgetResizable(true);
  scroll->setFixedHeight(26);
  // A click on a chip leaves the keyboard with the focused pane: nothing here takes click focus
  // (Qt would hand it to the first parent that does).
  scroll->setFocusPolicy(Qt::NoFocus);
  chips_ = new QWidget(scroll);
  brand::fill_background(chips_, brand::kDeepNavyDark);
  chip_row_ = new QHBoxLayout(chips_);
  chip_row_->setContentsMargins(0, 0, 0, 0);
  chip_row_->setSpacing(6);
  scroll->setWidget(chips_);
  row->addWidget(scroll, 1);

  manage_ = new QToolButton(this);
  manage_->setAutoRaise(true);
  manage_->setFocusPolicy(Qt::NoFocus);
  manage_->setIcon(brand::icon("add-circle-filled", brand::kSeaGlassTeal));
  manage_->setIconSize(QSize(15, 15));
  connect(manage_, &QToolButton::clicked, this, [this] { model_->open_manager(); });
  row->addWidget(manage_);

  subscriptions_.push_back(model_->refreshed.connect([this] { refresher_.request(); }));
  // An empty value means there is nothing to ask, as after an answer, and is passed over.
  subscriptions_.push_back(model_->lines_to_confirm.observe([this](const std::optional<QuickCommandItem>& c) {
    if (c) ask_lines(*c);
  }));
  refresher_.watch(context_.language.language);
  rebuild();
}

// An open sheet belongs to the window, not to this bar, so it would outlive the bar and has to be
// taken down here. The model gets neither a confirm nor a cancel in this case.
QuickCommandsBarView::~QuickCommandsBarView() {
  if (lines_sheet_) {
    // Deleting it emits no finished(): the count is lowered here.
    QObject::disconnect(lines_sheet_, nullptr, this, nullptr);
    context_.ui.lower_local_modal_sheet_count();
    delete lines_sheet_.data();
  }
}

// Opens the question for a command of several lines. One sheet at most is open; a further question
// arriving meanwhile is ignored.
void QuickCommandsBarView::ask_lines(const QuickCommandItem& command) {
  if (lines_sheet_) return;
  auto* sheet = make_quick_command_lines_sheet(model_->question(command, context_.language), window());
  lines_sheet_ = sheet;
  // Each raise is paired with one lower: in the finished handler below, or in the destructor if
  // the bar goes first.
  context_.ui.raise_local_modal_sheet_count();
  connect(sheet, &QDialog::finished, this, [this](int result) {
    // Cleared before the model is told: if the answer leads to another question at once, the check
    // at the top of ask_lines() would otherwise turn it away.
    lines_sheet_ = nullptr;
    context_.ui.lower_local_modal_sheet_count();
    // Escape and closing the dialog count as Cancel, as both end in a rejected result.
    if (result == QDialog::Accepted)
      model_->confirm_lines();
    else
      model_->cancel_lines();
  });
  sheet->open();
}

// Sets every translated text again and remakes the picker's entries and the chips from the model.
// It can run at any time and as often as needed, since it first empties what it fills.
void QuickCommandsBarView::rebuild() {
  const auto& l = context_.language;
  setAccessibleName(q(l.t("Quick Commands", "快捷命令")));
  const QString manage = q(l.t("Manage Quick Commands", "管理快捷命令"));
  manage_->setToolTip(manage);
  manage_->setAccessibleName(manage);

  const auto& groups = model_->groups();
  picker_->clear();
  for (const auto& g : groups) {
    // The key for all groups is shown as a translated word, but the item's data keeps the key
    // itself, which the picker's handler passes to the model.
    const bool all = g == quick_commands::kAllGroups;
    picker_->addItem(all ? q(l.t("All", "全部")) : menu_text(quick_commands::shown_group(g, l)), q(g));
    // The item just added is the last one: after the third is added the count is 3 and its index
    // 2. If no group matches, the picker stays on its first item, which Qt selects by itself.
    if (g == *model_->selected_group) picker_->setCurrentIndex(picker_->count() - 1);
  }
  picker_->setAccessibleName(q(l.t("Group", "分组")));
  picker_->setVisible(quick_commands::shows_group_picker(groups));

  // Taking the first item until none is left empties the row. A layout item does not own its
  // widget, so the two are deleted separately; the stretch at the end has no widget.
  while (QLayoutItem* item = chip_row_->takeAt(0)) {
    // Deleted later, not at once, because a rebuild may be running inside the click signal of the
    // very chip being removed.
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  const auto& commands = model_->visible_commands();
  if (commands.empty()) {
    auto* empty = plain_label(
        q(l.t("No Quick Commands \u2014 click + to add reusable snippets", "暂无快捷命令 — 点击 + 添加常用片段")),
        chips_);
    empty->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(brand::css(brand::kMutedText)));
    chip_row_->addWidget(empty);
  }
  for (const auto& c : commands) {
    auto* chip = new QToolButton(chips_);
    chip->setObjectName(QStringLiteral("quickCommandChip"));
    // A click types into the focused pane; the pane keeps the keyboard.
    chip->setFocusPolicy(Qt::NoFocus);
    const std::string title = quick_commands::shown_title(c, l);
    chip->setText(menu_text(title));
    chip->setAccessibleName(q(title));
    chip->setToolTip(plain_tooltip(quick_commands::chip_tooltip(c, l)));
    // The icon marks commands that are typed without Enter, so the user can tell that they still
    // have to press it.
    if (!c.auto_enter) {
      chip->setIcon(brand::icon("text-cursor", brand::kWarnAmber));
      chip->setIconSize(QSize(9, 9));
      chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
      chip->setLayoutDirection(Qt::RightToLeft);  // the mark after the title
    } else {
      chip->setToolButtonStyle(Qt::ToolButtonTextOnly);
    }
    chip->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: 1px solid %3;"
                                       " border-radius: 10px; padding: 3px 9px; font-size: 11px; font-weight: 500; }"
                                       " QToolButton:hover { background: %4; }")
                            .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavy),
                                 brand::css(brand::kSubtleBorder), brand::css(brand::kDeepNavyElevated)));
    // The click handler gets its own copy: it runs long after this loop, when the model may have
    // replaced its list.
    const QuickCommandItem command = c;
    connect(chip, &QToolButton::clicked, this, [this, command] { model_->send(command); });
    chip_row_->addWidget(chip);
  }
  // Takes up the spare width, so the chips stay together at the start of the row.
  chip_row_->addStretch(1);
}

}  // namespace quarrin::app
