/*
 * Shows a strip above a terminal tab while an AI client is attached to its session, with buttons
 * to pause the agent, take over or interrupt. BannerTabContent wraps the real tab content,
 * forwards updates and visibility to it, and decides from the tab whether the banner is shown.
 * State then flows through set_state() into apply(), which turns it into texts, colours and a
 * pulsing dot by way of banner_look(). The buttons start coroutines on the store's guard and share
 * one working flag, so a banner runs one action at a time. with_collaboration_banner() adds the
 * wrapper to an existing tab factory.
 */
#include "quarrin/app/window/oversight/collaboration_banner.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/oversight/collaboration_banner_model.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

namespace {

// The two circles of the activity indicator: a 14 px disc at 25 % and an 8 px dot.
class ActivityDot : public QWidget {
 public:
  explicit ActivityDot(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }
  void set_colour(const QColor& c) {
    colour_ = c;
    update();
  }

 protected:
  // Both circles share a centre: the 8 px dot starts at 3 because (14 - 8) / 2 = 3.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(brand::with_alpha(colour_, 0.25));
    p.drawEllipse(QRectF(0, 0, 14, 14));
    p.setBrush(colour_);
    p.drawEllipse(QRectF(3, 3, 8, 8));
  }

 private:
  QColor colour_ = brand::kLuminousCursor;
};

// Makes a button without text or colours, which apply() sets on each pass. The parent owns it.
QPushButton* action_button(QWidget* parent, const char* name) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setFocusPolicy(Qt::NoFocus);  // the terminal below keeps the keyboard
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

CollaborationBanner::CollaborationBanner(ViewContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setObjectName(QStringLiteral("collaborationBanner"));
  name_for_screen_readers(this, "MCP collaboration", "MCP 协作");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 9, 14, 8);  // 2 px of the top line above the 7 px margin
  row->setSpacing(8);
  auto* dot = new ActivityDot(this);
  indicator_ = dot;
  // The animation drives this effect's opacity, so the dot fades without any fading code in its
  // own paintEvent(). setGraphicsEffect() hands the effect to the indicator.
  indicator_opacity_ = new QGraphicsOpacityEffect(indicator_);
  indicator_opacity_->setOpacity(1.0);
  indicator_->setGraphicsEffect(indicator_opacity_);
  pulse_ = new QPropertyAnimation(indicator_opacity_, "opacity", this);
  row->addWidget(indicator_);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("bannerTitle"));
  // Labels guess the format by default and would render text that looks like HTML. Plain text
  // shows names and commands literally, here and in the labels below that receive outside text.
  title_->setTextFormat(Qt::PlainText);
  row->addWidget(title_);
  auto* dot_text = new QLabel(QStringLiteral("\u00B7"), this);
  dot_text->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  row->addWidget(dot_text);
  client_ = new QLabel(this);
  client_->setObjectName(QStringLiteral("bannerClient"));
  client_->setTextFormat(Qt::PlainText);
  client_->setStyleSheet(
      QStringLiteral("color: %1; font-size: 12px; font-weight: 600;").arg(brand::css(brand::kFrostText)));
  row->addWidget(client_);
  paused_ = new QLabel(this);
  paused_->setTextFormat(Qt::PlainText);
  paused_->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 7px; padding: 1px 6px;"
                                        " font-size: 9px; font-weight: 700;")
                             .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kWarnAmber)));
  row->addWidget(paused_);
  running_caption_ = new QLabel(this);
  running_caption_->setTextFormat(Qt::PlainText);
  running_caption_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(brand::css(brand::kMutedText)));
  row->addWidget(running_caption_);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("bannerStatus"));
  status_->setTextFormat(Qt::PlainText);
  status_->setMinimumWidth(40);
  // Ignored makes the layout disregard the text's natural width, so a long command cannot widen
  // the banner. The stretch of 1 then gives this label the spare room, down to its 40 px minimum.
  QSizePolicy status_policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Hidden (paused, nothing running) it still takes the spare width: the chip and the buttons
  // keep their own sizes instead of sharing it.
  status_policy.setRetainSizeWhenHidden(true);
  status_->setSizePolicy(status_policy);
  row->addWidget(status_, 1);
  row->addSpacing(10);
  pause_ = action_button(this, "bannerPause");
  takeover_ = action_button(this, "bannerTakeover");
  interrupt_ = action_button(this, "bannerInterrupt");
  row->addWidget(pause_);
  row->addWidget(takeover_);
  row->addWidget(interrupt_);
  connect(pause_, &QPushButton::clicked, this, [this] { toggle_pause(); });
  connect(takeover_, &QPushButton::clicked, this, [this] { takeover(); });
  connect(interrupt_, &QPushButton::clicked, this, [this] { send_interrupt(); });
}

