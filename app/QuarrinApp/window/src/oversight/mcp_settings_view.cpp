/*
 * Builds the MCP settings page: a server card with a switch and port controls, three helper cards
 * and a footer. The constructor creates the widgets once; refresh() then fills them from a card
 * computed afresh from the store, so the page keeps no copy of the daemon's state. Changes in the
 * watched store values lead back to refresh(). Switching the server and moving its port run as
 * coroutines, and state_.updating_server admits one such change at a time. refresh() uses the
 * widgets and helper cards without null checks, so they must be built before its first call.
 */
#include "quarrin/app/window/support/toggle_switch.hpp"
#include "quarrin/app/window/oversight/mcp_settings_view.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/app/settings_file/settings_file.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/qobject_guard.hpp"
#include "quarrin/app/widgets/brand_art.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

QString muted_text_css() { return QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)); }

// Paints the 18 px server light. Both circles share the centre (9, 9): the glow spans 1 to 17 and
// the dot 4 to 14. The dot is drawn last with whichever brush the branch left set, so a stopped
// server gets a plain grey dot without a glow.
QPixmap status_dot(bool running) {
  QPixmap pixmap(18, 18);
  // A new QPixmap has undefined contents, so it is cleared before the antialiased edges are
  // blended onto it.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  if (running) {
    p.setBrush(brand::with_alpha(brand::kLuminousCursor, 0.3));
    p.drawEllipse(QRectF(1, 1, 16, 16));  // the glow
    p.setBrush(brand::kLuminousCursor);
  } else {
    p.setBrush(QColor(0x80, 0x80, 0x80));
  }
  p.drawEllipse(QRectF(4, 4, 10, 10));
  return pixmap;
}

}  // namespace

