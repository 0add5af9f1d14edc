#pragma once
// TLS (GnuTLS) over any relay stream: the session's records go through memory buffers that the
// coroutines move to and from the stream below, so the same code serves the outer TLS to a relay
// and the inner TLS to the peer inside it. One reader and one writer may work at once.
#include <gnutls/gnutls.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/lanthe/relay/stream.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/runtime/sync.hpp"

namespace quarrin::lanthe::detail {

class GnutlsStream final : public RelayStream {
 public:
  // Takes the session over (its transport is set here); `lower` carries its records.
  GnutlsStream(std::unique_ptr<RelayStream> lower, gnutls_session_t session);
  ~GnutlsStream() override;

  // Throws TransportError (Io) "TLS handshake failed: {}" with the verifier's refusal when it
  // refused, else the library's text.
  rt::awaitable<void> handshake();

  rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) override;
  rt::awaitable<void> write(std::span<const std::uint8_t> bytes) override;
  rt::awaitable<void> flush() override;
  rt::awaitable<void> shutdown() override;
  void close() override { lower_->close(); }
  SocketAddress remote_address() const override { return lower_->remote_address(); }

  gnutls_session_t session() const noexcept { return session_; }
  // Set by a verify function: why it refused, and the peer's accepted key.
  std::string verify_failure;
  std::optional<peer::crypto::PublicKey> verified_key;
  const void* verify_context = nullptr;
  // What the session refers to (its credentials), kept as long as the stream.
  std::shared_ptr<const void> keep_alive;

 private:
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t len);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t len);
  rt::awaitable<void> send_pending();
  rt::awaitable<bool> fill();

  std::unique_ptr<RelayStream> lower_;
  gnutls_session_t session_;
  std::mutex out_mu_;
  std::vector<std::uint8_t> out_;
  std::mutex in_mu_;
  std::vector<std::uint8_t> in_;
  std::size_t in_off_ = 0;
  bool starved_ = false;
  std::vector<std::uint8_t> rbuf_;
  rt::AsyncMutex send_mu_;   // one record writer at a time
  rt::AsyncMutex lower_mu_;  // one writer of the stream below at a time, in order
};

}  // namespace quarrin::lanthe::detail
