#!/usr/bin/env python3
"""Test vectors of the pairing's SPAKE2 and key confirmation, computed
independently of the C++ code: the group operations come from the system
libsodium through ctypes, the hashes, HKDF and HMAC from the standard
library. The design is the one the header of core/src/sync/pair/spake2.h
fixes.

  pair_vectors.py --write FILE   writes the vectors
  pair_vectors.py --check FILE   recomputes them and compares (CTest runs this)

The C++ tests read the same file and check the C++ implementation against
it, so the two implementations are compared through it.
"""
import ctypes
import ctypes.util
import hashlib
import hmac
import struct
import sys

_path = ctypes.util.find_library("sodium")
if _path is None:
    sys.exit("libsodium not found")
sodium = ctypes.CDLL(_path)
if sodium.sodium_init() < 0:
    sys.exit("sodium_init failed")

# The fixed labels; they must equal core/src/sync/pair/pair_constants.h.
M_LABEL = b"quorvel/spake2/M/1"
N_LABEL = b"quorvel/spake2/N/1"
W_LABEL = b"quorvel/spake2/w/1"
OPENER_ID = b"quorvel/pair-opener/v1"
JOINER_ID = b"quorvel/pair-joiner/v1"
OPENER_CONFIRM = b"quorvel/pair/opener-confirm/v1"
JOINER_CONFIRM = b"quorvel/pair/joiner-confirm/v1"
SESSION = b"quorvel/pair/session/v1"
KEY_CONFIRM = b"quorvel/pair/key-confirm/v1"

# (name, slot, secret, seed of x, seed of y)
CASES = [
    ("slot 42", 42, b"7K3MQ9XA", b"vector x 1", b"vector y 1"),
    ("slot 999999999", 999999999, b"ZZ0H4PRT", b"vector x 2", b"vector y 2"),
]


def _buf(data=None, n=32):
    b = ctypes.create_string_buffer(n)
    if data is not None:
        ctypes.memmove(b, data, len(data))
    return b


def from_hash(h64):
    out = _buf()
    if sodium.crypto_core_ed25519_from_hash(out, _buf(h64, 64)) != 0:
        raise ValueError("from_hash")
    return out.raw


def scalar_reduce(b64):
    out = _buf()
    sodium.crypto_core_ed25519_scalar_reduce(out, _buf(b64, 64))
    return out.raw


def base_mul(n):
    out = _buf()
    if sodium.crypto_scalarmult_ed25519_base_noclamp(out, _buf(n)) != 0:
        raise ValueError("base_mul")
    return out.raw


def mul(n, p):
    out = _buf()
    if sodium.crypto_scalarmult_ed25519_noclamp(out, _buf(n), _buf(p)) != 0:
        raise ValueError("mul")
    return out.raw


def add(p, q):
    out = _buf()
    if sodium.crypto_core_ed25519_add(out, _buf(p), _buf(q)) != 0:
        raise ValueError("add")
    return out.raw


def sub(p, q):
    out = _buf()
    if sodium.crypto_core_ed25519_sub(out, _buf(p), _buf(q)) != 0:
        raise ValueError("sub")
    return out.raw


def hkdf32(ikm, info):
    prk = hmac.new(b"\0" * 32, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def transcript(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(struct.pack("<Q", len(part)))
        h.update(part)
    return h.digest()


def vectors():
    m = from_hash(hashlib.sha512(M_LABEL).digest())
    n = from_hash(hashlib.sha512(N_LABEL).digest())
    out = []
    for name, slot, secret, x_seed, y_seed in CASES:
        id_a = OPENER_ID + b"/" + str(slot).encode()
        id_b = JOINER_ID + b"/" + str(slot).encode()
        w = scalar_reduce(hashlib.sha512(W_LABEL + secret).digest())
        x = scalar_reduce(hashlib.sha512(x_seed).digest())
        y = scalar_reduce(hashlib.sha512(y_seed).digest())
        t = add(base_mul(x), mul(w, m))
        s = add(base_mul(y), mul(w, n))
        k_a = mul(x, sub(s, mul(w, n)))
        k_b = mul(y, sub(t, mul(w, m)))
        if k_a != k_b:
            raise ValueError("the two sides disagree on K")
        shared = transcript(id_a, id_b, t, s, k_a, w)
        opener_confirm = hkdf32(shared, OPENER_CONFIRM)
        joiner_confirm = hkdf32(shared, JOINER_CONFIRM)
        session = hkdf32(shared, SESSION)
        rows = [
            ("slot", str(slot)),
            ("secret", secret.decode()),
            ("x", x.hex()),
            ("y", y.hex()),
            ("M", m.hex()),
            ("N", n.hex()),
            ("w", w.hex()),
            ("msg_a", (b"A" + t).hex()),
            ("msg_b", (b"B" + s).hex()),
            ("K", k_a.hex()),
            ("shared", shared.hex()),
            ("opener_confirm", opener_confirm.hex()),
            ("joiner_confirm", joiner_confirm.hex()),
            ("session", session.hex()),
            ("opener_mac", hmac.new(opener_confirm, KEY_CONFIRM, hashlib.sha256).hexdigest()),
            ("joiner_mac", hmac.new(joiner_confirm, KEY_CONFIRM, hashlib.sha256).hexdigest()),
        ]
        out.append((name, rows))
    return out


def render(cases):
    lines = ["# SPAKE2 and key-confirmation vectors of pairing; written by",
             "# tools/pair_vectors.py --write, checked by it and by the C++ tests."]
    for name, rows in cases:
        lines.append("")
        lines.append("case " + name)
        lines.extend(f"{key} {value}" for key, value in rows)
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) != 3 or argv[1] not in ("--write", "--check"):
        sys.exit(__doc__)
    text = render(vectors())
    if argv[1] == "--write":
        with open(argv[2], "w", encoding="ascii") as f:
            f.write(text)
        return 0
    with open(argv[2], encoding="ascii") as f:
        stored = f.read()
    if stored != text:
        sys.stdout.write("vectors differ from the independent computation; recomputed:\n" + text)
        return 1
    print(f"{len(CASES)} cases agree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
