// The RDP pane's control bar (status chips, special keys, scale, keyboard and clipboard
// switches, pop-out and full screen) and what its buttons do.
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
  const auto overrides = context_.rdp_views.pane_overrides().overrides(s->session_id);
  const auto mode = rdp_pane::effective_scale_mode(overrides, config);
  const auto mapping = rdp_pane::effective_keyboard_mapping(overrides, config);
  const bool sync = rdp_pane::effective_clipboard_sync(overrides, config);
  const bool connected = s->state == SessionState::Connected;
  const auto layout = rdp_bar::layout_for(width(), inputs_.is_external_window);
  const bool full_screen = context_.rdp_views.external_windows().full_screen_session_ids->contains(s->session_id);
  auto metrics_store = context_.store.rdp().metrics_store();
  const auto telemetry =
      rdp_bar::telemetry(metrics_store ? metrics_store->tunnel_for(s->session_id) : std::nullopt,
                         metrics_store ? metrics_store->metrics_for(s->session_id) : std::nullopt, connected,
                         metrics_store && metrics_store->is_degraded(s->session_id), layout);
  const std::string title = rdp_pane::host_display_name(h ? &*h : nullptr, s);
  // An unsaved desktop has no environment to show.
  const std::optional<HostEnv> env = shown_environment(&*s, h ? &*h : nullptr);
  const std::string key =
      title + '|' + std::to_string(int(s->state)) + std::to_string(env ? int(*env) : -1) + '|' +
      std::to_string(layout.compact) + std::to_string(layout.show_metrics) + std::to_string(layout.wide) +
      std::to_string(layout.show_route) + '|' + telemetry.route.value_or("") + '|' +
      std::to_string(telemetry.size.has_value()) + std::to_string(telemetry.fps_live) + std::to_string(telemetry.gfx) +
      std::to_string(telemetry.slow) + '|' + std::to_string(int(mode)) + std::to_string(int(mapping)) +
      std::to_string(sync) + std::to_string(config.enable_clipboard) + std::to_string(reconnecting_) +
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
  name_for_screen_readers(bar_, "RDP Control Bar", "RDP 控制栏");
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
  if (!layout.compact && env) {
    auto* badge = new EnvBadge(*env, true, bar_);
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
    auto [b, menu] = menu_button(q(l.t("Keys", "按键")), l.t("Send Windows Special Keys", "发送 Windows 特殊快捷键"),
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
    auto* b = tile(rdp_bar::keyboard_label(mapping, layout.wide), l.t("Keyboard Mapping", "键盘映射"),
                   rdp_bar::keyboard_help(mapping),
                   mapping == RdpKeyboardMapping::SuperAsControl ? lit_tile() : neutral_tile());
    b->setAccessibleDescription(mapping == RdpKeyboardMapping::SuperAsControl ? QStringLiteral("Super")
                                                                              : QStringLiteral("PC"));
    connect(b, &QPushButton::clicked, this, [this] { toggle_keyboard_mapping(); });
  }
  {
    const auto state = rdp_bar::clipboard_state(config.enable_clipboard, sync);
    using C = rdp_bar::ClipboardState;
    auto* b = tile(state == C::On ? "❐ " + l.t("On", "开启") : std::string("❐"),
                   l.t("RDP Clipboard Sync", "RDP 剪贴板同步"), rdp_bar::clipboard_help(state),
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
    const auto embed = rdp_external::embed_back_button(layout.compact);
    auto* back = tile(embed.text.empty() ? std::string("⇲") : "⇲ " + embed.text, embed.label, embed.help, lit_tile());
    back->setObjectName(QStringLiteral("rdpEmbedBack"));
    connect(back, &QPushButton::clicked, this, [this] { embed_back(); });
    const auto fs = rdp_external::full_screen_button(full_screen);
    auto* full = tile(full_screen ? "⤡" : "⤢", fs.label, fs.help, fs.lit ? lit_tile() : neutral_tile());
    full->setObjectName(QStringLiteral("rdpFullScreen"));
    connect(full, &QPushButton::clicked, this, [this] { toggle_full_screen(); });
  } else {
    const auto detach = rdp_external::pop_out_button();
    auto* out = tile(detach.text, detach.label, detach.help, neutral_tile());
    out->setIcon(brand::icon("window-detach", brand::kFrostText));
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
  context_.rdp_views.pane_overrides().set_scale_mode(mode, *inputs_.session_id);
  if (canvas_) canvas_->set_scale_mode(mode);
  refocus();
}

void RdpPaneView::toggle_keyboard_mapping() {
  if (!inputs_.session_id) return;
  const auto h = host();
  const RdpConfig config = h ? rdp_config(*h) : RdpConfig{};
  const auto current =
      rdp_pane::effective_keyboard_mapping(context_.rdp_views.pane_overrides().overrides(*inputs_.session_id), config);
  const auto next =
      current == RdpKeyboardMapping::SuperAsControl ? RdpKeyboardMapping::RawPc : RdpKeyboardMapping::SuperAsControl;
  context_.rdp_views.pane_overrides().set_keyboard_mapping(next, *inputs_.session_id);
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
      !rdp_pane::effective_clipboard_sync(context_.rdp_views.pane_overrides().overrides(*inputs_.session_id), config);
  context_.rdp_views.pane_overrides().set_clipboard_sync(next, *inputs_.session_id);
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
  context_.rdp_views.pop_out_session(*inputs_.session_id, inputs_.tab_id, inputs_.pane_id, context_.store);
}

void RdpPaneView::embed_back() {
  if (inputs_.session_id) context_.rdp_views.external_windows().embed_back(*inputs_.session_id, true);
}

void RdpPaneView::toggle_full_screen() {
  if (!inputs_.session_id) return;
  if (auto* w = context_.rdp_views.external_windows().window(*inputs_.session_id)) w->toggle_full_screen();
}

}  // namespace quarrin::app
