/*
 * Shows a modal sheet for one launch request from outside and passes the user's answer to the
 * launch coordinator. The constructor puts the current request into the sheet model, lays the
 * sheet out once for it, and then watches the pending queue. A queue change updates only the
 * counted texts, in refresh_queue. Buttons and keys both ask the model for an answer, and `answer`
 * turns that into a coordinator call. The sheet does not close itself there: that follows from the
 * request leaving the queue.
 */
#include "quarrin/app/window/launch/launch_guard_sheet.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/launch/launch_coordinator.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

namespace G = launch_guard;


// Crimson is returned after the switch, so a value that matches no case also gets the most severe
// colour here.
QColor tint(G::Tint t) {
  switch (t) {
    case G::Tint::SeaGlassTeal: return brand::kSeaGlassTeal;
    case G::Tint::WarnAmber: return brand::kWarnAmber;
    case G::Tint::ProdCrimson: break;
  }
  return brand::kProdCrimson;
}

// Text from outside is never read as markup.
QLabel* plain(const QString& text, QWidget* parent, bool selectable = false) {
  auto* label = new QLabel(parent);
  // Set before the text, because a label's default format guesses from the content and would
  // render something like `<b>x</b>` as bold.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QFont mono() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

// The corner radius and padding are part of the label's own style, so the capsule grows with its
// text and needs no box around it.
QLabel* capsule(const QString& text, const QColor& fg, const QColor& bg, QWidget* parent, bool monospace = false) {
  QLabel* label = plain(text, parent);
  if (monospace) label->setFont(mono());
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; padding: 2px 8px; }")
                           .arg(brand::css(fg), brand::css(bg)));
  return label;
}

// The fixed size keeps a long text in the same row from squeezing the icon.
QLabel* guard_icon_label(std::string_view symbol, const QColor& colour, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(brand::icon(symbol, colour).pixmap(size, size));
  label->setFixedSize(size, size);
  return label;
}

QFrame* guard_divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kSubtleBorder)));
  return line;
}

}  // namespace

// The order matters: build reads the request from the model, and refresh_queue, which the observer
// calls, writes to labels that build creates. With no current request the model stays empty, and
// both methods return early.
LaunchGuardSheet::LaunchGuardSheet(ExternalLaunchCoordinator& launches, LanguageStore& language, QWidget* window)
    : QDialog(window), launches_(launches), language_(language) {
  setObjectName(QStringLiteral("launch-guard"));
  // Blocks the window the sheet belongs to, not the whole application.
  setWindowModality(Qt::WindowModal);
  setFixedWidth(580);
  brand::fill_background(this, brand::kDeepNavyDark);
  if (auto request = launches_.current_request())
    model_.show(*request, static_cast<std::int64_t>(launches_.pending_approval_queue->size()));
  build();
  // The callback captures `this`, so the subscription must not outlive the sheet; it is held as a
  // member for that reason.
  queue_subscription_ = launches_.pending_approval_queue.observe([this](const auto&) { refresh_queue(); });
}

