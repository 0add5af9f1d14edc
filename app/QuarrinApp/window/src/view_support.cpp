#include "quarrin/app/window/view_support.hpp"


namespace quarrin::app {

Refresher::Refresher(QObject* owner, std::function<void()> refresh) : timer_(owner) {
  timer_.setSingleShot(true);
  timer_.setInterval(0);
  QObject::connect(&timer_, &QTimer::timeout, owner, std::move(refresh));
}

void Refresher::request() {
  if (!timer_.isActive()) timer_.start();
}

}  // namespace quarrin::app
