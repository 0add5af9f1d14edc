#include "quarrin/app/window/support/handler_failures.hpp"
#include "quarrin/app/window/support/layout_audit.hpp"
#include "quarrin/app/window/support/wheel_guard.hpp"
#include "quarrin/app/window/support/start_trace.hpp"
#include "quarrin/app/window/application/application.hpp"

#include "quarrin/app/workspace/start_inputs.hpp"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLibraryInfo>
#include <QLocalSocket>
#include <QTranslator>
#include <QMenu>
#include <QPointer>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "quarrin/app/async/async.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/launch/launch_policy.hpp"
#include "quarrin/app/rdp/session_manager.hpp"
#include "quarrin/app/oversight/mcp_settings.hpp"
#include "quarrin/app/settings_file/settings_file.hpp"
#include "quarrin/app/launch/launch_coordinator.hpp"
#include "quarrin/app/launch/jump_server_exchange.hpp"
#include "quarrin/app/launch_input/launch_file_parser.hpp"
#include "quarrin/app/launch_input/launch_url_parser.hpp"
#include "quarrin/app/window/launch/scripting_service.hpp"
#include "quarrin/launch/url.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/window/rdp/rdp_external_window.hpp"
#include "quarrin/app/net/resilience_monitor.hpp"
#include "quarrin/app/workspace/resize_cursor.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/termination.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/app/themes/theme_sync_provider.hpp"
#include "quarrin/app/window/themes/theme_access.hpp"
#include "quarrin/app/tray/tray_popover_actions.hpp"
#include "quarrin/app/update/controller_base.hpp"
#include "quarrin/app/update/feed_services.hpp"
#include "quarrin/app/update/install_flow.hpp"
#include "quarrin/app/update/installer.hpp"
#include "quarrin/app/update/session_snapshot.hpp"
#include "quarrin/app/update/update_controller.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/rdp/rdp_view_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/support/local_files.hpp"
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/app/widgets/main_queue.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/widgets/tovan_terminal_view.hpp"
#include "quarrin/app/keyring/confirmation.hpp"
#include "quarrin/app/window/oversight/approval_panel.hpp"
#include "quarrin/app/window/brand/appearance.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/oversight/collaboration_banner.hpp"
#include "quarrin/app/window/oversight/password_prompt_dialog.hpp"
#include "quarrin/app/window/settings/app_settings_view.hpp"
#include "quarrin/app/window/application/main_window.hpp"
#include "quarrin/app/window/workspace/platform.hpp"
#include "quarrin/app/window/rdp/rdp_surface_pool.hpp"
#include "quarrin/app/rdp/rdp_pane_rules.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/window/application/sheets.hpp"
#include "quarrin/app/window/sftp/sftp_panel.hpp"
#include "quarrin/app/window/application/split_container.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/update/software_update.hpp"
#include "quarrin/app/window/oversight/approval_badge.hpp"
#include "quarrin/app/window/tray/tray_popover.hpp"
#include "quarrin/base/closed_start.hpp"

namespace quarrin::app {

// The theme store's session choices as one of the pools the workspace state keeps in step.
class ThemeSessionPool final : public SessionViewPool {
 public:
  explicit ThemeSessionPool(TerminalThemeStore& store) : store_(store) {}
  void prune(const std::set<std::uint32_t>& keeping) override { store_.prune_session_overrides(keeping); }
  void remap_session_id(std::uint32_t from, std::uint32_t to) override { store_.migrate_session_override(from, to); }
  void apply_highlights_to_all(std::span<const HighlightRule>) override {}

 private:
  TerminalThemeStore& store_;
};

namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_app::update_installer");
  return l;
}


// Where a second launch finds the running program: inside the data directory, which only this
// user can enter.
fs::path instance_socket_path(const fs::path& data_directory) { return data_directory / "instance.sock"; }

// One open event: up to a few hundred links of the largest size a link may have.
constexpr qint64 kMaxInstanceMessage = 16 * 1024 * 1024;

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
}

// A margin above the bounded end, should the event loop itself be held up.
constexpr int kExitBackstopMs = 4000;

}  // namespace

bool QuarrinApplication::hand_over_to_running_instance(const fs::path& data_directory) {
  return hand_over_to_running_instance(data_directory, {});
}

