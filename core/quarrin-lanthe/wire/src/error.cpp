#include "quarrin/lanthe/error.hpp"

#include "quarrin/peer/crypto/error.hpp"

namespace quarrin::lanthe {
namespace {

const char* prefix_of(TransportError::Kind kind) noexcept {
  using K = TransportError::Kind;
  switch (kind) {
    case K::Io: return "I/O error: ";
    case K::Protocol: return "protocol error: ";
    case K::Crypto: return "crypto error: ";
    case K::QuicConnect: return "QUIC connect error: ";
    case K::QuicConnection: return "QUIC connection error: ";
    case K::QuicWrite: return "QUIC write error: ";
    case K::QuicRead: return "QUIC read error: ";
    case K::QuicReadExact: return "QUIC read exact error: ";
    case K::QuicDatagram: return "QUIC datagram error: ";
    case K::FecConfig: return "invalid FEC configuration: ";
    case K::FecInsufficientShards: return "FEC insufficient shards: ";
    case K::FecDecode: return "FEC decoding error: ";
    case K::Stun: return "STUN error: ";
    case K::AllCandidatesFailed: return "all transport candidates failed: ";
    case K::Proxy: return "proxy error: ";
    case K::Timeout: return "operation timed out: ";
    case K::ChannelClosed: return "channel closed: ";
    case K::UnexpectedMessage: return "unexpected message: ";
  }
  return "";
}

}  // namespace

TransportError::TransportError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(prefix_of(kind) + text_) {}

TransportError TransportError::io(std::error_code ec) {
  TransportError e(Kind::Io, ec.message());
  e.code_ = ec;
  return e;
}

TransportError TransportError::io(std::string text) { return {Kind::Io, std::move(text)}; }

TransportError TransportError::crypto(const peer::crypto::CryptoError& error) {
  TransportError e(Kind::Crypto, error.what());
  e.crypto_ = std::make_shared<const peer::crypto::CryptoError>(error);
  return e;
}

TransportError TransportError::fec_insufficient_shards(std::uint64_t needed, std::uint64_t got) {
  TransportError e(Kind::FecInsufficientShards, {});
  e.display_ += "needed " + std::to_string(needed) + ", got " + std::to_string(got);
  e.needed_ = needed;
  e.got_ = got;
  return e;
}

const char* TransportError::kind_name(Kind kind) noexcept {
  using K = Kind;
  switch (kind) {
    case K::Io: return "Io";
    case K::Protocol: return "Protocol";
    case K::Crypto: return "Crypto";
    case K::QuicConnect: return "QuicConnect";
    case K::QuicConnection: return "QuicConnection";
    case K::QuicWrite: return "QuicWrite";
    case K::QuicRead: return "QuicRead";
    case K::QuicReadExact: return "QuicReadExact";
    case K::QuicDatagram: return "QuicDatagram";
    case K::FecConfig: return "FecConfig";
    case K::FecInsufficientShards: return "FecInsufficientShards";
    case K::FecDecode: return "FecDecode";
    case K::Stun: return "Stun";
    case K::AllCandidatesFailed: return "AllCandidatesFailed";
    case K::Proxy: return "Proxy";
    case K::Timeout: return "Timeout";
    case K::ChannelClosed: return "ChannelClosed";
    case K::UnexpectedMessage: return "UnexpectedMessage";
  }
  return "";
}

}  // namespace quarrin::lanthe
