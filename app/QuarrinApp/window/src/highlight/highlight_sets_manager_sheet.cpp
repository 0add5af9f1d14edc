/*
 * Builds the sheet that lists the highlight sets and edits the selected one, rule by rule. The
 * constructor lays out the widgets and subscribes to the model and the store. User edits go from
 * the widgets' signals into the model, and changes come back through apply() for the name, default
 * box and buttons, rebuild_list() for the set list, and rebuild_rules() with apply_validity() for
 * the rule rows. While the code itself changes the list or the default box, filling_ is true, so
 * that the signals this raises are not taken for the user's. The widgets have to exist before the
 * first of these methods runs.
 */
#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "quarrin/app/brand/colour.hpp"
#include "quarrin/app/highlight/model.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/highlight/highlight_sets_manager_sheet.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "support/manager_sheet_frame.hpp"

namespace quarrin::app {

namespace {

// The foreground's swatch; a text that is no colour draws as the fallback ground.
class Swatch : public QWidget {
 public:
  explicit Swatch(QWidget* parent) : QWidget(parent) { setFixedSize(12, 12); }
  // The fallback components are fractions from 0 to 1, hence fromRgbF() in place of the
  // constructor that the parsed components go to.
  void set_colour(const std::string& text) {
    const auto c = RgbaComponents::from_hex(text);
    colour_ = c ? QColor(c->r, c->g, c->b, c->a)
                : QColor::fromRgbF(static_cast<float>(kFallbackRed), static_cast<float>(kFallbackGreen),
                                   static_cast<float>(kFallbackBlue));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour_);
    p.drawEllipse(rect());
  }

 private:
  QColor colour_;
};

QString pattern_style(bool valid) {
  // The border follows the pattern check; the field keeps its size either way.
  return QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 5px; padding: 2px 4px; }")
      .arg(valid ? brand::css(brand::kSubtleBorder) : brand::css(brand::kProdCrimson));
}

}  // namespace

