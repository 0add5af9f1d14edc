#pragma once
// Wiping storage for key material: fixed-size arrays (keys, seeds, scalars, shared secrets) and a
// growable buffer (PKCS#8 documents, key-derivation inputs). Both overwrite every byte they ever
// held before the memory is released or reused; copies are independent and wiped the same way.
// Comparisons examine every byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quarrin/base/secret.hpp"

namespace quarrin::peer::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Equal lengths and equal bytes, in time that depends only on the lengths.
bool constant_time_equal(ByteView a, ByteView b) noexcept;
// All bytes zero, examining every byte.
bool constant_time_is_zero(ByteView a) noexcept;

template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> from) noexcept { assign(from); }
  SecretArray(const SecretArray& other) noexcept : bytes_(other.bytes_) {}
  SecretArray& operator=(const SecretArray& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
  }
  // A move leaves the source wiped.
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  void assign(std::span<const std::uint8_t, N> from) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  void wipe() noexcept { quarrin::secure_wipe(bytes_.data(), N); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
    return constant_time_equal(a.span(), b.span());
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using SecretKey32 = SecretArray<32>;

// A growable byte buffer on `quarrin::SecretString`'s wiping storage.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView bytes) { append(bytes); }

  const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(text_.view().data()); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  ByteView span() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept { return text_.view(); }

  void append(ByteView more) {
    text_.append(std::string_view(reinterpret_cast<const char*>(more.data()), more.size()));
  }
  void append(std::string_view more) { text_.append(more); }
  void push_back(std::uint8_t b) { text_.push_back(static_cast<char>(b)); }
  void clear() noexcept { text_.clear(); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return constant_time_equal(a.span(), b.span());
  }

 private:
  quarrin::SecretString text_;
};

}  // namespace quarrin::peer::crypto
