// The port-forward drawer's inline rule editor: tunnel mode, host and name, the fields of the
// kind with the bind-address menu and the service presets, the route preview, auto-start, the
// error line and the buttons. Every field writes the drawer's draft; `refresh` shows it again
// without disturbing the field being typed in.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "support.hpp"
#include "quarrin/app/records/port_forward.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"

namespace quarrin::app {

using namespace forward_drawer;

namespace {

// Builds the editor once in the constructor and afterwards only refills it. User input goes one
// way: a signal handler passes a small function to the drawer's `edit_draft`, which changes one
// value of the draft, or calls a drawer action such as `save_draft`. Display goes the other way:
// `refresh` reads the drawer's mode, draft, hosts, error and saving state and sets texts,
// visibility and enabled states. The handlers listen to signals Qt sends for user actions only, so
// refilling the widgets does not write back to the draft. The widgets hold no rule data of their
// own.
QLabel* caption(QWidget* parent) {
  auto* l = plain_label(QString(), parent);
  l->setFont(font_px(10, QFont::DemiBold));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  return l;
}

// `setText` moves the cursor to the end and drops the selection and undo history even when the
// text is the same. Skipping it for equal text keeps the cursor in place: with "808" typed and
// "808" in the draft, the field is left alone. Text that differs, such as a bind address picked
// from the menu, does replace the field's content.
void set_text_if_changed(QLineEdit* e, const std::string& text) {
  const QString t = q(text);
  if (e->text() != t) e->setText(t);
}

// The disabled look is spelled out because the style sheet's own colours replace the greying Qt
// would otherwise apply; `refresh` disables the save-and-start button, which is made here.
QPushButton* teal_button(QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setFont(font_px(11, QFont::DemiBold));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 5px; "
                                  "padding: 4px 10px; } QPushButton:disabled { background: %3; color: %4; }")
                       .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kSeaGlassTeal),
                            brand::css(brand::kSeaGlassTeal, 0.3), brand::css(brand::kMutedText)));
  return b;
}

}  // namespace

// The new field is first a child of the card, which lets the card's `QLineEdit` style reach it.
// Its final parent comes later, from the layout it is added to or from an explicit `setParent` in
// `pair`.
QLineEdit* PortForwardEditorCard::field(const char* placeholder, bool mono) {
  auto* e = new QLineEdit(this);
  e->setPlaceholderText(QString::fromUtf8(placeholder));
  e->setFont(font_px(11.5, QFont::Normal, mono));
  return e;
}