std::vector<QuarrinApplication::OutsideItem> QuarrinApplication::outside_items(
    const std::vector<std::string>& arguments, const fs::path& working_directory) {
  std::vector<OutsideItem> out;
  for (const auto& argument : arguments) {
    if (argument.empty() || argument.starts_with("--")) continue;
    const QString text = QString::fromStdString(argument);
    if (text.startsWith(QStringLiteral("file://"), Qt::CaseInsensitive)) {
      const QString local = QUrl(text).toLocalFile();
      if (!local.isEmpty()) out.push_back({local.toStdString(), true});
      continue;
    }
    if (quarrin::launch::looks_like_url(argument)) {
      out.push_back({argument, false});
      continue;
    }
    fs::path path(argument);
    if (path.is_relative()) path = working_directory / path;
    out.push_back({path.lexically_normal().string(), true});
  }
  return out;
}

bool QuarrinApplication::hand_over_to_running_instance(const fs::path& data_directory,
                                                       const std::vector<OutsideItem>& items) {
  if (data_directory.empty()) return false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(instance_socket_path(data_directory).string()));
  if (!socket.waitForConnected(1000)) return false;
  if (items.empty()) {
    socket.write("show\n");
  } else {
    // One line: "open " and a JSON list of {"url": ...} or {"file": ...}, in their order.
    QJsonArray list;
    for (const auto& item : items)
      list.append(QJsonObject{
          {item.is_file ? QStringLiteral("file") : QStringLiteral("url"), QString::fromStdString(item.text)}});
    socket.write("open " + QJsonDocument(list).toJson(QJsonDocument::Compact) + "\n");
  }
  socket.waitForBytesWritten(3000);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
  return true;
}

void QuarrinApplication::open_from_outside(const std::vector<OutsideItem>& items) {
  if (items.empty() || terminating_) return;
  std::vector<ExternalLaunchCoordinator::IncomingUrl> urls;
  urls.reserve(items.size());
  for (const auto& item : items) urls.push_back({item.text, item.is_file});
  launch_->handle_incoming_urls(std::move(urls));
}

