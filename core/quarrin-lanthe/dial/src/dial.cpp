#include "quarrin/base/person_text.hpp"
#include "quarrin/lanthe/dial.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <random>

#include "hub_texts.hpp"
#include "quarrin/lanthe/hub_state.hpp"
#include "quarrin/peer/crypto/error.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {

namespace {

using Secrets = std::shared_ptr<const peer::crypto::BlindCodeSecrets>;

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The direct leg of an unattended device: the host that answers must prove the device id asked for.
rt::awaitable<EstablishedLantheSession> direct_device_leg(UnattendedDeviceTarget target, LantheDialRequest request,
                                                          DialSettings settings) {
  DirectDialParams params;
  params.address = trimmed(*target.direct_addr);
  params.code = target.passcode;
  params.passcode = true;
  params.pin = target.pinned_fingerprint;
  params.identity = request.client_identity;
  params.on_stage = request.on_stage;
  params.request_trust_pair = target.request_trust_pair;
  params.mode = request.session_mode;
  EstablishedLantheSession session = co_await dial_direct_session(std::move(params), settings);
  if (session.peer_device_id != target.device_id) {
    if (session.endpoint) session.endpoint->close("device_id_mismatch");
    const std::string proved = session.peer_device_id;
    throw LantheError::auth_failed("direct peer Ed25519 key belongs to DeviceId " + proved + ", expected " +
                                   target.device_id);
  }
  co_return session;
}

// The derivations as closures made outside any coroutine: GCC 12 mis-copies a closure with
// by-value captures made inside one.
std::function<peer::crypto::BlindCodeSecrets()> unattended_derivation(std::string device, SecretString passcode,
                                                                      std::string realm) {
  return [device = std::move(device), passcode = std::move(passcode), realm = std::move(realm)]() {
    return peer::crypto::derive_unattended_slot_secrets_for_realm(device, passcode.view(), realm);
  };
}
std::function<peer::crypto::BlindCodeSecrets()> code_derivation(SecretString code, SecretString password,
                                                                std::string realm) {
  return [code = std::move(code), password = std::move(password), realm = std::move(realm)]() {
    return peer::crypto::derive_blind_code_secrets_with_password_for_realm(code.view(), password.view(), realm);
  };
}

// The hub leg of an unattended device: its keys derived, then the dial through its slot.
rt::awaitable<EstablishedLantheSession> hub_device_leg(UnattendedDeviceTarget target, LantheDialRequest request,
                                                       DialSettings settings) {
  emit_stage(request.on_stage, "kdf", "Deriving unattended DeviceId blind slot keys...");
  const LantheServerNode& node = *request.node;
  auto derive = unattended_derivation(target.device_id, target.passcode, effective_blind_slot_realm(node));
  Secrets secrets = co_await derive_slot_keys(settings.kdf, std::move(derive));
  BlindDialParams params;
  params.secrets = secrets;
  params.lookup_tag_hex = peer::crypto::to_hex(secrets->lookup_tag);
  params.unattended = true;
  params.node = node;
  params.identity = request.client_identity;
  params.expected_device_id = target.device_id;
  params.pin = target.pinned_fingerprint;
  params.on_stage = request.on_stage;
  params.cancel = request.cancel;
  params.request_trust_pair = target.request_trust_pair;
  params.mode = request.session_mode;
  co_return co_await dial_via_blind_slot(std::move(params), std::move(settings));
}

struct LegResult {
  bool hub = false;
  std::optional<EstablishedLantheSession> session;
  std::optional<LantheError> error;
};

rt::awaitable<void> run_direct_leg(UnattendedDeviceTarget target, LantheDialRequest request, DialSettings settings,
                                   rt::mpsc::Sender<LegResult> tx, std::shared_ptr<rt::Notify> wake) {
  LegResult r;
  try {
    r.session = co_await direct_device_leg(target, request, settings);
  } catch (const LantheError& e) {
    r.error = e;
  }
  if (r.error) wake->notify_one();
  const bool sent = co_await tx.send(std::move(r));
  (void)sent;
}

rt::awaitable<void> run_hub_leg(UnattendedDeviceTarget target, LantheDialRequest request, DialSettings settings,
                                rt::mpsc::Sender<LegResult> tx, std::shared_ptr<rt::Notify> wake) {
  const std::size_t first = co_await rt::first_of(wake->notified(), rt::sleep(settings.hub_head_start));
  (void)first;
  LegResult r;
  r.hub = true;
  try {
    r.session = co_await hub_device_leg(target, request, settings);
  } catch (const LantheError& e) {
    r.error = e;
  }
  const bool sent = co_await tx.send(std::move(r));
  (void)sent;
}

// The device race: the direct leg at once, the hub leg after a head start or as soon as the direct
// leg failed; the first session wins, a TOFU mismatch from either ends the dial, and when both
// failed the hub leg's error is reported.
rt::awaitable<EstablishedLantheSession> race_device_legs(UnattendedDeviceTarget target, LantheDialRequest request,
                                                         DialSettings settings) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = rt::mpsc::channel<LegResult>(2);
  auto wake = std::make_shared<rt::Notify>();
  auto direct = rt::spawn_scoped(ex, run_direct_leg(target, request, settings, tx, wake));
  auto hub = rt::spawn_scoped(ex, run_hub_leg(target, request, settings, tx, wake));
  tx = {};
  std::optional<LantheError> direct_error, hub_error;
  for (int i = 0; i < 2; ++i) {
    std::optional<LegResult> r = co_await rx.recv();
    if (!r) break;
    if (r->session) co_return std::move(*r->session);  // the other leg is aborted with its task
    if (r->error && r->error->kind() == LantheError::Kind::TofuMismatch) throw *r->error;
    (r->hub ? hub_error : direct_error) = r->error;
  }
  if (hub_error) throw *hub_error;
  if (direct_error) throw *direct_error;
  throw LantheError::timeout("connection race failed");
}