PortForwardEditorCard::PortForwardEditorCard(PortForwardDrawer& drawer, QWidget* parent)
    : QFrame(parent), drawer_(drawer) {
  setObjectName(QStringLiteral("forwardEditor"));
  // The frame rule is tied to the object name because `QLabel` is a `QFrame` too: a plain `QFrame`
  // selector would draw the border round every label in the card. The `QLineEdit, QComboBox` rule
  // is meant to cascade, so the fields need no style of their own.
  setStyleSheet(QStringLiteral("QFrame#forwardEditor { background: %1; border: 1px solid %2; border-radius: 9px; }"
                               "QLineEdit, QComboBox { background: %3; color: %4; border: 1px solid %5; "
                               "border-radius: 4px; padding: 3px 5px; }")
                    .arg(brand::css(brand::kDeepNavy), brand::css(brand::kSeaGlassTeal, 0.55),
                         brand::css(brand::kDeepNavyDark), brand::css(brand::kFrostText),
                         brand::css(brand::kSubtleBorder)));
  const auto& l = drawer_.language();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);

  // Header.
  auto* head = new QHBoxLayout;
  title_ = plain_label(QString(), this);
  title_->setFont(font_px(12, QFont::Bold));
  title_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kLuminousCursor)));
  auto* close =
      forward_views::icon_button("close", brand::kMutedText, l.t("Close Tunnel Editor", "关闭隧道编辑器"), this);
  // Replaces the filled, rounded style that `icon_button` has just set, so this button shows only
  // its icon.
  close->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; }"));
  connect(close, &QToolButton::clicked, this, [this] { drawer_.close_editor(); });
  head->addWidget(title_, 1);
  head->addWidget(close);
  column->addLayout(head);

  // No SSH or peer host yet.
  empty_ = new QWidget(this);
  // `empty_` and `form_` share the column and `refresh` shows exactly one of them, depending on
  // whether the drawer has a host to forward through.
  auto* empty = new QVBoxLayout(empty_);
  empty->setContentsMargins(0, 4, 0, 4);
  empty->setSpacing(8);
  auto* none = plain_label(q(l.t("No SSH or Brisle hosts configured yet. Add an SSH or Brisle host first to create a "
                                 "tunnel.",
                                 "尚未配置 SSH 或 Brisle 主机。请先添加 SSH 或 Brisle 主机以创建隧道。")),
                           empty_);
  none->setWordWrap(true);
  none->setFont(font_px(11));
  none->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  auto* add = teal_button(empty_);
  add->setText(q(l.t("Add Host...", "添加主机…")));
  add->setIcon(brand::icon("add-circle", brand::kDeepNavyDark));
  connect(add, &QPushButton::clicked, this, [this] { drawer_.add_host(); });
  empty->addWidget(none);
  empty->addWidget(add, 0, Qt::AlignLeft);
  column->addWidget(empty_);

  form_ = new QWidget(this);
  auto* form = new QVBoxLayout(form_);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(10);
  column->addWidget(form_);

  // Tunnel mode.
  auto* mode = new QVBoxLayout;
  mode->setSpacing(4);
  auto* mode_caption = caption(form_);
  mode_caption->setText(q(l.t("Tunnel Mode", "隧道模式")));
  mode->addWidget(mode_caption);
  auto* segments = new QHBoxLayout;
  segments->setSpacing(0);
  auto* group = new QButtonGroup(this);
  const QString segment_style =
      QStringLiteral(
          "QPushButton { color: %1; background: %2; border: 1px solid %3; padding: 3px 8px; }"
          "QPushButton:checked { color: %4; background: %5; }")
          .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavyDark), brand::css(brand::kSubtleBorder),
               brand::css(brand::kDeepNavyDark), brand::css(brand::kSeaGlassTeal));
  // The order matters twice: it is the order on screen, and `refresh` compares the index in
  // `kinds_` with the numeric value of the draft's kind. Reordering this array or the enum alone
  // would light the wrong segment.
  const PortForwardKind kinds[] = {PortForwardKind::Local, PortForwardKind::Remote, PortForwardKind::Dynamic};
  for (int i = 0; i < 3; ++i) {
    kinds_[i] = new QPushButton(q(kind_segment_title(kinds[i], l)), form_);
    kinds_[i]->setCheckable(true);
    kinds_[i]->setFont(font_px(11, QFont::Medium));
    kinds_[i]->setStyleSheet(segment_style);
    group->addButton(kinds_[i]);
    segments->addWidget(kinds_[i], 1);
    // The kind is captured by value because `kinds` is gone once the constructor returns.
    // `clicked` comes from the user only, so the `setChecked` calls in `refresh` do not trigger
    // it.
    connect(kinds_[i], &QPushButton::clicked, this,
            [this, k = kinds[i]] { drawer_.edit_draft([k](Draft& d) { d.kind = k; }); });
  }
  peer_kind_ = new QPushButton(q(l.t("Local (-L) \u00B7 Brisle P2P", "本地 (-L) \u00B7 Brisle P2P")), form_);
  peer_kind_->setCheckable(true);
  peer_kind_->setChecked(true);
  peer_kind_->setStyleSheet(segment_style);
  segments->addWidget(peer_kind_, 1);
  mode->addLayout(segments);
  kind_help_ = plain_label(QString(), form_);
  kind_help_->setWordWrap(true);
  kind_help_->setFont(font_px(10));
  mode->addWidget(kind_help_);
  form->addLayout(mode);

  // Host and name.
  auto* host_caption = caption(form_);
  host_caption->setText(q(l.t("Host (Tunnel Via SSH / Brisle)", "主机（通过 SSH / Brisle 隧道）")));
  host_ = new QComboBox(form_);
  host_->setAccessibleName(host_caption->text());
  // `activated` is sent only when the user picks an entry, not when `refresh` sets the index. The
  // inner function refers to the local `id`, so `edit_draft` has to run it before returning; the
  // text field handlers below rely on the same thing.
  connect(host_, &QComboBox::activated, this, [this](int index) {
    const std::string id = host_->itemData(index).toString().toStdString();
    drawer_.edit_draft([&](Draft& d) { d.host_id = id; });
  });
  auto* name_caption = caption(form_);
  name_caption->setText(q(l.t("Name (Optional)", "名称（可选）")));
  // The placeholder is set separately because `field` takes a plain UTF-8 literal, while this one
  // has to be chosen by language.
  name_ = field("", false);
  name_->setPlaceholderText(
      q(l.t("e.g. Grafana, Internal Postgres, K8s Dashboard", "例如：Grafana、内网 Postgres、K8s 面板")));
  name_->setAccessibleName(name_caption->text());
  // `textEdited` is sent for typing but not for `setText`. With `textChanged` instead, each refill
  // in `refresh` would write to the draft again.
  connect(name_, &QLineEdit::textEdited, this,
          [this](const QString& t) { drawer_.edit_draft([&](Draft& d) { d.name = t.toStdString(); }); });
  for (QWidget* w : {static_cast<QWidget*>(host_caption), static_cast<QWidget*>(host_),
                     static_cast<QWidget*>(name_caption), static_cast<QWidget*>(name_)})
    form->addWidget(w);

  // The fields of the kind: a wide left field and a narrow right one per row.
  auto pair = [&](QLabel*& lc, QLineEdit*& le, QLabel*& rc, QLineEdit*& re, QToolButton** menu) {
    // The captions and fields are references to the card's member pointers, so each call fills in
    // four members and, if `menu` is given, a fifth. `refresh` uses these members without checking
    // them, so both calls below must happen in the constructor.
    auto* row = new QWidget(form_);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    auto* left = new QVBoxLayout;
    left->setSpacing(3);
    auto* cap_row = new QHBoxLayout;
    lc = caption(row);
    cap_row->addWidget(lc);
    cap_row->addStretch();
    // Only the bind row passes a menu pointer; the target row passes null and gets a caption
    // alone. With `InstantPopup` one press opens the menu, as the button has no action of its own.
    if (menu) {
      *menu = new QToolButton(row);
      (*menu)->setIcon(brand::icon("expand-circle", brand::kMutedText));
      (*menu)->setAutoRaise(true);
      (*menu)->setPopupMode(QToolButton::InstantPopup);
      (*menu)->setAccessibleName(q(drawer_.language().t("Bind Address Choices", "监听地址选项")));
      cap_row->addWidget(*menu);
    }
    left->addLayout(cap_row);
    le = field("", true);
    // The layout `left` is not yet attached to the row, so adding the field to it would not change
    // the parent at that point; the row is set as its parent directly.
    le->setParent(row);
    left->addWidget(le);
    auto* right = new QVBoxLayout;
    right->setSpacing(3);
    rc = caption(row);
    re = field("", true);
    re->setParent(row);
    // Both rows give the port the same fixed width, so the two port columns line up and the
    // address takes whatever is left.
    re->setFixedWidth(96);
    right->addWidget(rc);
    right->addWidget(re);
    h->addLayout(left, 1);
    h->addLayout(right);
    form->addWidget(row);
    return row;
  };
  // The returned row is dropped here since every kind has a bind address and port. The target row
  // below is kept in `target_row_` because `refresh` hides it for a dynamic forward.
  pair(bind_addr_caption_, bind_addr_, bind_port_caption_, bind_port_, &bind_menu_);
  auto* bind_menu = new QMenu(bind_menu_);
  for (const auto& choice : bind_address_choices()) {
    // The handler owns a copy of the value as a string, and it is the value, not the translated
    // label, that goes into the draft.
    bind_menu->addAction(q(l.t(choice.english, choice.chinese)), this, [this, v = std::string(choice.value)] {
      drawer_.edit_draft([&](Draft& d) { d.bind_addr = v; });
    });
  }
  bind_menu_->setMenu(bind_menu);
  target_row_ = pair(target_host_caption_, target_host_, target_port_caption_, target_port_, nullptr);
  connect(bind_addr_, &QLineEdit::textEdited, this,
          [this](const QString& t) { drawer_.edit_draft([&](Draft& d) { d.bind_addr = t.toStdString(); }); });
  // Ports enter the draft as the text typed, so an empty, half-typed or non-numeric port is kept
  // as it is and no number is parsed here.
  connect(bind_port_, &QLineEdit::textEdited, this,
          [this](const QString& t) { drawer_.edit_draft([&](Draft& d) { d.bind_port_text = t.toStdString(); }); });
  connect(target_host_, &QLineEdit::textEdited, this,
          [this](const QString& t) { drawer_.edit_draft([&](Draft& d) { d.target_host = t.toStdString(); }); });
  connect(target_port_, &QLineEdit::textEdited, this,
          [this](const QString& t) { drawer_.edit_draft([&](Draft& d) { d.target_port_text = t.toStdString(); }); });

  // Presets (local rules).
  presets_ = new QWidget(form_);
  auto* preset_row = new QHBoxLayout(presets_);
  preset_row->setContentsMargins(0, 0, 0, 0);
  preset_row->setSpacing(5);
  auto* preset_label = plain_label(q(l.t("Presets:", "预设：")), presets_);
  preset_label->setFont(font_px(9.5, QFont::Medium));
  preset_label->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  preset_row->addWidget(preset_label, 0, Qt::AlignTop);
  // The chips in as many rows as the drawer's width needs: in one scrolling row without a scroll
  // bar, those past the drawer's edge were cut off and could not be reached.
  auto* chips = new QWidget(presets_);
  auto* chip_rows = new QVBoxLayout(chips);
  chip_rows->setContentsMargins(0, 0, 0, 0);
  chip_rows->setSpacing(4);
  constexpr int kRowRoom = 270;  // the drawer's width less its margins and the "Presets:" label
  QHBoxLayout* chip_row = nullptr;
  int used = 0;
  for (const auto& preset : service_presets()) {
    auto* c = new QPushButton(q(l.t(preset.english_title, preset.chinese_title)), chips);
    c->setFont(font_px(9.5, QFont::DemiBold, true));
    c->setCursor(Qt::PointingHandCursor);
    c->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; "
                                    "border-radius: 4px; padding: 2px 5px; }")
                         .arg(brand::css(brand::kLuminousCursor), brand::css(brand::kDeepNavyDark),
                              brand::css(brand::kSubtleBorder)));
    // The handler keeps a reference to the preset, not a copy, so the list behind
    // `service_presets()` must live at least as long as this card.
    connect(c, &QPushButton::clicked, this, [this, &preset] { drawer_.apply_preset(preset); });
    // The width is asked for after the font and style are set, since both change the size hint.
    // With three chips 100 wide, the first leaves `used` at 105, the second fits (205) and leaves
    // 210, and the third would reach 310, over 270, so it starts a new row. A chip wider than 270
    // gets a row to itself.
    const int w = c->sizeHint().width();
    if (!chip_row || used + w > kRowRoom) {
      if (chip_row) chip_row->addStretch();
      chip_row = new QHBoxLayout;
      chip_row->setSpacing(5);
      chip_rows->addLayout(chip_row);
      used = 0;
    }
    chip_row->addWidget(c);
    // The 5 is the row's spacing set above; the two must change together or rows will break at the
    // wrong chip.
    used += w + 5;
  }
  // The loop adds the stretch only to a row it is leaving, so the last one gets it here. The check
  // covers an empty preset list, where no row was made.
  if (chip_row) chip_row->addStretch();
  preset_row->addWidget(chips, 1);
  form->addWidget(presets_);

  // Route preview.
  auto* route = new QFrame(form_);
  route->setObjectName(QStringLiteral("routePreview"));
  route->setStyleSheet(
      QStringLiteral("QFrame#routePreview { background: %1; border: 1px solid %2; border-radius: 6px; }")
          .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kSubtleBorder, 0.7)));
  auto* route_row = new QHBoxLayout(route);
  route_row->setContentsMargins(8, 6, 8, 6);
  route_row->setSpacing(6);
  route_left_ = plain_label(QString(), route);
  route_right_ = plain_label(QString(), route);
  route_left_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kLuminousCursor)));
  route_right_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kFrostText)));
  for (QLabel* x : {route_left_, route_right_}) x->setFont(font_px(10.5, QFont::Medium, true));
  auto* arrow = new QLabel(route);
  arrow->setPixmap(brand::icon("next", brand::kMutedText).pixmap(10, 10));
  route_row->addWidget(route_left_);
  route_row->addWidget(arrow);
  route_row->addWidget(route_right_);
  route_row->addStretch();
  form->addWidget(route);

  auto_start_ = new QCheckBox(form_);
  auto_start_->setFont(font_px(11, QFont::Medium));
  connect(auto_start_, &QCheckBox::clicked, this,
          [this](bool on) { drawer_.edit_draft([on](Draft& d) { d.auto_start = on; }); });
  form->addWidget(auto_start_);

  error_ = new QFrame(form_);
  error_->setObjectName(QStringLiteral("draftError"));
  error_->setStyleSheet(
      QStringLiteral("QFrame#draftError { background: %1; border-radius: 6px; } QLabel { color: %2; }")
          .arg(brand::css(brand::kProdCrimson, 0.14), brand::css(brand::kProdCrimson)));
  auto* error_row = new QHBoxLayout(error_);
  error_row->setContentsMargins(7, 7, 7, 7);
  error_row->setSpacing(6);
  auto* warn = new QLabel(error_);
  warn->setPixmap(brand::icon("alert-filled", brand::kProdCrimson).pixmap(11, 11));
  error_text_ = plain_label(QString(), error_);
  error_text_->setWordWrap(true);
  error_text_->setFont(font_px(10.5));
  // Aligned to the top so the icon stays beside the first line when a long error wraps.
  error_row->addWidget(warn, 0, Qt::AlignTop);
  error_row->addWidget(error_text_, 1);
  form->addWidget(error_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  auto* cancel = new QPushButton(q(l.t("Cancel", "取消")), form_);
  connect(cancel, &QPushButton::clicked, this, [this] { drawer_.close_editor(); });
  save_ = new QPushButton(form_);
  // Both save buttons take the same path; the argument says whether the rule is also to be
  // started.
  connect(save_, &QPushButton::clicked, this, [this] { drawer_.save_draft(false); });
  save_start_ = teal_button(form_);
  save_start_->setIcon(brand::icon("play-filled", brand::kDeepNavyDark));
  connect(save_start_, &QPushButton::clicked, this, [this] { drawer_.save_draft(true); });
  buttons->addWidget(cancel);
  buttons->addStretch();
  buttons->addWidget(save_);
  buttons->addWidget(save_start_);
  form->addLayout(buttons);

  // Nothing takes the focus when the editor opens; Return in a field saves nothing.
  setFocusPolicy(Qt::NoFocus);
}

