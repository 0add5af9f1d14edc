/*
 * Assembles one session's pane from a canvas borrowed from a shared pool, a control bar, a
 * connecting or failure overlay, an outline and a pill for marked text. Store and UI changes reach
 * redraw() through the refresher; it mounts the canvas, pushes the effective settings into it,
 * rebuilds overlay and bar, lays them out with place() and then updates keyboard focus. While the
 * session lives in an external window, the tab's pane shows a placeholder instead. Overlay and
 * placeholder are kept while a string key built from their inputs stays the same. Actions that
 * wait run as coroutines that hold the pane weakly or not at all.
 */
#include "quarrin/app/window/rdp/rdp_pane.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "terminal/pane_outline.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/rdp/rdp_control_bar.hpp"
#include "quarrin/app/rdp/rdp_external_chrome.hpp"
#include "quarrin/app/rdp/rdp_pane_rules.hpp"
#include "quarrin/app/rdp/rdp_peer_fallback.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/rdp/rdp_view_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/rdp/store_ops.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/widgets/badges.hpp"
#include "quarrin/app/window/rdp/rdp_canvas.hpp"
#include "quarrin/app/window/rdp/rdp_external_window.hpp"
#include "quarrin/app/window/rdp/rdp_surface_pool.hpp"
#include "rdp_canvas_focus.hpp"
#include "rdp_pane_support.hpp"

namespace quarrin::app {

using namespace rdp_pane_view;

// The id alone is tested first, so an id of the RDP kind is accepted even when the store holds no
// such session. Other ids need a store entry whose protocol is Rdp; no id gives false.
bool is_rdp_pane_session(const AppStore& store, std::optional<std::uint32_t> id) {
  if (!id) return false;
  if (is_rdp_session_id(*id)) return true;
  auto it = store.sessions->find(*id);
  return it != store.sessions->end() && it->second.protocol == HostProtocol::Rdp;
}

RdpPaneView::RdpPaneView(ViewContext& context, PaneInputs inputs, QWidget* parent)
    : QWidget(parent),
      context_(context),
      inputs_(inputs),
      focus_(new RdpCanvasFocusHost(this)),
      timer_(new QTimer(this)),
      refresher_(this, [this] { redraw(); }) {
  setObjectName(QStringLiteral("rdpPane"));
  brand::fill_background(this, brand::kDeepNavyDark);
  body_ = new QWidget(this);
  brand::fill_background(body_, brand::kDeepNavyDark);
  outline_ = new pane_detail::Outline(this);
  // Once a second, for the elapsed label only; rebuild_overlay() starts the timer with the
  // connecting overlay and stops it when that overlay goes.
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, [this] { tick(); });
  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.store.pending_rdp_cert_prompt);
  refresher_.watch(context_.rdp_views.pane_overrides().overrides_by_session);
  refresher_.watch(context_.language.language);
  // Sheets, drawers and the quick switcher decide whether the canvas may take the keyboard.
  refresher_.watch_signal(context_.ui.changed);
  refresher_.watch(context_.rdp_views.external_windows().detached_session_ids);
  refresher_.watch(context_.rdp_views.external_windows().full_screen_session_ids);
  if (auto metrics = context_.store.rdp().metrics_store()) {
    refresher_.watch(metrics->metrics);
    refresher_.watch(metrics->tunnels);
    refresher_.watch(metrics->degraded_sessions);
  }
  // The first redraw comes last because it already uses body_, outline_ and timer_.
  redraw();
}

// The canvas has to leave body_ before QWidget's destructor deletes the children, or the pool's
// canvas would be deleted along with this pane.
RdpPaneView::~RdpPaneView() { release_canvas(); }

// The pointer leads into the store's map, so it must not be kept across a change of the sessions
// or a co_await; the coroutines below take the session id instead.
const SessionInfo* RdpPaneView::session() const {
  if (!inputs_.session_id) return nullptr;
  auto it = context_.store.sessions->find(*inputs_.session_id);
  return it == context_.store.sessions->end() ? nullptr : &it->second;
}

std::optional<HostItem> RdpPaneView::host() const {
  const SessionInfo* s = session();
  return s ? context_.store.resolved_host(s->host_id) : std::nullopt;
}

void RdpPaneView::set_inputs(const PaneInputs& next) {
  if (next == inputs_) return;
  inputs_ = next;
  redraw();
}