rt::awaitable<EstablishedLantheSession> dial_inner(LantheDialRequest request, DialSettings settings) {
  // The built-in hub without a server key (a build that was given none) reaches nobody: it is
  // left out, and where nothing else is left the dial says so instead of failing half-way with
  // a key error.
  const bool builtin_unusable =
      request.node && !request.node->is_custom && !is_valid_ed25519_pubkey_hex(request.node->server_pubkey_hex);
  const auto hub_missing = [&] {
    return builtin_unusable ? hub_texts::in_both(&LantheError::not_configured, hub_texts::builtin_not_configured())
                            : LantheError::not_configured();
  };
  if (builtin_unusable) request.node.reset();
  if (const auto* device = std::get_if<UnattendedDeviceTarget>(&request.target)) {
    try {
      (void)peer::crypto::validate_unattended_passcode(device->passcode.view());
    } catch (const peer::crypto::CryptoError& e) {
      throw LantheError::auth_failed(e.what());
    }
    const UnattendedDeviceTarget target = *device;
    const bool has_direct = target.direct_addr && !blank(*target.direct_addr);
    if (!request.node) {
      if (!has_direct) throw hub_missing();
      co_return co_await direct_device_leg(target, std::move(request), std::move(settings));
    }
    if (has_direct) co_return co_await race_device_legs(target, std::move(request), std::move(settings));
    co_return co_await hub_device_leg(target, std::move(request), std::move(settings));
  }
  if (const auto* code = std::get_if<EphemeralCodeTarget>(&request.target)) {
    const auto normalized = peer::normalize_ephemeral_code(code->code.view());
    if (!normalized) throw LantheError::invalid_config("invalid 8-character Brisle assist code");
    const SecretString normalized_code = SecretString::take(std::string(*normalized));
    try {
      (void)peer::crypto::validate_ephemeral_password(code->password.view());
    } catch (const peer::crypto::CryptoError&) {
      throw hub_texts::in_both(
          &LantheError::auth_failed,
          text::both("An 8-character temporary code needs a valid temporary access password too (4-64 characters)",
                     "8 位临时验证码需要同时提供有效的临时访问密码（4-64 位）"));
    }
    if (!request.node) throw hub_missing();
    emit_stage(request.on_stage, "kdf", "Deriving Argon2id 2FA blind slot keys...");
    const LantheServerNode& node = *request.node;
    auto derive = code_derivation(normalized_code, code->password, effective_blind_slot_realm(node));
    Secrets secrets = co_await derive_slot_keys(settings.kdf, std::move(derive));
    BlindDialParams params;
    params.secrets = secrets;
    params.lookup_tag_hex = peer::crypto::to_hex(secrets->lookup_tag);
    params.node = node;
    params.identity = request.client_identity;
    params.on_stage = request.on_stage;
    params.cancel = request.cancel;
    params.mode = request.session_mode;
    co_return co_await dial_via_blind_slot(std::move(params), std::move(settings));
  }
  const auto& direct = std::get<DirectAddrTarget>(request.target);
  DirectDialParams params;
  params.address = direct.addr;
  params.code = direct.secret;
  params.password = direct.password;
  // A target marked unattended without a password is a passcode, even one that looks like a code.
  params.passcode = direct.unattended && !direct.password;
  params.pin = direct.pinned_fingerprint;
  params.identity = request.client_identity;
  params.on_stage = request.on_stage;
  params.request_trust_pair = direct.request_trust_pair;
  params.mode = request.session_mode;
  co_return co_await dial_direct_session(std::move(params), std::move(settings));
}

}  // namespace

