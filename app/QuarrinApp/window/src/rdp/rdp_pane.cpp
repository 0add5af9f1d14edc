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

namespace quarrin::app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QLabel* label(const std::string& text, int px, QFont::Weight weight, const QColor& colour, QWidget* parent,
              bool mono = false) {
  return styled_plain_label(text, px, weight, colour, parent, mono);
}

QPushButton* button(const std::string& text, const QString& style, QWidget* parent) {
  // "&" in a label is a literal ampersand here, not a mnemonic marker.
  auto* b = new QPushButton(q(text).replace(QLatin1Char('&'), QStringLiteral("&&")), parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  b->setStyleSheet(style);
  b->setAccessibleName(q(text));
  return b;
}

QString plain_button_style(const QColor& text, const QColor& fill, const QColor& border) {
  return QStringLiteral(
             "QPushButton{color:%1;background:%2;border:1px solid %3;border-radius:6px;padding:5px 10px;"
             "font-size:11px;font-weight:600}QPushButton:disabled{color:%4}")
      .arg(brand::css(text), brand::css(fill), brand::css(border), brand::css(brand::kMutedText));
}

QWidget* card(QWidget* parent, const QColor& border) {
  auto* c = new QWidget(parent);
  c->setObjectName(QStringLiteral("rdpOverlayCard"));
  c->setAttribute(Qt::WA_StyledBackground);
  c->setStyleSheet(QStringLiteral("#rdpOverlayCard{background:%1;border:1px solid %2;border-radius:12px}")
                       .arg(brand::css(brand::kDeepNavy, 0.96), brand::css(border)));
  return c;
}

}  // namespace

bool is_rdp_pane_session(const AppStore& store, std::optional<std::uint32_t> id) {
  if (!id) return false;
  if (is_rdp_session_id(*id)) return true;
  auto it = store.sessions->find(*id);
  return it != store.sessions->end() && it->second.protocol == HostProtocol::Rdp;
}

RdpPaneView::RdpPaneView(ShellContext& context, PaneInputs inputs, QWidget* parent)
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
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, [this] { tick(); });
  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.store.pending_rdp_cert_prompt);
  refresher_.watch(context_.ui.rdp_pane_overrides().overrides_by_session);
  refresher_.watch(context_.language.language);
  // Sheets, drawers and the quick switcher decide whether the canvas may take the keyboard.
  refresher_.watch_signal(context_.ui.changed);
  refresher_.watch(context_.ui.rdp_external_windows().detached_session_ids);
  refresher_.watch(context_.ui.rdp_external_windows().full_screen_session_ids);
  if (auto metrics = context_.store.rdp().metrics_store()) {
    refresher_.watch(metrics->metrics);
    refresher_.watch(metrics->tunnels);
    refresher_.watch(metrics->degraded_sessions);
  }
  redraw();
}

RdpPaneView::~RdpPaneView() { release_canvas(); }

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
  return inputs_.session_id && context_.ui.rdp_external_windows().detached_session_ids->contains(*inputs_.session_id);
}

void RdpPaneView::retire() {
  if (retired_) return;
  retired_ = true;
  timer_->stop();
  release_canvas();
}

void RdpPaneView::mount_canvas() {
  RdpSurfacePool* pool = context_.rdp_surfaces;
  RdpCanvasView* wanted = pool && inputs_.session_id ? pool->canvas(*inputs_.session_id) : nullptr;
  if (wanted != canvas_) {
    release_canvas();
    canvas_ = wanted;
  }
  if (!canvas_) return;
  canvas_->set_external_window(inputs_.is_external_window);
  const bool visible = inputs_.is_tab_visible;
  if (visible && canvas_->parent() != body_) {
    // Borrowed from another pane (a split moved the session) or from the pool.
    canvas_->setParent(body_);
  }
  if (canvas_->parent() == body_) {
    canvas_->setGeometry(body_->rect());
    canvas_->setVisible(visible);
  }
  const bool was_visible = canvas_->is_tab_visible();
  canvas_->set_tab_visible(visible);
  if (visible && !was_visible) pool->notify_canvas_visible(canvas_->session_id());
  if (visible && was_visible && pool->warm_order().empty()) pool->notify_canvas_visible(canvas_->session_id());
}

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
    if (canvas_ && canvas_->parent() == body_) release_canvas();
    canvas_ = nullptr;
    if (!inputs_.is_external_window) {
      show_placeholder(s, host());
    } else {
      body_->hide();
    }
    return;
  }
  drop_placeholder();
  body_->show();

  mount_canvas();
  const auto h = host();
  if (canvas_) {
    const RdpConfig config = h ? rdp_config(*h) : RdpConfig{};
    const auto overrides = inputs_.session_id ? context_.ui.rdp_pane_overrides().overrides(*inputs_.session_id)
                                              : RdpPaneRuntimeOverrides{};
    if (inputs_.session_id) apply_host_settings(config);
    canvas_->set_scale_mode(rdp_pane::effective_scale_mode(overrides, config));
    canvas_->set_keyboard_mapping(rdp_pane::effective_keyboard_mapping(overrides, config));
    canvas_->set_clipboard_sync_enabled(rdp_pane::effective_clipboard_sync(overrides, config));
    canvas_->set_resolution(config.resolution_mode == RdpResolutionMode::NativeRetina,
                            RdpConfig::clamp_scale_percent(config.scale_percent));
    canvas_->set_session_connected(state == SessionState::Connected);
    canvas_->set_accessibility_host_name(rdp_pane::host_display_name(h ? &*h : nullptr, s));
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
  if (!inputs_.is_tab_visible || !connected) set_marked_text(QString());
  const bool allow = allow_canvas_auto_focus();
  // Covered by an overlay or by something modal: no pointer input, no remote cursor.
  if (canvas_) canvas_->set_overlay_obstructed(!allow || overlay_ != nullptr);
  focus_->update(canvas_, {.session_id = inputs_.session_id.value_or(0),
                           .visible = inputs_.is_tab_visible,
                           .focused = inputs_.is_active_pane,
                           .allow_auto_focus = allow,
                           .connected = connected});
}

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
  const std::uint32_t id = *inputs_.session_id;
  const std::optional<RdpConfig> old =
      last_settings_ && last_settings_->first == id ? std::optional(last_settings_->second) : std::nullopt;
  last_settings_ = std::pair(id, config);
  if (!old) return;  // the first look at this session's host: the overrides stand
  auto& overrides = context_.ui.rdp_pane_overrides();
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
  place();
}