QuarrinApplication::QuarrinApplication(QApplication& app) : app_(app) {
  QApplication::setQuitOnLastWindowClosed(false);
  brand::install_look();
  install_form_wheel_guard(app);
  // The interface language chosen last time, before any text is shown.
  LanguageStore::shared().attach_defaults(std::make_shared<SettingsFile>());
  follow_language_in_qt_dialogs();
  start_layout_audit();
  start_trace::mark("look-and-language");

  runtime_ = std::make_unique<AppRuntime>();
  client_ = std::make_shared<UnixSocketClient>(runtime_->background_executor());
  daemon_ = std::make_shared<CoreDaemonManager>(runtime_->background());
  // A data folder other than the one this window last ran on (XDG_DATA_HOME moved by a start-up
  // file, say) is named in the notice of what it started with.
  {
    SettingsFile settings;
    const char* home = std::getenv("HOME");
    const fs::path usual = home && *home == '/' ? fs::path(home) / ".local" / "share" / "Quarrin" : fs::path();
    if (auto before = data_folder_moved_from(settings, daemon_->data_directory(), usual))
      note_moved_data_folder(MovedDataFolder{daemon_->data_directory(), *before});
  }
  // The daemon's own lines reach the program's log through the store, once, as "[core] <line>".
  StoreServices services;
  services.main = &runtime_->main();
  services.background = &runtime_->background();
  services.keyring = std::make_shared<KeyringStore>(KeyringStore::for_bundle_id());
  services.local_pty = std::make_shared<LocalPtyManager>();
  // Approvals the daemon marks for confirmation ask for the account password over the approval
  // panel (or the window while there is none).
  QPointer<QuarrinApplication> self(this);
  services.confirmer = std::make_shared<PamAuthenticator>(qt_password_prompt(
      [self]() -> QWidget* {
        if (!self) return nullptr;
        if (self->approvals_ && self->approvals_->panel()) return self->approvals_->panel();
        return self->window_.get();
      },
      LanguageStore::shared()));
  // RDP sessions run in helpers of our own; their routes come from the daemon.
  RdpManagerOptions rdp_options;
  rdp_options.data_directory = daemon_->data_directory();
  auto rdp = std::make_shared<RdpSessionManager>(runtime_->main(), runtime_->background(), client_, services.keyring,
                                                 std::move(rdp_options));
  services.rdp = rdp;
  // The canvases draw what the manager's router hands them; the router lives as long as a canvas.
  rdp_surfaces_ = std::make_unique<RdpSurfacePool>(std::shared_ptr<RdpRenderRouter>(rdp, &rdp->render_router()));
  store_ = std::make_unique<AppStore>(std::move(services), client_, daemon_);
  start_trace::mark("store");
  // The MCP port chosen on the MCP page (one nobody else holds) is the daemon's from its start.
  store_->connection().set_daemon_mcp_port(oversight::stored_mcp_port(SettingsFile()));

  auto queue = QtMainQueue::shared();
  ui_ = std::make_unique<WorkspaceUIState>(queue);
  // An exception a handler let escape was stopped and logged: the person hears of it too, with
  // the word that the sessions go on.
  handler_failures::set_notice([ui = ui_.get()](const std::string& what) {
    ui->toast_presenter().show_failure(
        TL("Something in the window failed and was stopped (", "窗口中的某项操作失败，已被中止（") + what +
        TL("). Your sessions are still running.", "）。您的会话仍在运行。"));
  });
  rdp_views_ = std::make_unique<RdpViewState>(*ui_);
  ops_ = make_store_session_ops(*store_);
  // Terminal appearance: one store for the whole application, whose file sits beside the
  // daemon's data; every pane draws with what it resolves for its session.
  themes_ = std::make_unique<TerminalThemeStore>(TerminalThemeStore::Options{
      daemon_->data_directory() / std::string(TerminalThemeStore::kFileName), std::make_shared<SettingsFile>(), {}});
  // Session choices follow the live sessions (pruned) and reconnects (moved to the new id).
  theme_sessions_ = std::make_unique<ThemeSessionPool>(*themes_);
  ui_->register_pool(theme_sessions_.get());
  surfaces_ = std::make_unique<TerminalSurfacePool>();
  set_shared_theme_store(themes_.get());
  theme_subscriptions_.push_back(themes_->observe_changes([this] {
    if (context_) refresh_pane_themes(*context_);
  }));
  theme_subscriptions_.push_back(store_->hosts.observe([this](const auto&) {
    if (context_) refresh_pane_themes(*context_);
  }));
  pool_adapter_ = std::make_unique<SurfacePoolAdapter>(*surfaces_);
  // What the program in each session's terminal asked for, as its view shows it now: text typed
  // without Return goes as a paste where it asked for bracketed paste.
  store_->live().bracketed_paste = [surfaces = surfaces_.get()](std::uint32_t session_id) {
    const auto surface = surfaces->existing_surface(session_id);
    const TerminalView* view = surface ? surface->terminal_view() : nullptr;
    return view && view->snapshot().input_modes().bracketed_paste;
  };
  menu_ = std::make_unique<MenuCommands>(*store_, *ui_, *ops_, LanguageStore::shared());
  context_ = std::make_unique<ViewContext>(
      ViewContext{*store_, *ui_, *rdp_views_, *ops_, *menu_, *surfaces_, LanguageStore::shared(), rdp_surfaces_.get()});
  rdp_surfaces_->bind(*rdp);
  // Popped-out RDP sessions: their windows, and their canvases counted as shown while out.
  auto& external = rdp_views_->external_windows();
  external.set_platform(std::make_shared<QtRdpExternalWindowPlatform>(
      *context_, [this](QWidget* window, std::uint32_t session_id) -> QObject* {
        return new SheetCoordinator(*context_, window, session_id);
      }));
  external.on_canvas_visible = [this](std::uint32_t id) {
    if (rdp_surfaces_) rdp_surfaces_->notify_canvas_visible(id);
  };
  rdp_surfaces_->is_session_externally_hosted = [this](std::uint32_t id) {
    return rdp_views_->external_windows().detached_session_ids->contains(id);
  };
  menu_->embed_external_window = [this](std::uint32_t id) { rdp_views_->external_windows().embed_back(id, true); };
  // What a paste of the remote desktop's files left out, long enough to read.
  rdp_surfaces_->show_notice = [ui = ui_.get()](const std::string& text) {
    ui->toast_presenter().show_failure(text, std::chrono::seconds(10));
  };
  rdp_surfaces_->clipboard_sync_enabled = [this](std::uint32_t id) {
    auto it = store_->sessions->find(id);
    if (it == store_->sessions->end()) return false;
    const auto host = store_->resolved_host(it->second.host_id);
    const RdpConfig config = host ? rdp_config(*host) : RdpConfig{};
    return rdp_pane::effective_clipboard_sync(rdp_views_->pane_overrides().overrides(id), config);
  };
  monitor_ = std::make_unique<SessionResilienceMonitor>(queue, std::make_unique<LogindWakeSource>(),
                                                        std::make_unique<NetlinkPathSource>());

  ResizeCursorManager::shared().set_stack(std::make_shared<QtCursorStack>());
  ui_->register_pool(pool_adapter_.get());
  ui_->register_pool(rdp_surfaces_.get());
  // External RDP windows and the approval panel keep their focus.
  ui_->set_focus(std::make_shared<QtWorkspaceFocus>(
      [this](QWidget* w) {
        return QtRdpExternalWindowPlatform::session_of(w).has_value() ||
               (approvals_ && approvals_->panel() && w == approvals_->panel());
      },
      // The canvas class has no meta-object of its own: found by its C++ type.
      [](QWidget* w) { return dynamic_cast<RdpCanvasView*>(w) != nullptr; }));
  ui_->main_window_presenter().set_windows(std::make_shared<QtPresenterWindows>());
  approvals_ = std::make_unique<ApprovalPanelWindows>(*context_);
  ui_->on_approvals_changed = [this](AppStore& store) {
    if (approvals_) approvals_->controller().sync(store);
  };
  ui_->main_window_presenter().is_approval_panel = [this](MainWindowPresenter::Id id) {
    return approvals_ && approvals_->panel() && QtPresenterWindows::id_of(approvals_->panel()) == id;
  };
  ui_->keep_active_highlight_set_in(std::make_shared<SettingsFile>());
  ui_->bind(*store_);

  start_trace::mark("ui-state-and-themes");
  appearance_ = std::make_unique<DesktopAppearance>();
  updates_ = make_update_controller();
  context_->updates = update_controller_;
  tray_actions_ = std::make_unique<TrayPopover>(*store_, *ui_, *ops_, *updates_, queue);
  badge_ = std::make_unique<ApprovalBadge>(*context_, *tray_actions_, *appearance_,
                                           QSystemTrayIcon::isSystemTrayAvailable(), nullptr);
  badge_->quit = [this] { request_quit(); };
  // Launches from outside: the launcher's socket in the data directory, gated by the launch policy
  // kept in the preferences.
  launch_policy_ = std::make_shared<ExternalLaunchPolicyStore>(std::make_shared<SettingsFile>());
  launch_ =
      std::make_unique<ExternalLaunchCoordinator>(runtime_->main_executor(), runtime_->background(), launch_policy_,
                                                  QuarrinPaths::launch_socket_path(daemon_->data_directory()));
  launch_->set_store(store_.get());
  context_->launches = launch_.get();
  launch_->set_ui_state(ui_.get());
  launch_->activate_application = [this] {
    if (terminating_) return;
    bring_forward(window_.get());
  };
  // The application's own parsers of links and connection files.
  launch_->set_parsers(
      [](const std::string& url, bool default_use_tovan_proxy) {
        return ExternalLaunchParser::parse_url(url, ExternalLaunchOrigin::UrlScheme, default_use_tovan_proxy);
      },
      [](const std::string& path, bool allow_command_scripts, bool default_use_tovan_proxy) {
        return ExternalLaunchParser::parse_file(path, allow_command_scripts, default_use_tovan_proxy);
      });
  // An approved JumpServer token is exchanged on the background pool, never on the main thread.
  launch_->set_jump_server_resolver(
      [background = &runtime_->background()](std::string endpoint, SecretString token, std::optional<std::string> hint,
                                             bool tovan) -> boost::asio::awaitable<ExternalLaunchRequest> {
        // A named function object: GCC 12 destroys a temporary of a co_await expression twice.
        auto work = [endpoint = std::move(endpoint), token = std::move(token), hint = std::move(hint), tovan] {
          return JumpServerClient::resolve(endpoint, token, hint, tovan);
        };
        co_return co_await on_background(*background, std::move(work));
      });

  start_trace::mark("tray-and-launches");
  TabContentFactory factory = with_collaboration_banner(with_file_panel(make_split_container));
  window_ = std::make_unique<MainWindow>(*context_, std::move(factory), badge_->toolbar_item());
  start_trace::mark("main-window");
  window_->sheets()->attach_launch_guard(*launch_);
  window_->on_close_request = [this] {
    // With a tray the program stays there; without one, closing the window ends it.
    if (badge_->in_tray()) return true;
    request_quit();
    return false;
  };
  menu_->quit = [this] { request_quit(); };
  menu_->window_state = [launches = launch_.get()] {
    MenuWindowState state;
    // A dialog modal to the window (a sheet) holds the menu back, whoever opened it.
    state.active_window_has_sheet = QApplication::activeModalWidget() != nullptr;
    // The Launch Guard is up whenever a request waits at the head of its queue.
    state.launch_guard_showing = launches && launches->current_request().has_value();
    if (auto id = QtRdpExternalWindowPlatform::session_of(QApplication::activeWindow())) {
      state.external_window_focused = true;
      state.focused_external_session_id = id;
    }
    return state;
  };
  menu_->focus_terminal = [this](std::uint32_t id) {
    auto surface = surfaces_->existing_surface(id);
    if (!surface || !surface->terminal_view() || !surface->terminal_view()->isVisible()) return false;
    surface->terminal_view()->setFocus();
    return true;
  };
  menu_->terminal_size = [this](std::uint32_t id) -> std::optional<std::pair<int, int>> {
    auto surface = surfaces_->existing_surface(id);
    if (!surface || !surface->terminal_view()) return std::nullopt;
    return std::pair(surface->terminal_view()->columns(), surface->terminal_view()->rows());
  };
  ui_->main_window_presenter().on_open_main_window = [this] { window_->show(); };
  rdp_views_->external_windows().on_open_main_window = [this] { window_->show(); };
  // Settings asked for while no main window is shown (from the tray) come up in a window of their own.
  ui_->show_settings_window = [this] {
    if (terminating_) return;
    if (!settings_window_) settings_window_ = new SettingsWindow(*context_);
    settings_window_->show();
    settings_window_->raise();
    settings_window_->activateWindow();
  };
  ui_->is_settings_window_shown = [this] { return settings_window_ && settings_window_->isVisible(); };
  store_->set_host_key_prompt(std::make_shared<HostKeySheet>(*context_, window_.get()));
  store_->set_password_prompt(std::make_shared<LoginPasswordSheet>(*context_, window_.get()));
  // Hand-offs to the Brisle application go to the desktop's program for "brisle://" links.
  store_->peer_links().set_url_opener(std::make_shared<DesktopUrlOpener>());

  // Multi-device sync over the store, its settings in the preferences file, its timers on the main
  // thread's queue. It starts once the bootstrap has run.
  SyncManagerServices sync_services;
  sync_services.main = &runtime_->main();
  sync_services.background = &runtime_->background();
  sync_services.clock = queue;
  sync_services.store = make_app_store_sync_access(*store_);
  sync_services.keyring = store_->keyring();
  sync_services.defaults = std::make_shared<SettingsFile>();
  // The hosts a merge sent another way are named before the window first connects them.
  route_notices_ = std::make_shared<SyncRouteNotices>(*store_, sync_services.defaults);
  route_notices_->set_prompt(std::make_shared<RouteNoticeSheet>(*context_, window_.get()));
  store_->set_route_gate(route_notices_);
  sync_services.on_rerouted =
      [notices = std::weak_ptr<SyncRouteNotices>(route_notices_)](const std::vector<std::string>& ids) {
        if (auto n = notices.lock()) n->note(ids);
      };
  sync_ = std::make_unique<FolderSyncManager>(std::move(sync_services));
  // The theme part of each envelope is the theme store's, through its sync face only.
  sync_->set_theme_provider(make_sync_theme_provider(*themes_));
  context_->sync = sync_.get();

  connect(&app_, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState s) { on_application_state(s); });
  install_signal_handlers();
  listen_for_other_instances();
}