// Runs once, from the constructor, since a widget takes only one root layout. The texts stay in
// the language current at this moment; refresh_queue alone reads the language again, for the two
// counted texts.
void LaunchGuardSheet::build() {
  const UiLanguage lang = LanguageStore::current();
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(20, 18, 20, 16);
  root->setSpacing(12);
  // Past this point the request is taken to exist. On this early return the queue capsule and the
  // block-all button are not created, which is why refresh_queue begins with the same check.
  if (!model_.request()) return;
  const ExternalLaunchRequest& request = *model_.request();
  const G::Texts texts = G::texts(request, lang);
  const G::RiskPresentation risk = G::risk_presentation(request.risk, lang);
  // One colour, taken from the risk, runs through the shield, the risk badge, the command's border
  // and the reasons, so they cannot disagree.
  const QColor colour = tint(risk.colour);
  // The payload's type decides the middle of the sheet: a local command gets a scrollable preview,
  // anything else a destination box.
  const bool local = std::holds_alternative<LocalCommandLaunchSpec>(request.payload);
  setWindowTitle(q(texts.window_title));
  setAccessibleName(q(texts.window_title));

  // Header: the shield tile, the title with the queue capsule, the subtitle.
  auto* header = new QHBoxLayout;
  auto* tile = new QLabel(this);
  tile->setPixmap(brand::icon(risk.shield_icon, colour).pixmap(26, 26));
  tile->setAlignment(Qt::AlignCenter);
  tile->setFixedSize(42, 42);
  tile->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 10px; }")
                          .arg(brand::css(colour, 0.15), brand::css(colour, 0.6)));
  header->addWidget(tile, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  auto* title_row = new QHBoxLayout;
  QLabel* title = plain(q(texts.window_title), this);
  QFont title_font = title->font();
  title_font.setPixelSize(16);
  title_font.setBold(true);
  title->setFont(title_font);
  title_row->addWidget(title);
  // Created empty; refresh_queue at the end of build gives it its text or hides it.
  capsule_ = capsule({}, brand::kWarnAmber, brand::with_alpha(brand::kWarnAmber, 0.18), this);
  capsule_->setObjectName(QStringLiteral("launch-guard-queue"));
  title_row->addWidget(capsule_);
  title_row->addStretch();
  titles->addLayout(title_row);
  QLabel* subtitle = plain(q(texts.subtitle), this);
  subtitle->setWordWrap(true);
  brand::set_text_colour(subtitle, brand::kMutedText);
  titles->addWidget(subtitle);
  header->addLayout(titles, 1);
  root->addLayout(header);
  root->addWidget(guard_divider(this));

  // Badges: origin, protocol, risk, caller.
  auto* badges = new QHBoxLayout;
  const G::OriginBadge origin = G::origin_badge(request.origin, lang);
  // This badge is a box with its own row because it pairs an icon with a text, which capsule
  // cannot do. The style names `#origin`, so the object name has to match it, and the two labels
  // inside do not get a background of their own.
  auto* origin_box = new QWidget(this);
  auto* origin_row = new QHBoxLayout(origin_box);
  origin_row->setContentsMargins(8, 2, 8, 2);
  origin_row->setSpacing(4);
  origin_row->addWidget(guard_icon_label(origin.icon, brand::kSeaGlassTeal, 14, origin_box));
  QLabel* origin_text = plain(q(origin.label), origin_box);
  brand::set_text_colour(origin_text, brand::kSeaGlassTeal);
  origin_row->addWidget(origin_text);
  origin_box->setObjectName(QStringLiteral("origin"));
  origin_box->setStyleSheet(
      QStringLiteral("#origin { background: %1; border-radius: 8px; }").arg(brand::css(brand::kSeaGlassTeal, 0.15)));
  badges->addWidget(origin_box);
  badges->addWidget(
      capsule(q(protocol_label(request, lang)).toUpper(), brand::kFrostText, brand::kDeepNavyElevated, this, true));
  // A solid badge is white text on the full risk colour; otherwise the text has the risk colour
  // and the background is the same colour at 16 percent.
  const QColor risk_fg = risk.solid_badge ? QColor(Qt::white) : colour;
  const QColor risk_bg = risk.solid_badge ? colour : brand::with_alpha(colour, 0.16);
  badges->addWidget(capsule(QStringLiteral("\u25cf ") + q(texts.risk_badge), risk_fg, risk_bg, this));
  if (auto caller = G::caller_label(request)) {
    auto* label = new ElidedLabel(this);
    label->setText(q(*caller));
    label->setFont(mono());
    // The tooltip carries the whole caller text for when the label is cut.
    label->setToolTip(plain_tooltip(*caller));
    brand::set_text_colour(label, brand::kMutedText);
    // The rest of the row: a program's name and PID are cut only when the sheet has no more room.
    badges->addWidget(label, 1);
  } else {
    // With no caller label to take the spare width, the stretch takes it and keeps the badges at
    // the left.
    badges->addStretch();
  }
  root->addLayout(badges);

  // What it would open or run.
  if (local) {
    auto* heading = new QHBoxLayout;
    heading->addWidget(guard_icon_label("terminal", brand::kWarnAmber, 16, this));
    QLabel* h = plain(q(texts.preview_heading), this);
    brand::set_text_colour(h, brand::kWarnAmber);
    heading->addWidget(h);
    heading->addStretch();
    QLabel* never = plain(q(texts.never_trusted), this);
    brand::set_text_colour(never, brand::kProdCrimson);
    heading->addWidget(never);
    root->addLayout(heading);
    auto* preview = new QPlainTextEdit(this);
    preview->setObjectName(QStringLiteral("launch-guard-command"));
    preview->setReadOnly(true);
    // A long line is not wrapped, so a line on screen is a line of the text. The scroll bars are
    // always on, which makes it plain that the command can be longer than the part in view.
    preview->setLineWrapMode(QPlainTextEdit::NoWrap);
    preview->setPlainText(q(G::command_preview_text(request, lang)));
    preview->setFont(mono());
    preview->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    preview->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next control, so keyboard users do not get stuck in the preview.
    preview->setTabChangesFocus(true);
    preview->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #081820; color: %1; border: 1px solid %2; "
                                          "border-radius: 6px; }")
                               .arg(brand::css(brand::kFrostText), brand::css(colour, 0.7)));
    // Without wrapping, one text block is one line, so the block count gives the height. It is
    // kept between 84 and 150 pixels: at a line spacing of 16, one line comes to 44 and becomes
    // 84, five lines give 108, and ten come to 188 and become 150. The font is set earlier because
    // the spacing is measured from it.
    const int lines = static_cast<int>(preview->document()->blockCount());
    const int line_height = preview->fontMetrics().lineSpacing();
    preview->setFixedHeight(std::clamp(lines * line_height + 28, 84, 150));
    root->addWidget(preview);
  } else {
    QLabel* caption = plain(q(texts.destination_caption), this);
    brand::set_text_colour(caption, brand::kMutedText);
    root->addWidget(caption);
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("destination"));
    box->setStyleSheet(QStringLiteral("#destination { background: %1; border-radius: 8px; }")
                           .arg(brand::css(brand::kDeepNavyElevated)));
    auto* column = new QVBoxLayout(box);
    auto* target_row = new QHBoxLayout;
    target_row->addWidget(guard_icon_label(G::destination_icon(request), brand::kSeaGlassTeal, 18, box), 0,
                          Qt::AlignTop);
    // Selectable, so the target can be copied out with the mouse.
    QLabel* target = plain(q(target_display_string(request)), box, true);
    target->setObjectName(QStringLiteral("launch-guard-target"));
    QFont bold = mono();
    bold.setBold(true);
    target->setFont(bold);
    target->setWordWrap(true);
    // Two lines and 4 pixels, measured after the bold font is set: a line spacing of 17 gives 38.
    target->setMaximumHeight(target->fontMetrics().lineSpacing() * 2 + 4);
    target_row->addWidget(target, 1);
    column->addLayout(target_row);
    // The summary and the detail below it are optional, and each adds its line only when the
    // request yields one.
    if (auto summary = G::summary_line(request)) {
      auto* line = new ElidedLabel(box);
      line->setText(q(*summary));
      line->setFont(mono());
      brand::set_text_colour(line, brand::kMutedText);
      column->addWidget(line);
    }
    if (auto detail = G::detail_line(request)) {
      QString text = q(detail->primary);
      if (detail->secondary) text += QStringLiteral("  ") + q(*detail->secondary);
      QLabel* d = plain(text, box);
      brand::set_text_colour(d, brand::kMutedText);
      column->addWidget(d);
    }
    root->addWidget(box);
  }

  // Why it is risky.
  if (!request.risk_reasons.empty()) {
    QLabel* reasons_title = plain(q(texts.reasons_title), this);
    brand::set_text_colour(reasons_title, colour);
    root->addWidget(reasons_title);
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("reasons"));
    // Limited to `#reasons`, so the border is drawn round the box and not round each label in it.
    box->setStyleSheet(QStringLiteral("#reasons { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(brand::css(colour, 0.10), brand::css(colour, 0.35)));
    auto* column = new QVBoxLayout(box);
    for (const auto& reason : request.risk_reasons) {
      auto* row = new QHBoxLayout;
      row->addWidget(guard_icon_label(risk.reason_icon, colour, 14, box), 0, Qt::AlignTop);
      QLabel* text = plain(q(launch_guard::risk_reason_text(reason, lang)), box);
      text->setWordWrap(true);
      row->addWidget(text, 1);
      column->addLayout(row);
    }
    root->addWidget(box);
  }

  // What the file asked for that is not done, as information beside the reasons.
  if (!request.ignored_settings.empty()) {
    QLabel* ignored_title = plain(q(texts.ignored_title), this);
    brand::set_text_colour(ignored_title, brand::kMutedText);
    root->addWidget(ignored_title);
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("ignored"));
    // Uses the muted colour where the reasons use the risk colour, so these notes do not read as
    // further risks.
    box->setStyleSheet(QStringLiteral("#ignored { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(brand::css(brand::kMutedText, 0.08), brand::css(brand::kMutedText, 0.30)));
    auto* column = new QVBoxLayout(box);
    for (const auto& note : request.ignored_settings) {
      auto* row = new QHBoxLayout;
      row->addWidget(guard_icon_label("info-filled", brand::kMutedText, 14, box), 0, Qt::AlignTop);
      QLabel* text = plain(q(note), box);
      text->setWordWrap(true);
      row->addWidget(text, 1);
      column->addLayout(row);
    }
    root->addWidget(box);
  }

  // The box appears only when the request has a host that can be trusted. Without it nothing calls
  // set_always_trust_domain, and the model's flag stays as it was.
  if (auto host = G::trust_host(request)) {
    trust_ = new QCheckBox(q(texts.trust_label) + q(*host), this);
    trust_->setObjectName(QStringLiteral("launch-guard-trust"));
    trust_->setIcon(brand::icon("shield-check", brand::kSeaGlassTeal));
    trust_->setToolTip(q(G::trust_tooltip(*host, lang)));
    // Ticking the box changes only the model. The choice reaches the coordinator with an approval;
    // denying leaves it unused.
    connect(trust_, &QCheckBox::toggled, this, [this](bool on) { model_.set_always_trust_domain(on); });
    root->addWidget(trust_);
  }

  root->addWidget(guard_divider(this));
  auto* footer = new QHBoxLayout;
  block_all_ = new QPushButton(this);
  // None of the three buttons is auto-default, so Enter cannot press one by way of the dialog.
  // Space still presses the button that has the focus.
  block_all_->setAutoDefault(false);
  block_all_->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(brand::css(brand::kProdCrimson)));
  connect(block_all_, &QPushButton::clicked, this, [this] { answer(model_.deny_all()); });
  footer->addWidget(block_all_);
  footer->addStretch();
  auto* deny = new QPushButton(q(texts.deny) + QStringLiteral("   ") + q(texts.deny_hint), this);
  deny->setObjectName(QStringLiteral("launch-guard-deny"));
  deny->setAutoDefault(false);
  // The click asks the model for its answer, as the keys do, so both routes end in the same call.
  connect(deny, &QPushButton::clicked, this, [this] { answer(model_.deny()); });
  footer->addWidget(deny);
  auto* approve = new QPushButton(brand::icon(texts.approve_icon, Qt::white),
                                  q(texts.approve) + QStringLiteral("   ") + q(texts.approve_hint), this);
  approve->setObjectName(QStringLiteral("launch-guard-approve"));
  approve->setAutoDefault(false);
  approve->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; "
                                        "padding: 5px 14px; font-weight: bold; }")
                             .arg(brand::css(tint(risk.approve_tint))));
  // The model's answer to an approval also carries the trust choice, so the button does not read
  // the check box itself.
  connect(approve, &QPushButton::clicked, this, [this] { answer(model_.approve()); });
  footer->addWidget(approve);
  root->addLayout(footer);
  // Has to come last, as it fills the capsule and the block-all button made above.
  refresh_queue();
}

