#include "quarrin/app/window/launch/scripting_service.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QString>

#include "quarrin/app/launch_input/launch_url_parser.hpp"
#include "quarrin/app/launch/launch_coordinator.hpp"
#include "quarrin/app/local_shell/local_pty.hpp"

namespace quarrin::app {

class ScriptingService::Adaptor : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "dev.quarrin.Quarrin.Scripting")

 public:
  explicit Adaptor(ExternalLaunchCoordinator& launches) : launches_(launches) {}

 public Q_SLOTS:
  QString DoScript(const QString& command) {
    const QString text = command.trimmed();
    if (text.isEmpty()) return fail(QStringLiteral("Missing command string for 'do script'."));
    const QByteArray utf8 = command.toUtf8();
    ExternalLaunchRequest request;
    try {
      // The scripting command keeps the tab open after the command; the setting may still decide.
      request = ExternalLaunchParser::parse_script_command(std::string_view(utf8.constData(), utf8.size()), true,
                                                           LocalPtyManager::cached_default_shell_path(),
                                                           qEnvironmentVariable("HOME").toStdString());
      std::get<LocalCommandLaunchSpec>(request.payload).hold_on_exit_explicit.reset();
    } catch (const ExternalLaunchError& e) {
      return fail(QString::fromUtf8(e.what()));
    }
    return answer(launches_.receive_script_request(std::move(request)));
  }

  QString ConnectUrl(const QString& url) {
    const QString text = url.trimmed();
    if (text.isEmpty()) return fail(QStringLiteral("Missing URL string for 'connect url'."));
    return answer(launches_.receive_script_url(text.toStdString()));
  }

 private:
  QString answer(const LaunchReply& reply) {
    if (reply.ok) return QString::fromStdString(reply.text);
    return fail(QString::fromStdString(reply.text));
  }
  QString fail(const QString& text) {
    if (calledFromDBus()) sendErrorReply(QString::fromLatin1(kErrorName), text);
    return {};
  }

  ExternalLaunchCoordinator& launches_;
};

ScriptingService::ScriptingService(ExternalLaunchCoordinator& launches)
    : adaptor_(std::make_unique<Adaptor>(launches)) {}

ScriptingService::~ScriptingService() { stop(); }

bool ScriptingService::start() {
  if (registered_) return true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  if (!bus.registerObject(QString::fromLatin1(kObjectPath), adaptor_.get(), QDBusConnection::ExportAllSlots))
    return false;
  if (!bus.registerService(QString::fromLatin1(kServiceName))) {
    bus.unregisterObject(QString::fromLatin1(kObjectPath));
    return false;
  }
  registered_ = true;
  return true;
}

void ScriptingService::stop() {
  if (!registered_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterService(QString::fromLatin1(kServiceName));
  bus.unregisterObject(QString::fromLatin1(kObjectPath));
  registered_ = false;
}

}  // namespace quarrin::app

#include "scripting_service.moc"
