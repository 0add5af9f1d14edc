/*
 * Turns what a user enters into the secrets of a slot, and uses those secrets to seal bundles and
 * sign slot actions. Input is first normalised or refused, then stretched with Argon2id under a
 * salt made from the slot's name and realm, and last split by HKDF into a lookup tag, a bundle
 * key, a SPAKE2 secret and a signing seed. Temporary codes and unattended passcodes share that
 * path but have their own labels. The direct variant skips Argon2id and the realm and yields a
 * SPAKE2 secret alone. Both ends must make identical bytes at each step, so changing a
 * normalisation, label or separator changes the result.
 */
#include "quarrin/peer/crypto/slot_secrets.hpp"

#include <cerrno>

#include "quarrin/base/text.hpp"
#include "quarrin/peer/crypto/envelope.hpp"
#include "quarrin/peer/crypto/fixed_randomness.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/labels.hpp"
#include "quarrin/peer/crypto/slot_proofs.hpp"
#include "sodium.hpp"

namespace quarrin::peer::crypto {
namespace {

// Code points of `s` (a malformed byte counts as one).
template <class F>
void each_char(std::string_view s, F&& f) {
  // The decoder sets `len` during the call to `f`, before `i += len` uses it.
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) f(quarrin::text::decode_utf8_at(s, i, len));
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  each_char(s, [&](char32_t) { ++n; });
  return n;
}

// Turns a stop request into an exception, so a cancelled derivation returns no partial secrets.
void check_stop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw OperationCancelled();
}

// The 16-byte Argon2 salt: the start of BLAKE3-256(prefix ‖ name ‖ ":" ‖ realm).
std::array<std::uint8_t, 16> slot_salt(std::string_view prefix, std::string_view name, std::string_view realm) {
  // A wiping buffer, because for temporary codes the name is the code itself.
  SecretBytes text;
  text.append(prefix);
  text.append(name);
  text.append(std::string_view(":"));
  text.append(realm);
  const Digest32 d = blake3_256(text.span());
  std::array<std::uint8_t, 16> salt;
  std::copy(d.begin(), d.begin() + 16, salt.begin());
  return salt;
}

// The HKDF labels of one kind of slot and the error text for each expansion. The tables below fill
// it by position, so a reordered field would silently pair a label with the wrong output.
struct SlotLabels {
  std::string_view hkdf_salt, info_tag, info_key, info_spake2, info_seed;
  const char* fail_tag;
  const char* fail_key;
  const char* fail_spake2;
  const char* fail_seed;
};

constexpr SlotLabels kCodeLabels{
    labels::kCodeHkdfSalt,         labels::kCodeInfoLookupTag,  labels::kCodeInfoSignalKey,
    labels::kCodeInfoSpake2,       labels::kCodeInfoSlotSeed,   "hkdf expand lookup_tag",
    "hkdf expand signal_aead_key", "hkdf expand spake2_secret", "hkdf expand slot_auth_seed"};
constexpr SlotLabels kUnattendedLabels{labels::kUnattendedHkdfSalt,
                                       labels::kUnattendedInfoLookupTag,
                                       labels::kUnattendedInfoSignalKey,
                                       labels::kUnattendedInfoSpake2,
                                       labels::kUnattendedInfoSlotSeed,
                                       "hkdf expand unattended lookup_tag",
                                       "hkdf expand unattended signal_aead_key",
                                       "hkdf expand unattended spake2_secret",
                                       "hkdf expand unattended slot_auth_seed"};

// Argon2id, then the four HKDF expansions and the slot key. A failure leaves nothing behind:
// every buffer here wipes itself.
BlindCodeSecrets expand_slot(ByteView argon_input, const std::array<std::uint8_t, 16>& salt, const SlotLabels& l,
                             quarrin::SecretString entered, const std::stop_token& stop) {
  // Argon2id takes no stop token, so the request is looked at just before and just after it. A
  // stop during the derivation takes effect once that has finished.
  check_stop(stop);
  const SecretKey32 master = derive_sync_key(argon_input, salt);
  check_stop(stop);
  const SecretKey32 prk = hkdf_extract(as_bytes(l.hkdf_salt), master.span());
  BlindCodeSecrets out;
  SecretKey32 spake2_secret;
  SecretKey32 tag;
  // The four outputs share one `prk` and differ only by `info`; two equal labels would give two
  // equal secrets.
  auto expand = [&](std::string_view info, std::span<std::uint8_t, 32> into, const char* failure) {
    if (!hkdf_expand(prk.span(), as_bytes(info), into)) throw CryptoError::key(failure);
  };
  expand(l.info_tag, tag.span(), l.fail_tag);
  expand(l.info_key, out.signal_aead_key.span(), l.fail_key);
  expand(l.info_spake2, spake2_secret.span(), l.fail_spake2);
  expand(l.info_seed, out.slot_auth_seed.span(), l.fail_seed);
  // This tag is the associated data of sealed bundles and, as hex, part of the signed slot
  // actions.
  std::copy(tag.data(), tag.data() + 32, out.lookup_tag.begin());
  // Comes from the same seed that sign_slot_action uses, so its signatures verify under this key.
  out.slot_pubkey_hex = IdentityKeypair::from_ed25519_seed(out.slot_auth_seed.span()).public_key_hex();
  std::string hex = to_hex(spake2_secret.span());
  // The secret is handed on as 64 hex characters, not as 32 raw bytes.
  out.spake2_secret_hex = quarrin::SecretString::take(std::move(hex));
  out.entered_secret = std::move(entered);
  return out;
}

}  // namespace

