/*
 * Draws the editor for quick commands: a list of the stored commands beside a form for one of
 * them. The widgets hold no state of their own that counts; edits go into the model's form, and
 * apply() copies that form back into the fields, while rebuild_list() redraws the list from the
 * store. Two refreshers call these when a watched value changes. The shared flag filling_ tells
 * changes made by this code from those made by the user, and must be set around each refill.
 */
#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/quick_commands/model.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/quick_commands/quick_command_manager_sheet.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "support/manager_sheet_frame.hpp"

namespace quarrin::app {

namespace {

QLabel* caption(const QString& text, QWidget* parent) {
  auto* l = plain_label(text, parent);
  l->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(brand::css(brand::kMutedText)));
  return l;
}

// One command in the list: its title and group over its command.
QWidget* command_row(const QuickCommandItem& c, const LanguageStore& l, QWidget* parent) {
  auto* row = new QWidget(parent);
  // The row lies over its list item, so it lets mouse events through; otherwise a click would land
  // on the row and not select the item.
  row->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(6, 4, 6, 4);
  column->setSpacing(2);
  auto* top = new QHBoxLayout;
  auto* title = plain_label(q(quick_commands::shown_title(c, l)), row);
  title->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 600;"));
  top->addWidget(title, 1);
  auto* group = plain_label(q(quick_commands::shown_group(c.group_name, l)), row);
  group->setStyleSheet(QStringLiteral("font-size: 9.5px; color: %1;").arg(brand::css(brand::kMutedText)));
  top->addWidget(group);
  column->addLayout(top);
  auto* command = new ElidedLabel(row);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(10);
  command->setFont(mono);
  brand::set_text_colour(command, brand::kMutedText);
  // One line: the command's first line break ends what is shown.
  command->setText(q(c.command).replace(QLatin1Char('\n'), QStringLiteral(" \u23CE ")));
  column->addWidget(command);
  return row;
}

}  // namespace

// Builds the widgets first, then connects the edit signals, then starts watching the model, and
// fills everything last. The refreshers' callbacks use the widget pointers unchecked, so the
// pointers have to be set before either callback can run.
QuickCommandManagerSheet::QuickCommandManagerSheet(ViewContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      model_(std::make_unique<QuickCommandManager>(context.store, context.ui)),
      refresher_(this, [this] { apply(); }),
      list_refresher_(this, [this] { rebuild_list(); }) {
  const auto& l = context_.language;
  setObjectName(QStringLiteral("quickCommandManager"));
  // The frame is a local helper for the layout: only the list pointer taken from it below is kept.
  // A selection reported by it goes straight to the model, and the form follows through the watch
  // on selected_id.
  ManagerSheetFrame frame(this, "quick-command-filled", q(l.t("Quick Commands Manager", "快捷命令管理")),
                          q(l.t("Quick Commands", "快捷命令")), 240, filling_,
                          [this](std::optional<std::string> id) { model_->select(std::move(id)); });
  auto* create = new QPushButton(q(l.t("New Command", "新建命令")), this);
  // The selection is cleared first because that may itself report a selection change to the model;
  // the reset comes after it, so the blank form is what remains.
  connect(create, &QPushButton::clicked, this, [this] {
    list_->clearSelection();
    model_->reset_form();
  });
  frame.header()->addWidget(create);
  list_ = frame.list();
  list_->setObjectName(QStringLiteral("quickCommandList"));

  auto* form = new QVBoxLayout;
  form->setContentsMargins(16, 16, 16, 16);
  form->setSpacing(12);
  heading_ = plain_label(QString(), this);
  heading_->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 600;"));
  form->addWidget(heading_);
  auto* fields = new QHBoxLayout;
  fields->setSpacing(10);
  auto* title_column = new QVBoxLayout;
  title_column->setSpacing(4);
  title_column->addWidget(caption(q(l.t("Title", "标题")), this));
  title_ = new QLineEdit(this);
  title_->setPlaceholderText(q(l.t("e.g. Disk Usage", "例如：磁盘用量")));
  title_->setAccessibleName(q(l.t("Title", "标题")));
  title_column->addWidget(title_);
  fields->addLayout(title_column, 1);
  auto* group_column = new QVBoxLayout;
  group_column->setSpacing(4);
  group_column->addWidget(caption(q(l.t("Group", "分组")), this));
  group_ = new QLineEdit(this);
  group_->setPlaceholderText(q(l.t("Default", "默认")));
  group_->setAccessibleName(q(l.t("Group", "分组")));
  group_->setFixedWidth(130);
  group_column->addWidget(group_);
  fields->addLayout(group_column);
  form->addLayout(fields);
  auto* command_column = new QVBoxLayout;
  command_column->setSpacing(4);
  command_column->addWidget(caption(q(l.t("Command", "命令")), this));
  command_ = new QPlainTextEdit(this);
  command_->setAccessibleName(q(l.t("Command", "命令")));
  // Tab moves on to the next field instead of being inserted, so the keyboard can leave the
  // editor.
  command_->setTabChangesFocus(true);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  command_->setFont(mono);
  command_->setFixedHeight(110);
  command_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 6px; }")
                              .arg(brand::css(brand::kMutedText, 0.25)));
  command_column->addWidget(command_);
  form->addLayout(command_column);
  auto_enter_ = new QCheckBox(q(l.t("Press Enter automatically when clicked", "点击后自动回车")), this);
  form->addWidget(auto_enter_);
  form->addStretch(1);
  auto* actions = new QHBoxLayout;
  delete_ = delete_item_button(q(l.t("Delete", "删除")), this);
  connect(delete_, &QPushButton::clicked, this, [this] { model_->delete_selected(); });
  actions->addWidget(delete_);
  actions->addStretch(1);
  save_ = filled_save_button(this);
  connect(save_, &QPushButton::clicked, this, [this] { model_->save(); });
  actions->addWidget(save_);
  form->addLayout(actions);
  frame.finish(form, l);

  // Any edit stores all four fields as one new form. The filling_ check matters because
  // textChanged and toggled also fire when code sets the value. For example, when the form goes
  // from a command with the box off to one with it on, apply() sets the command text while the box
  // is still off; without the check that signal would store the new command with the old box.
  auto edited = [this] {
    if (filling_) return;
    model_->form.set(quick_commands::Form{group_->text().toStdString(), title_->text().toStdString(),
                                          command_->toPlainText().toStdString(), auto_enter_->isChecked()});
  };
  // For the line edits textEdited is used, which fires for typing but not for setText(); the text
  // editor and the check box offer no such signal here and rely on filling_.
  connect(title_, &QLineEdit::textEdited, this, edited);
  connect(group_, &QLineEdit::textEdited, this, edited);
  connect(command_, &QPlainTextEdit::textChanged, this, edited);
  connect(auto_enter_, &QCheckBox::toggled, this, edited);

  refresher_.watch(model_->form);
  // Both refreshers watch the selected id: the form changes its heading and its Delete button, the
  // list its highlighted row.
  refresher_.watch(model_->selected_id);
  refresher_.watch(model_->is_saving);
  list_refresher_.watch(context_.store.quick_commands);
  list_refresher_.watch(model_->selected_id);
  // First fill, now that the widgets exist and the signals are connected.
  rebuild_list();
  apply();
}

