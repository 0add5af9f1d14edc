#include "quarrin/app/async/main_context.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "quarrin/app/async/failure_log.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace {

std::atomic<MainContext*> g_current{nullptr};

QEvent::Type wake_event_type() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace

// Queued work sits in a list of our own under a std::mutex; the Qt event queue only carries a
// wake-up event. That keeps the hand-over between threads visible to ThreadSanitizer (Qt's own
// locks are not instrumented), and the wake-up event is always allocated on the main thread, so
// Qt frees it on the thread that made it.
struct MainContext::Impl {
  class Receiver final : public QObject {
   public:
    explicit Receiver(Impl* impl) : impl_(impl) {}
    bool event(QEvent* e) override {
      if (e->type() != wake_event_type()) return QObject::event(e);
      impl_->drain();
      return true;
    }

   private:
    Impl* impl_;
  };

  Impl() : receiver(this), spare(new QEvent(wake_event_type())) {}

  // Under `mu`, with work queued and no wake-up in Qt's queue: post the spare one.
  void wake_locked() {
    wake_posted = true;
    QEvent* ev = spare;
    spare = nullptr;
    QCoreApplication::postEvent(&receiver, ev);
  }

  void push(std::unique_ptr<detail::MainWork> work) noexcept {
    std::unique_lock<std::mutex> lock(mu);
    if (closed) {
      lock.unlock();
      work.reset();  // may queue more, which is dropped as well
      return;
    }
    detail::MainWork* w = work.release();
    if (tail)
      tail->next = w;
    else
      head = w;
    tail = w;
    ++count;
    if (!wake_posted) wake_locked();
  }

  detail::MainWork* pop_locked() noexcept {
    detail::MainWork* w = head;
    if (!w) return nullptr;
    head = w->next;
    if (!head) tail = nullptr;
    w->next = nullptr;
    --count;
    return w;
  }

  // Runs the work queued when the wake-up arrived (later work waits for the next wake-up, so the
  // rest of the event loop is not starved). While work remains, a wake-up stays in Qt's queue:
  // a nested event loop inside one of the functions goes on running the others.
  void drain() {
    auto* fresh = new QEvent(wake_event_type());
    std::size_t budget;
    {
      std::lock_guard<std::mutex> lock(mu);
      wake_posted = false;
      if (spare)
        delete fresh;  // unreachable: the wake-up being handled was the spare
      else
        spare = fresh;
      budget = count;
    }
    for (std::size_t i = 0; i < budget; ++i) {
      std::unique_ptr<detail::MainWork> work;
      {
        std::lock_guard<std::mutex> lock(mu);
        work.reset(pop_locked());
        if (!work) return;
        if (head && !wake_posted && !closed) wake_locked();
      }
      try {
        work->run();
      } catch (...) {
        detail::report_callback_failure("main executor handler");
      }
    }
  }

  // Destroys every queued function without running it; destroying one may queue more.
  void discard_all() noexcept {
    for (;;) {
      detail::MainWork* list;
      {
        std::lock_guard<std::mutex> lock(mu);
        list = head;
        head = tail = nullptr;
        count = 0;
      }
      if (!list) return;
      while (list) {
        detail::MainWork* next = list->next;
        delete list;
        list = next;
      }
    }
  }

  mutable std::mutex mu;
  detail::MainWork* head = nullptr;  // guarded by mu
  detail::MainWork* tail = nullptr;
  std::size_t count = 0;
  bool closed = false;
  bool wake_posted = false;  // a wake-up event is in Qt's queue
  Receiver receiver;
  QEvent* spare;  // owned while no wake-up is posted
};

MainContext::MainContext() {
  auto* app = QCoreApplication::instance();
  if (!app) throw std::logic_error("MainContext needs a QCoreApplication");
  if (QThread::currentThread() != app->thread())
    throw std::logic_error("MainContext must be created on the application's main thread");
  MainContext* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this))
    throw std::logic_error("another MainContext exists in this process");
  thread_ = std::this_thread::get_id();
  impl_ = std::make_unique<Impl>();
}

MainContext::~MainContext() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed = true;
  }
  // Services first (pending waits, strands, timers), as io_context does; then the queue.
  shutdown();
  impl_->discard_all();
  QCoreApplication::removePostedEvents(&impl_->receiver, wake_event_type());
  delete impl_->spare;
  impl_->spare = nullptr;
  destroy();
  g_current.store(nullptr);
}

MainContext* MainContext::current() noexcept { return g_current.load(std::memory_order_acquire); }

void MainContext::post(std::unique_ptr<detail::MainWork> work) noexcept { impl_->push(std::move(work)); }

std::size_t MainContext::pending() const noexcept {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->count;
}

void MainContext::block_on(asio::awaitable<void> main, std::optional<std::chrono::steady_clock::duration> limit) {
  if (!is_main_thread()) throw std::logic_error("MainContext::block_on called off the main thread");
  struct State {
    bool done = false;
    std::exception_ptr error;
    QEventLoop loop;
    asio::cancellation_signal cancel;
  };
  auto st = std::make_shared<State>();
  asio::co_spawn(get_executor(), std::move(main),
                 asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e) {
                   st->done = true;
                   st->error = std::move(e);
                   st->loop.quit();
                 }));
  QTimer timer;
  if (limit) {
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [st] { st->cancel.emit(asio::cancellation_type::terminal); });
    timer.start(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*limit).count()));
  }
  while (!st->done) st->loop.exec();
  if (st->error) std::rethrow_exception(st->error);
}

}  // namespace quarrin::app
