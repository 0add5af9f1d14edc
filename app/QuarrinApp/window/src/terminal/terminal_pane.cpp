#include "quarrin/app/window/terminal/terminal_pane.hpp"

#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/app/window/themes/theme_access.hpp"

#include <algorithm>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "pane_empty_picker.hpp"
#include "pane_header_bar.hpp"
#include "pane_outline.hpp"
#include "pane_overlay_layer.hpp"
#include "pane_paste_bar.hpp"
#include "pane_support.hpp"
#include "pane_terminal_host.hpp"
#include "quarrin/app/terminal/clipboard_policy.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/terminal/pane_rules.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/qobject_guard.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/brand/brand.hpp"

namespace quarrin::app {

using pane::PaneCloseGate;
using namespace pane_detail;

namespace {

// Return in a disconnected pane closes it, once however often it is pressed.
std::function<bool()> close_if_disconnected(ViewContext* ctx, Uuid tab_id, Uuid pane_id,
                                            QPointer<TerminalEmulatorSurface> weak, std::uint32_t session_id) {
  return [ctx, tab_id, pane_id, weak, session_id]() -> bool {
    const std::uint32_t id = weak && weak->wired_identity ? weak->wired_identity->session_id : session_id;
    auto it = ctx->store.sessions->find(id);
    if (it == ctx->store.sessions->end() || it->second.state != SessionState::Disconnected) return false;
    if (PaneCloseGate::shared().insert(pane_id)) {
      auto run = [](ViewContext* c, Uuid tab, Uuid pane, std::uint32_t sid) -> awaitable<void> {
        c->surfaces.remove_surface(sid);
        try {
          co_await c->ops.close_pane(tab, pane);
        } catch (...) {
          // A close cannot fail the person; the gate opens again below either way.
        }
        PaneCloseGate::shared().remove(pane);
      };
      ctx->store.guard().spawn(run(ctx, tab_id, pane_id, id), "close disconnected pane");
    }
    return true;
  };
}

}  // namespace

// ---- the pane --------------------------------------------------------------------------------------

TerminalPaneView::TerminalPaneView(ViewContext& context, PaneInputs inputs, QWidget* parent)
    : QWidget(parent), context_(context), inputs_(inputs), refresher_(this, [this] { redraw(); }) {
  setObjectName(QStringLiteral("terminalPane"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  header_ = new HeaderBar(*this);
  column_->addWidget(header_);
  body_ = new QWidget(this);
  host_ = new TerminalHost(body_);
  overlay_ = new OverlayLayer(*this, body_);
  column_->addWidget(body_, 1);
  paste_bar_ = new PasteBar(*this);
  column_->addWidget(paste_bar_);
  picker_ = new EmptyPanePicker(*this);
  column_->addWidget(picker_, 1);
  outline_ = new Outline(this);
  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.store.hosts);
  refresher_.watch(context_.store.tabs);
  refresher_.watch(context_.ui.is_quick_switcher_presented);
  refresher_.watch(context_.ui.is_theme_drawer_presented);
  refresher_.watch_signal(context_.ui.changed);
  refresher_.watch(context_.language.language);
  refresher_.watch(context_.store.live().pastes);
  // A theme change recolours the pane's own surroundings too (its surface is the pool's).
  if (auto* themes = shared_theme_store()) refresher_.watch_signal(themes->changes());
  if (inputs_.session_id) on_session_id_changed(std::nullopt, inputs_.session_id);
  // The state handlers run for changes, not for the state the pane starts with.
  if (const SessionInfo* s = session()) last_state_ = s->state;
  redraw();
}

TerminalPaneView::~TerminalPaneView() { host_->release(); }

const SessionInfo* TerminalPaneView::session() const {
  if (!inputs_.session_id) return nullptr;
  auto it = context_.store.sessions->find(*inputs_.session_id);
  return it == context_.store.sessions->end() ? nullptr : &it->second;
}

std::optional<HostItem> TerminalPaneView::resolve_host(const SessionInfo* s) const {
  return pane::resolve_host(s, context_.store.hosts_by_id());
}

bool TerminalPaneView::allow_terminal_auto_focus() const {
  const SessionInfo* s = session();
  return pane::allow_terminal_auto_focus({.quick_switcher = *context_.ui.is_quick_switcher_presented,
                                          .theme_drawer = *context_.ui.is_theme_drawer_presented,
                                          .modal_sheet = context_.ui.is_any_modal_sheet_presented()},
                                         s ? std::optional(s->state) : std::nullopt);
}

void TerminalPaneView::clear_text_focus_outside_compose() {
  QWidget* f = QApplication::focusWidget();
  if (!f) return;
  // The compose bar's editor keeps the keys: it is where the person is typing.
  if (*context_.ui.is_compose_bar_presented && (qobject_cast<QPlainTextEdit*>(f) || qobject_cast<QTextEdit*>(f)))
    return;
  if (is_text_input(f)) f->clearFocus();
}

void TerminalPaneView::keep_focus_on_terminal_if_appropriate(const std::shared_ptr<TerminalEmulatorSurface>& surface) {
  std::weak_ptr<TerminalEmulatorSurface> weak = surface;
  QPointer<TerminalPaneView> self(this);
  QTimer::singleShot(0, this, [self, weak] {
    auto s = weak.lock();
    if (!self || !s) return;
    auto& ctx = self->context_;
    if (*ctx.ui.is_quick_switcher_presented || *ctx.ui.is_theme_drawer_presented ||
        ctx.ui.is_any_modal_sheet_presented())
      return;
    const auto active = ctx.store.active_tab();
    if (!active || active->id != self->inputs_.tab_id || active->active_pane_id != self->inputs_.pane_id) return;
    TovanTerminalView* view = s->terminal_view();
    if (!view || !view->isVisible() || !view->window() || !view->window()->isActiveWindow()) return;
    if (QApplication::activeModalWidget()) return;
    QWidget* f = QApplication::focusWidget();
    if (f == view || (f && is_text_input(f))) return;
    view->setFocus(Qt::OtherFocusReason);
  });
}

std::shared_ptr<TerminalEmulatorSurface> TerminalPaneView::surface_for(std::uint32_t session_id) {
  return context_.surfaces.surface(session_id, pane_theme(context_, session_id));
}

void TerminalPaneView::wire_surface(TerminalEmulatorSurface& surface, std::uint32_t session_id) {
  surface.wired_identity = WiringIdentity{session_id, inputs_.pane_id, inputs_.tab_id};
  const SessionInfo* s = nullptr;
  if (auto it = context_.store.sessions->find(session_id); it != context_.store.sessions->end()) s = &it->second;
  sync_return_key_handler(surface, session_id, s ? std::optional(s->state) : std::nullopt);

  QPointer<TerminalEmulatorSurface> weak(&surface);
  ViewContext* ctx = &context_;
  const Uuid tab = inputs_.tab_id, pane = inputs_.pane_id;
  // Every callback addresses the id the surface is wired to now: a placeholder's surface moved
  // to the daemon's id sends there before this pane rewires.
  auto wired = [weak, session_id] {
    return weak && weak->wired_identity ? weak->wired_identity->session_id : session_id;
  };
  auto check = close_if_disconnected(ctx, tab, pane, weak, session_id);
  surface.on_input = [ctx, wired, check](std::span<const std::uint8_t> bytes) {
    if (pane::is_lone_return(bytes) && check()) return;
    ctx->store.live().send_input(wired(), bytes);
  };
  surface.on_answer = [ctx, wired](std::span<const std::uint8_t> bytes) {
    ctx->store.live().send_answer(wired(), bytes);
  };
  surface.on_resize = [ctx, wired](int cols, int rows) {
    ctx->store.live().resize(wired(), static_cast<std::uint16_t>(std::clamp(cols, 1, 65535)),
                             static_cast<std::uint16_t>(std::clamp(rows, 1, 65535)));
  };
  surface.on_focus = [ctx, tab, pane] { ctx->store.tab_strip().select_pane(tab, pane); };
  surface.on_cwd_change = [ctx, wired](const std::optional<std::string>& path) {
    if (!path || path->empty()) return;
    ctx->store.session_sync().update_session_cwd(wired(), *path);
  };
  // Read at each write: turning the host's setting on or off needs no rewiring.
  surface.may_write_clipboard = [ctx, wired] { return session_may_write_clipboard(ctx->store, wired()); };
  surface.on_clipboard_write = [ctx, wired] {
    ctx->ui.toast_presenter().show(clipboard_write_notice(ctx->store, wired(), ctx->language));
  };
  context_.store.connection().register_pty_sink(
      session_id,
      // A local shell's reader may wait: it stops reading while the emulator is behind.
      is_local_session_id(session_id) ? surface.flow_controlled_output_sink() : surface.output_sink());
  push_size(surface, session_id, true);
}

void TerminalPaneView::sync_return_key_handler(TerminalEmulatorSurface& surface, std::uint32_t session_id,
                                               std::optional<SessionState> state) {
  TovanTerminalView* view = surface.terminal_view();
  if (!view) return;
  if (state == SessionState::Disconnected)
    view->set_on_return_key(close_if_disconnected(&context_, inputs_.tab_id, inputs_.pane_id,
                                                  QPointer<TerminalEmulatorSurface>(&surface), session_id));
  else
    view->set_on_return_key(nullptr);
}

void TerminalPaneView::push_size(TerminalEmulatorSurface& surface, std::uint32_t session_id, bool compare) {
  TovanTerminalView* view = surface.terminal_view();
  if (!view || !view->window() || view->width() < 20 || view->height() < 20) return;
  const int cols = std::max(1, view->columns()), rows = std::max(1, view->rows());
  if (compare && surface.last_synced_remote_size() == SyncedSize{session_id, cols, rows}) return;
  surface.mark_size_synced(session_id, cols, rows);
  context_.store.live().resize(session_id, static_cast<std::uint16_t>(std::min(cols, 65535)),
                               static_cast<std::uint16_t>(std::min(rows, 65535)));
}

void TerminalPaneView::reset_connect_timer_if_needed(const SessionInfo* s) {
  if (auto start = pane::connect_clock_start(s, std::chrono::system_clock::now())) local_.connect_started_at = *start;
}

void TerminalPaneView::appear(std::uint32_t session_id) {
  // An RDP session has no terminal: its desktop view comes with the RDP pane.
  if (is_rdp_session_id(session_id)) return;
  auto surface = surface_for(session_id);
  if (inputs_.is_tab_visible) {
    surface->apply_theme(pane_theme(context_, session_id));
    context_.surfaces.notify_surface_visible(session_id);
  }
  reset_connect_timer_if_needed(session());
  wire_surface(*surface, session_id);
}

void TerminalPaneView::on_session_id_changed(std::optional<std::uint32_t> old_id, std::optional<std::uint32_t> new_id) {
  auto& pool = context_.surfaces;
  if (old_id && new_id && pane::is_pending_placeholder(*old_id) && !pool.existing_surface(*new_id) &&
      pool.existing_surface(*old_id))
    pool.remap_session_id(*old_id, *new_id);  // the placeholder's terminal carries on
  if (old_id && local_.copied_error_session_id == old_id) local_.copied_error_session_id.reset();
  if (!new_id || is_rdp_session_id(*new_id)) return;
  auto surface = surface_for(*new_id);
  if (inputs_.is_tab_visible) {
    surface->apply_theme(pane_theme(context_, *new_id));
    pool.notify_surface_visible(*new_id);
  }
  const SessionInfo* s = session();
  // A connect still running keeps counting from the placeholder's start.
  if (!old_id || !pane::is_pending_placeholder(*old_id) || !s || s->state != SessionState::Connecting)
    reset_connect_timer_if_needed(s);
  wire_surface(*surface, *new_id);
  appeared_ = true;
}

void TerminalPaneView::on_state_changed(std::optional<SessionState> old_state, std::optional<SessionState> new_state) {
  const std::uint32_t id = *inputs_.session_id;
  auto surface = context_.surfaces.existing_surface(id);
  const bool may_focus = inputs_.is_tab_visible && inputs_.is_active_pane && allow_terminal_auto_focus();
  if (new_state == SessionState::Disconnected) {
    if (surface) sync_return_key_handler(*surface, id, new_state);
    if (surface && may_focus) keep_focus_on_terminal_if_appropriate(surface);
    return;
  }
  if (local_.closing_session_id == id) local_.closing_session_id.reset();
  auto connecting = [](std::optional<SessionState> s) {
    return s == SessionState::Connecting || s == SessionState::Reconnecting;
  };
  if (connecting(new_state)) {
    if (!connecting(old_state)) local_.connect_started_at = std::chrono::system_clock::now();
    if (local_.cancelling_session_id == id) local_.cancelling_session_id.reset();
    if (local_.copied_error_session_id == id) local_.copied_error_session_id.reset();
  }
  if (new_state == SessionState::Connected && old_state != SessionState::Connected && surface) {
    // The far side forgot the size across the drop: send it again even when unchanged.
    surface->reset_synced_size();
    push_size(*surface, id, false);
    if (may_focus) keep_focus_on_terminal_if_appropriate(surface);
  }
  if (surface) sync_return_key_handler(*surface, id, new_state);
}

void TerminalPaneView::set_inputs(const PaneInputs& next) {
  if (next == inputs_) return;
  const PaneInputs old = inputs_;
  inputs_ = next;
  if (old.session_id != next.session_id) {
    on_session_id_changed(old.session_id, next.session_id);
  } else if (!old.is_tab_visible && next.is_tab_visible && next.session_id && !is_rdp_session_id(*next.session_id)) {
    auto surface = surface_for(*next.session_id);
    surface->apply_theme(pane_theme(context_, *next.session_id));
    context_.surfaces.notify_surface_visible(*next.session_id);
  }
  redraw();
}

void TerminalPaneView::redraw() {
  const SessionInfo* s = session();
  const std::optional<SessionState> state = s ? std::optional(s->state) : std::nullopt;
  if (inputs_.session_id && state != last_state_) on_state_changed(last_state_, state);
  last_state_ = state;

  header_->setVisible(inputs_.show_pane_chrome);
  header_->refresh();
  const bool has_session = inputs_.session_id.has_value();
  picker_->setVisible(!has_session);
  body_->setVisible(has_session);
  if (!has_session) {
    picker_->refresh();
    host_->mount(nullptr);
  } else if (is_rdp_session_id(*inputs_.session_id)) {
    // Its state, stage and error are the store's until the RDP pane draws the desktop.
    host_->mount(nullptr);
    overlay_->refresh(pane::overlay_for(inputs_.is_tab_visible, state), s,
                      pane_theme(context_, *inputs_.session_id).background_hex);
  } else {
    auto surface = surface_for(*inputs_.session_id);
    if (!appeared_) {
      appeared_ = true;
      appear(*inputs_.session_id);
    }
    const std::string background = pane_theme(context_, *inputs_.session_id).background_hex;
    host_->update_background(background);
    host_->setGeometry(body_->rect());
    host_->set_visible(inputs_.is_tab_visible);
    host_->mount(surface->terminal_view());
    overlay_->refresh(pane::overlay_for(inputs_.is_tab_visible, state), s, background);
    // The terminal takes the keys once each time it becomes the visible, active, allowed pane.
    const bool wanted = inputs_.is_tab_visible && inputs_.is_active_pane && allow_terminal_auto_focus();
    const bool settled = focus_settled_for_ == inputs_.session_id;
    if (wanted && !settled) keep_focus_on_terminal_if_appropriate(surface);
    focus_settled_for_ = wanted ? inputs_.session_id : std::nullopt;
  }
  paste_bar_->refresh();
  outline_->lit = inputs_.is_active_pane && inputs_.show_pane_chrome;
  outline_->setGeometry(rect());
  outline_->raise();
  outline_->update();
}

void TerminalPaneView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  outline_->setGeometry(rect());
  QTimer::singleShot(0, this, [this] {
    host_->setGeometry(body_->rect());
    overlay_->place();
  });
}

void TerminalPaneView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), brand::kDeepNavyDark);
}

