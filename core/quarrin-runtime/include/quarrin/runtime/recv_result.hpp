#pragma once
// The result of a non-blocking receive (try_recv) of any channel, and of broadcast's recv.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quarrin::rt {

template <class T>
class [[nodiscard]] RecvResult {
 public:
  enum class Kind {
    Value,   // a value was received
    Empty,   // nothing there yet (try_recv only)
    Closed,  // nothing there and nothing will come: every sender is gone
    Lagged,  // broadcast only: this receiver missed lagged() values; the next recv continues
             // with the oldest value still held
  };

  static RecvResult value_of(T value) { return RecvResult(Kind::Value, std::move(value), 0); }
  static RecvResult empty() { return RecvResult(Kind::Empty, std::nullopt, 0); }
  static RecvResult closed() { return RecvResult(Kind::Closed, std::nullopt, 0); }
  static RecvResult lagged_by(std::uint64_t missed) { return RecvResult(Kind::Lagged, std::nullopt, missed); }

  Kind kind() const noexcept { return kind_; }
  bool has_value() const noexcept { return kind_ == Kind::Value; }
  explicit operator bool() const noexcept { return has_value(); }
  bool is_empty() const noexcept { return kind_ == Kind::Empty; }
  bool is_closed() const noexcept { return kind_ == Kind::Closed; }
  bool is_lagged() const noexcept { return kind_ == Kind::Lagged; }
  // How many values were missed (Lagged), else 0.
  std::uint64_t lagged() const noexcept { return missed_; }

  // Throw std::logic_error when there is no value.
  T& value() & { return check(), *value_; }
  // By value, so that `for (auto& x : (co_await h.join()).value())` does not dangle.
  T value() && { return check(), std::move(*value_); }
  T& operator*() & { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }

 private:
  RecvResult(Kind kind, std::optional<T> value, std::uint64_t missed)
      : kind_(kind), value_(std::move(value)), missed_(missed) {}
  void check() const {
    if (kind_ != Kind::Value) throw std::logic_error("RecvResult holds no value");
  }

  Kind kind_;
  std::optional<T> value_;
  std::uint64_t missed_;
};

}  // namespace quarrin::rt
