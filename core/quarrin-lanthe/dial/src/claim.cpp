#include "quarrin/base/person_text.hpp"
#include "quarrin/lanthe/claim.hpp"

#include <algorithm>
#include <functional>
#include <boost/system/system_error.hpp>
#include <variant>

#include "hub_texts.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/sidechannel.hpp"
#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/crypto/envelope.hpp"
#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/crypto/labels.hpp"
#include "quarrin/peer/crypto/slot_proofs.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {

namespace {

using Matched = peer::SignalingMsg::CodeSlotMatched;
using Unavailable = peer::SignalingMsg::CodeSlotUnavailable;
using Challenge = peer::SignalingMsg::ChallengeRequired;

// What one reply asks of the claim.
struct Ignore {};
struct Resend {};
using Outcome = std::variant<Ignore, Resend, ClaimedSlot>;

class Claim {
 public:
  Claim(ClaimInput input, HubSignalState& state, ClaimSettings settings)
      : in_(std::move(input)), state_(state), settings_(std::move(settings)) {
    key_valid_ = is_valid_ed25519_pubkey_hex(in_.hub_key);
    v1_ok_ = v1_fallback_allowed(in_.custom, in_.access_key);
  }

  void check_start() const {
    if (!in_.custom && !key_valid_)
      throw hub_texts::in_both(&LantheError::invalid_config, hub_texts::builtin_needs_key());
    if (in_.custom && !v1_ok_ && !key_valid_)
      throw hub_texts::in_both(&LantheError::invalid_config, hub_texts::self_hosted_needs_key());
  }

  // Version 2 unless this is a self-hosted node that may speak version 1 and either has no valid
  // key or is remembered as speaking version 1 only.
  bool start_with_v2() const {
    if (!v1_ok_) return true;
    return key_valid_ && !state_.prefer_v1.is_cached(in_.hub, in_.hub_key);
  }

  peer::SignalingMsg build() const {
    peer::SignalingMsg::ClaimCodeSlot c;
    c.lookup_tag_hex = in_.lookup_tag_hex;
    c.encrypted_bundle_b64 = in_.bundle_b64;
    c.timestamp_unix = state_.clock.calibrated_unix_secs();
    if (in_.access_key) {
      const std::string text = std::string(peer::crypto::labels::kClaimHmacLabel) + ":" + in_.lookup_tag_hex + ":" +
                               std::to_string(c.timestamp_unix);
      c.access_key_hmac_hex = peer::crypto::compute_access_key_hmac(peer::crypto::as_bytes(in_.access_key->view()),
                                                                    peer::crypto::as_bytes(text));
    }
    c.challenge_cookie = cookie_;
    try {
      c.slot_auth_sig_hex = in_.secrets->sign_slot_action(
          kClaimSlotAction, static_cast<std::uint64_t>(c.timestamp_unix), peer::crypto::as_bytes(in_.bundle_b64));
    } catch (const peer::crypto::CryptoError&) {
    }
    c.pow_nonce = pow_nonce_;
    return peer::SignalingMsg{std::move(c)};
  }

  peer::crypto::ByteView extra() const {
    return in_.access_key ? peer::crypto::as_bytes(in_.access_key->view()) : peer::crypto::ByteView();
  }

  // Sends `msg` as version 2; false when it cannot be sealed or sent.
  rt::awaitable<bool> send_v2(const peer::SignalingMsg& msg) {
    std::optional<std::vector<std::uint8_t>> datagram;
    try {
      SecretString json = SecretString::take(peer::to_json(msg));
      auto sealed = peer::crypto::seal_signaling_envelope_v2(peer::crypto::as_bytes(json.view()), in_.hub_key, extra());
      datagram = build_signal_datagram(sealed.envelope);
      if (reply_keys_.size() >= std::max<std::size_t>(settings_.reply_keys, 1)) reply_keys_.erase(reply_keys_.begin());
      reply_keys_.push_back(std::move(sealed.reply_key));
    } catch (const peer::crypto::CryptoError&) {
      co_return false;
    }
    bool sent = true;
    try {
      co_await in_.mux->send_raw(in_.hub, std::move(*datagram));
    } catch (const TransportError&) {
      sent = false;
    }
    co_return sent;
  }