void RdpPaneView::drop_placeholder() {
  if (!placeholder_) return;
  placeholder_->hide();
  placeholder_->deleteLater();
  placeholder_ = nullptr;
  placeholder_key_.clear();
}

void RdpPaneView::show_placeholder(const SessionInfo* s, const std::optional<HostItem>& h) {
  // No bar, no overlay, no canvas in the tab meanwhile.
  delete overlay_;
  overlay_ = nullptr;
  overlay_key_.clear();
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
  auto& windows = context_.ui.rdp_external_windows();
  actions.activate = [&windows, id] { windows.activate(id); };
  actions.embed_back = [&windows, id] { windows.embed_back(id, true); };
  actions.disconnect = [this, &windows, id] {
    windows.close_for_session(id);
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
    tick();
  } else if (kind == rdp_pane::Overlay::Failure) {
    overlay_ = build_failure(*s, h);
  }
  if (overlay_) overlay_->show();
}

QWidget* RdpPaneView::build_connecting(const SessionInfo& s, const std::optional<HostItem>& host) {
  auto& l = context_.language;
  auto* layer = new QWidget(this);
  layer->setObjectName(QStringLiteral("rdpConnectingOverlay"));
  brand::fill_background(layer,
                         brand::with_alpha(brand::kDeepNavyDark, s.state == SessionState::Reconnecting ? 0.78 : 0.94));
  auto* outer = new QVBoxLayout(layer);
  outer->setContentsMargins(24, 24, 24, 24);
  auto* c = card(layer, brand::kSubtleBorder);
  c->setMaximumWidth(440);
  outer->addWidget(c, 0, Qt::AlignCenter);
  auto* col = new QVBoxLayout(c);
  col->setContentsMargins(18, 18, 18, 18);
  col->setSpacing(14);

  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(10);
  title_row->addWidget(label(host ? host->name : s.host_name, 14, QFont::DemiBold, brand::kFrostText, c));
  title_row->addStretch(1);
  title_row->addWidget(label("RDP", 10, QFont::Bold, brand::kLuminousCursor, c));
  col->addLayout(title_row);
  if (auto addr = rdp_pane::formatted_address(host ? &*host : nullptr, &s))
    col->addWidget(label(*addr, 12, QFont::Normal, brand::kMutedText, c, true));

  auto* stage_box = new QHBoxLayout;
  stage_box->setSpacing(10);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  const std::string sentence = rdp_pane::stage_label(s);
  texts->addWidget(label(sentence, 13, QFont::Medium, brand::kFrostText, c));
  if (auto detail = rdp_pane::stage_detail_line(s, sentence)) {
    auto* d = label(*detail, 11, QFont::Normal, brand::kMutedText, c, true);
    d->setWordWrap(true);
    texts->addWidget(d);
  }
  stage_box->addLayout(texts, 1);
  elapsed_ = label("0s", 11, QFont::DemiBold, brand::kMutedText, c, true);
  elapsed_->setObjectName(QStringLiteral("rdpElapsed"));
  stage_box->addWidget(elapsed_);
  col->addLayout(stage_box);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  actions->addStretch(1);
  auto* cancel = button(
      cancelling_ ? l.t("Cancelling…", "正在取消…") : l.t("Cancel", "取消"),
      plain_button_style(brand::kFrostText, brand::with_alpha(brand::kDeepNavyDark, 0.9), brand::kSubtleBorder), c);
  cancel->setEnabled(!cancelling_);
  connect(cancel, &QPushButton::clicked, this, [this] { cancel_session(); });
  actions->addWidget(cancel);
  const std::string close_text =
      inputs_.show_pane_chrome ? l.t("Close Pane", "关闭窗格") : l.t("Close Tab", "关闭标签页");
  auto* close =
      button(close_text,
             plain_button_style(brand::kMutedText, Qt::transparent, brand::with_alpha(brand::kSubtleBorder, 0.7)), c);
  close->setToolTip(q(close_text));
  connect(close, &QPushButton::clicked, this, [this] { close_pane(); });
  actions->addWidget(close);
  col->addLayout(actions);
  return layer;
}