// Runs in a fixed order: paths, widgets, watches, a first refresh(), then the two background jobs.
// The jobs report through refresh(), so they are started after everything it touches exists.
McpSettingsView::McpSettingsView(ViewContext& context, bool embedded_in_settings, QWidget* parent)
    : QWidget(parent), context_(context), embedded_(embedded_in_settings), refresher_(this, [this] { refresh(); }) {
  setObjectName(QStringLiteral("mcpSettingsView"));
  const Environment env = process_environment();
  state_.link_path = oversight::mcp_link_path(env);
  // The link path stands in as the bridge path until the background lookup below replaces it, so
  // active_config() has a path to use from the start.
  state_.resolved_cli_path = state_.link_path;

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Embedded in the settings window, the page leaves out its own header here and its Done button
  // further down.
  if (!embedded_) {
    column->addWidget(build_header());
    column->addWidget(brand::hairline(this));
  }
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* cards = new QWidget(scroll);
  auto* cards_column = new QVBoxLayout(cards);
  cards_column->setContentsMargins(20, 20, 20, 20);
  cards_column->setSpacing(16);
  cards_column->addWidget(build_server_card());
  // The three helper cards get a reference to this view and are children of the page. refresh()
  // calls apply() on each of them, so a new card has to be created before refresh() can run.
  credentials_ = new McpCredentialsCard(*this);
  cards_column->addWidget(credentials_);
  wizard_ = new ClientWizardCard(*this);
  cards_column->addWidget(wizard_);
  boundary_ = new McpBoundaryCard(*this);
  cards_column->addWidget(boundary_);
  cards_column->addStretch();
  scroll->setWidget(cards);
  // The stretch factor of 1 gives spare height to the scroll area, so the header and footer keep
  // their natural height while the cards scroll.
  column->addWidget(scroll, 1);
  column->addWidget(brand::hairline(this));

  const auto& l = context_.language;
  auto* footer = new QWidget(this);
  auto* footer_row = new QHBoxLayout(footer);
  footer_row->setContentsMargins(16, 8, 16, 10);
  auto* lock = new QLabel(footer);
  lock->setPixmap(brand::icon("lock-shield-filled", brand::kMutedText).pixmap(14, 14));
  footer_row->addWidget(lock);
  // Its text follows the status (refresh()): it names only where the server really listens.
  footer_note_ = new QLabel(footer);
  footer_note_->setObjectName(QStringLiteral("footerNote"));
  footer_note_->setStyleSheet(muted_text_css() + QStringLiteral(" font-size: 11px;"));
  footer_row->addWidget(footer_note_);
  footer_row->addStretch();
  auto* refresh_status_button = new QPushButton(q(l.t("Refresh Status", "刷新状态")), footer);
  refresh_status_button->setAccessibleName(refresh_status_button->text());
  // Push buttons inside a QDialog are auto-default, so Return pressed in the port field could also
  // click one of them. The buttons built here opt out for that reason.
  refresh_status_button->setAutoDefault(false);
  connect(refresh_status_button, &QPushButton::clicked, this, [this] { refresh_status(); });
  footer_row->addWidget(refresh_status_button);
  if (!embedded_) {
    auto* done = new QPushButton(q(l.t("Done", "完成")), footer);
    done->setAccessibleName(done->text());
    done->setAutoDefault(false);
    done->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 6px;"
                                       " padding: 5px 16px; font-weight: 600; }")
                            .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kSeaGlassTeal)));
    connect(done, &QPushButton::clicked, this, [this] {
      // Closes the surrounding dialog through reject(). If the top-level window is not a QDialog
      // the cast gives null and the click does nothing.
      if (auto* d = qobject_cast<QDialog*>(window())) d->reject();
    });
    footer_row->addWidget(done);
  }
  column->addWidget(footer);

  // These are values the page's texts are computed from: the token feeds active_config(), the
  // hosts feed the opted-in line, and the rest feed the server card. A new input to refresh()
  // needs a watch here, or the page goes stale when it changes.
  auto& s = context_.store;
  refresher_.watch(s.mcp_status);
  refresher_.watch(s.mcp_bearer_token);
  refresher_.watch(s.connection_status);
  refresher_.watch(s.hosts);
  refresher_.watch(context_.language.language);
  // The builders leave the status labels blank. This call fills them from what the store already
  // holds, before the daemon is asked for anything newer.
  refresh();

  // The bridge's path off the main thread; the status from the daemon. Both end with the view.
  spawn_for(
      *this,
      [](McpSettingsView* view, AppStore* store, Environment env,
         std::filesystem::path link) -> boost::asio::awaitable<void> {
        // The lambda captures nothing and takes its inputs as parameters, because a coroutine
        // copies parameters into its frame, while captures would die with the temporary lambda at
        // the first suspension.
        const auto dir = CoreDaemonManager::own_executable_directory();
        // Named first: GCC 12 destroys a lambda temporary inside co_await twice when the view ends
        // while it waits.
        auto find = [env, dir, link] {
          // Both answers come from one trip to the background, so the path and the flag that says
          // whether the link is current describe the same moment.
          return std::pair(oversight::resolve_mcp_cli_path(env, dir, link),
                           oversight::link_leads_to_bridge(env, dir, link));
        };
        auto [path, current] = co_await on_background(store->background(), std::move(find));
        // Path and flag are both stored before the refresh, so the helper cards never apply a new
        // path together with an old flag.
        view->state_.resolved_cli_path = std::move(path);
        view->state_.link_current = current;
        view->refresh();
      }(this, &s, env, state_.link_path),
      "bridge path");
  refresh_status();
}