  rt::awaitable<bool> send_v1(const peer::SignalingMsg& msg) {
    v1_sent_ = true;
    std::optional<std::vector<std::uint8_t>> datagram;
    try {
      SecretString json = SecretString::take(peer::to_json(msg));
      datagram = build_signal_datagram(
          peer::crypto::seal_signaling_envelope(peer::crypto::as_bytes(json.view()), in_.hub_key, extra()));
    } catch (const peer::crypto::CryptoError&) {
      co_return false;
    }
    bool sent = true;
    try {
      co_await in_.mux->send_raw(in_.hub, std::move(*datagram));
    } catch (const TransportError&) {
      sent = false;
    }
    co_return sent;
  }

  // The reply rules both phases share.
  rt::awaitable<Outcome> handle(const peer::SignalingMsg& reply, bool was_v2, bool via_tcp) {
    if (const auto* m = std::get_if<Matched>(&reply.value)) {
      if (text::iequals_ascii(m->lookup_tag_hex, in_.lookup_tag_hex)) co_return ClaimedSlot{*m, via_tcp};
      if (via_tcp) unexpected(reply);
      co_return Ignore{};
    }
    if (const auto* u = std::get_if<Unavailable>(&reply.value)) {
      if (u->reason.find("clock_skew") != std::string::npos && u->server_time_unix && was_v2 && !recalibrated_) {
        state_.clock.recalibrate(*u->server_time_unix);
        recalibrated_ = true;
        co_return Resend{};
      }
      throw code_slot_unavailable_error(*u, in_.hub_label, in_.custom);
    }
    if (const auto* c = std::get_if<Challenge>(&reply.value)) {
      const std::string cookie(text::trim(c->cookie_hex));
      if (cookie.empty() || challenges_ >= 2)
        throw hub_texts::in_both(
            &LantheError::signaling,
            text::both("Sorvane \"" + in_.hub_label + "\" kept challenging the claim; try again later",
                       "Sorvane「" + in_.hub_label + "」反洪泛挑战重试失败，请稍后再试"));
      pow_nonce_ =
          co_await solve_challenge_micro_pow(cookie, in_.hub_label, in_.cancel, c->pow_bits, settings_.pow_budget);
      cookie_ = cookie;
      ++challenges_;
      co_return Resend{};
    }
    if (via_tcp) unexpected(reply);
    co_return Ignore{};
  }

  [[noreturn]] void unexpected(const peer::SignalingMsg& reply) const {
    throw LantheError::signaling("unexpected TCP signaling reply from Sorvane「" + in_.hub_label +
                                 "」: " + peer::diagnostic(reply));
  }

  rt::awaitable<std::optional<ClaimedSlot>> udp_phase(rt::broadcast::Receiver<SignalDatagram>& signals) {
    auto deadline = rt::Clock::now() + settings_.udp_phase;
    bool udp_v2 = start_with_v2();
    bool v2_confirmed = false;
    const SocketAddress hub = in_.hub.unmapped();
    while (rt::Clock::now() < deadline) {
      if (in_.cancel.is_cancelled()) throw LantheError::cancelled();
      const peer::SignalingMsg msg = build();
      bool sent_v2 = false;
      std::chrono::milliseconds wait = settings_.window;
      if (udp_v2) {
        const bool sent = co_await send_v2(msg);
        if (sent) {
          sent_v2 = true;
          // A self-hosted hub that may fall back gets a short first window.
          if (!v2_confirmed && in_.custom && v1_ok_) wait = settings_.unconfirmed_v2_window;
        } else if (!v1_ok_) {
          co_return std::nullopt;  // straight to TCP
        } else {
          udp_v2 = false;
        }
      }
      if (!sent_v2) {
        const bool sent = co_await send_v1(msg);
        if (!sent) co_return std::nullopt;
        wait = settings_.window;
      }

      const auto window_end = std::min(rt::Clock::now() + wait, deadline);
      bool reply_seen = false;
      bool resend = false;
      for (;;) {
        const auto left = window_end - rt::Clock::now();
        if (left <= rt::Clock::duration::zero()) break;
        auto got = co_await rt::timeout(left, signals.recv());
        if (!got) break;
        if (got->is_lagged()) continue;
        if (got->is_closed()) {
          co_await rt::sleep_until(window_end);
          break;
        }
        const SignalDatagram& d = got->value();
        if (!(d.from.unmapped() == hub) || !d.payload) continue;
        auto decoded = decode_encrypted_signal_reply_strict(
            *d.payload, in_.hub_key, in_.access_key ? in_.access_key->view() : std::string_view(), reply_keys_,
            in_.custom && v1_ok_ && v1_sent_);
        // A datagram that does not open may answer a request whose key was let go: no evidence.
        if (!decoded) continue;
        reply_seen = true;
        if (decoded->second) {
          v2_confirmed = true;
          if (in_.custom && v1_ok_) state_.prefer_v1.clear(in_.hub, in_.hub_key);
        } else if (in_.custom) {
          state_.prefer_v1.mark(in_.hub, in_.hub_key);
        }
        Outcome outcome = co_await handle(decoded->first, decoded->second, false);
        if (auto* done = std::get_if<ClaimedSlot>(&outcome)) co_return std::move(*done);
        if (std::holds_alternative<Resend>(outcome)) {
          deadline = std::max(deadline, rt::Clock::now() + settings_.extension);
          resend = true;
          break;
        }
      }
      if (!resend && in_.custom && v1_ok_ && sent_v2 && !reply_seen && !v2_confirmed) udp_v2 = false;
    }
    co_return std::nullopt;
  }