QWidget* RdpPaneView::build_failure(const SessionInfo& s, const std::optional<HostItem>& host) {
  auto& l = context_.language;
  const auto texts = rdp_pane::failure_texts(s);
  const QColor accent = texts.failed ? brand::kProdCrimson : brand::kWarnAmber;
  auto layout_class = rdp_pane::failure_layout_class(width());
  auto* layer = new QWidget(this);
  layer->setObjectName(QStringLiteral("rdpFailureOverlay"));
  brand::fill_background(layer, brand::with_alpha(brand::kDeepNavyDark, 0.9));
  auto* outer = new QVBoxLayout(layer);
  outer->setContentsMargins(12, 12, 12, 12);
  auto* c = card(layer, brand::with_alpha(accent, 0.45));
  c->setFixedWidth(int(rdp_pane::failure_card_width(width())));
  outer->addWidget(c, 0, Qt::AlignCenter);
  auto* col = new QVBoxLayout(c);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(10);

  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(7);
  auto* title = label(texts.title, 14, QFont::DemiBold, brand::kFrostText, c);
  title->setObjectName(QStringLiteral("rdpFailureTitle"));
  title_row->addWidget(title);
  if (texts.code) {
    auto* pill = label(*texts.code, 10, QFont::DemiBold, accent, c, true);
    pill->setObjectName(QStringLiteral("rdpErrorCode"));
    title_row->addWidget(pill);
  }
  title_row->addStretch(1);
  col->addLayout(title_row);
  auto* host_row = new QHBoxLayout;
  host_row->setSpacing(6);
  host_row->addWidget(label(host ? host->name : s.host_name, 12, QFont::Medium, brand::kPorcelainSurface, c));
  if (auto addr = rdp_pane::formatted_address(host ? &*host : nullptr, &s))
    host_row->addWidget(label(*addr, 11, QFont::Normal, brand::kMutedText, c, true));
  host_row->addStretch(1);
  col->addLayout(host_row);

  auto* details = new QWidget(c);
  auto* dcol = new QVBoxLayout(details);
  dcol->setContentsMargins(10, 10, 10, 10);
  dcol->setSpacing(6);
  // Text from the remote side is shown as plain text, never as markup.
  auto* message = label(texts.message, 12, QFont::Normal, brand::kFrostText, details, true);
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setTextInteractionFlags(Qt::TextSelectableByMouse);
  message->setObjectName(QStringLiteral("rdpErrorMessage"));
  dcol->addWidget(message);
  if (texts.tip) {
    auto* tip = label(*texts.tip, 11, QFont::Normal, brand::kMutedText, details);
    tip->setWordWrap(true);
    tip->setObjectName(QStringLiteral("rdpTip"));
    dcol->addWidget(tip);
  }
  if (texts.has_long_details) {
    auto* scroll = new QScrollArea(c);
    scroll->setWidget(details);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(110);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea{background:%1;border-radius:8px}").arg(brand::css(brand::kDeepNavyDark, 0.85)));
    col->addWidget(scroll);
  } else {
    brand::fill_background(details, brand::with_alpha(brand::kDeepNavyDark, 0.85));
    col->addWidget(details);
  }

  if (rdp_peer::is_rdp_port_refused_on_brisle(context_.store, s))
    col->addWidget(build_peer_banner(s, layout_class == rdp_pane::LayoutClass::Wide, c));

  const QString secondary =
      plain_button_style(brand::kMutedText, brand::with_alpha(brand::kDeepNavyDark, 0.85), brand::kSubtleBorder);
  auto* copy = button(copied_error_ ? l.t("Copied", "已复制") : l.t("Copy Error", "复制错误"), secondary, c);
  connect(copy, &QPushButton::clicked, this, [this] { copy_error(); });
  QPushButton* edit = nullptr;
  if (rdp_pane::can_edit_host(host ? &*host : nullptr, s)) {
    edit = button(
        l.t("Edit Host", "编辑主机"),
        plain_button_style(brand::kFrostText, brand::with_alpha(brand::kDeepNavyDark, 0.85), brand::kSubtleBorder), c);
    connect(edit, &QPushButton::clicked, this, [this, id = s.session_id, h = *host] {
      // From an external window the editor is that window's sheet.
      context_.ui.external_host_editor_session_id.set(inputs_.is_external_window ? std::optional(id) : std::nullopt);
      context_.ui.host_editor_target.set(HostEditorMode{HostEditorMode::Edit{h}});
    });
  }
  QPushButton* password = nullptr;
  if (host) {
    password = button(l.t("Enter Password & Retry", "输入密码并重试"),
                      plain_button_style(brand::kLuminousCursor, brand::with_alpha(brand::kSeaGlassTeal, 0.14),
                                         brand::with_alpha(brand::kSeaGlassTeal, 0.5)),
                      c);
    password->setEnabled(!reconnecting_);
    connect(password, &QPushButton::clicked, this, [this, id = s.session_id, h = *host] {
      context_.ui.rdp_password_prompt_target.set(RdpPasswordPromptTarget{RdpPasswordPromptTarget::Reconnect{id, h}});
    });
  }
  auto* retry = button(
      reconnecting_ ? l.t("Connecting…", "正在连接…") : l.t("Retry / Reconnect", "重试 / 重连"),
      QStringLiteral("QPushButton{color:%1;background:%2;border:none;border-radius:6px;padding:6px 12px;"
                     "font-size:12px;font-weight:600}QPushButton:disabled{background:%3}")
          .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kLuminousCursor), brand::css(brand::kMutedText)),
      c);
  retry->setObjectName(QStringLiteral("rdpReconnect"));
  retry->setEnabled(!reconnecting_);
  connect(retry, &QPushButton::clicked, this, [this] { reconnect_session(); });

  using L = rdp_pane::LayoutClass;
  // The width's class, made narrower while its rows would cut a label (longer texts, larger
  // fonts): buttons keep their whole labels.
  const int inner = c->width() - 28;
  const auto hint = [](QPushButton* b) { return b ? b->sizeHint().width() + 8 : 0; };
  const int first_row = hint(copy) + hint(edit);
  if (layout_class == L::Wide && first_row + hint(password) + hint(retry) > inner) layout_class = L::Medium;
  if (layout_class == L::Medium && hint(password) + hint(retry) > inner) layout_class = L::Narrow;
  auto* rows = new QVBoxLayout;
  rows->setSpacing(8);
  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  first->addWidget(copy);
  if (edit) first->addWidget(edit);
  if (layout_class == L::Wide) {
    if (password) first->addWidget(password);
    first->addStretch(1);
    first->addWidget(retry);
    rows->addLayout(first);
  } else {
    first->addStretch(1);
    rows->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setSpacing(8);
    if (password && layout_class == L::Medium) second->addWidget(password);
    if (password && layout_class == L::Narrow) rows->addWidget(password, 0, Qt::AlignLeft);
    second->addStretch(1);
    second->addWidget(retry);
    rows->addLayout(second);
  }
  col->addLayout(rows);
  return layer;
}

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
  rebuild_bar();
  place();
  // The failure card's layout class follows the width.
  if (overlay_ && overlay_->objectName() == QStringLiteral("rdpFailureOverlay")) {
    rebuild_overlay();
    place();
  }
}