// Builds the title row used outside the settings window. The texts take the stretch, and the two
// buttons on the right lead to other settings pages through open_other_settings().
QWidget* McpSettingsView::build_header() {
  const auto& l = context_.language;
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(16, 14, 16, 12);
  row->setSpacing(10);
  row->addWidget(new LogoMark(28, header));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(8);
  auto* title =
      new QLabel(q(l.t("Quarrin MCP Server & AI Client Setup", "Quarrin MCP 服务器与 AI 客户端设置")), header);
  title->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 700;"));
  // Shrinks before the header outgrows the sheet (a longer translation, a larger font).
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  title->setMinimumWidth(120);
  title->setToolTip(title->text());
  title_row->addWidget(title, 1);
  auto* badge = new QLabel(QStringLiteral("MCP 2025-03-26"), header);
  badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 8px; padding: 1px 7px;"
                                      " font-family: monospace; font-weight: 700; font-size: 10px;")
                           .arg(brand::css(brand::kSeaGlassTeal), brand::css(brand::kSeaGlassTeal, 0.14)));
  title_row->addWidget(badge);
  titles->addLayout(title_row);
  auto* subtitle =
      new QLabel(q(l.t("Zero-credential exposure \u00B7 Glass-Box collaboration \u00B7 AST L1/L2/L3 guardrails",
                       "零凭据暴露 \u00B7 玻璃盒协作 \u00B7 AST L1/L2/L3 护栏")),
                 header);
  subtitle->setStyleSheet(muted_text_css() + QStringLiteral(" font-size: 11px;"));
  subtitle->setWordWrap(true);  // the header keeps within the sheet's 720 px
  titles->addWidget(subtitle);
  row->addLayout(titles, 1);
  auto* hub =
      new QPushButton(brand::icon("peer-filled", brand::kFrostText), q(l.t("Sorvane\u2026", "Sorvane\u2026")), header);
  hub->setToolTip(q(l.t("Configure Built-in / Self-Hosted Sorvane & multiplexed connection pool",
                        "配置内置 / 自建 Sorvane 与多路复用连接池")));
  auto* bastion =
      new QPushButton(brand::icon("link-add", brand::kFrostText),
                      q(l.t("Bastion && Launch\u2026", "堡垒机与启动\u2026")), header);  // "&&": no mnemonic
  bastion->setToolTip(
      q(l.t("Configure URL Handlers, JumpServer, CLI & App Bridges", "配置 URL 处理、JumpServer、CLI 与应用桥接")));
  for (QPushButton* b : {hub, bastion}) {
    // Screen readers get the text without the mnemonic escape: "Bastion && Launch…" on the button
    // is announced as "Bastion & Launch…".
    b->setAccessibleName(QString(b->text()).replace(QStringLiteral("&&"), QStringLiteral("&")));
    b->setAutoDefault(false);
    b->setStyleSheet(QStringLiteral("QPushButton { font-size: 11px; padding: 3px 8px; }"));
    row->addWidget(b, 0, Qt::AlignTop);
  }
  connect(hub, &QPushButton::clicked, this, [this] { open_other_settings(true); });
  connect(bastion, &QPushButton::clicked, this, [this] { open_other_settings(false); });
  return header;
}