// Hides and detaches the canvas only if it still sits in this pane's body_. Another pane may have
// reparented it meanwhile, and hiding it then would blank the pane that now shows it. Pending
// focus work is cancelled first, even when there is no canvas.
void RdpPaneView::release_canvas() {
  focus_->cancel();
  if (!canvas_) return;
  if (canvas_->parent() == body_) {
    canvas_->hide();
    canvas_->setParent(nullptr);
  }
  canvas_ = nullptr;
}

bool RdpPaneView::detached() const {
  return inputs_.session_id &&
         context_.rdp_views.external_windows().detached_session_ids->contains(*inputs_.session_id);
}

// Final: once retired_ is set, redraw() returns at once, so a late store change cannot mount the
// canvas here again. A second call does nothing.
void RdpPaneView::retire() {
  if (retired_) return;
  retired_ = true;
  timer_->stop();
  release_canvas();
}

// Makes canvas_ the pool's canvas for the current session, letting go of the previous one if it
// differs. Without a pool or a session id the pane ends up with no canvas.
void RdpPaneView::mount_canvas() {
  RdpSurfacePool* pool = context_.rdp_surfaces;
  RdpCanvasView* wanted = pool && inputs_.session_id ? pool->canvas(*inputs_.session_id) : nullptr;
  if (wanted != canvas_) {
    release_canvas();
    canvas_ = wanted;
  }
  if (!canvas_) return;
  canvas_->set_external_window(inputs_.is_external_window);
  // Only a visible pane takes the canvas into its body_; a hidden one leaves it with its present
  // parent, so a background tab does not pull it away from the pane showing it.
  const bool visible = inputs_.is_tab_visible;
  if (visible && canvas_->parent() != body_) {
    // Borrowed from another pane (a split moved the session) or from the pool.
    canvas_->setParent(body_);
  }
  if (canvas_->parent() == body_) {
    canvas_->setGeometry(body_->rect());
    canvas_->setVisible(visible);
  }
  // Read before set_tab_visible() overwrites it, since the pool is told about the change from
  // hidden to visible.
  const bool was_visible = canvas_->is_tab_visible();
  canvas_->set_tab_visible(visible);
  if (visible && !was_visible) pool->notify_canvas_visible(canvas_->session_id());
  // A canvas that already counted as visible makes no such change, so an empty warm order is a
  // second reason to tell the pool.
  if (visible && was_visible && pool->warm_order().empty()) pool->notify_canvas_visible(canvas_->session_id());
}

// Brings the whole pane in line with the store and inputs_, and may be called at any time. The
// order matters: the state change is handled first because it resets flags that go into the
// overlay's key, and focus comes last because it depends on the canvas mounted here.
void RdpPaneView::redraw() {
  if (retired_) return;
  const SessionInfo* s = session();
  const std::optional<SessionState> state = s ? std::optional(s->state) : std::nullopt;
  if (state != last_state_ || inputs_.session_id != last_session_) on_state_changed(last_state_, state);
  last_state_ = state;
  last_session_ = inputs_.session_id;

  // The canvas is the external window's while the session lives there; the window's pane lets
  // go of it as soon as the session is embedded back.
  if (detached() != inputs_.is_external_window) {
    // release_canvas() is for a canvas still in this body_; one that has moved to another parent
    // is merely forgotten by the next line.
    if (canvas_ && canvas_->parent() == body_) release_canvas();
    canvas_ = nullptr;
    if (!inputs_.is_external_window) {
      show_placeholder(s, host());
    } else {
      body_->hide();
    }
    return;
  }
  // Must go before place() runs, which lays out nothing but the placeholder and the outline while
  // a placeholder exists.
  drop_placeholder();
  body_->show();

  mount_canvas();
  const auto h = host();
  if (canvas_) {
    const RdpConfig config = h ? rdp_config(*h) : RdpConfig{};
    // This copy is taken before apply_host_settings() may clear overrides, so the setters below
    // still see the old values in this pass; the watch on the overrides brings the next redraw.
    const auto overrides = inputs_.session_id ? context_.rdp_views.pane_overrides().overrides(*inputs_.session_id)
                                              : RdpPaneRuntimeOverrides{};
    if (inputs_.session_id) apply_host_settings(config);
    canvas_->set_scale_mode(rdp_pane::effective_scale_mode(overrides, config));
    canvas_->set_keyboard_mapping(rdp_pane::effective_keyboard_mapping(overrides, config));
    canvas_->set_clipboard_sync_enabled(rdp_pane::effective_clipboard_sync(overrides, config));
    canvas_->set_resolution(config.resolution_mode == RdpResolutionMode::NativeHiDpi,
                            RdpConfig::clamp_scale_percent(config.scale_percent));
    canvas_->set_session_connected(state == SessionState::Connected);
    canvas_->set_accessibility_host_name(rdp_pane::host_display_name(h ? &*h : nullptr, s));
    // The canvas comes from the pool and can outlive this pane, and release_canvas() leaves the
    // callbacks in place, so they hold the pane weakly. They read inputs_ when called and so
    // follow later changes of tab or pane id.
    QPointer<RdpPaneView> self(this);
    canvas_->on_request_focus = [self] {
      if (self && !self->inputs_.is_active_pane)
        self->context_.store.tab_strip().select_pane(self->inputs_.tab_id, self->inputs_.pane_id);
    };
    canvas_->on_marked_text_changed = [self](const QString& text) {
      if (self) self->set_marked_text(text);
    };
  }
  outline_->lit = inputs_.is_active_pane && inputs_.show_pane_chrome && !inputs_.is_external_window;
  rebuild_overlay();
  rebuild_bar();
  place();
  const bool connected = state == SessionState::Connected;
  // Marked text belongs to input into a live, visible session; without this the pill would stay on
  // screen after a disconnect or a tab switch.
  if (!inputs_.is_tab_visible || !connected) set_marked_text(QString());
  const bool allow = allow_canvas_auto_focus();
  // Covered by an overlay or by something modal: no pointer input, no remote cursor.
  if (canvas_) canvas_->set_overlay_obstructed(!allow || overlay_ != nullptr);
  // Runs after rebuild_overlay() and mount_canvas(), so it gets the canvas now in use. A session
  // id of 0 stands for no session.
  focus_->update(canvas_, {.session_id = inputs_.session_id.value_or(0),
                           .visible = inputs_.is_tab_visible,
                           .focused = inputs_.is_active_pane,
                           .allow_auto_focus = allow,
                           .connected = connected});
}