QuarrinApplication::~QuarrinApplication() {
  handler_failures::set_notice(nullptr);  // the toasts go with the workspace state
  // Its pages reach the launch coordinator, the sync manager and the store.
  ui_->show_settings_window = nullptr;
  ui_->is_settings_window_shown = nullptr;
  delete settings_window_.data();
  language_subscription_.reset();
  if (qt_translator_) QCoreApplication::removeTranslator(qt_translator_.get());
  scripting_.reset();
  launch_.reset();
  ui_->unregister_pool(theme_sessions_.get());
  theme_subscriptions_.clear();
  set_shared_theme_store(nullptr);
  sync_.reset();  // before the store it reaches
  // Nothing of the store may resume into the views and services below once they start going.
  store_->guard().close();
  approvals_.reset();
  window_.reset();
  badge_.reset();
  tray_actions_.reset();
  monitor_.reset();
  store_->live().bracketed_paste = nullptr;  // the surfaces it reads go with the window
  ui_->unregister_pool(pool_adapter_.get());
  ui_->unregister_pool(rdp_surfaces_.get());
  rdp_surfaces_.reset();
  ResizeCursorManager::shared().set_stack(nullptr);
  if (signal_pipe[0] >= 0) {
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    signal_pipe[0] = signal_pipe[1] = -1;
  }
}