// Accepts a code as people type it: "ab12-cd 34" becomes "AB12CD34". Dashes and Unicode white
// space are dropped wherever they stand, and any other character outside ASCII letters and digits
// refuses the whole code.
quarrin::SecretString normalize_ephemeral_code_strict(std::string_view code) {
  quarrin::SecretString out;
  bool ok = true;
  each_char(code, [&](char32_t c) {
    if (c == '-' || quarrin::text::is_unicode_white_space(c)) return;
    if (c < 0x80 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    } else {
      ok = false;
    }
  });
  // The length is judged after separators are gone, so eight characters plus dashes pass.
  if (!ok || out.size() != 8) throw CryptoError::key("temporary code must be exactly 8 alphanumeric characters");
  return out;
}

// Returns the trimmed text, so outer spaces never reach the derivation while inner ones count.
// Lengths are in code points, not bytes.
quarrin::SecretString validate_ephemeral_password(std::string_view password) {
  const std::string_view t = quarrin::text::trim(password);
  const std::size_t chars = char_count(t);
  if (chars < 4) throw CryptoError::key("temporary access password must be at least 4 characters");
  // 64 code points of at most four bytes make 256 bytes, so the byte limit refuses nothing that
  // the character limit would allow.
  if (t.size() > 256 || chars > 64) throw CryptoError::key("temporary access password must be at most 64 characters");
  bool control = false;
  each_char(t, [&](char32_t c) { control |= quarrin::text::is_unicode_control(c); });
  if (control) throw CryptoError::key("temporary access password cannot contain control characters");
  return quarrin::SecretString(t);
}

quarrin::SecretString validate_unattended_passcode(std::string_view passcode) {
  const std::string_view t = quarrin::text::trim(passcode);
  // Checked before counting, so an overlong text is refused without being decoded.
  if (t.size() > 1024) throw CryptoError::key("unattended passcode must be at most 1024 UTF-8 bytes");
  const std::size_t chars = char_count(t);
  if (chars < 8) throw CryptoError::key("unattended passcode must be at least 8 characters");
  if (chars > 256) throw CryptoError::key("unattended passcode must be at most 256 characters");
  std::size_t first_len = 0;
  // At least eight characters are known to be there, so reading the first one is in range.
  const char32_t first = quarrin::text::decode_utf8_at(t, 0, first_len);
  bool all_same = true;
  // Compares code points, so eight times the same accented letter is refused too, while "aaaaaaab"
  // passes.
  each_char(t, [&](char32_t c) { all_same &= c == first; });
  if (all_same) throw CryptoError::key("unattended passcode must not consist of a single repeated character");
  return quarrin::SecretString(t);
}

SecretKey32 derive_sync_key(ByteView input, std::span<const std::uint8_t, 16> salt) {
  detail::sodium_ready();
  static_assert(crypto_pwhash_SALTBYTES == 16);
  SecretKey32 out;
  // Cleared so that an ENOMEM left by an earlier call is not taken for the cause of this failure.
  errno = 0;
  // The memory limit is in bytes, hence KiB times 1024, widened to size_t before multiplying.
  if (::crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(input.data()), input.size(), salt.data(),
                      kArgon2Passes, std::size_t{kArgon2MemoryKiB} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    out.wipe();
    throw CryptoError::key(std::string("argon2 derive: ") +
                           (errno == ENOMEM ? "memory allocation failed" : "invalid parameters"));
  }
  return out;
}

