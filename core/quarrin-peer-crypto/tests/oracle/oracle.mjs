// An independent implementation of the peer formats, on the @noble libraries (curves, hashes,
// ciphers), written from the format descriptions rather than from the C++ code. It guards against
// mistakes a single implementation cannot see in itself (byte order, field order, which label goes
// where).
//
//   node oracle.mjs golden <labels.hpp>          known answers, written once to tests/data/golden.json
//   node oracle.mjs check <labels.hpp> < in.json  opens what the C++ side sealed and seals answers
//
// Run it from a folder whose node_modules holds @noble/curves, @noble/hashes and @noble/ciphers
// (the tests install version 2.0.1 of each).
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { ed25519, ristretto255, ristretto255_hasher, x25519 } from '@noble/curves/ed25519.js';
import { argon2id } from '@noble/hashes/argon2.js';
import { blake3 } from '@noble/hashes/blake3.js';
import { expand, extract } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { randomBytes } from '@noble/hashes/utils.js';

// Node 18 (Debian 12's own) has no global crypto in ES modules; the @noble libraries take their
// random bytes from it when they are asked for them.
globalThis.crypto ??= webcrypto;

const [mode, labelsPath] = process.argv.slice(2);

// ---- labels: read from the one header every implementation shares ----
const L = {};
for (const m of readFileSync(labelsPath, 'utf8').matchAll(/constexpr std::string_view (k\w+) = "([^"]*)";/g)) {
  L[m[1]] = new TextEncoder().encode(m[2]);
}

// ---- bytes ----
const enc = (s) => new TextEncoder().encode(s);
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const be64 = (n) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(n), false);
  return b;
};
const le64 = (n) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(n), true);
  return b;
};
const b64 = (b) => Buffer.from(b).toString('base64');
const unb64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));

// ---- SPAKE2 over ristretto255 ----
const Point = ristretto255.Point;
const ELL = Point.Fn.ORDER;
const leToBig = (b) => b.reduceRight((acc, x) => (acc << 8n) | BigInt(x), 0n);
const bigToLe32 = (n) => {
  const out = new Uint8Array(32);
  for (let i = 0; i < 32; i++) {
    out[i] = Number(n & 0xffn);
    n >>= 8n;
  }
  return out;
};
const wide = (b64bytes) => leToBig(b64bytes) % ELL;
const elementOf = (label) => ristretto255_hasher.deriveToCurve(sha512(label));
const M = elementOf(L.kSpake2ElementM);
const N = elementOf(L.kSpake2ElementN);
const lp = (b) => cat(be64(b.length), b);

function spakeStart(isServer, password, idA, idB, xWide) {
  const w = wide(sha512(cat(L.kSpake2PasswordHash, lp(idA), lp(idB), lp(password))));
  const x = wide(xWide);
  const msg = Point.BASE.multiply(x).add((isServer ? N : M).multiply(w)).toBytes();
  return { isServer, idA, idB, w, x, msg };
}

function spakeFinish(st, peerMsg) {
  const peer = Point.fromBytes(peerMsg);
  const K = peer.subtract((st.isServer ? M : N).multiply(st.w)).multiply(st.x).toBytes();
  const [aMsg, bMsg] = st.isServer ? [peerMsg, st.msg] : [st.msg, peerMsg];
  const tt = sha256(cat(lp(st.idA), lp(st.idB), lp(aMsg), lp(bMsg), lp(K), lp(bigToLe32(st.w))));
  const okm = expand(sha256, extract(sha256, tt, L.kSpake2HkdfSalt), L.kSpake2HkdfInfo, 96);
  const macA = hmac(sha256, okm.slice(32, 64), tt);
  const macB = hmac(sha256, okm.slice(64, 96), tt);
  return { key: okm.slice(0, 32), mine: st.isServer ? macB : macA, theirs: st.isServer ? macA : macB };
}

// ---- envelopes ----
const aeadSeal = (key, nonce, pt, ad) => cat(nonce, chacha20poly1305(key, nonce, ad).encrypt(pt));
const aeadOpen = (key, sealed, ad) => chacha20poly1305(key, sealed.slice(0, 12), ad).decrypt(sealed.slice(12));