void TerminalPaneView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) pane_tap(false);
}

void TerminalPaneView::pane_tap(bool from_header) {
  const bool allow = allow_terminal_auto_focus();
  if (from_header || allow) clear_text_focus_outside_compose();
  context_.store.tab_strip().select_pane(inputs_.tab_id, inputs_.pane_id);
  if (inputs_.session_id && inputs_.is_tab_visible && allow)
    if (auto surface = context_.surfaces.existing_surface(*inputs_.session_id))
      keep_focus_on_terminal_if_appropriate(surface);
}

void TerminalPaneView::close_current_pane(std::optional<std::uint32_t> session_id) {
  if (!PaneCloseGate::shared().insert(inputs_.pane_id)) return;
  if (session_id) local_.closing_session_id = session_id;
  redraw();
  auto run = [](ViewContext* ctx, QPointer<TerminalPaneView> self, Uuid tab, Uuid pane,
                std::optional<std::uint32_t> sid) -> awaitable<void> {
    // The surface goes first, so nothing draws into a terminal whose session is closing.
    if (sid) ctx->surfaces.remove_surface(*sid);
    try {
      co_await ctx->ops.close_pane(tab, pane);
    } catch (...) {
      // Whatever the store did, the gate opens again and the pane can be closed anew.
    }
    PaneCloseGate::shared().remove(pane);
    if (self && self->local_.closing_session_id == sid) self->local_.closing_session_id.reset();
  };
  context_.store.guard().spawn(
      run(&context_, QPointer<TerminalPaneView>(this), inputs_.tab_id, inputs_.pane_id, session_id), "close pane");
}