  rt::awaitable<ClaimedSlot> tcp_phase() {
    bool tcp_v2 = start_with_v2();
    const std::string label_and_hub = "Sorvane「" + in_.hub_label + "」(" + in_.hub.to_string() + ")";
    for (int attempt = 0; attempt < settings_.tcp_attempts; ++attempt) {
      if (in_.cancel.is_cancelled()) throw LantheError::cancelled();
      std::optional<SignalExchangeResult> got;
      peer::SignalingMsg request = build();
      try {
        got = co_await tcp_signaling_exchange_v2_with_fallback(settings_.tcp_attempt, in_.hub, std::move(request),
                                                               in_.hub_key, in_.access_key, !in_.custom, tcp_v2, state_,
                                                               settings_.signaling, &unopened_);
      } catch (const LantheError&) {
      }
      // Silence is a time-out; an answer that does not open under the node's key is another key
      // at the hub's address.
      if (!got && unopened_)
        throw hub_texts::in_both(&LantheError::signaling,
                                 hub_texts::answered_with_another_key(label_and_hub, in_.access_key.has_value()));
      if (!got) throw LantheError::timeout("timed out waiting for " + label_and_hub + " over UDP and TCP signaling");
      Outcome outcome = co_await handle(got->reply, got->v2, true);
      if (auto* done = std::get_if<ClaimedSlot>(&outcome)) co_return std::move(*done);
    }
    throw LantheError::timeout("timed out waiting for " + label_and_hub + " to match peer slot");
  }

 private:
  ClaimInput in_;
  HubSignalState& state_;
  ClaimSettings settings_;
  bool key_valid_ = false;
  bool v1_ok_ = false;
  std::optional<std::string> cookie_;
  std::optional<std::uint64_t> pow_nonce_;
  int challenges_ = 0;
  bool recalibrated_ = false;
  bool v1_sent_ = false;
  bool unopened_ = false;  // a TCP exchange was answered, but not under the node's key
  std::vector<peer::crypto::SignalingV2ReplyKey> reply_keys_;
};

// Made outside any coroutine: GCC 12 mis-copies a closure with by-value captures made inside one.
std::function<std::optional<std::uint64_t>()> pow_search(std::string challenge, unsigned bits,
                                                         std::shared_ptr<std::atomic<bool>> stop,
                                                         std::chrono::milliseconds budget) {
  return [challenge = std::move(challenge), bits, stop = std::move(stop), budget]() {
    return peer::crypto::solve_micro_pow_cancellable(peer::crypto::as_bytes(challenge), bits, *stop, budget);
  };
}

}  // namespace