// Creates the server card's widgets and connects their signals, but gives the status labels no
// text. Their content, visibility and enabled state are set in refresh().
QGroupBox* McpSettingsView::build_server_card() {
  auto* box = new QGroupBox(this);
  box->setObjectName(QStringLiteral("serverCard"));
  box->setTitle(q(context_.language.t("Streamable HTTP Endpoint", "Streamable HTTP 端点")));
  auto* column = new QVBoxLayout(box);
  column->setSpacing(8);
  auto* first = new QHBoxLayout;
  first->setSpacing(10);
  status_dot_ = new QLabel(box);
  first->addWidget(status_dot_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  status_title_ = new QLabel(box);
  status_title_->setObjectName(QStringLiteral("serverStatus"));
  status_title_->setStyleSheet(QStringLiteral("font-weight: 600;"));
  texts->addWidget(status_title_);
  endpoint_ = new QLabel(box);
  endpoint_->setObjectName(QStringLiteral("serverEndpoint"));
  // Plain text keeps Qt from guessing that a string is rich text and rendering markup in it. The
  // problem text below is treated the same way.
  endpoint_->setTextFormat(Qt::PlainText);
  endpoint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  endpoint_->setStyleSheet(QStringLiteral("color: %1; font-family: monospace;").arg(brand::css(brand::kSeaGlassTeal)));
  texts->addWidget(endpoint_);
  problem_ = new QLabel(box);
  problem_->setObjectName(QStringLiteral("serverProblem"));
  problem_->setTextFormat(Qt::PlainText);
  problem_->setWordWrap(true);
  problem_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  problem_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kWarnAmber)));
  texts->addWidget(problem_);
  first->addLayout(texts, 1);
  clients_ = new QLabel(box);
  clients_->setObjectName(QStringLiteral("serverClients"));
  clients_->setStyleSheet(muted_text_css() + QStringLiteral(" background: %1; border-radius: 8px; padding: 1px 8px;"
                                                            " font-family: monospace;")
                                                 .arg(brand::css(brand::kMutedText, 0.12)));
  first->addWidget(clients_);
  switch_ = new ToggleSwitch(QSize(36, 20), brand::kSeaGlassTeal, brand::kSubtleBorder, box);
  switch_->setObjectName(QStringLiteral("serverSwitch"));
  switch_->setAccessibleName(q(context_.language.t("Streamable HTTP server", "Streamable HTTP 服务器")));
  // Listens to clicked rather than toggled. clicked comes from the user and is not emitted by
  // setChecked(), so neither the revert below nor refresh() can start another switch request.
  connect(switch_, &QCheckBox::clicked, this, [this](bool on) {
    // The switch shows the daemon's state: it moves when the daemon's answer does.
    switch_->setChecked(!on);
    set_server_enabled(on);
  });
  first->addWidget(switch_);
  column->addLayout(first);
  const auto& l = context_.language;
  auto* port_row = new QHBoxLayout;
  port_row->setSpacing(8);
  auto* port_label = new QLabel(q(l.t("Port", "端口")), box);
  port_label->setStyleSheet(muted_text_css());
  port_row->addWidget(port_label);
  port_ = new QSpinBox(box);
  port_->setObjectName(QStringLiteral("serverPort"));
  port_->setAccessibleName(q(l.t("MCP HTTP port", "MCP HTTP 端口")));
  // The range starts at 1, which rules out port 0, and ends at the largest 16-bit value, so the
  // cast in the handler below cannot lose digits.
  port_->setRange(1, 65535);
  port_->setButtonSymbols(QAbstractSpinBox::NoButtons);
  port_->setKeyboardTracking(false);
  port_->setFixedWidth(80);
  port_label->setBuddy(port_);
  // A port typed in and confirmed (Return, or leaving the field) moves the endpoint there.
  connect(port_, &QSpinBox::editingFinished, this, [this] {
    const auto wanted = static_cast<std::uint16_t>(port_->value());
    // editingFinished also fires when the field merely loses focus, so an unchanged port is
    // ignored. The exception is a taken port: with 7000 shown and 7000 taken, confirming 7000
    // again retries it, while 7000 in normal use does nothing.
    if (wanted != server_card().port || server_card().port_taken) move_to_port(wanted);
  });
  port_row->addWidget(port_);
  pick_port_ =
      new QPushButton(brand::icon("reload", brand::kFrostText), q(l.t("Pick a Free Port", "选择空闲端口")), box);
  pick_port_->setObjectName(QStringLiteral("pickFreePort"));
  pick_port_->setAccessibleName(pick_port_->text());
  pick_port_->setToolTip(
      q(l.t("Move the endpoint to a port nothing else on this machine holds", "把端点移到本机没有其他程序占用的端口")));
  pick_port_->setAutoDefault(false);
  connect(pick_port_, &QPushButton::clicked, this, [this] { pick_free_port(); });
  port_row->addWidget(pick_port_);
  port_row->addStretch();
  column->addLayout(port_row);
  auto* second = new QHBoxLayout;
  auto* shield = new QLabel(box);
  shield->setPixmap(brand::icon("shield-check-filled", brand::kSeaGlassTeal).pixmap(14, 14));
  second->addWidget(shield);
  opted_in_ = new QLabel(box);
  opted_in_->setObjectName(QStringLiteral("optedInHosts"));
  opted_in_->setStyleSheet(muted_text_css());
  second->addWidget(opted_in_, 1);
  column->addLayout(second);
  // The origins come from the configuration: shown as plain text.
  origins_ = new QLabel(box);
  origins_->setObjectName(QStringLiteral("allowedOrigins"));
  origins_->setTextFormat(Qt::PlainText);
  origins_->setWordWrap(true);
  origins_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  origins_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kWarnAmber)));
  column->addWidget(origins_);
  return box;
}

// Derives the card's texts and flags from the current store values and the updating flag on each
// call. Callers such as the port handler therefore compare against the present state and not
// against what was last painted.
oversight::McpServerCard McpSettingsView::server_card() const {
  return oversight::mcp_server_card(*context_.store.mcp_status, context_.store.connection_status->is_connected(),
                                    state_.updating_server, context_.store.daemon_manager().mcp_socket_path(),
                                    context_.language);
}