function v1Key(keyText, extra) {
  const ikm = cat(enc(keyText.trim().replace(/[A-Z]/g, (c) => c.toLowerCase())), new Uint8Array([0]), extra);
  return expand(sha256, extract(sha256, ikm, L.kEnvelopeV1HkdfSalt), L.kEnvelopeV1HkdfInfo, 32);
}
const v1Seal = (msg, keyText, extra, nonce) =>
  cat(new Uint8Array([1]), aeadSeal(v1Key(keyText, extra), nonce, msg, L.kEnvelopeV1Aad));
function v1Open(env, keyText, extra) {
  if (env[0] !== 1) throw new Error('not version 1');
  return aeadOpen(v1Key(keyText, extra), env.slice(1), L.kEnvelopeV1Aad);
}

function v2Keys(shared, ephPub, hubEd, extra) {
  const prk = extract(sha256, cat(shared, new Uint8Array([0]), extra), cat(L.kEnvelopeV2SaltPrefix, ephPub, hubEd));
  return { c2s: expand(sha256, prk, L.kEnvelopeV2InfoRequest, 32), s2c: expand(sha256, prk, L.kEnvelopeV2InfoReply, 32) };
}
function v2Seal(msg, hubEd, extra, ephSecret, nonce) {
  const ephPub = x25519.getPublicKey(ephSecret);
  const shared = x25519.getSharedSecret(ephSecret, ed25519.utils.toMontgomery(hubEd));
  const k = v2Keys(shared, ephPub, hubEd, extra);
  const env = cat(new Uint8Array([2]), ephPub, aeadSeal(k.c2s, nonce, msg, L.kEnvelopeV2RequestAad));
  return { env, s2c: k.s2c, digest: blake3(env) };
}
function v2OpenAsHub(env, hubSeed, extra) {
  const ephPub = env.slice(1, 33);
  const shared = x25519.getSharedSecret(ed25519.utils.toMontgomerySecret(hubSeed), ephPub);
  const k = v2Keys(shared, ephPub, ed25519.getPublicKey(hubSeed), extra);
  return { msg: aeadOpen(k.c2s, env.slice(33), L.kEnvelopeV2RequestAad), s2c: k.s2c, digest: blake3(env) };
}
const v2Reply = (msg, s2c, digest, nonce) =>
  cat(new Uint8Array([2]), aeadSeal(s2c, nonce, msg, cat(L.kEnvelopeV2ReplyAad, digest)));
const v2OpenReply = (reply, s2c, digest) => aeadOpen(s2c, reply.slice(1), cat(L.kEnvelopeV2ReplyAad, digest));

// ---- code slots ----
function slotSecrets(argonInput, saltText, labels) {
  const salt = blake3(saltText).slice(0, 16);
  const master = argon2id(argonInput, salt, { t: 2, m: 19456, p: 1, dkLen: 32 });
  const prk = extract(sha256, master, labels.salt);
  const seed = expand(sha256, prk, labels.seed, 32);
  return {
    lookup_tag: expand(sha256, prk, labels.tag, 32),
    signal_aead_key: expand(sha256, prk, labels.key, 32),
    spake2_secret_hex: hex(expand(sha256, prk, labels.spake2, 32)),
    slot_auth_seed: seed,
    slot_pubkey_hex: hex(ed25519.getPublicKey(seed)),
  };
}
const normCode = (c) => c.replace(/[\s-]/g, '').toUpperCase();
const lowerRealm = (r) => r.trim().replace(/[A-Z]/g, (c) => c.toLowerCase());
const codeSecrets = (code, password, realm) =>
  slotSecrets(cat(enc(normCode(code)), new Uint8Array([0]), enc(password.trim())),
    cat(L.kCodeArgon2SaltPrefix, enc(normCode(code)), enc(':'), enc(lowerRealm(realm))),
    { salt: L.kCodeHkdfSalt, tag: L.kCodeInfoLookupTag, key: L.kCodeInfoSignalKey, spake2: L.kCodeInfoSpake2, seed: L.kCodeInfoSlotSeed });
const unattendedSecrets = (deviceId, passcode, realm) =>
  slotSecrets(enc(passcode.trim()), cat(L.kUnattendedArgon2SaltPrefix, enc(deviceId), enc(':'), enc(lowerRealm(realm))),
    { salt: L.kUnattendedHkdfSalt, tag: L.kUnattendedInfoLookupTag, key: L.kUnattendedInfoSignalKey,
      spake2: L.kUnattendedInfoSpake2, seed: L.kUnattendedInfoSlotSeed });