// The model is made before the two refreshers, whose callbacks read it. apply() and the rebuild
// methods use the widget pointers without a check, so everything they touch is created in this
// body before they are called at its end.
HighlightSetsManagerSheet::HighlightSetsManagerSheet(ViewContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      model_(std::make_unique<HighlightSetsManager>(context.store, context.ui)),
      refresher_(this, [this] { apply(); }),
      list_refresher_(this, [this] { rebuild_list(); }) {
  const auto& l = context_.language;
  setObjectName(QStringLiteral("highlightSetsManager"));
  // The frame is a local that ends with this constructor. What has to outlast it is taken from it
  // here: the list goes into list_, and the header takes the two buttons.
  ManagerSheetFrame frame(this, "highlighter", q(l.t("Log Highlight Sets", "日志高亮规则集")),
                          q(l.t("Highlight Sets", "高亮规则集")), 210, filling_,
                          [this](std::optional<std::string> id) { model_->select(std::move(id)); });
  auto* preset = new QPushButton(q(l.t("Add Ops Preset", "添加运维预设")), this);
  connect(preset, &QPushButton::clicked, this, [this] { model_->add_ops_preset(); });
  frame.header()->addWidget(preset);
  auto* fresh = new QPushButton(q(l.t("New Set", "新建规则集")), this);
  connect(fresh, &QPushButton::clicked, this, [this] { model_->start_new_set(); });
  frame.header()->addWidget(fresh);
  list_ = frame.list();
  list_->setObjectName(QStringLiteral("highlightSetList"));
  // Rows are as wide as the list: a long name is cut, the badge and the checkmark stay in view.
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  auto* editor = new QVBoxLayout;
  editor->setContentsMargins(16, 16, 16, 16);
  editor->setSpacing(12);
  auto* name_row = new QHBoxLayout;
  name_row->setSpacing(12);
  name_ = new QLineEdit(this);
  name_->setPlaceholderText(q(l.t("Highlight Set Name", "规则集名称")));
  name_->setAccessibleName(q(l.t("Highlight Set Name", "规则集名称")));
  // textEdited fires for typing but not for setText(), so apply() can write this field without the
  // text coming back to the model as an edit.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->set_name.set(t.toStdString()); });
  name_row->addWidget(name_, 1);
  default_ = new QCheckBox(q(l.t("Default", "默认")), this);
  // toggled also fires when apply() calls setChecked(), unlike textEdited on the name field.
  // Without the test of filling_, showing the model's value would write it back as if the user had
  // clicked.
  connect(default_, &QCheckBox::toggled, this, [this](bool on) {
    if (!filling_) model_->is_default_set.set(on);
  });
  name_row->addWidget(default_);
  editor->addLayout(name_row);
  auto* rules_header = new QHBoxLayout;
  auto* rules_title = plain_label(q(l.t("Regex Rules", "正则规则")), this);
  rules_title->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 600;"));
  rules_header->addWidget(rules_title);
  rules_header->addStretch(1);
  auto* add = new QPushButton(q(l.t("+ Add Rule", "+ 添加规则")), this);
  // reveal_new_rule() finds the new row through last_pattern_, which rebuild_rules() sets. The
  // order matters: the rule is added first, and its row has to be built by the time the reveal
  // runs.
  connect(add, &QPushButton::clicked, this, [this] {
    model_->add_rule();
    reveal_new_rule();
  });
  rules_header->addWidget(add);
  editor->addLayout(rules_header);
  auto* scroll = new QScrollArea(this);
  scroll_ = scroll;
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the scroll area size rules_ to its viewport, so the rows follow the sheet's width.
  scroll->setWidgetResizable(true);
  rules_ = new QWidget(scroll);
  rules_column_ = new QVBoxLayout(rules_);
  rules_column_->setContentsMargins(0, 0, 0, 0);
  rules_column_->setSpacing(8);
  scroll->setWidget(rules_);
  editor->addWidget(scroll, 1);
  auto* actions = new QHBoxLayout;
  delete_ = delete_item_button(q(l.t("Delete Set", "删除规则集")), this);
  connect(delete_, &QPushButton::clicked, this, [this] { model_->delete_selected(); });
  actions->addWidget(delete_);
  actions->addStretch(1);
  activate_ = new QPushButton(q(l.t("Activate Now", "立即启用")), this);
  connect(activate_, &QPushButton::clicked, this, [this] { model_->activate_now(); });
  actions->addWidget(activate_);
  save_ = filled_save_button(this);
  connect(save_, &QPushButton::clicked, this, [this] { model_->save(); });
  actions->addWidget(save_);
  editor->addLayout(actions);
  frame.finish(editor, l);

  auto& m = *model_;
  refresher_.watch(m.selected_set_id);
  refresher_.watch(m.set_name);
  refresher_.watch(m.is_default_set);
  refresher_.watch(m.is_saving);
  refresher_.watch(context_.store.highlight_sets);
  // The selected and the active id are watched as well as the sets, because the colours of the
  // badge and the check, and whether there is a check, are settled while a row is built. A new
  // selection therefore needs new rows.
  list_refresher_.watch(context_.store.highlight_sets);
  list_refresher_.watch(context_.ui.active_highlight_set_id);
  list_refresher_.watch(m.selected_set_id);
  // Rule rows are rebuilt on this signal and not through a refresher. A rebuild replaces the line
  // edits, and with them the cursor and the focus of a field being typed in.
  subscriptions_.push_back(m.rules_replaced.connect([this] { rebuild_rules(); }));
  // A change of validity restyles the fields that stand, without building rows again.
  subscriptions_.push_back(m.regex_validity.observe([this](const auto&) { apply_validity(); }));
  // Called after the subscriptions are in place, so that changes it makes can reach them. The
  // three calls below then fill the sheet once, whether or not a notification came.
  model_->appear();
  rebuild_list();
  rebuild_rules();
  apply();
}

// Defined here, where HighlightSetsManager is a complete type, as the unique_ptr in model_ needs
// in order to delete it.
HighlightSetsManagerSheet::~HighlightSetsManagerSheet() = default;

void HighlightSetsManagerSheet::rebuild_list() {
  const auto& l = context_.language;
  // clear() and setSelected() below can change the selection and make the list emit its signals;
  // the flag marks these as the code's own doing.
  filling_ = true;
  list_->clear();
  for (const auto& set : *context_.store.highlight_sets) {
    auto* item = new QListWidgetItem(list_);
    item->setData(Qt::UserRole, q(set.id));
    // The item has no text of its own, since the row widget draws everything, so the name is given
    // to screen readers here.
    item->setData(Qt::AccessibleTextRole, q(set.name));
    auto* row = new QWidget(list_);
    // The row widget covers its item. Letting the mouse through means that a click on a label
    // still reaches the list and selects the row.
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(6, 4, 6, 4);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new ElidedLabel(row);
    name->setText(q(set.name));
    QFont semibold = name->font();
    semibold.setPixelSize(12);
    semibold.setWeight(QFont::DemiBold);
    name->setFont(semibold);
    texts->addWidget(name);
    auto* count = plain_label(q(highlight_sets::rule_count_text(set.rules.size(), l)), row);
    count->setStyleSheet(QStringLiteral("font-size: 10px; color: %1;").arg(brand::css(brand::kMutedText)));
    // The badge and the check stand beside the rule count, so that the name has the whole width
    // of the narrow list ("Quarrin Ops Default" whole, not cut for the badge).
    auto* second = new QHBoxLayout;
    second->setSpacing(6);
    second->addWidget(count);
    second->addStretch(1);
    texts->addLayout(second);
    h->addLayout(texts, 1);
    // From here h names the second line, so the badge and the check are added after its stretch
    // and stand at the right, next to the rule count.
    h = second;
    // On the selected row (drawn in the selection's teal) the teal badge and check would vanish:
    // they turn dark there.
    const bool selected = *model_->selected_set_id == set.id;
    if (set.is_default) {
      auto* badge = plain_label(q(l.t("DEFAULT", "默认")), row);
      badge->setStyleSheet(
          QStringLiteral("font-size: 8.5px; font-weight: 700; color: %1; background: %2;"
                         " border-radius: 6px; padding: 1px 5px;")
              .arg(selected ? brand::css(brand::kDeepNavyDark) : brand::css(brand::kSeaGlassTeal),
                   selected ? brand::css(brand::kFrostText, 0.7) : brand::css(brand::kSeaGlassTeal, 0.16)));
      h->addWidget(badge);
    }
    // Active and selected are separate states: a set can carry the check while another one is open
    // in the editor.
    if (model_->is_active(set.id)) {
      auto* check = new QLabel(row);
      check->setPixmap(
          brand::icon("done-filled", selected ? brand::kDeepNavyDark : brand::kLuminousCursor).pixmap(14, 14));
      check->setAccessibleName(q(l.t("Active", "已启用")));
      h->addWidget(check);
    }
    // Measured after the labels are added, so the height fits them all. With a list 210 wide the
    // row is given a width of 206.
    item->setSizeHint(QSize(list_->width() - 4, row->sizeHint().height()));
    list_->setItemWidget(item, row);
    if (selected) item->setSelected(true);
  }
  filling_ = false;
}

// Throws away all rule rows and builds them again from the model. The handlers capture the rule's
// id and not its position, so they still reach the right rule when others are added or removed.
void HighlightSetsManagerSheet::rebuild_rules() {
  const auto& l = context_.language;
  // These hold plain pointers to the fields about to be deleted, so they are emptied first. With
  // no rules last_pattern_ stays null, which reveal_new_rule() tests for.
  pattern_fields_.clear();
  last_pattern_ = nullptr;
  // takeAt() hands over the layout item, which is deleted at once; the stretch at the end has no
  // widget. The row goes through deleteLater(), as a rebuild may start inside the click of that
  // row's own trash button, which must outlive its signal.
  while (QLayoutItem* item = rules_column_->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  for (const auto& entry : model_->editable_rules()) {
    const std::uint64_t id = entry.id;
    auto* row = new QFrame(rules_);
    row->setObjectName(QStringLiteral("highlightRuleRow"));
    row->setStyleSheet(QStringLiteral("QFrame#highlightRuleRow { background: %1; border-radius: 6px; }")
                           .arg(brand::css(brand::kMutedText, 0.08)));
    // The pattern has a line of its own, the row's whole width, so that a pattern of a few
    // alternatives reads whole; its colours, weight and removal go on the line below.
    auto* lines = new QVBoxLayout(row);
    lines->setContentsMargins(6, 6, 6, 6);
    lines->setSpacing(6);
    auto* h = new QHBoxLayout;
    h->setSpacing(8);
    auto* looks = new QHBoxLayout;
    looks->setSpacing(8);
    lines->addLayout(h);
    lines->addLayout(looks);
    auto* enabled = new QCheckBox(row);
    // Set before the connect below, so that filling in the stored value does not call
    // set_enabled(). The bold box follows the same order.
    enabled->setChecked(entry.rule.enabled);
    enabled->setAccessibleName(q(l.t("Enabled", "启用")));
    connect(enabled, &QCheckBox::toggled, this, [this, id](bool on) { model_->set_enabled(id, on); });
    h->addWidget(enabled);
    auto* pattern = new QLineEdit(q(entry.rule.pattern), row);
    pattern->setPlaceholderText(q(l.t("Regex pattern", "正则表达式")));
    pattern->setAccessibleName(q(l.t("Regex pattern", "正则表达式")));
    // One font object serves all the fields: 12 pixels here, 11 for the colours further down.
    // setFont() takes a copy, so a later change leaves this field alone, but the size must be set
    // again on each pass.
    mono.setPixelSize(12);
    pattern->setFont(mono);
    // A pattern longer than its field shows its start, where a person reads it from.
    pattern->setCursorPosition(0);
    connect(pattern, &QLineEdit::textEdited, this,
            [this, id](const QString& t) { model_->set_pattern(id, t.toStdString()); });
    h->addWidget(pattern, 1);
    pattern_fields_[id] = pattern;
    last_pattern_ = pattern;
    // Under the pattern, past the enabled box.
    looks->addSpacing(enabled->sizeHint().width() + h->spacing());
    auto* swatch = new Swatch(row);
    swatch->set_colour(highlight_sets::swatch_colour(entry.rule));
    looks->addWidget(swatch);
    // A rule without a foreground shows an empty field, and so the placeholder.
    auto* fg = new QLineEdit(q(entry.rule.fg.value_or("")), row);
    fg->setPlaceholderText(q(l.t("FG #Hex", "前景 #Hex")));
    fg->setAccessibleName(q(l.t("FG #Hex", "前景 #Hex")));
    mono.setPixelSize(11);
    fg->setFont(mono);
    fg->setFixedWidth(82);
    // The swatch is coloured from the rule as the model holds it after the edit, not from the
    // typed text, because swatch_colour() works on the whole rule. The rule is looked up by id at
    // that moment; entry belongs to the loop and must not be captured. The swatch and this field
    // share the row as parent and go together.
    connect(fg, &QLineEdit::textEdited, this, [this, id, swatch](const QString& t) {
      model_->set_fg(id, t.toStdString());
      for (const auto& e : model_->editable_rules())
        if (e.id == id) swatch->set_colour(highlight_sets::swatch_colour(e.rule));
    });
    looks->addWidget(fg);
    auto* bg = new QLineEdit(q(entry.rule.bg.value_or("")), row);
    bg->setPlaceholderText(q(l.t("BG #Hex", "背景 #Hex")));
    bg->setAccessibleName(q(l.t("BG #Hex", "背景 #Hex")));
    bg->setFont(mono);
    bg->setFixedWidth(78);
    connect(bg, &QLineEdit::textEdited, this, [this, id](const QString& t) { model_->set_bg(id, t.toStdString()); });
    looks->addWidget(bg);
    auto* bold = new QCheckBox(q(l.t("Bold", "粗体")), row);
    bold->setChecked(entry.rule.bold);
    connect(bold, &QCheckBox::toggled, this, [this, id](bool on) { model_->set_bold(id, on); });
    looks->addWidget(bold);
    looks->addStretch(1);
    auto* trash = new QToolButton(row);
    trash->setAutoRaise(true);
    trash->setIcon(brand::icon("trash", brand::kProdCrimson));
    trash->setAccessibleName(q(l.t("Delete Rule", "删除规则")));
    connect(trash, &QToolButton::clicked, this, [this, id] { model_->remove_rule(id); });
    looks->addWidget(trash);
    rules_column_->addWidget(row);
    // Shown now, not in the next turn as the layout would, so that the list has its height at once.
    row->show();
  }
  rules_column_->addStretch(1);
  // New fields carry no validity style yet, and replacing the rules need not change the validity
  // value, so the observer cannot be relied on to do this.
  apply_validity();
}

void HighlightSetsManagerSheet::reveal_new_rule() {
  // The new rule is the last row, often below the list's fold: show it, with the cursor in its
  // pattern. The list takes its new height now rather than in a later turn, so that the rows have
  // their places and the scroll range its end before the list scrolls.
  if (!last_pattern_) return;
  rules_column_->activate();
  const int needed = rules_column_->minimumSize().height();
  // Grows the list but never shrinks it: at a height of 300, rows needing 420 resize it to 420,
  // while rows needing 200 leave it at 300.
  if (rules_->height() < needed) rules_->resize(rules_->width(), needed);
  // The field's parent is the row's frame, so the line with the colours comes into view along with
  // the pattern.
  scroll_->ensureWidgetVisible(last_pattern_->parentWidget());
  last_pattern_->setFocus(Qt::OtherFocusReason);
}

void HighlightSetsManagerSheet::apply_validity() {
  for (const auto& [id, field] : pattern_fields_) {
    const bool valid = model_->is_valid(id);
    field->setStyleSheet(pattern_style(valid));
    // Said as well as drawn, for screen readers.
    field->setAccessibleDescription(valid ? QString()
                                          : q(context_.language.t("Pattern does not compile", "正则表达式无法编译")));
  }
}

void HighlightSetsManagerSheet::apply() {
  const auto& l = context_.language;
  filling_ = true;
  // setText() moves the cursor to the end. Writing only a differing text keeps the cursor in place
  // while the user types in the middle of the name, since each keystroke changes set_name, which
  // is watched.
  if (name_->text().toStdString() != *model_->set_name) name_->setText(q(*model_->set_name));
  default_->setChecked(*model_->is_default_set);
  filling_ = false;
  // Delete needs just a selected id, while activation goes by stored_selection(), so the two
  // buttons can be visible independently.
  delete_->setVisible(model_->selected_set_id->has_value());
  activate_->setVisible(model_->stored_selection().has_value());
  // menu_text: the "&" is shown, not taken for a shortcut letter.
  save_->setText(menu_text(*model_->is_saving ? l.t("Saving...", "保存中...") : l.t("Save & Apply", "保存并应用")));
  save_->setEnabled(model_->can_save());
}

}  // namespace quarrin::app