void TerminalPaneView::split_current_pane(SplitAxis axis) {
  const SessionInfo* s = session();
  std::optional<std::string> host_id = s ? std::optional(s->host_id) : std::nullopt;
  auto run = [](ViewContext* ctx, Uuid tab, Uuid pane, SplitAxis a,
                std::optional<std::string> host) -> awaitable<void> {
    try {
      co_await ctx->ops.split_pane(tab, pane, a, std::move(host), 120, 36);
    } catch (...) {
      ctx->ui.toast_presenter().show_failure(TL("Split failed: ", "拆分失败：") +
                                             AppStore::describe(std::current_exception()));
    }
  };
  context_.store.guard().spawn(run(&context_, inputs_.tab_id, inputs_.pane_id, axis, std::move(host_id)), "split pane");
}

void TerminalPaneView::cancel_session(std::uint32_t session_id) {
  if (local_.cancelling_session_id == session_id) return;
  local_.cancelling_session_id = session_id;
  redraw();
  auto run = [](ViewContext* ctx, QPointer<TerminalPaneView> self, std::uint32_t id) -> awaitable<void> {
    co_await ctx->store.closing().cancel_session(id);
    if (self && self->local_.cancelling_session_id == id) {
      self->local_.cancelling_session_id.reset();
      self->redraw();
    }
  };
  context_.store.guard().spawn(run(&context_, QPointer<TerminalPaneView>(this), session_id), "cancel session");
}

