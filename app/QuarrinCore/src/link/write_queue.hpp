#pragma once
// One outbound queue of the daemon link's write side: an array with a head index, so taking an
// entry costs constant time; consumed entries are dropped lazily.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app::detail {

// Called once with the write's failure, or null after the whole frame was written.
using WriteCompletion = std::function<void(const UnixSocketError* error)>;

// Frames may carry secrets (a typed password, a keyring answer, an inline credential): the
// bytes are wiped whenever a write is done with, sent or dropped.
struct OutboundWrite {
  int fd = -1;
  std::uint64_t generation = 0;
  std::vector<std::uint8_t> bytes;
  WriteCompletion completion;

  OutboundWrite() = default;
  OutboundWrite(int f, std::uint64_t gen, std::vector<std::uint8_t> b, WriteCompletion c)
      : fd(f), generation(gen), bytes(std::move(b)), completion(std::move(c)) {}
  OutboundWrite(OutboundWrite&&) noexcept = default;
  OutboundWrite& operator=(OutboundWrite&& other) noexcept {
    if (this != &other) {
      wipe();
      fd = other.fd;
      generation = other.generation;
      bytes = std::move(other.bytes);
      completion = std::move(other.completion);
    }
    return *this;
  }
  ~OutboundWrite() { wipe(); }

  void wipe() noexcept {
    if (bytes.capacity()) secure_wipe(bytes.data(), bytes.capacity());
  }
};

class WriteQueue {
 public:
  static constexpr std::size_t kCompactHead = 64;

  // What a waiting frame costs besides its bytes (its entry, its vector and completion).
  static constexpr std::size_t kEntryCost = 128;

  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  // The memory the waiting frames hold, about.
  std::size_t held_bytes() const noexcept { return held_; }
  // Storage slots, consumed ones included (for tests of the compaction).
  std::size_t slots() const noexcept { return items_.size(); }

  void push(OutboundWrite w) {
    held_ += w.bytes.size() + kEntryCost;
    items_.push_back(std::move(w));
  }

  // The oldest entry; the queue must not be empty.
  OutboundWrite take() {
    OutboundWrite w = std::move(items_[head_]);
    held_ -= w.bytes.size() + kEntryCost;
    ++head_;
    if (head_ == items_.size()) {
      items_.clear();  // keeps the storage
      head_ = 0;
    } else if (head_ >= kCompactHead && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return w;
  }

  // Moves the entries of generations below `generation` to `out`, in order; keeps the others in
  // theirs.
  void take_stale(std::uint64_t generation, std::vector<OutboundWrite>& out) {
    std::vector<OutboundWrite> kept;
    for (std::size_t i = head_; i < items_.size(); ++i) {
      if (items_[i].generation < generation) {
        held_ -= items_[i].bytes.size() + kEntryCost;
        out.push_back(std::move(items_[i]));
      } else {
        kept.push_back(std::move(items_[i]));
      }
    }
    items_.swap(kept);
    head_ = 0;
  }

 private:
  std::vector<OutboundWrite> items_;
  std::size_t head_ = 0;
  std::size_t held_ = 0;
};

}  // namespace quarrin::app::detail