// Called at the end of build and on each change of the queue. The request is shown again
// unchanged, with the new count.
void LaunchGuardSheet::refresh_queue() {
  if (!model_.request()) return;
  const auto count = static_cast<std::int64_t>(launches_.pending_approval_queue->size());
  // Only the count changes here: a new head gets a sheet of its own.
  model_.show(*model_.request(), count);
  const UiLanguage lang = LanguageStore::current();
  // No text means the count gives nothing to say, and the capsule is then hidden; the block-all
  // button follows the same rule.
  const auto capsule_text = G::queue_capsule(count, lang);
  capsule_->setText(capsule_text ? q(*capsule_text) : QString());
  capsule_->setVisible(capsule_text.has_value());
  const auto block_text = G::block_all_title(count, lang);
  block_all_->setText(block_text ? q(*block_text) : QString());
  block_all_->setVisible(block_text.has_value());
}

// Translates the Qt key into one of the model's keys and lets the model decide, so the rule for
// which key answers what is kept out of the widget.
void LaunchGuardSheet::keyPressEvent(QKeyEvent* event) {
  using Key = G::SheetModel::Key;
  Key key = Key::Other;
  // The mask leaves out the keypad flag. Ctrl+Shift+Enter on the number pad carries that flag and
  // would otherwise fail the exact comparison below.
  const auto mods = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
  if (event->key() == Qt::Key_Escape) {
    key = Key::Escape;
  } else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // The modifiers must match exactly: Return alone, Ctrl+Return and Ctrl+Shift+Alt+Return all
    // count as plain Return.
    key = mods == (Qt::ControlModifier | Qt::ShiftModifier) ? Key::CtrlShiftReturn : Key::Return;
  }
  const auto result = model_.key(key);
  if (result.kind != G::SheetModel::Answer::Kind::None) {
    answer(result);
    event->accept();
    return;
  }
  // Plain Return has no default button to press; other keys go to the focused control.
  if (key == Key::Return) {
    // Accepted here so that it goes no further, neither to QDialog's own Enter handling nor to the
    // parent.
    event->accept();
    return;
  }
  // QDialog rejects itself on Escape, so the model is asked first and Escape comes here only if it
  // gave no answer.
  QDialog::keyPressEvent(event);
}

void LaunchGuardSheet::answer(const G::SheetModel::Answer& answer) {
  using Kind = G::SheetModel::Answer::Kind;
  if (!model_.request()) return;
  // The id is copied out before the coordinator is called, since that call takes the request off
  // the queue and can lead to this sheet being closed. For the same reason nothing here touches
  // the model after the switch.
  const Uuid id = model_.request()->id;
  // The coordinator takes the request off the queue; the sheet coordinator then closes this sheet
  // and opens one for the next request, if any.
  switch (answer.kind) {
    case Kind::Approve: launches_.approve_request(id, answer.always_trust_domain); break;
    case Kind::Deny: launches_.deny_request(id); break;
    // Takes no id: it denies what is pending in the whole queue, this request included.
    case Kind::DenyAll: launches_.deny_all_pending_requests(); break;
    case Kind::None: break;
  }
}

}  // namespace quarrin::app
