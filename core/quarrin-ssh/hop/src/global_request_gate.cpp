#include "quarrin/ssh/global_request_gate.hpp"

#include <algorithm>

namespace quarrin::ssh {

GlobalRequestGate::~GlobalRequestGate() {
  // A closed gate holds nothing of the hop's: its owner may outlive the hop thread.
  if (!closed_) close();
}

void GlobalRequestGate::close() {
  if (closed_) return;
  hop_.assert_on_thread();
  closed_ = true;
  *self_ = nullptr;
  if (step_) hop_.remove_step(step_);
  step_ = 0;
  // Out of the member first: a waiter's completion may look at the gate again.
  auto gone = std::move(entries_);
  entries_.clear();
}

GlobalRequestGate::EntryId GlobalRequestGate::enqueue(UniqueFunction<bool()> attempt) {
  hop_.assert_on_thread();
  if (closed_) return 0;  // `attempt` goes with this frame, unrun
  EntryId id = next_id_++;
  // A request queued behind a probe waits for the probe's reply: that reply must wake the loop.
  hop_.cancel_quiet_reply();
  entries_.push_back(Entry{id, std::move(attempt)});
  if (entries_.size() == 1) pump();
  return id;
}

void GlobalRequestGate::abandon(EntryId id) {
  hop_.assert_on_thread();
  // The front entry has been sent: it stays until its reply.
  if (entries_.empty() || entries_.front().id == id) return;
  auto it = std::find_if(entries_.begin() + 1, entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it != entries_.end()) entries_.erase(it);
}

void GlobalRequestGate::pump() {
  // Start requests until one has to wait for its reply.
  while (!entries_.empty()) {
    if (!entries_.front().attempt()) break;
    entries_.pop_front();
  }
  if (entries_.empty()) {
    if (step_) hop_.remove_step(step_);
    step_ = 0;
  } else if (!step_) {
    step_ = hop_.add_step([this] {
      pump();
      return step_ == 0;
    });
  }
}

}  // namespace quarrin::ssh