// Safe to call at any time after construction: with no editor mode it returns before reading the
// draft. With no hosts it stops after switching to the hint, and the hidden form keeps its old
// contents until a later call finds a host.
void PortForwardEditorCard::refresh() {
  const auto& mode = *drawer_.editor_mode;
  if (!mode) return;
  const auto& l = drawer_.language();
  const Draft& d = *drawer_.draft;
  title_->setText(
      q(mode->is_create() ? l.t("New Port Forward", "新建端口转发") : l.t("Edit Port Forward", "编辑端口转发")));
  const auto hosts = drawer_.forward_hosts();
  empty_->setVisible(hosts.empty());
  form_->setVisible(!hosts.empty());
  if (hosts.empty()) return;

  const bool peer = drawer_.is_selected_draft_host_brisle();
  for (int i = 0; i < 3; ++i) {
    kinds_[i]->setVisible(!peer);
    // The button group is exclusive, so unchecking the current button has no effect by itself.
    // Going from Local to Dynamic, the `false` for Local is ignored, and the `true` for Dynamic
    // then clears it.
    kinds_[i]->setChecked(static_cast<int>(d.kind) == i);
  }
  // For a peer host one fixed segment stands in for the three. Only the display changes: the
  // draft's kind is not written here, and the captions below still follow `d.kind`.
  peer_kind_->setVisible(peer);
  kind_help_->setText(q(peer ? l.t("Brisle P2P hosts map remote localhost or intranet services to your local machine "
                                   "(-L).",
                                   "Brisle P2P 穿透主机支持将远端本机或内网服务映射至本机 localhost (-L)。")
                             : kind_helper_text(d.kind, l)));
  kind_help_->setStyleSheet(
      QStringLiteral("color: %1;").arg(brand::css(peer ? brand::kSeaGlassTeal : brand::kMutedText)));

  // The host menu: the store's forward hosts in order.
  {
    const QSignalBlocker block(host_);
    // The list is rebuilt only when a host's id, text or position, or the number of hosts,
    // differs, so an ordinary refresh does not clear it. The count is compared first, which keeps
    // `hosts[i]` in range. The text must be built exactly as in `addItem` below, or every refresh
    // would rebuild.
    bool same = host_->count() == static_cast<int>(hosts.size());
    for (int i = 0; same && i < host_->count(); ++i)
      same = host_->itemData(i).toString().toStdString() == hosts[i].id &&
             host_->itemText(i) == menu_text(host_menu_text(hosts[i]));
    if (!same) {
      host_->clear();
      for (const auto& h : hosts) host_->addItem(menu_text(host_menu_text(h)), q(h.id));
    }
    // Set even when the list was not rebuilt, as the draft's host may have changed. For an id that
    // is not in the list `findData` gives -1, and the box then shows no selection instead of a
    // wrong host.
    host_->setCurrentIndex(host_->findData(q(d.host_id)));
  }
  set_text_if_changed(name_, d.name);

  const bool local = d.kind == PortForwardKind::Local, remote = d.kind == PortForwardKind::Remote;
  auto label = [&](QLabel* cap, QLineEdit* e, const std::string& text, const char* placeholder) {
    cap->setText(q(text));
    e->setAccessibleName(q(text));
    e->setPlaceholderText(QString::fromUtf8(placeholder));
  };
  // The same four fields serve all kinds, so their captions, accessible names and placeholders
  // change together. A remote forward listens on the far side and targets a local service, the
  // reverse of a local one. The placeholders are examples only and never reach the draft.
  if (remote) {
    label(bind_addr_caption_, bind_addr_, l.t("Remote Bind Addr", "远程绑定地址"), "127.0.0.1");
    label(bind_port_caption_, bind_port_, l.t("Remote Port", "远程端口"), "9000");
    label(target_host_caption_, target_host_, l.t("Local Service Host", "本地服务主机"), "127.0.0.1");
    label(target_port_caption_, target_port_, l.t("Local Port", "本地端口"), "3000");
  } else if (local) {
    label(bind_addr_caption_, bind_addr_, l.t("Local Bind", "本地监听地址"), "127.0.0.1");
    label(bind_port_caption_, bind_port_, l.t("Local Port", "本地端口"), "8080");
    label(target_host_caption_, target_host_, l.t("Intranet Target Host", "内网目标主机"), "");
    target_host_->setPlaceholderText(q(l.t("127.0.0.1 or 10.0.1.25", "127.0.0.1 或 10.0.1.25")));
    label(target_port_caption_, target_port_, l.t("Target Port", "目标端口"), "80");
  } else {
    // A dynamic forward has no fixed target, so the target captions are left as they were; their
    // row is hidden just below.
    label(bind_addr_caption_, bind_addr_, l.t("Local SOCKS5 Bind", "本地 SOCKS5 监听地址"), "127.0.0.1");
    label(bind_port_caption_, bind_port_, l.t("SOCKS5 Port", "SOCKS5 端口"), "1080");
  }
  bind_menu_->setVisible(!remote);
  target_row_->setVisible(d.kind != PortForwardKind::Dynamic);
  presets_->setVisible(local);
  set_text_if_changed(bind_addr_, d.bind_addr);
  set_text_if_changed(bind_port_, d.bind_port_text);
  // Filled even while the row is hidden, so the draft's target is already in place when the user
  // switches back from Dynamic to Local.
  set_text_if_changed(target_host_, d.target_host);
  set_text_if_changed(target_port_, d.target_port_text);

  const auto preview = route_preview(d, drawer_.store().hosts_by_id(), l);
  route_left_->setText(q(preview.left));
  route_right_->setText(q(preview.right));
  auto_start_->setText(q(peer ? l.t("Auto-start when Brisle session connects", "Brisle 会话连接时自动启动")
                              : l.t("Auto-start when SSH session connects", "SSH 会话连接时自动启动")));
  auto_start_->setChecked(d.auto_start);
  const auto error = drawer_.shown_draft_error();
  error_->setVisible(error.has_value());
  // The text is cleared along with hiding the frame, so no old message remains in the label.
  error_text_->setText(q(error.value_or("")));

  const bool saving = *drawer_.is_saving_draft;
  save_->setText(q(saving ? l.t("Saving...", "保存中…") : l.t("Save", "保存")));
  // The label contains an ampersand, which Qt buttons read as a shortcut marker, hence `menu_text`
  // here; the accessible name below takes the plain text.
  save_start_->setText(menu_text(saving ? l.t("Starting...", "启动中…") : l.t("Save & Start", "保存并启动")));
  // The accessible names stay the same while saving, though the visible texts change to
  // "Saving..." and "Starting...".
  save_->setAccessibleName(q(l.t("Save", "保存")));
  save_start_->setAccessibleName(q(l.t("Save & Start", "保存并启动")));
  const bool enabled = drawer_.can_save();
  save_->setEnabled(enabled);
  save_start_->setEnabled(enabled);
}

}  // namespace quarrin::app
