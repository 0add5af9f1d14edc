#include "tls_stream.hpp"

#include <cerrno>
#include <cstring>

#include "quarrin/lanthe/error.hpp"

namespace quarrin::lanthe::detail {
namespace {

// Records are handed below in pieces of about this size, bounding what waits in memory.
constexpr std::size_t kFlushAt = 256 * 1024;
constexpr std::size_t kRecordChunk = 16 * 1024;

}  // namespace

GnutlsStream::GnutlsStream(std::unique_ptr<RelayStream> lower, gnutls_session_t session)
    : lower_(std::move(lower)), session_(session), rbuf_(64 * 1024) {
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, &GnutlsStream::push);
  gnutls_transport_set_pull_function(session_, &GnutlsStream::pull);
}

GnutlsStream::~GnutlsStream() { gnutls_deinit(session_); }

ssize_t GnutlsStream::push(gnutls_transport_ptr_t p, const void* data, size_t len) {
  auto* self = static_cast<GnutlsStream*>(p);
  std::lock_guard lock(self->out_mu_);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  self->out_.insert(self->out_.end(), bytes, bytes + len);
  return static_cast<ssize_t>(len);
}

ssize_t GnutlsStream::pull(gnutls_transport_ptr_t p, void* data, size_t len) {
  auto* self = static_cast<GnutlsStream*>(p);
  std::lock_guard lock(self->in_mu_);
  const std::size_t avail = self->in_.size() - self->in_off_;
  if (avail == 0) {
    self->starved_ = true;
    gnutls_transport_set_errno(self->session_, EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(avail, len);
  std::memcpy(data, self->in_.data() + self->in_off_, n);
  self->in_off_ += n;
  if (self->in_off_ == self->in_.size()) {
    self->in_.clear();
    self->in_off_ = 0;
  }
  return static_cast<ssize_t>(n);
}

rt::awaitable<void> GnutlsStream::send_pending() {
  auto guard = co_await lower_mu_.lock();
  std::vector<std::uint8_t> chunk;
  {
    std::lock_guard lock(out_mu_);
    chunk.swap(out_);
  }
  if (chunk.empty()) co_return;
  co_await lower_->write(chunk);
  co_await lower_->flush();
}

rt::awaitable<bool> GnutlsStream::fill() {
  const std::size_t n = co_await lower_->read_some(rbuf_);
  if (n == 0) co_return false;
  std::lock_guard lock(in_mu_);
  in_.insert(in_.end(), rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(n));
  co_return true;
}

rt::awaitable<void> GnutlsStream::handshake() {
  for (;;) {
    starved_ = false;
    const int rv = gnutls_handshake(session_);
    co_await send_pending();
    if (rv == 0) co_return;
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(rv)) {
      if (!starved_) continue;
      const bool more = co_await fill();
      if (!more) throw TransportError::io("TLS handshake failed: the connection closed during the handshake");
      continue;
    }
    if (!verify_failure.empty()) throw TransportError::io("TLS handshake failed: " + verify_failure);
    throw TransportError::io(std::string("TLS handshake failed: ") + gnutls_strerror(rv));
  }
}

rt::awaitable<std::size_t> GnutlsStream::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) co_return 0;
  for (;;) {
    starved_ = false;
    const ssize_t rv = gnutls_record_recv(session_, out.data(), out.size());
    if (rv > 0) co_return static_cast<std::size_t>(rv);
    if (rv == 0 || rv == GNUTLS_E_PREMATURE_TERMINATION) co_return 0;
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      bool pending = false;
      {
        std::lock_guard lock(out_mu_);
        pending = !out_.empty();
      }
      if (pending) co_await send_pending();  // a key update's answer
      if (!starved_) continue;
      const bool more = co_await fill();
      if (!more) co_return 0;
      continue;
    }
    if (!gnutls_error_is_fatal(static_cast<int>(rv))) continue;
    throw TransportError::io(std::string("TLS read failed: ") + gnutls_strerror(static_cast<int>(rv)));
  }
}

rt::awaitable<void> GnutlsStream::write(std::span<const std::uint8_t> bytes) {
  auto guard = co_await send_mu_.lock();
  std::size_t off = 0;
  while (off < bytes.size()) {
    const std::size_t n = std::min(kRecordChunk, bytes.size() - off);
    const ssize_t rv = gnutls_record_send(session_, bytes.data() + off, n);
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) continue;
    if (rv < 0) throw TransportError::io(std::string("TLS write failed: ") + gnutls_strerror(static_cast<int>(rv)));
    off += static_cast<std::size_t>(rv);
    bool full = false;
    {
      std::lock_guard lock(out_mu_);
      full = out_.size() >= kFlushAt;
    }
    if (full) co_await send_pending();
  }
}

rt::awaitable<void> GnutlsStream::flush() { co_await send_pending(); }

rt::awaitable<void> GnutlsStream::shutdown() {
  {
    auto guard = co_await send_mu_.lock();
    gnutls_bye(session_, GNUTLS_SHUT_WR);
  }
  co_await send_pending();
  co_await lower_->shutdown();
}

}  // namespace quarrin::lanthe::detail