void RdpPaneView::mousePressEvent(QMouseEvent* e) {
  if (!inputs_.is_active_pane) context_.store.tab_strip().select_pane(inputs_.tab_id, inputs_.pane_id);
  QWidget::mousePressEvent(e);
}

void RdpPaneView::cancel_session() {
  const SessionInfo* s = session();
  if (cancelling_ || !s) return;
  cancelling_ = true;
  redraw();
  auto run = [](ShellContext* ctx, QPointer<RdpPaneView> self, std::uint32_t id) -> boost::asio::awaitable<void> {
    co_await ctx->store.closing().cancel_session(id);
    if (self) {
      self->cancelling_ = false;
      self->redraw();
    }
  };
  context_.store.guard().spawn(run(&context_, QPointer<RdpPaneView>(this), s->session_id), "cancel rdp session");
}

void RdpPaneView::close_pane() {
  auto run = [](ShellContext* ctx, Uuid tab, Uuid pane) -> boost::asio::awaitable<void> {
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
    context_.ui.rdp_password_prompt_target.set(RdpPasswordPromptTarget{RdpPasswordPromptTarget::Reconnect{id, *h}});
    return;
  }
  reconnecting_ = true;
  connect_started_at_ = std::chrono::steady_clock::now();
  redraw();
  auto run = [](ShellContext* ctx, QPointer<RdpPaneView> self, std::uint32_t id) -> boost::asio::awaitable<void> {
    std::optional<std::string> failure;
    try {
      co_await ctx->store.reconnect().reconnect_session({.session_id = id});
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      auto it = ctx->store.sessions->find(id);
      if (it == ctx->store.sessions->end() || it->second.state != SessionState::Error)
        ctx->ui.toast_presenter().show_failure(TL("RDP reconnect failed: ", "RDP 重连失败：") + *failure);
    }
    if (self) {
      self->reconnecting_ = false;
      self->redraw();
    }
  };
  context_.store.guard().spawn(run(&context_, QPointer<RdpPaneView>(this), id), "reconnect rdp session");
}

// ---- control bar --------------------------------------------------------------------------------

namespace {

QString tile_style(const QColor& fg, const QColor& fill, const QColor& border) {
  return QStringLiteral(
             "QPushButton,QToolButton{color:%1;background:%2;border:1px solid %3;border-radius:4px;padding:2px 6px;"
             "font-family:'DejaVu Sans Mono';font-size:10px;font-weight:600}"
             "QPushButton:disabled,QToolButton:disabled{color:%4}QToolButton::menu-indicator{image:none}")
      .arg(brand::css(fg), brand::css(fill), brand::css(border), brand::css(brand::kMutedText, 0.5));
}

QString neutral_tile(const QColor& fg = brand::kFrostText) {
  return tile_style(fg, brand::kDeepNavy, brand::kSubtleBorder);
}

QString lit_tile() {
  return tile_style(brand::kLuminousCursor, brand::with_alpha(brand::kSeaGlassTeal, 0.16),
                    brand::with_alpha(brand::kSeaGlassTeal, 0.5));
}

QLabel* chip(const QString& text, const QColor& fg, const QColor& fill, QWidget* parent, const char* name) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::PlainText);
  l->setAccessibleName(text);
  l->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;border-radius:4px;padding:1px 6px;"
                                  "font-family:'DejaVu Sans Mono';font-size:10px;font-weight:500}")
                       .arg(brand::css(fg), brand::css(fill)));
  return l;
}

}  // namespace

