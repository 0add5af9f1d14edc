#pragma once
// libssh keeps one slot for the reply of a global request (tcpip-forward and its cancel): a
// second request sent while the first waits for its reply takes the first one's answer, or the
// first takes the second's. The gate runs such requests strictly one after another on the hop
// thread. A hop's keep-alive probes take their turn here too (connection.hpp): libssh hides
// their replies, but they occupy the same slot until the reply arrives.
#include <cstdint>
#include <deque>
#include <memory>

#include "quarrin/ssh/hop_thread.hpp"
#include "quarrin/ssh/unique_function.hpp"

namespace quarrin::ssh {

class GlobalRequestGate {
 public:
  using EntryId = std::uint64_t;

  // May be built on any thread; used on the hop thread only. Destroyed on the hop thread, or
  // anywhere once closed.
  explicit GlobalRequestGate(HopThread& hop) : hop_(hop) {}
  ~GlobalRequestGate();
  GlobalRequestGate(const GlobalRequestGate&) = delete;
  GlobalRequestGate& operator=(const GlobalRequestGate&) = delete;

  // Queues a request. `attempt` sends it on its first call and is called again after every
  // loop round until it returns true (the reply arrived or the request failed); only then does
  // the next request start. A closed gate destroys `attempt` unrun and returns 0.
  EntryId enqueue(UniqueFunction<bool()> attempt);
  // A request that has not started is dropped. One that has started is still driven to its
  // reply (its owner drops the result), since the reply would otherwise reach the next one.
  void abandon(EntryId id);

  // The session the requests were sent on is going: queued requests are destroyed unrun (their
  // waiters hear that the hop closed) and later ones are refused. Idempotent.
  void close();
  bool closed() const noexcept { return closed_; }

  std::size_t queued() const noexcept { return entries_.size(); }
  // Gives the request in flight its turn now instead of at the round's end: for an owner that
  // must know before it goes on whether the reply has come.
  void drive() {
    hop_.assert_on_thread();
    if (!entries_.empty()) pump();
  }

  // A cell that points at the gate while it lives and holds null afterwards, for work queued
  // on the hop that may run after the gate is gone.
  std::shared_ptr<GlobalRequestGate* const> liveness() const { return self_; }

 private:
  struct Entry {
    EntryId id;
    UniqueFunction<bool()> attempt;
  };
  void pump();

  HopThread& hop_;
  std::deque<Entry> entries_;  // the front one is in flight
  HopThread::StepId step_ = 0;
  EntryId next_id_ = 1;
  bool closed_ = false;
  std::shared_ptr<GlobalRequestGate*> self_ = std::make_shared<GlobalRequestGate*>(this);
};

}  // namespace quarrin::ssh