// Keeps copies, because the button handlers read the session id and the paused flag later, at
// click time.
void CollaborationBanner::set_state(std::uint32_t session_id, const McpBannerState& banner, bool tab_visible) {
  session_id_ = session_id;
  banner_ = banner;
  tab_visible_ = tab_visible;
  apply();
}

// Rewrites every changing part of the banner from the stored state, so it can run again at any
// time, including while an action is still under way.
void CollaborationBanner::apply() {
  const auto look = oversight::banner_look(banner_, tab_visible_, context_.language);
  // The cast holds because the constructor stores nothing but an ActivityDot in indicator_.
  static_cast<ActivityDot*>(indicator_)->set_colour(look.amber ? brand::kWarnAmber : brand::kLuminousCursor);
  title_->setText(q(look.title));
  title_->setAccessibleName(q(look.title));
  title_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: 700;")
                            .arg(brand::css(look.shown_as_paused ? brand::kWarnAmber : brand::kLuminousCursor)));
  client_->setText(q(look.client));
  client_->setAccessibleName(q(look.client));
  using Status = oversight::BannerLook::Status;
  paused_->setVisible(look.status == Status::Paused);
  paused_->setText(q(look.status_caption));
  running_caption_->setVisible(look.status == Status::Running);
  running_caption_->setText(look.status == Status::Running ? q(look.status_caption) : QString());
  status_->setVisible(look.status == Status::Running || look.status == Status::Tool);
  const QString status_text = q(look.status_text);
  // Cuts the text to the label's present width, with the same 40 px floor as its minimum. The
  // tooltip and the accessible name keep the full text.
  status_->setText(
      QFontMetrics(status_->font()).elidedText(status_text, Qt::ElideRight, std::max(40, status_->width())));
  status_->setAccessibleName(status_text);
  status_->setToolTip(status_text);
  status_->setStyleSheet(
      look.status == Status::Running
          ? QStringLiteral("color: %1; background: %2; border-radius: 5px; padding: 1px 6px;"
                           " font-family: monospace; font-size: 11px; font-weight: 500;")
                .arg(brand::css(brand::kPorcelainSurface), brand::css(brand::kDeepNavyDark, 0.75))
          : QStringLiteral("color: %1; font-family: monospace; font-size: 11px;").arg(brand::css(brand::kMutedText)));

  const QString pause_label = q(look.pause_label);
  pause_->setText(pause_label);
  pause_->setAccessibleName(
      q(look.resume ? context_.language.t("Resume", "恢复") : context_.language.t("Pause AI", "暂停 AI")));
  // Placeholders: text colour, background, border, weight and disabled text colour. The arg() call
  // with several strings fills them in one pass, so a percent sign inside an inserted value is not
  // taken for another placeholder.
  const QString button = QStringLiteral(
      "QPushButton { color: %1; background: %2; border: %3; border-radius: 6px; padding: 4px 9px;"
      " font-size: 11px; font-weight: %4; } QPushButton:disabled { color: %5; }");
  pause_->setStyleSheet(
      button.arg(brand::css(look.resume ? brand::kDeepNavyDark : brand::kFrostText),
                 brand::css(look.resume ? brand::kLuminousCursor : brand::kDeepNavyDark, look.resume ? 1.0 : 0.85),
                 QStringLiteral("0.75px solid ") + brand::css(brand::kSeaGlassTeal, 0.55), QStringLiteral("600"),
                 brand::css(brand::kMutedText, 0.6)));
  takeover_->setText(q(look.takeover_label));
  takeover_->setAccessibleName(q(context_.language.t("Takeover", "接管")));
  takeover_->setStyleSheet(button.arg(brand::css(brand::kFrostText), brand::css(brand::kWarnAmber, 0.24),
                                      QStringLiteral("0.75px solid ") + brand::css(brand::kWarnAmber, 0.65),
                                      QStringLiteral("600"), brand::css(brand::kMutedText, 0.6)));
  interrupt_->setText(q(look.interrupt_label));
  interrupt_->setAccessibleName(QStringLiteral("Ctrl+C"));
  interrupt_->setStyleSheet(button.arg(QStringLiteral("white"), brand::css(brand::kProdCrimson, 0.85),
                                       QStringLiteral("none"), QStringLiteral("700"),
                                       brand::css(brand::kMutedText, 0.6)));
  // A state update can arrive while a request is pending; going by working_ keeps the buttons
  // disabled until it ends.
  for (QPushButton* b : {pause_, takeover_, interrupt_}) b->setEnabled(!working_);
  sync_pulse(look.pulse);
}