BlindCodeSecrets derive_blind_code_secrets_with_password(std::string_view code, std::string_view password,
                                                         std::string_view realm, std::stop_token stop) {
  quarrin::SecretString normalised = normalize_ephemeral_code_strict(code);
  const quarrin::SecretString checked = validate_ephemeral_password(password);
  // Letter case and outer space of the realm must not lead to another slot.
  const std::string realm_text = quarrin::text::ascii_lower(quarrin::text::trim(realm));
  const auto salt = slot_salt(labels::kCodeArgon2SaltPrefix, normalised.view(), realm_text);
  SecretBytes input;
  input.append(normalised.view());
  // The zero byte marks where the code ends and the password begins; the code holds only letters
  // and digits.
  input.push_back(0);
  input.append(checked.view());
  // The code moves into the result last, after the salt and the input have been built from it.
  return expand_slot(input.span(), salt, kCodeLabels, std::move(normalised), stop);
}

BlindCodeSecrets derive_unattended_slot_secrets(std::string_view device_id, std::string_view passcode,
                                                std::string_view realm, std::stop_token stop) {
  const std::string realm_text = quarrin::text::ascii_lower(quarrin::text::trim(realm));
  // An empty realm is refused here, before the passcode is looked at; the temporary-code variant
  // has no such check.
  if (realm_text.empty()) throw CryptoError::key("server public key hex must not be empty");
  quarrin::SecretString checked = validate_unattended_passcode(passcode);
  // The device id enters the salt as given, without trimming or case folding, so both ends must
  // spell it alike.
  const auto salt = slot_salt(labels::kUnattendedArgon2SaltPrefix, device_id, realm_text);
  const SecretBytes input(as_bytes(checked.view()));
  return expand_slot(input.span(), salt, kUnattendedLabels, std::move(checked), stop);
}

// Joins code and password as the slot derivation does, but runs HKDF directly on them with labels
// of its own. The result therefore differs from the `spake2_secret_hex` of a slot, and the two
// cannot stand in for each other.
quarrin::SecretString derive_direct_ephemeral_spake2_secret(std::string_view code, std::string_view password) {
  const quarrin::SecretString normalised = normalize_ephemeral_code_strict(code);
  const quarrin::SecretString checked = validate_ephemeral_password(password);
  SecretBytes input;
  input.append(normalised.view());
  input.push_back(0);
  input.append(checked.view());
  const SecretKey32 prk = hkdf_extract(as_bytes(labels::kDirectHkdfSalt), input.span());
  SecretKey32 secret;
  if (!hkdf_expand(prk.span(), as_bytes(labels::kDirectHkdfInfo), secret.span())) {
    throw CryptoError::key("hkdf expand direct ephemeral spake2");
  }
  std::string hex = to_hex(secret.span());
  return quarrin::SecretString::take(std::move(hex));
}

std::string FixedRandomness::seal_bundle(const BlindCodeSecrets& secrets, ByteView plaintext,
                                         std::span<const std::uint8_t, 12> nonce) {
  // The nonce goes first and the sealed body after it, then the whole is base64.
  std::vector<std::uint8_t> sealed(nonce.begin(), nonce.end());
  const auto body = aead_seal(secrets.signal_aead_key.span(), nonce, plaintext, secrets.lookup_tag);
  sealed.insert(sealed.end(), body.begin(), body.end());
  return to_base64(sealed);
}

// The tag is bound as associated data, so a bundle does not open under another slot's tag.
std::string BlindCodeSecrets::encrypt_signal_bundle(ByteView plaintext) const {
  return to_base64(E2eeCipher(signal_aead_key.span()).encrypt(plaintext, lookup_tag));
}

std::vector<std::uint8_t> BlindCodeSecrets::decrypt_signal_bundle(std::string_view sealed) const {
  auto bytes = from_base64(quarrin::text::trim(sealed));
  // Text that is not base64 is reported through the AEAD error, not as a separate kind of failure.
  if (!bytes) throw CryptoError::aead();
  return E2eeCipher(signal_aead_key.span()).decrypt(*bytes, lookup_tag);
}

// Rebuilds the key pair from the seed on each call. verify_slot_action_signature accepts the
// result only for the same action, tag, time and payload.
std::string BlindCodeSecrets::sign_slot_action(std::string_view action, std::uint64_t timestamp_unix,
                                               ByteView payload) const {
  const IdentityKeypair key = IdentityKeypair::from_ed25519_seed(slot_auth_seed.span());
  const auto bytes = build_slot_action_signing_bytes(action, to_hex(lookup_tag), timestamp_unix, payload);
  return to_hex(key.sign(bytes));
}

}  // namespace quarrin::peer::crypto