void TerminalPaneView::retry_session(const SessionInfo& s, std::shared_ptr<TerminalEmulatorSurface> surface) {
  const std::uint32_t id = s.session_id;
  if (local_.closing_session_id == id || local_.reconnecting_session_id == id ||
      PaneCloseGate::shared().contains(inputs_.pane_id))
    return;
  local_.reconnecting_session_id = id;
  local_.connect_started_at = std::chrono::system_clock::now();
  int cols = 1, rows = 1;
  if (surface && surface->terminal_view()) {
    cols = std::max(1, surface->terminal_view()->columns());
    rows = std::max(1, surface->terminal_view()->rows());
  }
  if (surface) surface->reset_synced_size();
  redraw();
  auto run = [](ViewContext* ctx, QPointer<TerminalPaneView> self, std::uint32_t id, int cols, int rows,
                std::shared_ptr<TerminalEmulatorSurface> surface) -> awaitable<void> {
    try {
      SessionInfo answer =
          co_await ctx->store.reconnect().reconnect_session({.session_id = id, .cols = cols, .rows = rows});
      const std::uint32_t new_id = answer.session_id;
      if (new_id != id && !ctx->surfaces.existing_surface(new_id) && ctx->surfaces.existing_surface(id))
        ctx->surfaces.remap_session_id(id, new_id);
      if (answer.state == SessionState::Connected) {
        const auto host = pane::resolve_host(&answer, ctx->store.hosts_by_id());
        ctx->ui.toast_presenter().show(TL("Reconnected to ", "已重新连接至 ") + (host ? host->name : answer.host_name));
        auto target = new_id == id ? surface : ctx->surfaces.surface(new_id, pane_theme(*ctx, new_id));
        if (self && target && self->inputs_.is_tab_visible && self->inputs_.is_active_pane &&
            self->allow_terminal_auto_focus())
          self->keep_focus_on_terminal_if_appropriate(target);
      }
    } catch (...) {
      const auto error = std::current_exception();
      auto it = ctx->store.sessions->find(id);
      // The failure card already explains a session the store marked failed.
      if (it == ctx->store.sessions->end() || it->second.state != SessionState::Error)
        ctx->ui.toast_presenter().show_failure(TL("Reconnect failed: ", "重连失败：") + AppStore::describe(error));
    }
    if (self && self->local_.reconnecting_session_id == id) {
      self->local_.reconnecting_session_id.reset();
      self->redraw();
    }
  };
  context_.store.guard().spawn(run(&context_, QPointer<TerminalPaneView>(this), id, cols, rows, std::move(surface)),
                               "retry session");
}

