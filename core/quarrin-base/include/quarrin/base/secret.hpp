#pragma once
// Text that must not outlive its use: passwords, private keys, passphrases, tokens.
//
// A `SecretString` owns one heap buffer (never the small-string buffer of std::string) and
// overwrites all of it, capacity included, before the memory is released: on destruction,
// on assignment, on growth and on clear(). Copies are independent and wiped the same way.
// Nothing here logs or prints its contents; `redacted()` is the only text form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin {

// Overwrites `n` bytes at `p` with zeros in a way the optimiser must keep.
void secure_wipe(void* p, std::size_t n) noexcept;
// Wipes the whole buffer of a std::string (capacity included) and empties it.
void secure_wipe(std::string& s) noexcept;
// Overwrites the vector's bytes (its size, not its spare capacity) with zeros; the size is kept.
void secure_wipe(std::vector<std::uint8_t>& bytes) noexcept;

class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view text);
  // Takes the text and wipes the source string's buffer.
  static SecretString take(std::string&& text);
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  std::string_view view() const noexcept { return {data_ ? data_ : "", size_}; }
  // NUL-terminated, for C interfaces (libssh, libsecret).
  const char* c_str() const noexcept { return data_ ? data_ : ""; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void append(std::string_view more);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  void clear() noexcept;

  // Compares in time independent of where the texts differ.
  bool equals(std::string_view other) const noexcept;
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.equals(b.view()); }

  static constexpr std::string_view redacted() noexcept { return "<redacted>"; }

  // Tests observe released buffers through this hook: it is called with each buffer right
  // before it is freed, after wiping. Not for production use.
  using ReleaseObserver = void (*)(const char* data, std::size_t capacity);
  static void set_release_observer(ReleaseObserver observer) noexcept;

 private:
  void reserve_exact(std::size_t capacity);
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes allocated, including the terminating NUL
};

}  // namespace quarrin