void QuarrinApplication::follow_language_in_qt_dialogs() {
  auto apply = [this](UiLanguage language) {
    if (qt_translator_) {
      QCoreApplication::removeTranslator(qt_translator_.get());
      qt_translator_.reset();
    }
    if (language != UiLanguage::SimplifiedChinese) return;
    auto translator = std::make_unique<QTranslator>();
    // Without the translations package the dialogs stay in English; nothing else depends on it.
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return;
    QCoreApplication::installTranslator(translator.get());
    qt_translator_ = std::move(translator);
  };
  apply(*LanguageStore::shared().language);
  language_subscription_ = std::make_unique<Subscription>(
      LanguageStore::shared().language.observe([apply](const UiLanguage& l) { apply(l); }));
}

void QuarrinApplication::install_signal_handlers() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
  signal_notifier_ = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, this);
  connect(signal_notifier_, &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    [[maybe_unused]] auto n = ::read(signal_pipe[0], buffer, sizeof buffer);
    request_quit();
  });
}

void QuarrinApplication::listen_for_other_instances() {
  try {
    daemon_->ensure_data_directory();
  } catch (const std::exception&) {
    return;  // the bootstrap reports an unusable data directory
  }
  const QString path = QString::fromStdString(instance_socket_path(daemon_->data_directory()).string());
  // A socket left by a program that ended without removing it answers nobody.
  QLocalServer::removeServer(path);
  instance_server_ = new QLocalServer(this);
  instance_server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!instance_server_->listen(path)) return;
  connect(instance_server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = instance_server_->nextPendingConnection()) {
      // An open event of many links is one long line; anything longer than this is not ours.
      peer->setReadBufferSize(kMaxInstanceMessage + 1);
      connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
        if (!peer->canReadLine()) {
          if (peer->bytesAvailable() > kMaxInstanceMessage) peer->disconnectFromServer();
          return;
        }
        const QByteArray line = peer->readLine(kMaxInstanceMessage).trimmed();
        peer->disconnectFromServer();
        if (terminating_) return;
        if (line == "show") {
          ui_->main_window_presenter().handle_application_reopen();
        } else if (line.startsWith("open ")) {
          const QJsonDocument doc = QJsonDocument::fromJson(line.mid(5));
          std::vector<OutsideItem> items;
          for (const QJsonValue& value : doc.array()) {
            const QJsonObject object = value.toObject();
            if (object.value(QStringLiteral("url")).isString()) {
              items.push_back({object.value(QStringLiteral("url")).toString().toStdString(), false});
            } else if (object.value(QStringLiteral("file")).isString()) {
              items.push_back({object.value(QStringLiteral("file")).toString().toStdString(), true});
            }
          }
          ui_->main_window_presenter().handle_application_reopen();
          open_from_outside(items);
        }
      });
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    }
  });
}

