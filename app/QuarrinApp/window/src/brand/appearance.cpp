/*
 * Keeps `dark` in step with the desktop's colour scheme, which it gets over D-Bus from the
 * settings portal. The constructor subscribes to changes and then asks for the current value; both
 * answers pass through scheme_of() to apply(). Without a session bus nothing is set up and `dark`
 * keeps its initial value.
 */
#include "quarrin/app/window/brand/appearance.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace quarrin::app {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

// The portal wraps the value in one or two variants, depending on its version.
int scheme_of(QVariant v) {
  // A number wrapped twice takes two turns to unwrap, and the loop ends early at the first value
  // that is not a D-Bus variant.
  for (int i = 0; i < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++i)
    v = v.value<QDBusVariant>().variant();
  bool ok = false;
  const int scheme = v.toInt(&ok);
  // An unreadable value counts as 0, the portal's "no preference".
  return ok ? scheme : 0;
}

}  // namespace

// The portal's change signal, received by a slot (QtDBus connects signals to slots only).
class PortalListener : public QObject {
  Q_OBJECT
 public:
  // Being a child of its owner, the listener cannot outlive the pointer it keeps.
  explicit PortalListener(DesktopAppearance* owner) : QObject(owner), owner_(owner) {}

 public Q_SLOTS:
  void changed(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    // The signal carries namespace, key and value for other settings too; those are ignored.
    if (args.size() == 3 && args[0].toString() == QLatin1String("org.freedesktop.appearance") &&
        args[1].toString() == QLatin1String("color-scheme"))
      owner_->apply(scheme_of(args[2]));
  }

 private:
  DesktopAppearance* owner_;
};

DesktopAppearance::DesktopAppearance(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Subscribing before the read means that a change between the two is not missed.
  bus.connect(QString::fromLatin1(kPortal), QString::fromLatin1(kPath), QString::fromLatin1(kSettings),
              QStringLiteral("SettingChanged"), new PortalListener(this), SLOT(changed(QDBusMessage)));
  QDBusMessage read = QDBusMessage::createMethodCall(QString::fromLatin1(kPortal), QString::fromLatin1(kPath),
                                                     QString::fromLatin1(kSettings), QStringLiteral("Read"));
  read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  // The read does not block the start; after an error or 2000 ms without a reply, `dark` stays as
  // it was.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QVariant> reply = *w;
    if (!reply.isError()) apply(scheme_of(reply.value()));
    w->deleteLater();
  });
}

void DesktopAppearance::apply(int scheme) {
  const bool is = dark_for_scheme(scheme);
  if (is != *dark) dark.set(is);
}

}  // namespace quarrin::app

#include "appearance.moc"
