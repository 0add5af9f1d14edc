#include "quarrin/ssh/global_request_gate.hpp"

#include <algorithm>

namespace quarrin::ssh {

GlobalRequestGate::~GlobalRequestGate() {
  hop_.assert_on_thread();
  *self_ = nullptr;
  if (step_) hop_.remove_step(step_);
}

GlobalRequestGate::EntryId GlobalRequestGate::enqueue(UniqueFunction<bool()> attempt) {
  hop_.assert_on_thread();
  EntryId id = next_id_++;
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
