#pragma once
// The one error of every peer-link transport operation: the QUIC endpoint and link, the shared
// UDP socket with its STUN traffic, the control channel. Eighteen kinds, each with a fixed display
// text; the dialer shows and logs `what()` and looks for words in it ("fingerprint",
// "certificate"), so the texts are part of the interface.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

namespace quarrin::peer {
class ProtocolError;
namespace crypto {
class CryptoError;
}
}  // namespace quarrin::peer

namespace quarrin::lanthe {

class TransportError : public std::exception {
 public:
  // In this order; the comment is the display text, {0} the inner error's own text.
  enum class Kind : std::uint8_t {
    Io,                     // "I/O error: {0}"
    Protocol,               // "protocol error: {0}"
    Crypto,                 // "crypto error: {0}"
    QuicConnect,            // "QUIC connect error: {0}"
    QuicConnection,         // "QUIC connection error: {0}"
    QuicWrite,              // "QUIC write error: {0}"
    QuicRead,               // "QUIC read error: {0}"
    QuicReadExact,          // "QUIC read exact error: {0}"
    QuicDatagram,           // "QUIC datagram error: {0}"
    FecConfig,              // "invalid FEC configuration: {0}"
    FecInsufficientShards,  // "FEC insufficient shards: needed {needed}, got {got}"
    FecDecode,              // "FEC decoding error: {0}"
    Stun,                   // "STUN error: {0}"
    AllCandidatesFailed,    // "all transport candidates failed: {0}"
    Proxy,                  // "proxy error: {0}"
    Timeout,                // "operation timed out: {0}"
    ChannelClosed,          // "channel closed: {0}"
    UnexpectedMessage,      // "unexpected message: {0}"
  };

  // The operating system's error, shown with its own text.
  static TransportError io(std::error_code ec);
  // An I/O failure described in words (a stream that ended early).
  static TransportError io(std::string text);
  static TransportError protocol(const peer::ProtocolError& error);
  static TransportError crypto(const peer::crypto::CryptoError& error);
  static TransportError quic_connect(std::string text) { return {Kind::QuicConnect, std::move(text)}; }
  static TransportError quic_connection(std::string text) { return {Kind::QuicConnection, std::move(text)}; }
  static TransportError quic_write(std::string text) { return {Kind::QuicWrite, std::move(text)}; }
  static TransportError quic_read(std::string text) { return {Kind::QuicRead, std::move(text)}; }
  static TransportError quic_read_exact(std::string text) { return {Kind::QuicReadExact, std::move(text)}; }
  static TransportError quic_datagram(std::string text) { return {Kind::QuicDatagram, std::move(text)}; }
  static TransportError fec_config(std::string text) { return {Kind::FecConfig, std::move(text)}; }
  static TransportError fec_insufficient_shards(std::uint64_t needed, std::uint64_t got);
  static TransportError fec_decode(std::string text) { return {Kind::FecDecode, std::move(text)}; }
  static TransportError stun(std::string text) { return {Kind::Stun, std::move(text)}; }
  static TransportError all_candidates_failed(std::string text) { return {Kind::AllCandidatesFailed, std::move(text)}; }
  static TransportError proxy(std::string text) { return {Kind::Proxy, std::move(text)}; }
  static TransportError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static TransportError channel_closed(std::string text) { return {Kind::ChannelClosed, std::move(text)}; }
  static TransportError unexpected_message(std::string text) { return {Kind::UnexpectedMessage, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The inner text ({0} of the display text); for FecInsufficientShards empty.
  const std::string& text() const noexcept { return text_; }
  // Io from the operating system: its code; otherwise empty.
  std::error_code io_code() const noexcept { return code_; }
  // Protocol and Crypto: the wrapped error; otherwise null.
  const peer::ProtocolError* protocol_error() const noexcept { return protocol_.get(); }
  const peer::crypto::CryptoError* crypto_error() const noexcept { return crypto_.get(); }
  std::uint64_t needed() const noexcept { return needed_; }
  std::uint64_t got() const noexcept { return got_; }

  // The display text.
  const char* what() const noexcept override { return display_.c_str(); }
  // The variant's name, e.g. "QuicConnection".
  static const char* kind_name(Kind kind) noexcept;

 private:
  TransportError(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::string display_;
  std::error_code code_;
  std::shared_ptr<const peer::ProtocolError> protocol_;
  std::shared_ptr<const peer::crypto::CryptoError> crypto_;
  std::uint64_t needed_ = 0;
  std::uint64_t got_ = 0;
};

}  // namespace quarrin::lanthe