void QuarrinApplication::on_application_state(Qt::ApplicationState state) {
  if (state == Qt::ApplicationActive) {
    // The activation that comes with the launch is not a return to the program.
    if (!seen_first_activation_) {
      seen_first_activation_ = true;
      return;
    }
    if (terminating_) return;
    ui_->main_window_presenter().handle_application_activated(badge_->popup_visible());
    // Back at the program: what other devices changed meanwhile comes in soon.
    if (sync_->settings->is_enabled && store_->connection_status->is_connected()) {
      static const auto sync_log = log::get("quarrin_app::sync");
      sync_log->info("active again: device sync pass scheduled");
      sync_->schedule_debounced_sync();
    }
  } else {
    ResizeCursorManager::shared().reset();
    ui_->main_window_presenter().cancel_activation_recovery();
  }
}

void QuarrinApplication::start_bootstrap() {
  // Called again when the window shows a second time: the monitor must not start twice, or each
  // network change would probe every session twice.
  if (bootstrapped_) return;
  bootstrapped_ = true;
  auto probe = [this] { store_->guard().spawn(ops_->probe_all_sessions(), "probe sessions"); };
  monitor_->start(probe);
  // A keyring unlocked by someone else (the desktop's login, another program, the person in the
  // keyring's own window) or started late: the sidebar header and the daemon's token catch up
  // without asking anyone anything.
  keyring_watch_ = std::make_unique<SecretServiceWatch>();
  keyring_watch_->start([this] {
    if (terminating_ || !store_->connection().keyring_problem->has_value()) return;
    store_->connection().recheck_keyring_quietly();
  });
  auto run = [](AppStore* store, WorkspaceUIState* ui, ExternalLaunchCoordinator* launches,
                FolderSyncManager* sync) -> awaitable<void> {
    try {
      co_await store->connection().bootstrap(AppStore::kSocketWait);
      ui->sync_default_highlight_set(*store->highlight_sets);
    } catch (...) {
      const std::string why = AppStore::describe(std::current_exception());
      ui->toast_presenter().show_failure(TL("Core offline: ", "核心离线：") + why);
    }
    // Either way: what came from outside meanwhile goes through the gates now, and sync starts (a
    // pass without the daemon says so in its status).
    launches->mark_bootstrapped();
    sync->start();
  };
  store_->guard().spawn(run(store_.get(), ui_.get(), launch_.get(), sync_.get()), "bootstrap");
}