const directSecret = (code, password) =>
  hex(expand(sha256, extract(sha256, cat(enc(normCode(code)), new Uint8Array([0]), enc(password.trim())), L.kDirectHkdfSalt),
    L.kDirectHkdfInfo, 32));

const sealBundle = (s, pt, nonce) => b64(aeadSeal(s.signal_aead_key, nonce, pt, s.lookup_tag));
const openBundle = (s, text) => aeadOpen(s.signal_aead_key, unb64(text.trim()), s.lookup_tag);
const slotSigningBytes = (action, tagHex, ts, payload) =>
  cat(L.kSlotActionPrefix, enc(action), enc(':'), enc(tagHex.trim().toLowerCase()), enc(':'), be64(ts), enc(':'), blake3(payload));
const signSlotAction = (s, action, ts, payload) =>
  hex(ed25519.sign(slotSigningBytes(action, hex(s.lookup_tag), ts, payload), s.slot_auth_seed));

function zeroBits(d) {
  let n = 0;
  for (const b of d) {
    if (b === 0) {
      n += 8;
      continue;
    }
    return n + Math.clz32(b) - 24;
  }
  return n;
}
function lowestPow(challenge, bits) {
  for (let nonce = 0; ; nonce++) {
    if (zeroBits(blake3(cat(L.kMicroPowPrefix, challenge, enc(':'), le64(nonce)))) >= bits) return nonce;
  }
}

// ---- the known answers ----
function golden() {
  const fixed = (tag, n) => sha512(enc(tag)).slice(0, n);
  const idA = ed25519.getPublicKey(fixed('client identity', 32));
  const idB = ed25519.getPublicKey(fixed('host identity', 32));
  const spake2 = [];
  for (const [pwA, pwB] of [['correct horse', 'correct horse'], ['0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef'], ['correct horse', 'wrong horse']]) {
    const xa = fixed('x for A ' + pwA, 64), xb = fixed('x for B ' + pwB, 64);
    const a = spakeStart(false, enc(pwA), idA, idB, xa);
    const b = spakeStart(true, enc(pwB), idA, idB, xb);
    const sa = spakeFinish(a, b.msg), sb = spakeFinish(b, a.msg);
    spake2.push({
      password_a: pwA, password_b: pwB, id_a: hex(idA), id_b: hex(idB), x_a: hex(xa), x_b: hex(xb),
      msg_a: hex(a.msg), msg_b: hex(b.msg), key_a: hex(sa.key), key_b: hex(sb.key), mac_a: hex(sa.mine), mac_b: hex(sb.mine),
    });
  }

  const hubSeed = fixed('hub identity', 32);
  const hubKey = ed25519.getPublicKey(hubSeed);
  const message = enc('{"kind":"hub_probe","client_nonce":"n-1"}');
  const envelopes = [];
  for (const extra of ['', 'access-key-1']) {
    const nonce = fixed('nonce v1 ' + extra, 12);
    const keyText = '  ' + hex(hubKey).toUpperCase() + '\n';
    const v1 = v1Seal(message, keyText, enc(extra), nonce);
    const eph = fixed('ephemeral ' + extra, 32), n2 = fixed('nonce v2 ' + extra, 12), n3 = fixed('nonce reply ' + extra, 12);
    const v2 = v2Seal(message, hubKey, enc(extra), eph, n2);
    const reply = v2Reply(enc('{"kind":"hub_probe_ack"}'), v2.s2c, v2.digest, n3);
    envelopes.push({
      key_text: keyText, extra, message: hex(message), nonce_v1: hex(nonce), v1: hex(v1), hub_seed: hex(hubSeed),
      ephemeral: hex(eph), nonce_v2: hex(n2), v2: hex(v2.env), request_digest: hex(v2.digest), s2c: hex(v2.s2c),
      nonce_reply: hex(n3), reply_message: hex(enc('{"kind":"hub_probe_ack"}')), reply: hex(reply),
    });
  }

  const realm = '  ' + hex(hubKey).toUpperCase() + ' ';
  const code = codeSecrets('ab3d-9kx2', '  pass word ', realm);
  const unattended = unattendedSecrets('123456789', 'unattended-passcode', realm);
  const bundle = enc('{"device_id":"123456789","candidates":[]}');
  const bundleNonce = fixed('bundle nonce', 12);
  const show = (s) => ({ lookup_tag: hex(s.lookup_tag), signal_aead_key: hex(s.signal_aead_key),
    spake2_secret_hex: s.spake2_secret_hex, slot_auth_seed: hex(s.slot_auth_seed), slot_pubkey_hex: s.slot_pubkey_hex });
  const slots = {
    realm,
    code: { code: 'ab3d-9kx2', password: '  pass word ', ...show(code) },
    unattended: { device_id: '123456789', passcode: 'unattended-passcode', ...show(unattended) },
    direct: { code: 'ab3d-9kx2', password: '  pass word ', secret_hex: directSecret('ab3d-9kx2', '  pass word ') },
    bundle: { plaintext: hex(bundle), nonce: hex(bundleNonce), sealed: sealBundle(code, bundle, bundleNonce) },
    claim_signature: { action: 'claim', timestamp: 1700000000, payload: hex(bundle), signature: signSlotAction(code, 'claim', 1700000000, bundle) },
    access_key_hmac: { key: 'access-key-1', message: 'qpeerclaim:' + hex(code.lookup_tag) + ':1700000000',
      mac: hex(hmac(sha256, enc('access-key-1'), enc('qpeerclaim:' + hex(code.lookup_tag) + ':1700000000'))) },
  };

  const challenge = fixed('challenge', 16);
  const pow = [8, 16, 20].map((bits) => ({ challenge: hex(challenge), bits, nonce: lowestPow(challenge, bits) }));

  const conversions = [idA, idB, hubKey].map((k) => ({ ed25519: hex(k), x25519: hex(ed25519.utils.toMontgomery(k)),
    fingerprint: hex(blake3(k).slice(0, 12)) }));

  const rootSeed = fixed('manifest root', 32);
  const payload = JSON.stringify({
    schema_version: 1, seq: 7, issued_at: '2025-01-01T00:00:00Z', expires_at: '2035-01-01T08:00:00+08:00',
    cluster_pubkey_hex: hex(hubKey), revoked_jti_hashes: [], realm_id: 'r1',
    nodes: [{ id: 'n1', region: 'eu', label_zh: '欧洲', label_en: 'Europe', signal_addr: 'hub.example:28416',
      relay_addr: 'hub.example:28417', wss_url: null, priority: 10 }],
  });
  const manifest = { root_seed: hex(rootSeed), root_key: hex(ed25519.getPublicKey(rootSeed)), payload_json: payload,
    signature_hex: hex(ed25519.sign(cat(L.kManifestSigningPrefix, enc(payload)), rootSeed)) };

  const elements = { m: hex(M.toBytes()), n: hex(N.toBytes()) };
  return { elements, spake2, envelopes, slots, pow, conversions, manifest };
}