// Gathers what could compete with the canvas for the keyboard and leaves the decision to the rule
// in rdp_pane. Prompts are also compared with this pane's session id, so the rule can tell a
// prompt for this session from one for another. `reconnect` is null when no password prompt is
// open or when it is not for a reconnect.
bool RdpPaneView::allow_canvas_auto_focus() const {
  const auto& prompt = *context_.store.pending_rdp_cert_prompt;
  const auto& password = *context_.ui.rdp_password_prompt_target;
  const auto* reconnect = password ? std::get_if<RdpPasswordPromptTarget::Reconnect>(&password->value) : nullptr;
  const std::optional<std::uint32_t> id = inputs_.session_id;
  return rdp_pane::allow_canvas_auto_focus(
      {.external_window = inputs_.is_external_window,
       .quick_switcher = *context_.ui.is_quick_switcher_presented,
       .theme_drawer = *context_.ui.is_theme_drawer_presented,
       .port_forward_drawer = *context_.ui.is_port_forward_drawer_presented,
       .modal_sheet = context_.ui.is_any_modal_sheet_presented(),
       .pending_cert_prompt = prompt.has_value(),
       .cert_prompt_for_this_session = prompt && id && prompt->session_id == *id,
       .password_prompt_for_this_session = reconnect && id && reconnect->session_id == *id,
       .host_editor_for_this_session =
           id && *context_.ui.external_host_editor_session_id == id && context_.ui.host_editor_target->has_value()});
}

// A change of the host's RDP settings ends the pane's overrides of the same settings; a host whose
// clipboard exchange is turned off gets nothing more of this machine's clipboard.
void RdpPaneView::apply_host_settings(const RdpConfig& config) {
  // The caller has checked that session_id is set.
  const std::uint32_t id = *inputs_.session_id;
  // Settings are compared only within one session. If the pane goes from session 3 to session 5,
  // the stored id 3 does not match, `old` is empty and the overrides of session 5 are left alone.
  const std::optional<RdpConfig> old =
      last_settings_ && last_settings_->first == id ? std::optional(last_settings_->second) : std::nullopt;
  last_settings_ = std::pair(id, config);
  if (!old) return;  // the first look at this session's host: the overrides stand
  auto& overrides = context_.rdp_views.pane_overrides();
  if (old->resolution_mode != config.resolution_mode) overrides.set_scale_mode(std::nullopt, id);
  if (old->keyboard_mapping != config.keyboard_mapping) overrides.set_keyboard_mapping(std::nullopt, id);
  if (old->enable_clipboard != config.enable_clipboard) {
    overrides.set_clipboard_sync(std::nullopt, id);
    if (!config.enable_clipboard && canvas_) canvas_->withdraw_clipboard_offer();
  }
}