rt::awaitable<std::shared_ptr<const peer::crypto::BlindCodeSecrets>> derive_slot_keys(
    std::shared_ptr<AsyncSemaphore> kdf, std::function<peer::crypto::BlindCodeSecrets()> derive) {
  std::optional<AsyncSemaphore::Permit> permit = co_await kdf->acquire();
  if (!permit) throw LantheError::cancelled();
  // The job keeps the permit until the derivation returns, and never throws: what it met comes
  // back as its result (an exception through the awaited call is what GCC 12 mishandles).
  struct Derived {
    std::shared_ptr<const peer::crypto::BlindCodeSecrets> secrets;
    std::optional<LantheError> error;
  };
  auto held = std::make_shared<AsyncSemaphore::Permit>(std::move(*permit));
  auto work = std::make_shared<std::function<peer::crypto::BlindCodeSecrets()>>(std::move(derive));
  auto job = [held, work]() {
    Derived out;
    try {
      out.secrets = std::make_shared<const peer::crypto::BlindCodeSecrets>((*work)());
    } catch (const peer::crypto::CryptoError& e) {
      out.error = LantheError::auth_failed(e.what());
    } catch (const std::exception& e) {
      out.error = LantheError::transport(std::string("KDF worker panicked: ") + e.what());
    }
    held->release();
    return out;
  };
  // A dial cancelled here leaves the job running; it gives the permit back when it ends.
  Derived derived = co_await rt::spawn_blocking(std::move(job));
  if (derived.error) throw *derived.error;
  co_return std::move(derived.secrets);
}

rt::awaitable<EstablishedLantheSession> dial_lanthe_session(LantheDialRequest request, DialSettings settings) {
  if (request.cancel.is_cancelled()) throw LantheError::cancelled();
  const rt::CancellationToken cancel = request.cancel;
  auto done = co_await rt::run_until_cancelled(cancel, dial_inner(std::move(request), std::move(settings)));
  if (!done) throw LantheError::cancelled();
  co_return std::move(*done);
}

LantheDialer make_lanthe_dialer(DialSettings settings) {
  return [settings](LantheDialRequest request) -> rt::awaitable<EstablishedLantheSession> {
    co_return co_await dial_lanthe_session(std::move(request), settings);
  };
}

}  // namespace quarrin::lanthe