// Takes the port and bind address from a fresh server card, so the client configuration names the
// same endpoint as the card on screen. The CLI path may still be the link path if the background
// lookup has not finished.
oversight::McpClientConfig McpSettingsView::active_config() const {
  const auto card = server_card();
  return oversight::generate_client_config(state_.selected_client, card.port, context_.store.mcp_bearer_token->view(),
                                           state_.resolved_cli_path.string(), card.bind, context_.language);
}

// Brings each changing widget in line with the store and state_. It may be called at any time
// after construction and as often as needed, because it sets absolute values and sends nothing to
// the daemon.
void McpSettingsView::refresh() {
  const auto card = server_card();
  status_dot_->setPixmap(status_dot(card.running));
  status_title_->setText(q(card.title));
  status_title_->setAccessibleName(q(card.title));
  endpoint_->setText(q(card.endpoint));
  endpoint_->setAccessibleName(q(card.endpoint));
  // A URL nothing listens on (or another user's server does) is not shown as the endpoint.
  endpoint_->setVisible(card.running);
  // Optional texts are hidden when absent and also emptied, so a problem that has been solved
  // leaves no old words behind in the label or its accessible name.
  problem_->setVisible(card.problem.has_value());
  problem_->setText(q(card.problem.value_or("")));
  problem_->setAccessibleName(q(card.problem.value_or("")));
  clients_->setVisible(card.clients.has_value());
  clients_->setText(q(card.clients.value_or("")));
  // This is where the switch really moves. The click handler undoes the user's toggle, and the new
  // position arrives here with the card.
  switch_->setChecked(card.switch_on);
  switch_->setEnabled(card.switch_enabled);
  // While the field has focus the user may be typing, and a status update must not overwrite half
  // a number. The daemon's port is put back on the first refresh after focus has left.
  if (!port_->hasFocus()) port_->setValue(card.port);
  // The port field and the pick button follow the switch's enabled state, since they start the
  // same kind of daemon request.
  port_->setEnabled(card.switch_enabled);
  pick_port_->setEnabled(card.switch_enabled);
  // Beside a taken port the way out stands out.
  pick_port_->setStyleSheet(card.port_taken
                                ? QStringLiteral("QPushButton { color: %1; background: %2; border: none;"
                                                 " border-radius: 6px; padding: 3px 10px; font-weight: 600; }")
                                      .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kWarnAmber))
                                : QString());
  footer_note_->setText(q(card.footer));
  footer_note_->setAccessibleName(q(card.footer));
  origins_->setVisible(card.origins.has_value());
  origins_->setText(q(card.origins.value_or("")));
  origins_->setAccessibleName(origins_->text());
  // The helper cards re-read the view's state through apply(), so code that changes state_ needs
  // to call refresh() and not the cards one by one.
  boundary_->apply();
  opted_in_->setText(q(oversight::opted_in_hosts_text(*context_.store.hosts, context_.language)));
  credentials_->apply();
  wizard_->apply();
}

// Asks the daemon for its MCP status and touches no widget itself: a changed mcp_status reaches
// the page through the watch set up in the constructor. The coroutine is tied to the view, as its
// result matters only while the page is open.
void McpSettingsView::refresh_status() {
  spawn_for(
      *this,
      [](AppStore* store) -> boost::asio::awaitable<void> {
        try {
          co_await store->assets().refresh_mcp_status();
        } catch (...) {
          // Silent: the last known status stays on screen.
        }
      }(&context_.store),
      "MCP status");
}