void RdpPaneView::rebuild_bar() {
  const SessionInfo* s = session();
  const auto drop_bar = [this] {
    // Later: the bar's own button may be the one whose click got here.
    if (!bar_) return;
    bar_->hide();
    bar_->deleteLater();
    bar_ = nullptr;
    metrics_chip_ = nullptr;
  };
  if (!canvas_ || !s) {
    drop_bar();
    bar_key_.clear();
    return;
  }
  auto& l = context_.language;
  const auto h = host();
  const RdpConfig config = h ? rdp_config(*h) : RdpConfig{};
  const auto overrides = context_.ui.rdp_pane_overrides().overrides(s->session_id);
  const auto mode = rdp_pane::effective_scale_mode(overrides, config);
  const auto mapping = rdp_pane::effective_keyboard_mapping(overrides, config);
  const bool sync = rdp_pane::effective_clipboard_sync(overrides, config);
  const bool connected = s->state == SessionState::Connected;
  const auto layout = rdp_bar::layout_for(width(), inputs_.is_external_window);
  const bool full_screen = context_.ui.rdp_external_windows().full_screen_session_ids->contains(s->session_id);
  auto metrics_store = context_.store.rdp().metrics_store();
  const auto telemetry =
      rdp_bar::telemetry(metrics_store ? metrics_store->tunnel_for(s->session_id) : std::nullopt,
                         metrics_store ? metrics_store->metrics_for(s->session_id) : std::nullopt, connected,
                         metrics_store && metrics_store->is_degraded(s->session_id), layout);
  const std::string title = rdp_pane::host_display_name(h ? &*h : nullptr, s);
  // The host's environment, else the one the session was opened with (an unsaved desktop).
  const HostEnv env = h ? h->env : s->host_env;
  const std::string key =
      title + '|' + std::to_string(int(s->state)) + std::to_string(int(env)) + '|' + std::to_string(layout.compact) +
      std::to_string(layout.show_metrics) + std::to_string(layout.wide) + std::to_string(layout.show_route) + '|' +
      telemetry.route.value_or("") + '|' + std::to_string(telemetry.size.has_value()) +
      std::to_string(telemetry.fps_live) + std::to_string(telemetry.gfx) + std::to_string(telemetry.slow) + '|' +
      std::to_string(int(mode)) + std::to_string(int(mapping)) + std::to_string(sync) +
      std::to_string(config.enable_clipboard) + std::to_string(reconnecting_) +
      std::to_string(inputs_.show_pane_chrome) + std::to_string(inputs_.is_active_pane) +
      std::to_string(inputs_.is_external_window) + std::to_string(full_screen) + std::string(l.locale());
  const QString metrics_text = telemetry.size ? q(*telemetry.size + " · " + telemetry.fps) : QString();
  if (bar_ && key == bar_key_) {
    if (metrics_chip_ && metrics_chip_->text() != metrics_text) {
      metrics_chip_->setText(metrics_text);
      metrics_chip_->setAccessibleName(metrics_text);
    }
    return;
  }
  bar_key_ = key;
  drop_bar();
  bar_ = new QWidget(this);
  bar_->setObjectName(QStringLiteral("rdpControlBar"));
  bar_->setAccessibleName(QStringLiteral("RDP Control Bar"));
  brand::fill_background(bar_, brand::with_alpha(brand::kDeepNavyDark, inputs_.is_active_pane ? 1.0 : 0.92));
  auto* row = new QHBoxLayout(bar_);
  row->setContentsMargins(layout.compact ? 6 : 10, 3, layout.compact ? 6 : 10, 3);
  row->setSpacing(layout.compact ? 5 : 8);

  row->addWidget(chip(layout.compact ? QStringLiteral("▣") : QStringLiteral("RDP"), brand::kLuminousCursor,
                      brand::with_alpha(brand::kSeaGlassTeal, 0.2), bar_, "rdpChip"));
  auto* dot = new SessionStateDot(s->state, 6.5, bar_);
  dot->setObjectName(QStringLiteral("rdpStateDot"));
  dot->setAccessibleName(q(l.t("Session State", "会话状态")));
  dot->setAccessibleDescription(q(std::string(wire_name(s->state))));
  row->addWidget(dot, 0);
  auto* name = label(title, 11, QFont::DemiBold, inputs_.is_active_pane ? brand::kFrostText : brand::kMutedText, bar_);
  name->setObjectName(QStringLiteral("rdpBarTitle"));
  row->addWidget(name, 0);
  if (!layout.compact) {
    auto* badge = new EnvBadge(env, true, bar_);
    badge->setObjectName(QStringLiteral("rdpEnvBadge"));
    row->addWidget(badge, 0);
  }
  if (telemetry.route)
    row->addWidget(chip(q(*telemetry.route), telemetry.route_direct ? brand::kMutedText : brand::kLuminousCursor,
                        telemetry.route_direct ? brand::with_alpha(brand::kDeepNavy, 0.85)
                                               : brand::with_alpha(brand::kSeaGlassTeal, 0.16),
                        bar_, "rdpRouteChip"));
  if (telemetry.size) {
    auto* m = chip(metrics_text, telemetry.fps_live ? brand::kLuminousCursor : brand::kMutedText,
                   brand::with_alpha(brand::kDeepNavy, 0.75), bar_, "rdpMetricsChip");
    metrics_chip_ = m;
    row->addWidget(m);
    if (telemetry.gfx)
      row->addWidget(chip(QStringLiteral("GFX"), brand::kSeaGlassTeal, brand::with_alpha(brand::kSeaGlassTeal, 0.16),
                          bar_, "rdpGfxBadge"));
  }
  if (telemetry.slow) {
    auto* slow = chip(q("⚠ " + rdp_bar::slow_label()), brand::kWarnAmber, brand::with_alpha(brand::kWarnAmber, 0.18),
                      bar_, "rdpSlowBadge");
    slow->setAccessibleName(q(rdp_bar::slow_label()));
    slow->setToolTip(q(rdp_bar::slow_help()));
    row->addWidget(slow);
  }
  row->addStretch(1);

  const auto tile = [&](const std::string& text, const std::string& accessible, const std::string& help,
                        const QString& style) {
    auto* b = new QPushButton(q(text), bar_);
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(style);
    b->setAccessibleName(q(accessible));
    b->setToolTip(q(help));
    row->addWidget(b);
    return b;
  };
  const QColor conn_fg = connected ? brand::kFrostText : brand::with_alpha(brand::kMutedText, 0.5);
  if (layout.wide) {
    auto* cad = tile("Ctrl+Alt+Del", l.t("Send Ctrl+Alt+Del", "发送 Ctrl+Alt+Del"),
                     l.t("Send Ctrl+Alt+Del to Windows", "向 Windows 发送 Ctrl+Alt+Del"), neutral_tile(conn_fg));
    cad->setEnabled(connected);
    connect(cad, &QPushButton::clicked, this, [this] { send_special_key(RdpSpecialKeyAction::CtrlAltDel); });
  }
  const auto menu_button = [&](const QString& text, const std::string& accessible, const QString& style) {
    auto* b = new QToolButton(bar_);
    b->setText(text);
    b->setFocusPolicy(Qt::NoFocus);
    b->setPopupMode(QToolButton::InstantPopup);
    b->setStyleSheet(style);
    b->setAccessibleName(q(accessible));
    b->setToolTip(q(accessible));
    row->addWidget(b);
    auto* menu = new QMenu(b);
    b->setMenu(menu);
    return std::pair{b, menu};
  };
  {
    auto [b, menu] = menu_button(QStringLiteral("Keys"), l.t("Send Windows Special Keys", "发送 Windows 特殊快捷键"),
                                 neutral_tile(conn_fg));
    b->setEnabled(connected);
    const auto items = rdp_bar::special_key_items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].action == RdpSpecialKeyAction::CtrlAltDel) menu->addSeparator();
      auto* a = menu->addAction(q(items[i].text).replace(QLatin1Char('&'), QStringLiteral("&&")));
      connect(a, &QAction::triggered, this, [this, action = items[i].action] { send_special_key(action); });
    }
  }
  {
    const std::string mode_name = rdp_bar::scale_mode_name(mode);
    auto [b, menu] = menu_button(layout.compact ? QStringLiteral("⤢") : q(mode_name),
                                 l.t("Display Scaling Mode", "显示缩放模式"), neutral_tile());
    b->setToolTip(q(l.t("Display Scaling Mode (", "显示缩放模式（") + mode_name + l.t(")", "）")));
    b->setAccessibleDescription(q(mode_name));
    for (auto m : rdp_bar::scale_modes()) {
      auto* a = menu->addAction(q(rdp_bar::scale_mode_name(m)));
      a->setCheckable(true);
      a->setChecked(m == mode);
      connect(a, &QAction::triggered, this, [this, m] { set_scale_mode(m); });
    }
  }
  {
    auto* b =
        tile(rdp_bar::keyboard_label(mapping, layout.wide), l.t("Keyboard Mapping", "键盘映射"),
             rdp_bar::keyboard_help(mapping), mapping == RdpKeyboardMapping::MacFriendly ? lit_tile() : neutral_tile());
    b->setAccessibleDescription(mapping == RdpKeyboardMapping::MacFriendly ? QStringLiteral("Super")
                                                                           : QStringLiteral("PC"));
    connect(b, &QPushButton::clicked, this, [this] { toggle_keyboard_mapping(); });
  }
  {
    const auto state = rdp_bar::clipboard_state(config.enable_clipboard, sync);
    using C = rdp_bar::ClipboardState;
    auto* b =
        tile(state == C::On ? "❐ On" : "❐", l.t("RDP Clipboard Sync", "RDP 剪贴板同步"), rdp_bar::clipboard_help(state),
             state == C::On    ? lit_tile()
             : state == C::Off ? neutral_tile(brand::kMutedText)
                               : neutral_tile(brand::with_alpha(brand::kMutedText, 0.4)));
    b->setAccessibleDescription(q(rdp_bar::clipboard_value(state)));
    b->setEnabled(state != C::HostForbids);
    connect(b, &QPushButton::clicked, this, [this] { toggle_clipboard_sync(); });
  }
  {
    auto* b = tile("↻", l.t("Reconnect RDP Session", "重连 RDP 会话"), l.t("Reconnect RDP Session", "重连 RDP 会话"),
                   neutral_tile(brand::kMutedText));
    b->setEnabled(!reconnecting_);
    connect(b, &QPushButton::clicked, this, [this] { reconnect_session(); });
  }
  if (inputs_.is_external_window) {
    auto* back = tile("⇲", rdp_external::embed_back_label(), rdp_external::embed_back_help(), neutral_tile());
    back->setObjectName(QStringLiteral("rdpEmbedBack"));
    connect(back, &QPushButton::clicked, this, [this] { embed_back(); });
    const auto fs = rdp_external::full_screen_button(full_screen);
    auto* full = tile(full_screen ? "⤡" : "⤢", fs.label, fs.help, fs.lit ? lit_tile() : neutral_tile());
    full->setObjectName(QStringLiteral("rdpFullScreen"));
    connect(full, &QPushButton::clicked, this, [this] { toggle_full_screen(); });
  } else {
    auto* out = tile("", l.t("Pop Out to External Window", "弹出到外部窗口"),
                     l.t("Pop Out to External Window", "弹出到外部窗口"), neutral_tile());
    out->setIcon(brand::icon("macwindow.on.rectangle", brand::kFrostText));
    out->setObjectName(QStringLiteral("rdpPopOut"));
    connect(out, &QPushButton::clicked, this, [this] { pop_out(); });
  }
  if (inputs_.show_pane_chrome && !inputs_.is_external_window) {
    auto* b = tile("✕", l.t("Close RDP Pane", "关闭 RDP 分屏"), l.t("Close Pane", "关闭分屏"),
                   QStringLiteral("QPushButton{color:%1;background:transparent;border:none;font-weight:700}")
                       .arg(brand::css(brand::kMutedText)));
    connect(b, &QPushButton::clicked, this, [this] { close_pane(); });
  }
  bar_->show();
}