void RdpPaneView::set_marked_text(const QString& text) {
  if (text == marked_text_) return;
  marked_text_ = text;
  if (text.isEmpty()) {
    delete std::exchange(marked_pill_, nullptr);
    return;
  }
  if (!marked_pill_) {
    marked_pill_ = new QLabel(this);
    marked_pill_->setObjectName(QStringLiteral("rdpMarkedText"));
    marked_pill_->setTextFormat(Qt::PlainText);
    // The pill lies over the canvas; clicks have to pass through it.
    marked_pill_->setAttribute(Qt::WA_TransparentForMouseEvents);
    marked_pill_->setStyleSheet(
        QStringLiteral("QLabel{color:%1;background:%2;border:1px solid %3;border-radius:13px;padding:5px 12px;"
                       "font-size:12px;font-weight:500;text-decoration:underline}")
            .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavy, 0.95),
                 brand::css(brand::kSeaGlassTeal, 0.65)));
  }
  marked_pill_->setText(QStringLiteral("⌨  ") + text);
  marked_pill_->setAccessibleName(text);
  marked_pill_->show();
  // The pill's width follows its text, so each new text needs a new layout.
  place();
}

void RdpPaneView::drop_placeholder() {
  if (!placeholder_) return;
  placeholder_->hide();
  // Deletion waits for the event loop, so a handler of the placeholder that is still running keeps
  // its object; hiding takes effect at once.
  placeholder_->deleteLater();
  placeholder_ = nullptr;
  placeholder_key_.clear();
}

void RdpPaneView::show_placeholder(const SessionInfo* s, const std::optional<HostItem>& h) {
  // No bar, no overlay, no canvas in the tab meanwhile.
  delete overlay_;
  overlay_ = nullptr;
  overlay_key_.clear();
  // The label goes with the overlay; tick() checks this pointer before writing to it.
  elapsed_ = nullptr;
  timer_->stop();
  if (bar_) {
    bar_->hide();
    bar_->deleteLater();
    bar_ = nullptr;
    metrics_chip_ = nullptr;
    bar_key_.clear();
  }
  body_->hide();
  outline_->lit = inputs_.is_active_pane && inputs_.show_pane_chrome;
  const std::string name = rdp_pane::host_display_name(h ? &*h : nullptr, s);
  const auto address = rdp_pane::formatted_address(h ? &*h : nullptr, s);
  auto metrics = context_.store.rdp().metrics_store();
  const auto route = rdp_external::placeholder_route(metrics && s ? metrics->tunnel_for(s->session_id) : std::nullopt);
  const SessionState state = s ? s->state : SessionState::Disconnected;
  const auto env = rdp_external::placeholder_env(h ? &*h : nullptr, s);
  // Holds the values the placeholder is built with, plus the locale for its texts. Missing parts
  // leave an empty field: a host named db1 without address or route starts the key with "db1|||".
  // A missing env is written as -1 to keep it apart from an enum value of 0.
  const std::string key = name + '|' + address.value_or("") + '|' + route.value_or("") + '|' +
                          std::to_string(int(state)) + '|' + std::to_string(env ? int(*env) : -1) + '|' +
                          std::to_string(inputs_.show_pane_chrome) + std::string(context_.language.locale());
  if (placeholder_ && key == placeholder_key_) {
    place();
    return;
  }
  drop_placeholder();
  placeholder_key_ = key;
  const std::uint32_t id = inputs_.session_id.value_or(0);
  QPointer<RdpPaneView> self(this);
  RdpExternalPlaceholderView::Actions actions;
  auto& windows = context_.rdp_views.external_windows();
  actions.activate = [&windows, id] { windows.activate(id); };
  actions.embed_back = [&windows, id] { windows.embed_back(id, true); };
  actions.disconnect = [this, &windows, id] {
    windows.close_for_session(id);
    // Captures nothing: parameters are copied into the coroutine's frame, while captures would die
    // with the lambda object as soon as the coroutine is suspended.
    auto run = [](AppStore* store, std::uint32_t sid) -> boost::asio::awaitable<void> {
      co_await store->rdp_sessions().disconnect_rdp_session(sid);
    };
    context_.store.guard().spawn(run(&context_.store, id), "disconnect popped-out rdp session");
  };
  actions.close_pane = [this, &windows, id] {
    windows.close_for_session(id);
    close_pane();
  };
  actions.select_pane = [self] {
    if (self) self->context_.store.tab_strip().select_pane(self->inputs_.tab_id, self->inputs_.pane_id);
  };
  placeholder_ = new RdpExternalPlaceholderView(name, address, route, state, env, inputs_.show_pane_chrome,
                                                std::move(actions), this);
  placeholder_->show();
  place();
}