// ---- the live exchange: open what the C++ side sealed, answer with fresh randomness ----
function check(input) {
  const out = {};
  const s = codeSecrets(input.code, input.password, input.realm);
  out.bundle_plaintext = hex(openBundle(s, input.bundle));
  out.bundle = sealBundle(s, enc(input.answer), randomBytes(12));
  out.v1_message = hex(v1Open(unhex(input.v1), input.key_text, enc(input.extra)));
  out.v1 = hex(v1Seal(enc(input.answer), input.key_text, enc(input.extra), randomBytes(12)));
  const opened = v2OpenAsHub(unhex(input.v2), unhex(input.hub_seed), enc(input.extra));
  out.v2_message = hex(opened.msg);
  out.v2_reply = hex(v2Reply(enc(input.answer), opened.s2c, opened.digest, randomBytes(12)));
  // SPAKE2 as role B against the C++ role A's message.
  const b = spakeStart(true, enc(input.spake2_password), unhex(input.id_a), unhex(input.id_b), randomBytes(64));
  const sb = spakeFinish(b, unhex(input.spake2_msg_a));
  out.spake2_msg_b = hex(b.msg);
  out.spake2_mac_b = hex(sb.mine);
  out.spake2_expected_mac_a = hex(sb.theirs);
  out.spake2_key = hex(sb.key);
  return out;
}

if (mode === 'golden') {
  process.stdout.write(JSON.stringify(golden(), null, 1) + '\n');
} else if (mode === 'check') {
  process.stdout.write(JSON.stringify(check(JSON.parse(readFileSync(0, 'utf8')))) + '\n');
} else {
  process.stderr.write('usage: oracle.mjs golden|check <labels.hpp>\n');
  process.exit(2);
}