LantheError code_slot_unavailable_error(const Unavailable& refusal, std::string_view hub_label, bool custom) {
  const std::string label(hub_label);
  const text::PersonText suffix = refusal.retry_after_secs
                                      ? text::both(" (locked for " + std::to_string(*refusal.retry_after_secs) + "s)",
                                                   "（锁定 " + std::to_string(*refusal.retry_after_secs) + " 秒）")
                                      : text::PersonText();
  if (refusal.reason.find("access_key") != std::string::npos ||
      refusal.reason.find("unauthorized") != std::string::npos)
    return hub_texts::in_both(&LantheError::auth_failed,
                              text::both("Sorvane \"" + label + "\" refused the Access Key: ",
                                         "Sorvane「" + label + "」拒绝了 Access Key: ") +
                                  refusal.reason + suffix);
  const text::PersonText hint =
      custom
          ? text::both(
                " If the peer uses the built-in Sorvane or another self-hosted node, make sure both sides use "
                "the same Sorvane.",
                "若被控端使用官方内置 Sorvane 或其他自建节点，请确认双方使用同一 Sorvane")
          : text::both(" If the peer joined a private self-hosted Sorvane, switch to that node in the connect panel.",
                       "若被控端接入了私有自建 Sorvane，请在连接面板切换至对应自建节点");
  const text::PersonText why = "(CodeSlotNotFound / slot unavailable: " + refusal.reason + suffix + ")";
  return hub_texts::in_both(
      &LantheError::signaling,
      text::both("No slot for this 8-character code / 9-digit ID on \"" + label + "\" " + why.english() +
                     ": make sure the peer is online and the code and password are right." + hint.english(),
                 "在「" + label + "」未找到该 8 位码/9 位 ID 盲槽 " + why.chinese() +
                     "；请确认对端在线且码/口令正确。" + hint.chinese()));
}

rt::awaitable<ClaimedSlot> claim_blind_slot_with_retry(ClaimInput input,
                                                       rt::broadcast::Receiver<SignalDatagram>& signals,
                                                       HubSignalState& state, ClaimSettings settings) {
  Claim claim(std::move(input), state, std::move(settings));
  claim.check_start();
  std::optional<ClaimedSlot> done = co_await claim.udp_phase(signals);
  if (done) co_return std::move(*done);
  co_return co_await claim.tcp_phase();
}

rt::awaitable<std::optional<std::uint64_t>> solve_challenge_micro_pow(std::string cookie, std::string hub_label,
                                                                      rt::CancellationToken cancel,
                                                                      std::optional<std::uint8_t> pow_bits,
                                                                      std::chrono::milliseconds budget) {
  if (cancel.is_cancelled()) throw LantheError::cancelled();
  if (!pow_bits || *pow_bits == 0) co_return std::nullopt;
  if (*pow_bits > peer::crypto::kMicroPowMaxBits)
    throw hub_texts::in_both(
        &LantheError::signaling,
        text::both("Sorvane \"" + hub_label + "\" asked for a proof of work of " + std::to_string(*pow_bits) +
                       " bits, above the safe limit (" + std::to_string(peer::crypto::kMicroPowMaxBits) + ")",
                   "Sorvane「" + hub_label + "」下发的校验难度 (" + std::to_string(*pow_bits) +
                       " bits) 超出安全上限 (" + std::to_string(peer::crypto::kMicroPowMaxBits) + ")"));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  SetAtomicOnDrop stop_on_drop{stop};
  auto search = pow_search(std::move(cookie), *pow_bits, stop, budget);
  std::optional<std::optional<std::uint64_t>> found;
  std::string panicked;
  try {
    found = co_await rt::run_until_cancelled(cancel, rt::spawn_blocking(std::move(search)));
  } catch (const boost::system::system_error&) {
    throw;  // our own cancellation: the stop flag is set as we leave
  } catch (const std::exception& e) {
    panicked = e.what();
  }
  if (!panicked.empty()) throw LantheError::signaling("micro-PoW worker panicked: " + panicked);
  if (!found) throw LantheError::cancelled();
  if (!*found)
    throw hub_texts::in_both(
        &LantheError::signaling,
        text::both("Sorvane \"" + hub_label + "\": solving its anti-abuse check timed out or failed; try again later",
                   "Sorvane「" + hub_label + "」反滥用校验求解超时或失败，请稍后再试"));
  co_return **found;
}

}  // namespace quarrin::lanthe