std::unique_ptr<UpdateController> QuarrinApplication::make_update_controller() {
  // One feed client and one controller; plain HTTP stays allowed between loopback hosts only.
  auto client = std::make_shared<update::FeedClient>(update::FeedClientOptions{});
  update_defaults_ = std::make_unique<SettingsFile>();
  update::UpdateControllerOptions options;
  options.current_version = std::string(QuarrinCoreVersion::kCurrent);
  if (const std::string_view build = QUARRIN_BUILD_NUMBER; !build.empty()) {
    try {
      options.current_build = std::stoll(std::string(build));
    } catch (...) {
    }
  }
  options.preferred_platform_keys = update::current_platform_keys();
  // The file this program was started from, also when it runs from its sealed copy.
  const fs::path self = own_executable();
  options.read_only_platform = update::is_read_only_distribution_platform(self.string());
  if (const char* feed = std::getenv(update::UpdateConstants::kFeedUrlEnvKey.data()))
    options.environment.emplace(update::UpdateConstants::kFeedUrlEnvKey, feed);
  // An installed copy trusts the release keys its own app-info.json names; a development copy
  // checks packages against the build's own release keys when it has any, else digests only
  // (the page then says the signature was not checked), and never installs.
  if (auto installation = update::find_installation(self)) {
    options.trusted_keys = installation->info.update_keys;
  } else if (auto keys = update::parse_key_list(QUARRIN_UPDATE_KEYS); !keys.empty()) {
    options.trusted_keys = std::move(keys);
  }
  try {
    options.download_directory = update::private_updates_dir();
  } catch (const update::UpdateFailure&) {
    // Downloads then fail with the folder's error when tried.
  }
  auto controller = std::make_unique<update::UpdateController>(
      std::make_shared<update::FeedUpdateServices>(*runtime_, std::move(client)), *update_defaults_,
      std::move(options));
  update_controller_ = controller.get();

  update::InstallFlowHooks hooks;
  hooks.snapshot = [store = store_.get()] { return update::active_session_snapshot(*store); };
  hooks.base_request = [self] {
    update::InstallRequest r;
    r.running_executable = self;
    r.running_pid = ::getpid();
    try {
      r.helper_dir = update::private_updates_dir();
    } catch (const update::UpdateFailure&) {
    }
    return r;
  };
  hooks.run_installer = [runtime = runtime_.get()](update::InstallRequest request,
                                                   update::InstallFlowHooks::InstallDone done) {
    // The job is made here, outside the coroutine, and moved in whole: a closure built inside a
    // co_await expression is not reliably kept by this compiler.
    auto job = [request = std::move(request)]() -> std::variant<update::InstallOutcome, update::UpdateError> {
      try {
        return update::install_update(request);
      } catch (const update::UpdateFailure& f) {
        return f.error();
      } catch (const std::exception& e) {
        return update::UpdateError::install_failed(e.what());
      }
    };
    rt::Runtime& background = runtime->background();
    boost::asio::co_spawn(
        runtime->main_executor(),
        [&background, job = std::move(job), done = std::move(done)]() mutable -> awaitable<void> {
          std::variant<update::InstallOutcome, update::UpdateError> result = update::UpdateError::cancelled();
          try {
            result = co_await rt::spawn_blocking(background, std::move(job));
          } catch (const std::exception& e) {
            result = update::UpdateError::install_failed(e.what());
          }
          done(std::move(result));  // back on the main thread
        },
        boost::asio::detached);
  };
  hooks.relaunch = [this] { relaunch_for_update(); };
  hooks.reveal = [](const fs::path& file, std::function<void(bool)> done) {
    reveal_in_file_manager(file, std::move(done));
  };
  hooks.toast = [ui = ui_.get()](const std::string& text, double seconds) {
    ui->toast_presenter().show(text, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  };
  install_flow_ = std::make_unique<update::InstallFlow>(*controller, LanguageStore::shared(), std::move(hooks));
  controller->install_flow = install_flow_.get();
  // The one check of this launch, when it is due; it never holds up the start.
  controller->schedule_deferred_background_check(update::UpdateConstants::kDeferredStartupCheckDelaySec);
  return controller;
}

void QuarrinApplication::teardown() {
  // First, so no new launch arrives while the rest goes.
  if (scripting_) scripting_->stop();
  launch_->stop_socket_server();
  sync_->stop();
  if (update_controller_) update_controller_->cancel_all_operations();
  monitor_->stop();
  keyring_watch_.reset();
  ui_->main_window_presenter().cancel_all();
  // Every external RDP window at once, also one in full screen.
  rdp_views_->external_windows().close_all(true);
  ResizeCursorManager::shared().reset();
}

void QuarrinApplication::relaunch_for_update() {
  logger()->info("Dismissing modal sheets and terminating Quarrin for update relaunch");
  const auto close_modals = [] {
    for (int i = 0; i < 8; ++i) {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) break;
      modal->close();
    }
  };
  ui_->dismiss_all_modal_sheets();
  close_modals();
  // Dialogs that keep coming back get 1.5 s; then the normal, bounded end is asked for.
  auto* pass = new QTimer(this);
  pass->setInterval(50);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  connect(pass, &QTimer::timeout, this, [this, pass, deadline, close_modals] {
    if (std::chrono::steady_clock::now() < deadline && QApplication::activeModalWidget()) return close_modals();
    pass->stop();
    pass->deleteLater();
    close_modals();
    // The helper waits about 30 s for this process: a stuck end must not hold the update up.
    // Preferences are written before the forced exit, which would otherwise drop the last write
    // (the last theme change was written as the bounded end began). The daemon this program
    // started is stopped with 0.2 s of grace, so the new version starts its own rather than
    // reaching the old one; RDP helpers end by themselves when this exit closes their input, and
    // the daemon's socket closes with the process. The manager is shared, so no end of the
    // program's objects on the main thread takes it from under this thread.
    std::thread([daemon = daemon_] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      logger()->error("Process still alive 5s after update termination request; forcing exit(0)");
      SettingsFile::flush_all();
      daemon->stop(kForcedDaemonStopGrace);
      ::_exit(0);
    }).detach();
    request_quit();
  });
  pass->start();
}