void RdpPaneView::refocus() {
  const SessionInfo* s = session();
  if (!s || s->state != SessionState::Connected) return;
  focus_->restore(canvas_, allow_canvas_auto_focus());
}

void RdpPaneView::send_special_key(RdpSpecialKeyAction action) {
  const SessionInfo* s = session();
  if (!s || s->state != SessionState::Connected) return;
  if (auto* input = dynamic_cast<RdpInputTarget*>(&context_.store.rdp()))
    input->send_special_key(s->session_id, action);
  if (action == RdpSpecialKeyAction::CtrlAltDel)
    context_.ui.toast_presenter().show(TL("Sent Ctrl+Alt+Del", "已发送 Ctrl+Alt+Del"));
  refocus();
}

void RdpPaneView::set_scale_mode(RdpCanvasScaleMode mode) {
  if (!inputs_.session_id) return;
  // An explicit choice stays an override, also when it equals the host's setting.
  context_.ui.rdp_pane_overrides().set_scale_mode(mode, *inputs_.session_id);
  if (canvas_) canvas_->set_scale_mode(mode);
  refocus();
}

void RdpPaneView::toggle_keyboard_mapping() {
  if (!inputs_.session_id) return;
  const auto h = host();
  const RdpConfig config = h ? rdp_config(*h) : RdpConfig{};
  const auto current =
      rdp_pane::effective_keyboard_mapping(context_.ui.rdp_pane_overrides().overrides(*inputs_.session_id), config);
  const auto next =
      current == RdpKeyboardMapping::MacFriendly ? RdpKeyboardMapping::RawPc : RdpKeyboardMapping::MacFriendly;
  context_.ui.rdp_pane_overrides().set_keyboard_mapping(next, *inputs_.session_id);
  if (canvas_) canvas_->set_keyboard_mapping(next);
  context_.ui.toast_presenter().show(rdp_bar::keyboard_toast(next));
  refocus();
}