// A running animation alone is not enough, since the short fade back to full opacity uses the same
// object. The pulse loops forever (-1), the fade once (1), so the sign of the loop count tells
// them apart.
bool CollaborationBanner::is_pulsing() const {
  return pulse_->state() == QAbstractAnimation::Running && pulse_->loopCount() < 0;
}

// Called on each apply(), so it acts only on a change; restarting the pulse at every update would
// make the dot jump. If the agent becomes active during the fade, is_pulsing() is false and the
// pulse starts over from full opacity.
void CollaborationBanner::sync_pulse(bool active) {
  if (active == is_pulsing()) return;
  pulse_->stop();
  if (active) {
    // Full to 35 % and back, each way 0.95 s, for as long as the agent is active here.
    indicator_opacity_->setOpacity(1.0);
    pulse_->setDuration(1900);
    pulse_->setKeyValues({{0.0, 1.0}, {0.5, 0.35}, {1.0, 1.0}});
    // The curve eases the whole loop, not each half. At 475 ms, a quarter of the way, it yields 2
    // * 0.25 * 0.25 = 0.125, a quarter of the first half, so the opacity is 1 - 0.65 * 0.25 =
    // 0.8375.
    pulse_->setEasingCurve(QEasingCurve::InOutQuad);
    pulse_->setLoopCount(-1);
  } else {
    pulse_->setDuration(150);
    // Removes the pulse's key at 0.5, which would otherwise send the fade through 35 % again.
    // Starting from the current opacity avoids a jump: a pulse stopped at 0.6 goes from 0.6 to 1
    // in 150 ms.
    pulse_->setKeyValues({});
    pulse_->setStartValue(indicator_opacity_->opacity());
    pulse_->setEndValue(1.0);
    pulse_->setEasingCurve(QEasingCurve::OutQuad);
    pulse_->setLoopCount(1);
  }
  pulse_->start();
}

// Sets the flag the handlers test and disables all three buttons together, so a takeover cannot
// start while a pause is pending.
void CollaborationBanner::set_working(bool working) {
  working_ = working;
  for (QPushButton* b : {pause_, takeover_, interrupt_}) b->setEnabled(!working_);
}

// Requests the opposite of the last known state: with banner_.paused false it calls pause_ai(id,
// true). banner_ itself is not touched here; it changes when set_state() delivers a new one.
// Session id 0 counts as no session.
void CollaborationBanner::toggle_pause() {
  if (working_ || session_id_ == 0) return;
  set_working(true);
  // The tab may be closed while the request is pending. The QPointer then becomes null, where a
  // plain this would dangle.
  QPointer<CollaborationBanner> self(this);
  // The coroutine receives its values as parameters, not captures: parameters are copied into its
  // frame, whereas captures would die with the temporary lambda at the first suspension. The
  // context goes in as a plain pointer and must outlive the request.
  context_.store.guard().spawn(
      [](ViewContext* c, std::uint32_t id, bool paused,
         QPointer<CollaborationBanner> self) -> boost::asio::awaitable<void> {
        try {
          co_await c->store.live().pause_ai(id, paused);
        } catch (...) {
          c->ui.toast_presenter().show_failure(
              oversight::pause_failed_toast(AppStore::describe(std::current_exception())));
        }
        // Placed after the try block so that the buttons come back after a failure as well as
        // after a success.
        if (self) self->set_working(false);
      }(&context_, session_id_, !banner_.paused, self),
      "pausing AI");
}

