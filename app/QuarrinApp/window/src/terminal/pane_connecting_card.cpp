#include "pane_connecting_card.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "pane_support.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/widgets/spinner.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/terminal/terminal_pane.hpp"

namespace quarrin::app::pane_detail {

ConnectingCard::ConnectingCard(TerminalPaneView& pane, const SessionInfo& s) : OverlayContent(nullptr), pane_(pane) {
  QFrame* card = nullptr;
  auto* col = centred_card(this, brand::kSubtleBorder, 440, &card);

  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(10);
  title_row->addWidget(new Spinner(brand::kLuminousCursor, card));
  title_ = text_label({}, 14, QFont::DemiBold, brand::kFrostText, card);
  title_row->addWidget(title_);
  env_ = new QWidget(card);
  env_->setLayout(new QHBoxLayout);
  env_->layout()->setContentsMargins(0, 0, 0, 0);
  title_row->addWidget(env_);
  title_row->addStretch(1);
  attempt_ = text_label({}, 10, QFont::DemiBold, brand::kWarnAmber, card, true);
  attempt_->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 8px;"
                                         " padding: 2px 7px; }")
                              .arg(brand::css(brand::kWarnAmber, 0.16), brand::css(brand::kWarnAmber, 0.4)));
  title_row->addWidget(attempt_);
  col->addLayout(title_row);

  address_ = text_label({}, 11, QFont::Normal, brand::kMutedText, card, true);
  col->addWidget(address_);
  auto* route = new QHBoxLayout;
  route->setSpacing(6);
  jump_ = text_label({}, 10, QFont::Medium, brand::kLuminousCursor, card);
  jump_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 5px; padding: 3px 7px; }")
                           .arg(brand::css(brand::kSeaGlassTeal, 0.16)));
  proxy_ = text_label({}, 10, QFont::Medium, brand::with_alpha(brand::kFrostText, 0.9), card);
  proxy_->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 5px;"
                                       " padding: 3px 7px; }")
                            .arg(brand::css(brand::kDeepNavyDark, 0.85), brand::css(brand::kSubtleBorder)));
  route->addWidget(jump_);
  route->addWidget(proxy_);
  route->addStretch(1);
  route_ = new QWidget(card);
  route_->setLayout(route);
  route->setContentsMargins(0, 0, 0, 0);
  col->addWidget(route_);

  auto* stage_box = new QFrame(card);
  stage_box->setObjectName(QStringLiteral("stageBox"));
  stage_box->setStyleSheet(QStringLiteral("QFrame#stageBox { background: %1; border: 1px solid %2;"
                                          " border-radius: 8px; }")
                               .arg(brand::css(brand::kDeepNavyDark, 0.75), brand::css(brand::kSubtleBorder, 0.8)));
  auto* stage_row = new QHBoxLayout(stage_box);
  stage_row->setContentsMargins(10, 8, 10, 8);
  auto* stage_col = new QVBoxLayout;
  stage_col->setSpacing(3);
  stage_ = text_label({}, 12, QFont::Medium, brand::kFrostText, stage_box);
  stage_->setObjectName(QStringLiteral("connectStage"));
  detail_ = text_label({}, 11, QFont::Normal, brand::kMutedText, stage_box, true);
  detail_->setWordWrap(true);
  stage_col->addWidget(stage_);
  stage_col->addWidget(detail_);
  stage_row->addLayout(stage_col, 1);
  elapsed_ = text_label({}, 11, QFont::Medium, brand::kMutedText, stage_box, true);
  stage_row->addWidget(elapsed_, 0, Qt::AlignTop);
  col->addWidget(stage_box);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  cancel_ = flat_button({}, brand::kFrostText, brand::css(brand::kDeepNavyDark, 0.9),
                        QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder), card);
  close_ = flat_button({}, brand::kMutedText, QStringLiteral("transparent"),
                       QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder, 0.7), card);
  buttons->addWidget(cancel_);
  buttons->addWidget(close_);
  col->addLayout(buttons);
  const std::uint32_t id = s.session_id;
  connect(cancel_, &QPushButton::clicked, this, [this, id] { pane_.cancel_session(id); });
  connect(close_, &QPushButton::clicked, this, [this, id] { pane_.close_current_pane(id); });
  // The clock redraws five times a second, only while the tab is on screen.
  ticker_.setInterval(200);
  connect(&ticker_, &QTimer::timeout, this, [this] { tick(); });
  ticker_.start();
}

void ConnectingCard::refresh(const SessionInfo& s) {
  auto& l = pane_.context().language;
  const auto host = pane_.resolve_host(&s);
  const HostItem* h = host ? &*host : nullptr;
  title_->setText(q(plain_line(h ? h->name : s.host_name)));
  // An unsaved target has no environment to show.
  const std::optional<HostEnv> env = pane::shown_environment(s, h);
  if (env != env_value_ || (env && !env_badge_)) {
    delete env_badge_;
    env_badge_ = env ? env_badge(*env, env_) : nullptr;
    if (env_badge_) env_->layout()->addWidget(env_badge_);
    env_value_ = env;
  }
  env_->setVisible(env.has_value());
  const auto attempt = pane::attempt_badge(s, l);
  attempt_->setVisible(attempt.has_value());
  attempt_->setText(q(attempt.value_or("")));
  const auto address = pane::target_address(s, h);
  address_->setVisible(address && !address->empty());
  address_->setText(q(address.value_or("")));
  const auto jump = pane::jump_label(h, pane_.context().store.hosts_by_id(), l);
  const auto proxy = pane::proxy_display_label(h, l);
  jump_->setVisible(jump.has_value());
  jump_->setText(q(jump.value_or("")));
  proxy_->setVisible(proxy.has_value());
  proxy_->setText(q(proxy.value_or("")));
  route_->setVisible(jump || proxy);
  const std::string stage = pane::stage_description(s, l);
  stage_->setText(q(stage));
  const auto detail = pane::stage_detail_line(s, stage);
  detail_->setVisible(detail.has_value());
  detail_->setText(q(detail.value_or("")));
  const auto& local = pane_.local();
  const bool cancelling = local.cancelling_session_id == s.session_id;
  const bool closing = local.closing_session_id == s.session_id;
  cancel_->setText(q(cancelling ? l.t("Cancelling…", "正在取消…") : l.t("Cancel", "取消")));
  cancel_->setEnabled(!cancelling && !closing);
  close_->setText(q(pane_.inputs().show_pane_chrome ? l.t("Close Pane", "关闭窗格") : l.t("Close Tab", "关闭标签页")));
  close_->setEnabled(!closing);
  backdrop_opacity = s.state == SessionState::Reconnecting ? 0.72 : 0.92;
  tick();
}

void ConnectingCard::tick() {
  if (!pane_.inputs().is_tab_visible) return;
  elapsed_->setText(q(pane::elapsed_label(pane_.local().connect_started_at, std::chrono::system_clock::now())));
}

}  // namespace quarrin::app::pane_detail
