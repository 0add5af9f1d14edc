#!/usr/bin/env python3
"""An independent implementation of the sealed credential record and of the envelope's signature,
on python3-cryptography.

  sync_crypto_oracle.py seal PASSPHRASE REF_ID UPDATED_AT ITERATIONS SECRET_JSON  -> record JSON
  sync_crypto_oracle.py open PASSPHRASE < record JSON                             -> secret JSON
  sync_crypto_oracle.py sign-envelope PASSPHRASE ITERATIONS < envelope JSON       -> signed envelope JSON
  sync_crypto_oracle.py check-envelope PASSPHRASE < envelope JSON                 -> VALID or MISMATCH
"""
import base64
import json
import os
import sys

import hashlib
import hmac

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

LABEL = b"quarrin-sync-cred"
assert len(LABEL) == 17


def aad(ref_id, updated_at):
    return LABEL + ref_id.encode() + b"\0" + (updated_at & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "big")


def key(passphrase, salt, iterations):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
    return kdf.derive(passphrase.encode())


def seal(passphrase, ref_id, updated_at, iterations, secret_json):
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = AESGCM(key(passphrase, salt, iterations)).encrypt(nonce, secret_json.encode(), aad(ref_id, updated_at))
    b64 = lambda b: base64.b64encode(b).decode()
    return {
        "ref_id": ref_id, "updated_at": updated_at, "kdf": "pbkdf2-hmac-sha256", "iterations": iterations,
        "salt_base64": b64(salt), "nonce_base64": b64(nonce),
        "ciphertext_base64": b64(sealed[:-16]), "tag_base64": b64(sealed[-16:]),
    }


def open_record(passphrase, record):
    d = lambda k: base64.b64decode(record[k], validate=True)
    k = key(passphrase, d("salt_base64"), record["iterations"])
    return AESGCM(k).decrypt(d("nonce_base64"), d("ciphertext_base64") + d("tag_base64"),
                             aad(record["ref_id"], record["updated_at"])).decode()


ENVELOPE_LABEL = b"quarrin-sync-envelope-v1"
MAC_LABEL = b"quarrin-sync-envelope-mac"


def envelope_mac(passphrase, salt, iterations, envelope):
    """HMAC-SHA256, under HMAC-SHA256(PBKDF2 key, MAC_LABEL), of SHA-256 of the label, a zero byte and
    the envelope without "envelope_auth" as compact JSON with sorted keys."""
    body = {k: v for k, v in envelope.items() if k != "envelope_auth"}
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    digest = hashlib.sha256(ENVELOPE_LABEL + b"\0" + text).digest()
    mac_key = hmac.new(key(passphrase, salt, iterations), MAC_LABEL, hashlib.sha256).digest()
    return hmac.new(mac_key, digest, hashlib.sha256).digest()


def main():
    if sys.argv[1] == "seal":
        _, _, passphrase, ref_id, updated_at, iterations, secret_json = sys.argv
        print(json.dumps(seal(passphrase, ref_id, int(updated_at), int(iterations), secret_json)))
    elif sys.argv[1] == "sign-envelope":
        envelope = json.load(sys.stdin)
        salt, iterations = os.urandom(16), int(sys.argv[3])
        mac = envelope_mac(sys.argv[2], salt, iterations, envelope)
        envelope["envelope_auth"] = {"kdf": "pbkdf2-hmac-sha256", "iterations": iterations, "mac": "hmac-sha256",
                                     "salt_base64": base64.b64encode(salt).decode(),
                                     "mac_base64": base64.b64encode(mac).decode()}
        print(json.dumps(envelope, ensure_ascii=False))
    elif sys.argv[1] == "check-envelope":
        envelope = json.load(sys.stdin)
        auth = envelope["envelope_auth"]
        expected = envelope_mac(sys.argv[2], base64.b64decode(auth["salt_base64"]), auth["iterations"], envelope)
        print("VALID" if hmac.compare_digest(expected, base64.b64decode(auth["mac_base64"])) else "MISMATCH")
    elif sys.argv[1] == "open":
        try:
            print(open_record(sys.argv[2], json.load(sys.stdin)))
        except Exception as e:  # the test reads the verdict, not a trace
            print("ERROR " + type(e).__name__)
            sys.exit(1)


if __name__ == "__main__":
    main()
