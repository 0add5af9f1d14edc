#pragma once
// An immutable, shared byte buffer. Copies share the bytes: a frame queued to several
// clients, or kept in a scrollback and sent at the same time, costs no copy of its payload.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::protocol {

class Bytes {
 public:
  Bytes() noexcept = default;

  // Copies `data` into a new buffer.
  static Bytes copy_from(std::span<const std::uint8_t> data);
  static Bytes copy_from(std::string_view data) {
    return copy_from(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // Takes ownership without copying.
  static Bytes from_string(std::string&& s);
  // As from_string, and the buffer is wiped when its last owner lets go (text with a secret).
  static Bytes from_secret_string(std::string&& s);
  static Bytes from_vector(std::vector<std::uint8_t>&& v);
  // A fresh buffer of `n` bytes for the caller to fill before sharing it (contents unspecified).
  static std::pair<Bytes, std::uint8_t*> allocate(std::size_t n);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  // A window onto the same bytes.
  Bytes slice(std::size_t offset, std::size_t length) const;
  // Number of owners of the underlying buffer (tests show fan-out shares instead of copying).
  long use_count() const noexcept { return owner_.use_count(); }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }

 private:
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quarrin::protocol
