#include "quarrin/peer/crypto/spake2.hpp"

#include "quarrin/peer/crypto/fixed_randomness.hpp"
#include "quarrin/peer/crypto/labels.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "sodium.hpp"

namespace quarrin::peer::crypto {
namespace {

using Element = Bytes32;

// The blinding elements: the one-way map (RFC 9496 section 4.3.4) of SHA-512 of their labels.
const Element& blinding_element(bool n) {
  static const auto derive = [](std::string_view label) {
    detail::sodium_ready();
    const Bytes64 h = sha512(as_bytes(label));
    Element e;
    ::crypto_core_ristretto255_from_hash(e.data(), h.data());
    return e;
  };
  static const Element m = derive(labels::kSpake2ElementM);
  static const Element nn = derive(labels::kSpake2ElementN);
  return n ? nn : m;
}

void put_be64(SecretBytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The password scalar: the wide reduction of SHA-512 over the label and the length-prefixed
// identities and password.
SecretKey32 password_scalar(ByteView password, ByteView id_a, ByteView id_b) {
  SecretBytes input;
  input.append(labels::kSpake2PasswordHash);
  put_be64(input, id_a.size());
  input.append(id_a);
  put_be64(input, id_b.size());
  input.append(id_b);
  put_be64(input, password.size());
  input.append(password);
  SecretArray<64> digest;
  ::crypto_hash_sha512(digest.data(), input.data(), input.size());
  SecretKey32 w;
  ::crypto_core_ristretto255_scalar_reduce(w.data(), digest.data());
  return w;
}

}  // namespace

std::pair<Spake2State, Spake2Message> FixedRandomness::spake2_start(bool is_server, ByteView password, ByteView id_a,
                                                                    ByteView id_b,
                                                                    std::span<const std::uint8_t, 64> x_wide) {
  detail::sodium_ready();
  Spake2State s;
  s.is_server_ = is_server;
  s.id_a_.assign(id_a.begin(), id_a.end());
  s.id_b_.assign(id_b.begin(), id_b.end());
  s.w_ = password_scalar(password, id_a, id_b);
  ::crypto_core_ristretto255_scalar_reduce(s.x_.data(), x_wide.data());

  // message = x·G + w·P, P = M for role A and N for role B. The library refuses (-1) a product
  // that is the identity: x or w zero, which a random 64-byte reduction never gives in practice.
  SecretKey32 xg, wp;
  if (::crypto_scalarmult_ristretto255_base(xg.data(), s.x_.data()) != 0 ||
      ::crypto_scalarmult_ristretto255(wp.data(), s.w_.data(), blinding_element(is_server).data()) != 0 ||
      ::crypto_core_ristretto255_add(s.message_.data(), xg.data(), wp.data()) != 0) {
    throw CryptoError::spake2("degenerate SPAKE2 ephemeral scalar");
  }
  Spake2Message message = s.message_;
  return {std::move(s), message};
}

std::pair<Spake2State, Spake2Message> Spake2State::start(bool is_server, ByteView password, ByteView id_a,
                                                         ByteView id_b) {
  SecretArray<64> x_wide;
  random_bytes(x_wide.span());
  return FixedRandomness::spake2_start(is_server, password, id_a, id_b, x_wide.span());
}

Spake2Session Spake2State::finish(ByteView peer_message) && {
  // Whatever happens below, this state's secrets are gone when it returns.
  struct Consume {
    Spake2State& s;
    ~Consume() {
      s.w_.wipe();
      s.x_.wipe();
      s.used_ = true;
    }
  } consume{*this};
  if (used_) throw CryptoError::spake2("exchange state already used");
  if (peer_message.size() != 32) {
    throw CryptoError::spake2("expected 32-byte message, got " + std::to_string(peer_message.size()));
  }
  if (::crypto_core_ristretto255_is_valid_point(peer_message.data()) != 1) {
    throw CryptoError::spake2("invalid Ristretto255 point");
  }

  // K = x·(peer − w·Q), Q the peer's blinding element.
  SecretKey32 wq, unblinded, k;
  if (::crypto_scalarmult_ristretto255(wq.data(), w_.data(), blinding_element(!is_server_).data()) != 0 ||
      ::crypto_core_ristretto255_sub(unblinded.data(), peer_message.data(), wq.data()) != 0 ||
      ::crypto_scalarmult_ristretto255(k.data(), x_.data(), unblinded.data()) != 0) {
    // The library refuses an identity result: a peer message equal to w·Q.
    throw CryptoError::spake2("degenerate SPAKE2 shared element");
  }

  // TT = SHA-256 over length-prefixed id_a, id_b, A's message, B's message, K and w.
  const ByteView mine(message_.data(), message_.size());
  const ByteView a_msg = is_server_ ? peer_message : mine;
  const ByteView b_msg = is_server_ ? mine : peer_message;
  SecretBytes transcript;
  for (ByteView item : {ByteView(id_a_), ByteView(id_b_), a_msg, b_msg, ByteView(k.span()), ByteView(w_.span())}) {
    put_be64(transcript, item.size());
    transcript.append(item);
  }
  SecretKey32 tt;
  {
    Digest32 d = sha256(transcript.span());
    tt.assign(d);
    quarrin::secure_wipe(d.data(), d.size());
  }

  const SecretKey32 prk = hkdf_extract(as_bytes(labels::kSpake2HkdfSalt), tt.span());
  SecretArray<96> okm;
  if (!hkdf_expand(prk.span(), as_bytes(labels::kSpake2HkdfInfo), okm.span())) {
    throw CryptoError::spake2("HKDF expand failed");
  }
  Spake2Session session;
  session.session_key.assign(std::span<const std::uint8_t, 32>(okm.data(), 32));
  const Digest32 mac_a = hmac_sha256(ByteView(okm.data() + 32, 32), tt.span());
  const Digest32 mac_b = hmac_sha256(ByteView(okm.data() + 64, 32), tt.span());
  session.my_confirmation = is_server_ ? mac_b : mac_a;
  session.expected_peer_confirmation = is_server_ ? mac_a : mac_b;
  return session;
}

void Spake2Session::verify_peer_confirmation(ByteView peer_mac) const {
  if (!constant_time_equal(peer_mac, expected_peer_confirmation)) {
    throw CryptoError::spake2("confirmation MAC mismatch (wrong password)");
  }
}

}  // namespace quarrin::peer::crypto