// Keeps the flags and the clock behind the overlay in step with the session. Going from Connecting
// to Reconnecting keeps the running clock; entering either from any other state restarts it. Any
// change ends cancelling_, and leaving the connecting states ends reconnecting_.
void RdpPaneView::on_state_changed(std::optional<SessionState> old_state, std::optional<SessionState> new_state) {
  const auto connecting = [](std::optional<SessionState> st) {
    return st == SessionState::Connecting || st == SessionState::Reconnecting;
  };
  if (connecting(new_state)) {
    if (!connecting(old_state)) connect_started_at_ = std::chrono::steady_clock::now();
    copied_error_ = false;
  } else {
    reconnecting_ = false;
  }
  cancelling_ = false;
}

// Replaces the overlay only when something it depends on has changed, so the frequent redraws do
// not disturb it. For a kind other than None, `s` is dereferenced unchecked: overlay_for() must
// return None when there is no state.
void RdpPaneView::rebuild_overlay() {
  const SessionInfo* s = session();
  const auto kind = rdp_pane::overlay_for(inputs_.is_tab_visible, s ? std::optional(s->state) : std::nullopt);
  const auto h = host();
  std::string key;
  if (kind != rdp_pane::Overlay::None) {
    key = std::to_string(int(kind)) + '|' + std::to_string(int(s->state)) + '|' + s->stage.value_or("") + '|' +
          s->stage_detail.value_or("") + '|' + s->error_code.value_or("") + '|' + s->error_message.value_or("") + '|' +
          (h ? h->name + h->hostname + std::to_string(h->port) + h->username : std::string()) + '|' +
          std::to_string(reconnecting_) + std::to_string(cancelling_) + std::to_string(copied_error_) +
          std::to_string(falling_back_) + std::to_string(inputs_.is_external_window) +
          std::to_string(inputs_.show_pane_chrome) + std::string(context_.language.locale()) + '|' +
          std::to_string(int(rdp_pane::failure_layout_class(width())));
  }
  if (key == overlay_key_) return;
  overlay_key_ = key;
  delete overlay_;
  overlay_ = nullptr;
  elapsed_ = nullptr;
  timer_->stop();
  if (kind == rdp_pane::Overlay::Connecting) {
    overlay_ = build_connecting(*s, h);
    timer_->start();
    // Fills in the label now instead of a second later.
    tick();
  } else if (kind == rdp_pane::Overlay::Failure) {
    overlay_ = build_failure(*s, h);
  }
  if (overlay_) overlay_->show();
}

// The cast drops fractions: 12.9 seconds after the start it passes 12. connect_started_at_ is not
// touched while the tab is hidden, so the full time is back once the tab is visible.
void RdpPaneView::tick() {
  if (!elapsed_) return;
  // Paused while the tab is hidden: it reads 0s.
  const auto secs =
      inputs_.is_tab_visible
          ? std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - connect_started_at_)
                .count()
          : 0;
  elapsed_->setText(q(rdp_pane::elapsed_text(secs)));
  elapsed_->setAccessibleName(elapsed_->text());
}

// Lays out what exists and sets the stacking: the overlay above the body, the outline above the
// overlay, the pill on top. It creates nothing, so it has to run again whenever a part is made or
// replaced.
void RdpPaneView::place() {
  QRect r = rect();
  if (placeholder_) {
    placeholder_->setGeometry(r);
    placeholder_->raise();
    outline_->setGeometry(r);
    outline_->raise();
    outline_->update();
    return;
  }
  if (bar_) {
    bar_->setGeometry(0, 0, r.width(), rdp_bar::kHeight);
    // setTop() keeps the bottom edge, so the rest shrinks by the bar's height and the overlay
    // leaves the bar uncovered.
    r.setTop(rdp_bar::kHeight);
  }
  body_->setGeometry(r);
  if (canvas_ && canvas_->parent() == body_) canvas_->setGeometry(body_->rect());
  if (overlay_) {
    overlay_->setGeometry(r);
    overlay_->raise();
  }
  outline_->setGeometry(r);
  outline_->raise();
  outline_->update();
  if (marked_pill_) {
    // Bottom-centred, 12 above the edge; its head is cut when it is too long.
    const int w = std::min(marked_pill_->sizeHint().width(), std::max(40, r.width() - 24));
    const int h = marked_pill_->sizeHint().height();
    marked_pill_->setGeometry(r.left() + (r.width() - w) / 2, r.bottom() - 12 - h, w, h);
    marked_pill_->raise();
  }
}