void RdpPaneView::toggle_clipboard_sync() {
  if (!inputs_.session_id) return;
  const auto h = host();
  const RdpConfig config = h ? rdp_config(*h) : RdpConfig{};
  if (!config.enable_clipboard) return;
  const bool next =
      !rdp_pane::effective_clipboard_sync(context_.ui.rdp_pane_overrides().overrides(*inputs_.session_id), config);
  context_.ui.rdp_pane_overrides().set_clipboard_sync(next, *inputs_.session_id);
  if (canvas_) {
    canvas_->set_clipboard_sync_enabled(next);
    // Paused: the remote side no longer gets what this machine offered; resumed: it gets what
    // is on the clipboard now.
    if (!next) canvas_->withdraw_clipboard_offer();
    if (next) canvas_->push_local_clipboard(true);
  }
  context_.ui.toast_presenter().show(next ? TL("RDP Clipboard Sync Enabled", "已开启 RDP 剪贴板同步")
                                          : TL("RDP Clipboard Sync Paused", "已暂停 RDP 剪贴板同步"));
  refocus();
}

void RdpPaneView::pop_out() {
  if (!inputs_.session_id || inputs_.is_external_window) return;
  context_.ui.pop_out_rdp_session(*inputs_.session_id, inputs_.tab_id, inputs_.pane_id, context_.store);
}