void QuarrinApplication::request_quit() {
  if (terminating_) return;
  terminating_ = true;
  teardown();
  window_->hide();
  // The last theme change reaches its file at the start of the bounded end: the update's relaunch
  // forces the exit 5 s later, past run()'s own flush.
  themes_->flush_persistence();
  auto end = [](AppStore* store) -> awaitable<void> {
    co_await run_bounded_store_shutdown(*store);
    QCoreApplication::exit(0);
  };
  store_->guard().spawn(end(store_.get()), "termination");
  QTimer::singleShot(kExitBackstopMs, this, [] { QCoreApplication::exit(0); });
}

int QuarrinApplication::run() {
  window_->show();
  start_trace::mark("window-shown");
  // A settings or theme file the start could not open (a FIFO, a device): said once, long enough
  // to read.
  if (auto refused = local_files::own_file_refusals_text(own_files::refusals()))
    ui_->toast_presenter().show_failure(*refused, std::chrono::seconds(20));
  start_trace::watch_first_frame(window_.get());
  launch_->start_socket_server();
  if (!scripting_) scripting_ = std::make_unique<ScriptingService>(*launch_);
  scripting_->start();
  start_bootstrap();
  start_trace::mark("event-loop");
  const int status = QApplication::exec();
  teardown();
  surfaces_->remove_all();
  // And a change made while the end ran (the quit paths without request_quit come here too).
  themes_->flush_persistence();
  final_daemon_stop(*store_);
  return status;
}

}  // namespace quarrin::app