// Defined here, where QuickCommandManager is a complete type, as the unique_ptr needs in order to
// delete it.
QuickCommandManagerSheet::~QuickCommandManagerSheet() = default;

// Throws away all rows and makes them again from the store. Clearing the list and selecting a row
// both change the selection, so filling_ is held for the whole run to mark these changes as not
// the user's.
void QuickCommandManagerSheet::rebuild_list() {
  filling_ = true;
  list_->clear();
  for (const auto& c : *context_.store.quick_commands) {
    auto* item = new QListWidgetItem(list_);
    item->setData(Qt::UserRole, q(c.id));
    // The item has no text of its own, since the row widget draws it, so assistive technology is
    // given the title here.
    item->setData(Qt::AccessibleTextRole, q(quick_commands::shown_title(c, context_.language)));
    auto* row = command_row(c, context_.language, list_);
    // A list item does not take its height from the widget set on it; the row's size has to be
    // handed over.
    item->setSizeHint(row->sizeHint());
    list_->setItemWidget(item, row);
    // Puts the highlight back after the rebuild. If the selected id matches no stored command, no
    // row is selected.
    if (*model_->selected_id == c.id) item->setSelected(true);
  }
  filling_ = false;
}

// Copies the model's state into the form and the buttons. It runs after each keystroke as well,
// because typing sets the watched form, so it has to leave fields that already match untouched.
void QuickCommandManagerSheet::apply() {
  const auto& l = context_.language;
  const auto& form = *model_->form;
  filling_ = true;
  heading_->setText(q(model_->is_editing() ? l.t("Edit Quick Command", "编辑快捷命令")
                                           : l.t("Create Quick Command", "创建快捷命令")));
  // Only what differs is written back, so the cursor stays where the user types.
  if (title_->text().toStdString() != form.title) title_->setText(q(form.title));
  if (group_->text().toStdString() != form.group_name) group_->setText(q(form.group_name));
  // setPlainText() would also drop the undo history, so an unchanged text must not be set again.
  if (command_->toPlainText().toStdString() != form.command) command_->setPlainText(q(form.command));
  auto_enter_->setChecked(form.auto_enter);
  filling_ = false;
  delete_->setVisible(model_->is_editing());
  save_->setText(q(*model_->is_saving ? l.t("Saving...", "保存中...") : l.t("Save Command", "保存命令")));
  // Whether saving is possible is the model's decision, asked again on each change of the form,
  // the selection or the saving state.
  save_->setEnabled(model_->can_save());
}

}  // namespace quarrin::app