// Same pattern as toggle_pause(), but success is also announced with a toast.
void CollaborationBanner::takeover() {
  if (working_ || session_id_ == 0) return;
  set_working(true);
  QPointer<CollaborationBanner> self(this);
  context_.store.guard().spawn(
      [](ViewContext* c, std::uint32_t id, QPointer<CollaborationBanner> self) -> boost::asio::awaitable<void> {
        try {
          co_await c->store.live().takeover_session(id);
          // Reached only when the await did not throw, so a failed takeover shows just the failure
          // toast.
          c->ui.toast_presenter().show(oversight::takeover_done_toast());
        } catch (...) {
          c->ui.toast_presenter().show_failure(
              oversight::takeover_failed_toast(AppStore::describe(std::current_exception())));
        }
        if (self) self->set_working(false);
      }(&context_, session_id_, self),
      "taking over from AI");
}

// Acts on the session id held at the click. If the banner moves to another session meanwhile, the
// signal still goes to the first one.
void CollaborationBanner::send_interrupt() {
  if (working_ || session_id_ == 0) return;
  set_working(true);
  QPointer<CollaborationBanner> self(this);
  context_.store.guard().spawn(
      [](ViewContext* c, std::uint32_t id, QPointer<CollaborationBanner> self) -> boost::asio::awaitable<void> {
        try {
          co_await c->store.live().send_signal(id, SshSignal::SigInt);
          c->ui.toast_presenter().show(oversight::interrupt_done_toast());
        } catch (...) {
          c->ui.toast_presenter().show_failure(
              oversight::interrupt_failed_toast(AppStore::describe(std::current_exception())));
        }
        if (self) self->set_working(false);
      }(&context_, session_id_, self),
      "interrupting for AI");
}

void CollaborationBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRectF r = rect();
  QLinearGradient ground(r.topLeft(), r.topRight());
  ground.setColorAt(0, brand::kDeepNavy);
  ground.setColorAt(0.5, brand::with_alpha(brand::kSeaGlassTeal, 0.26));
  ground.setColorAt(1, brand::kDeepNavy);
  // The gradient is only 26 % opaque in the middle, so a solid fill goes beneath it to keep the
  // parent's background from showing through.
  p.fillRect(r, brand::kDeepNavy);
  p.fillRect(r, ground);
  QLinearGradient top(r.topLeft(), r.topRight());
  top.setColorAt(0, brand::kSeaGlassTeal);
  top.setColorAt(0.5, brand::kLuminousCursor);
  top.setColorAt(1, brand::kSeaGlassTeal);
  p.fillRect(QRectF(0, 0, r.width(), 2), top);
  p.fillRect(QRectF(0, r.height() - 1, r.width(), 1), brand::with_alpha(brand::kSeaGlassTeal, 0.4));
}

// ---- the tab content around it ------------------------------------------------------------------

BannerTabContent::BannerTabContent(ViewContext& context, const TerminalTab& tab, TabContent* inner, QWidget* parent)
    : TabContent(parent), tab_(tab), inner_(inner) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  banner_ = new CollaborationBanner(context, this);
  column->addWidget(banner_);
  // Reparenting makes this wrapper the owner of the inner content, which must not be null.
  inner_->setParent(this);
  column->addWidget(inner_, 1);
  apply();
}

// The tab is stored because apply() also runs on visibility changes, when no tab is passed in.
void BannerTabContent::update_tab(const TerminalTab& tab) {
  tab_ = tab;
  inner_->update_tab(tab);
  apply();
}

void BannerTabContent::set_tab_visible(bool visible) {
  visible_ = visible;
  inner_->set_tab_visible(visible);
  apply();
}

// mcp_banner is dereferenced without a test of its own, so banner_session() must return a session
// only for a tab that has one. Without a session the banner is hidden and keeps its last state.
void BannerTabContent::apply() {
  const auto session = oversight::banner_session(tab_);
  banner_->setVisible(session.has_value());
  if (session) banner_->set_state(*session, *tab_.mcp_banner, visible_);
}

// Returns a factory with the same signature, so callers need not know about the banner. The inner
// content is created with no parent, since its wrapper does not exist yet and adopts it in the
// constructor.
TabContentFactory with_collaboration_banner(TabContentFactory inner) {
  return [inner = std::move(inner)](ViewContext& context, const TerminalTab& tab, QWidget* parent) -> TabContent* {
    auto* wrapper = new BannerTabContent(context, tab, inner(context, tab, nullptr), parent);
    return wrapper;
  };
}

}  // namespace quarrin::app