void RdpPaneView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (retired_ || placeholder_) {
    place();
    return;
  }
  // Before place(), which takes the bar's height off the body.
  rebuild_bar();
  place();
  // The failure card's layout class follows the width.
  if (overlay_ && overlay_->objectName() == QStringLiteral("rdpFailureOverlay")) {
    // Does nothing while the layout class is unchanged; a newly built card has no geometry yet,
    // hence the second place().
    rebuild_overlay();
    place();
  }
}

// Receives presses the child widgets leave unhandled, so a click beside the canvas also activates
// the pane.
void RdpPaneView::mousePressEvent(QMouseEvent* e) {
  if (!inputs_.is_active_pane) context_.store.tab_strip().select_pane(inputs_.tab_id, inputs_.pane_id);
  QWidget::mousePressEvent(e);
}

// cancelling_ blocks a second request and, through the redraw, shows in the overlay before the
// work starts. The pane may be gone when the await returns, hence the check of `self`.
void RdpPaneView::cancel_session() {
  const SessionInfo* s = session();
  if (cancelling_ || !s) return;
  cancelling_ = true;
  redraw();
  auto run = [](ViewContext* ctx, QPointer<RdpPaneView> self, std::uint32_t id) -> boost::asio::awaitable<void> {
    co_await ctx->store.closing().cancel_session(id);
    if (self) {
      self->cancelling_ = false;
      self->redraw();
    }
  };
  context_.store.guard().spawn(run(&context_, QPointer<RdpPaneView>(this), s->session_id), "cancel rdp session");
}

// Tab and pane ids are copied, because closing the pane may destroy this widget while the
// coroutine runs. An exception from the close ends in the coroutine and is not reported.
void RdpPaneView::close_pane() {
  auto run = [](ViewContext* ctx, Uuid tab, Uuid pane) -> boost::asio::awaitable<void> {
    try {
      co_await ctx->ops.close_pane(tab, pane);
    } catch (...) {
    }
  };
  context_.store.guard().spawn(run(&context_, inputs_.tab_id, inputs_.pane_id), "close rdp pane");
}

void RdpPaneView::reconnect_session() {
  if (reconnecting_ || !inputs_.session_id) return;
  const std::uint32_t id = *inputs_.session_id;
  if (const auto h = host();
      h && is_rdp(*h) && context_.store.rdp_sessions().requires_interactive_rdp_password_prompt(id, *h)) {
    // Hands over to the password prompt and returns with reconnecting_ still false. The same
    // target is what allow_canvas_auto_focus() looks at, so the prompt counts in the focus
    // decision.
    context_.ui.rdp_password_prompt_target.set(RdpPasswordPromptTarget{RdpPasswordPromptTarget::Reconnect{id, *h}});
    return;
  }
  reconnecting_ = true;
  // Starts the clock with the request itself; on_state_changed() starts it again when the session
  // enters a connecting state.
  connect_started_at_ = std::chrono::steady_clock::now();
  redraw();
  auto run = [](ViewContext* ctx, QPointer<RdpPaneView> self, std::uint32_t id) -> boost::asio::awaitable<void> {
    std::optional<std::string> failure;
    try {
      co_await ctx->store.reconnect().reconnect_session({.session_id = id});
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      // Looked up afresh, since the sessions may have changed during the await. The toast is for
      // failures that left no Error state behind: the session is gone or is in another state.
      auto it = ctx->store.sessions->find(id);
      if (it == ctx->store.sessions->end() || it->second.state != SessionState::Error)
        ctx->ui.toast_presenter().show_failure(TL("RDP reconnect failed: ", "RDP 重连失败：") + *failure);
    }
    if (self) {
      // Also needed when the attempt failed without a state change, as on_state_changed() would
      // then not clear the flag and further requests would be refused.
      self->reconnecting_ = false;
      self->redraw();
    }
  };
  context_.store.guard().spawn(run(&context_, QPointer<RdpPaneView>(this), id), "reconnect rdp session");
}

}  // namespace quarrin::app