// Asks the daemon to start or stop the server. The request is spawned on the store's guard and not
// on the view, so closing the page does not cancel it and the toast still tells how it ended.
void McpSettingsView::set_server_enabled(bool enabled) {
  // move_to_port() shares this flag, so a switch and a port change cannot overlap. A request made
  // meanwhile is dropped, not queued.
  if (state_.updating_server) return;
  state_.updating_server = true;
  // Called with the flag already set, so the card on screen is computed as updating before the
  // request begins.
  refresh();
  // The view may be gone when the daemon answers. The coroutine reaches it through this pointer,
  // which turns null on destruction, while the context is passed as a raw pointer and has to
  // outlive the request.
  QPointer<McpSettingsView> self(this);
  context_.store.guard().spawn(
      [](ViewContext* c, bool enabled, QPointer<McpSettingsView> self) -> boost::asio::awaitable<void> {
        try {
          // No port is named here; move_to_port() is the caller that passes one.
          co_await c->store.live().set_mcp_enabled(enabled, std::nullopt);
          c->ui.toast_presenter().show(oversight::switched_toast(enabled));
        } catch (...) {
          c->ui.toast_presenter().show_failure(
              oversight::switch_failed_toast(AppStore::describe(std::current_exception())));
        }
        // Placed after the try block so that success and failure both clear the flag. If it stayed
        // set, each later switch or port change would return at once.
        if (self) {
          self->state_.updating_server = false;
          self->refresh();
        }
      }(&context_, enabled, self),
      "MCP switch");
}

// Moves the endpoint to the given port and remembers it. It passes true along with the port, so
// confirming a new port while the server is switched off also asks the daemon to turn it on.
void McpSettingsView::move_to_port(std::uint16_t port) {
  if (state_.updating_server) return;
  state_.updating_server = true;
  refresh();
  QPointer<McpSettingsView> self(this);
  context_.store.guard().spawn(
      [](ViewContext* c, std::uint16_t port, QPointer<McpSettingsView> self) -> boost::asio::awaitable<void> {
        try {
          // The daemon goes first. If it refuses, the exception skips the lines below, and neither
          // the settings file nor the connection takes over a port that did not work.
          co_await c->store.live().set_mcp_enabled(true, port);
          SettingsFile defaults;
          oversight::store_mcp_port(defaults, port);
          c->store.connection().set_daemon_mcp_port(port);
          // The status may be empty, and the server may not be running even though the call
          // returned. The success toast is held back in both cases.
          const auto& status = *c->store.mcp_status;
          if (status && status->running) c->ui.toast_presenter().show(oversight::port_moved_toast(port));
        } catch (...) {
          c->ui.toast_presenter().show(oversight::port_failed_toast(AppStore::describe(std::current_exception())));
        }
        if (self) {
          self->state_.updating_server = false;
          self->refresh();
        }
      }(&context_, port, self),
      "MCP port");
}

// Looks for a free port on the address the server is bound to, because a port can be free on one
// address and taken on another. The find then goes through move_to_port() like a typed port, so it
// is stored the same way.
void McpSettingsView::pick_free_port() {
  const auto card = server_card();
  const auto port = oversight::pick_free_port(card.bind.empty() ? QuarrinConstants::kDefaultMcpHttpBind : card.bind);
  if (!port) {
    context_.ui.toast_presenter().show(
        oversight::port_failed_toast(TL("no free port on ", "以下地址没有空闲端口：") + card.bind));
    return;
  }
  move_to_port(*port);
}

// Leaves this page and opens one of two others: true picks the first flag, false the external
// launch settings. How it leaves depends on whether the page is shown as the main window's sheet
// or in a window of its own.
void McpSettingsView::open_other_settings(bool hub) {
  WorkspaceUIState& ui = context_.ui;
  Published<bool>& target = hub ? ui.is_brisle_settings_presented : ui.is_external_launch_settings_presented;
  // As a sheet, the page is closed first and the next one is presented 150 ms later, so the two
  // are not requested at the same moment.
  if (*ui.is_mcp_settings_presented) {
    ui.is_mcp_settings_presented.set(false);
    // The lambda refers to the flag inside the UI state and not to the local reference, so it
    // remains valid after this function returns, as long as the UI state lives.
    ui.main_queue()->schedule(std::chrono::milliseconds(150), [&target] { target.set(true); });
    return;
  }
  // Otherwise the enclosing dialog, if there is one, is closed, and the flag is set from the
  // callback given to the main window presenter.
  if (auto* d = qobject_cast<QDialog*>(window())) d->reject();
  ui.main_window_presenter().bring_main_window_to_front(std::nullopt, false, [&target] { target.set(true); });
}

}  // namespace quarrin::app
