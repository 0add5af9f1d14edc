/*
 * Gives a QObject one LifetimeGuard that closes when the object emits destroyed(). The guard sits
 * in a named child that the owner deletes, so later calls find it among the children and return
 * the same one.
 */
#include "quarrin/app/store/qobject_guard.hpp"

#include <QObject>
#include <QString>
#include <stdexcept>

#include "quarrin/app/async/main_context.hpp"

namespace quarrin::app {

namespace {

const QString kGuardName = QStringLiteral("quarrin.lifetime_guard");

class GuardHolder final : public QObject {
 public:
  explicit GuardHolder(QObject& owner, MainContext& main) : QObject(&owner), guard(main.get_executor()) {
    setObjectName(kGuardName);
    // destroyed() comes first thing in ~QObject, before any child is deleted.
    QObject::connect(
        &owner, &QObject::destroyed, this, [this] { guard.close(); }, Qt::DirectConnection);
  }
  LifetimeGuard guard;
};

}  // namespace

LifetimeGuard& lifetime_guard(QObject& owner) {
  for (QObject* child : owner.children()) {
    if (child->objectName() == kGuardName) {
      if (auto* holder = dynamic_cast<GuardHolder*>(child)) return holder->guard;
    }
  }
  // Needed only when the owner has no guard yet; an existing one is returned without a current
  // context.
  MainContext* main = MainContext::current();
  if (!main) throw std::logic_error("lifetime_guard: no MainContext");
  return (new GuardHolder(owner, *main))->guard;
}

}  // namespace quarrin::app