void TerminalPaneView::open_local_terminal_into_pane() {
  context_.store.tab_strip().select_pane(inputs_.tab_id, inputs_.pane_id);
  try {
    context_.store.opening().open_local_session(false, std::nullopt, std::nullopt, 120, 36);
  } catch (...) {
    context_.ui.toast_presenter().show_failure(TL("Failed to open local terminal: ", "打开本地终端失败：") +
                                               AppStore::describe(std::current_exception()));
  }
}

void TerminalPaneView::connect_host_into_pane(const HostItem& host) {
  context_.store.tab_strip().select_pane(inputs_.tab_id, inputs_.pane_id);
  if (host.protocol == HostProtocol::Rdp && (!host.keychain_ref || host.keychain_ref->empty())) {
    context_.ui.rdp_password_prompt_target.set(
        RdpPasswordPromptTarget{RdpPasswordPromptTarget::OpenInExistingPane{host, inputs_.tab_id, inputs_.pane_id}});
    return;
  }
  OpenSessionRequest request;
  request.host_id = host.id;
  request.in_new_tab = false;
  request.target_tab_id = inputs_.tab_id;
  request.target_pane_id = inputs_.pane_id;
  auto run = [](ViewContext* ctx, OpenSessionRequest r) -> awaitable<void> {
    try {
      co_await ctx->store.opening().open_session(std::move(r));
    } catch (...) {
      ctx->ui.toast_presenter().show_failure(TL("Connect failed: ", "连接失败：") +
                                             AppStore::describe(std::current_exception()));
    }
  };
  context_.store.guard().spawn(run(&context_, std::move(request)), "open host into pane");
}

}  // namespace quarrin::app
