#include "pane_header_bar.hpp"
#include "quarrin/app/records/session_ids.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QToolButton>

#include "pane_state_dot.hpp"
#include "pane_support.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/widgets/head_elided_label.hpp"
#include "quarrin/app/widgets/middle_elided_label.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/terminal/terminal_pane.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app::pane_detail {

HeaderBar::HeaderBar(TerminalPaneView& pane) : QWidget(&pane), pane_(pane) {
  setObjectName(QStringLiteral("paneHeader"));
  setAttribute(Qt::WA_StyledBackground, true);
  setFixedHeight(26);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(8);
  dot_ = new StateDot(this);
  empty_icon_ = new QLabel(this);
  empty_icon_->setPixmap(brand::icon("terminal", brand::kMutedText).pixmap(12, 12));
  title_ = new MiddleElidedLabel(this);
  QFont title_font = title_->font();
  title_font.setPixelSize(11);
  title_font.setWeight(QFont::DemiBold);
  title_->setFont(title_font);
  env_host_ = new QWidget(this);
  auto* env_row = new QHBoxLayout(env_host_);
  env_row->setContentsMargins(0, 0, 0, 0);
  cwd_ = new HeadElidedLabel(10, brand::kMutedText, this);
  cwd_->setObjectName(QStringLiteral("paneCwd"));
  ai_ = text_label({}, 10, QFont::DemiBold, brand::kLuminousCursor, this);
  ai_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; padding: 1px 5px; }")
                         .arg(brand::css(brand::kSeaGlassTeal, 0.2)));
  row->addWidget(dot_);
  row->addWidget(empty_icon_);
  row->addWidget(title_);
  row->addWidget(env_host_);
  row->addWidget(cwd_, 1);
  row->addWidget(ai_);
  // The badges and buttons keep their width; the host's name keeps its own where the row has room
  // for it, else gives way down to its first and last letters; what is left goes to the working
  // directory, which gives way first, or, when there is none, to the gap before the buttons.
  for (QWidget* w : {env_host_, static_cast<QWidget*>(ai_)})
    w->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  cwd_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addStretch(0);
  row->addSpacing(4);
  split_right_ = tool("split-right", [this] { pane_.split_current_pane(SplitAxis::Horizontal); });
  split_down_ = tool("split-down", [this] { pane_.split_current_pane(SplitAxis::Vertical); });
  close_ = tool("close", [this] { pane_.close_current_pane(pane_.inputs().session_id); });
  row->addWidget(split_right_);
  row->addWidget(split_down_);
  row->addWidget(close_);
}

void HeaderBar::refresh() {
  auto& l = pane_.context().language;
  const bool active = pane_.inputs().is_active_pane;
  setStyleSheet(QStringLiteral("QWidget#paneHeader { background: %1; border-bottom: 1px solid %2; }")
                    .arg(brand::css(active ? brand::kDeepNavy : brand::kDeepNavyDark),
                         brand::css(brand::kSubtleBorder, 0.25 * 4)));
  const SessionInfo* s = pane_.session();
  dot_->setVisible(s != nullptr);
  empty_icon_->setVisible(s == nullptr);
  std::optional<HostEnv> env;
  if (s) {
    const auto host = pane_.resolve_host(s);
    dot_->set_state(s->state);
    // The local shell's default name is Quarrin's own word, in the interface language.
    const bool default_local = !host && s->host_name == local_terminal::kDefaultDisplayName;
    title_->set_full_text(
        q(default_local && !host ? l.t("Local", "本地") : plain_line(host ? host->name : s->host_name)));
    brand::set_text_colour(title_, active ? brand::kFrostText : brand::kMutedText);
    env = pane::shown_environment(*s, host ? &*host : nullptr);
    // The directory the host reported (OSC 7): its own text, shown plain.
    const std::string cwd = plain_line(s->cwd.value_or(""));
    cwd_->set_text(q(cwd));
    cwd_->setVisible(!cwd.empty());
    ai_->setVisible(s->ai_attached);
    ai_->setText(QStringLiteral("✦ ") + q(plain_line(s->active_client_name.value_or("MCP"))));
  } else {
    title_->set_full_text(q(l.t("Empty Pane", "空窗格")));
    brand::set_text_colour(title_, brand::kMutedText);
    cwd_->setVisible(false);
    ai_->setVisible(false);
  }
  if (env != env_) {
    env_ = env;
    delete env_badge_;
    env_badge_ = env ? env_badge(*env, env_host_) : nullptr;
    if (env_badge_) env_host_->layout()->addWidget(env_badge_);
  }
  env_host_->setVisible(env.has_value());
  set_tip(split_right_, l.t("Split Right", "向右拆分"));
  set_tip(split_down_, l.t("Split Down", "向下拆分"));
  set_tip(close_, l.t("Close Pane", "关闭窗格"));
  fit();
}

void HeaderBar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  fit();
}

void HeaderBar::fit() {
  // A pane too narrow for the row, its name down to its first and last letters, draws it closer
  // first; narrower still, the split buttons give way (the toolbar and their keys split too), then
  // the state's dot (the pane's own card says a state that is not connected), before the name,
  // the badge or Close would be squeezed.
  auto* row = static_cast<QBoxLayout*>(layout());
  const auto space = [row](int gap, int edge) {
    row->setSpacing(gap);
    row->setContentsMargins(edge, 4, edge, 4);
  };
  const auto short_of_room = [this, row] { return row->minimumSize().width() > width(); };
  space(8, 8);
  for (QToolButton* b : {split_right_, split_down_}) b->setVisible(true);
  dot_->setVisible(pane_.session() != nullptr);
  if (short_of_room()) space(4, 3);
  if (short_of_room())
    for (QToolButton* b : {split_right_, split_down_}) b->setVisible(false);
  if (short_of_room()) dot_->setVisible(false);
}

void HeaderBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) pane_.pane_tap(true);
}

QToolButton* HeaderBar::tool(std::string_view symbol, std::function<void()> action) {
  auto* b = new QToolButton(this);
  b->setIcon(brand::icon(symbol, brand::kMutedText));
  b->setIconSize(QSize(12, 12));
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);
  b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 1px; }"));
  QObject::connect(b, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
  return b;
}

void HeaderBar::set_tip(QToolButton* b, const std::string& text) {
  b->setToolTip(plain_tooltip(text));
  b->setAccessibleName(q(text));
}

}  // namespace quarrin::app::pane_detail
