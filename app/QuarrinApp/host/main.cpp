// quarrin-terminal-host [--title T] [--font-size PX] [--exit-on TEXT] [--] [PROGRAM [ARGS...]]
//
// One terminal surface on a local shell (the user's login shell unless a program is given). With
// --exit-on, the window closes as soon as TEXT is on the screen, and the wall-clock time of that
// ("shown-at-unix-ms N"), the output the surface had to drop ("dropped-bytes N") and the screen's
// lines ("screen|" and the line) are printed, which the benchmark reads.
#include <QApplication>
#include <QDateTime>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/local_shell/local_pty.hpp"
#include "quarrin/app/widgets/terminal_surface.hpp"

using namespace quarrin::app;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("quarrin-terminal-host"));

  QString title = QStringLiteral("Quarrin Terminal");
  double font_size = TerminalTheme::kDefaultFontSize + 3;
  std::optional<QString> exit_on;
  std::vector<std::string> command;
  const QStringList args = QApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == QLatin1String("--title") && i + 1 < args.size()) {
      title = args[++i];
    } else if (a == QLatin1String("--font-size") && i + 1 < args.size()) {
      font_size = args[++i].toDouble();
    } else if (a == QLatin1String("--exit-on") && i + 1 < args.size()) {
      exit_on = args[++i];
    } else if (a == QLatin1String("--")) {
      for (++i; i < args.size(); ++i) command.push_back(args[i].toStdString());
    } else {
      for (; i < args.size(); ++i) command.push_back(args[i].toStdString());
    }
  }

  TerminalTheme theme = theme_catalog::quarrin_brand();
  theme.font_size = font_size;
  auto surface = std::make_unique<TerminalEmulatorSurface>(theme, std::span<const HighlightRule>{});
  TovanTerminalView* view = surface->terminal_view();

  QMainWindow window;
  window.setWindowTitle(title);
  window.setAccessibleName(title);
  window.setCentralWidget(view);
  window.resize(view->sizeHint());

  LocalPtyManager ptys;
  LocalPtyOpenOptions options;
  if (!command.empty()) {
    options.shell = command.front();
    options.args = std::vector<std::string>(command.begin() + 1, command.end());
  }
  options.cols = static_cast<std::uint16_t>(view->columns());
  options.rows = static_cast<std::uint16_t>(view->rows());
  auto sink = surface->flow_controlled_output_sink();
  LocalPtySessionInfo session;
  try {
    session = ptys.open_session(
        options, [sink](std::uint32_t, std::span<const std::uint8_t> bytes) { sink(bytes); },
        [](std::uint32_t, std::optional<int>) {
          QMetaObject::invokeMethod(
              qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
        });
  } catch (const LocalPtyError& e) {
    std::cerr << "quarrin-terminal-host: " << e.what() << "\n";
    return 1;
  }
  const std::uint32_t id = session.session_id;
  surface->wired_identity = WiringIdentity{id, Uuid::random(), Uuid::random()};
  surface->mark_size_synced(id, options.cols, options.rows);
  surface->on_input = [&ptys, id](std::span<const std::uint8_t> bytes) { ptys.write(id, bytes); };
  // A local shell, the user's own machine: its programs may copy to the clipboard.
  surface->may_write_clipboard = [] { return true; };
  surface->on_resize = [&ptys, id](int cols, int rows) {
    ptys.resize(id, static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
  };
  surface->on_title_change = [&window, title](const std::string& t) {
    window.setWindowTitle(t.empty() ? title : title + QStringLiteral(" - ") + QString::fromStdString(t));
  };

  if (exit_on) {
    QObject::connect(view, &TerminalView::frame_shown, view, [view, &surface, text = *exit_on] {
      for (const QString& line : view->visible_lines())
        if (line.contains(text)) {
          std::printf("shown-at-unix-ms %lld\ndropped-bytes %lld\n",
                      static_cast<long long>(QDateTime::currentMSecsSinceEpoch()),
                      static_cast<long long>(surface->coalescing_buffer()->dropped_byte_count()));
          for (const QString& shown : view->visible_lines()) std::printf("screen|%s\n", qPrintable(shown));
          std::fflush(stdout);
          QApplication::quit();
          return;
        }
    });
  }

  window.show();
  view->setFocus();
  const int status = QApplication::exec();
  ptys.close_all();
  surface->shutdown();
  window.takeCentralWidget();
  return status;
}