void RdpPaneView::embed_back() {
  if (inputs_.session_id) context_.ui.rdp_external_windows().embed_back(*inputs_.session_id, true);
}

void RdpPaneView::toggle_full_screen() {
  if (!inputs_.session_id) return;
  if (auto* w = context_.ui.rdp_external_windows().window(*inputs_.session_id)) w->toggle_full_screen();
}

QWidget* RdpPaneView::build_peer_banner(const SessionInfo& s, bool wide, QWidget* parent) {
  const auto t = rdp_peer::texts();
  auto* banner = new QWidget(parent);
  banner->setObjectName(QStringLiteral("rdpPeerFallback"));
  banner->setAttribute(Qt::WA_StyledBackground);
  banner->setStyleSheet(QStringLiteral("#rdpPeerFallback{background:%1;border:1px solid %2;border-radius:9px}")
                            .arg(brand::css(brand::kSeaGlassTeal, 0.14), brand::css(brand::kLuminousCursor, 0.6)));
  auto* col = new QVBoxLayout(banner);
  col->setContentsMargins(10, 10, 10, 10);
  col->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  auto* bolt = new QLabel(banner);
  bolt->setPixmap(brand::icon("bolt.horizontal.circle.fill", brand::kLuminousCursor).pixmap(14, 14));
  head->addWidget(bolt, 0, Qt::AlignTop);
  auto* text = label(t.banner, 12, QFont::Medium, brand::kFrostText, banner);
  text->setWordWrap(true);
  head->addWidget(text, 1);
  col->addLayout(head);
  auto* terminal = button(
      t.terminal_button,
      QStringLiteral("QPushButton{color:%1;background:%2;border:none;border-radius:6px;"
                     "padding:6px 11px;font-size:12px;font-weight:700}"
                     "QPushButton:disabled{background:%3}")
          .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kLuminousCursor), brand::css(brand::kMutedText)),
      banner);
  terminal->setIcon(brand::icon("terminal.fill", brand::kDeepNavyDark));
  terminal->setEnabled(!falling_back_);
  connect(terminal, &QPushButton::clicked, this, [this] { fall_back_to_peer_terminal(); });
  const auto url = rdp_peer::handoff_url(context_.store, s.session_id);
  auto* handoff = button(t.handoff_button,
                         QStringLiteral("QPushButton{color:%1;background:%2;border:1px solid %3;border-radius:6px;"
                                        "padding:6px 11px;font-size:12px;font-weight:600}"
                                        "QPushButton:disabled{color:%4}")
                             .arg(brand::css(brand::kLuminousCursor), brand::css(brand::kDeepNavyDark, 0.9),
                                  brand::css(brand::kSeaGlassTeal, 0.65), brand::css(brand::kMutedText)),
                         banner);
  handoff->setIcon(brand::icon("desktopcomputer", brand::kLuminousCursor));
  handoff->setEnabled(url.has_value());
  connect(handoff, &QPushButton::clicked, this, [this] { open_peer_handoff(); });
  if (wide) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(terminal);
    row->addWidget(handoff);
    row->addStretch(1);
    col->addLayout(row);
  } else {
    col->addWidget(terminal);
    col->addWidget(handoff);
  }
  return banner;
}

void RdpPaneView::fall_back_to_peer_terminal() {
  const SessionInfo* s = session();
  if (falling_back_ || !s) return;
  falling_back_ = true;
  const std::uint32_t id = s->session_id;
  // The session comes back into its tab first; the terminal opens there.
  if (inputs_.is_external_window) context_.ui.rdp_external_windows().embed_back(id, true);
  redraw();
  auto run = [](ShellContext* ctx, QPointer<RdpPaneView> self, std::uint32_t sid) -> boost::asio::awaitable<void> {
    std::optional<std::string> failure;
    try {
      (void)co_await rdp_peer::fallback_rdp_session_to_brisle_pty(ctx->store, sid);
    } catch (...) {
      failure = AppStore::describe(std::current_exception());
    }
    ctx->ui.toast_presenter().show(failure ? rdp_peer::failed_toast(*failure) : rdp_peer::switched_toast(),
                                   ToastPresenter::kDefaultDuration, failure ? ToastKind::Failure : ToastKind::Success);
    if (self) {
      self->falling_back_ = false;
      self->redraw();
    }
  };
  context_.store.guard().spawn(run(&context_, QPointer<RdpPaneView>(this), id), "rdp peer terminal fallback");
}

void RdpPaneView::open_peer_handoff() {
  const SessionInfo* s = session();
  const auto url = s ? rdp_peer::handoff_url(context_.store, s->session_id) : std::nullopt;
  if (!url) {
    context_.ui.toast_presenter().show(rdp_peer::no_link_toast());
    return;
  }
  if (!QDesktopServices::openUrl(QUrl(q(*url))))
    context_.ui.toast_presenter().show_failure(rdp_peer::launch_failed_toast());
}

void RdpPaneView::copy_error() {
  const SessionInfo* s = session();
  if (!s) return;
  const auto texts = rdp_pane::failure_texts(*s);
  if (auto* board = QGuiApplication::clipboard()) {
    board->clear();
    board->setText(q(texts.message));
  }
  copied_error_ = true;
  context_.ui.toast_presenter().show(TL("Copied error details", "已复制错误详情"));
  redraw();
}

}  // namespace quarrin::app
