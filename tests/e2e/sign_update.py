#!/usr/bin/python3
"""Makes a minisign key for one update test and signs packages with it.

Run with the system's python3 (its python3-cryptography):
    sign_update.py <package> [<package>...]
prints {"pubkey": ..., "signature": ..., "signatures": [...]} as the
application carries the key and as the feed gives the signatures (all Base64
of the minisign files; "signature" is the first package's); the private key
lives only in this process."""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

KEY_ID = bytes(range(1, 9))


def b64(data):
    return base64.b64encode(data).decode()


def main():
    key = Ed25519PrivateKey.generate()
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    key_file = (f"untrusted comment: minisign public key {KEY_ID[::-1].hex().upper()}\n"
                + b64(b"Ed" + KEY_ID + public) + "\n")
    signatures = [sign(key, path) for path in sys.argv[1:]]
    print(json.dumps({"pubkey": b64(key_file.encode()), "signature": signatures[0], "signatures": signatures}))


def sign(key, path):
    with open(path, "rb") as f:
        digest = hashlib.blake2b(f.read()).digest()
    signature = key.sign(digest)
    comment = f"timestamp:1700000000\tfile:{path.rsplit('/', 1)[-1]}"
    global_signature = key.sign(signature + comment.encode())
    sig_file = ("untrusted comment: signature from minisign secret key\n"
                + b64(b"ED" + KEY_ID + signature) + "\n"
                + "trusted comment: " + comment + "\n"
                + b64(global_signature) + "\n")
    return b64(sig_file.encode())


if __name__ == "__main__":
    main()
