#!/usr/bin/env python3
"""Writes auth/testdata/amp_vectors.txt: one handshake of each variant computed from
fixed inputs with Python's integers and hashlib, written from the message and hash
layouts alone (no code of the runtime), for the handshake test to compare against: the
intermediate values, and the whole messages of a handshake whose client draws known
random numbers.

Run from the repository root: python3 scripts/amp_vectors.py > auth/testdata/amp_vectors.txt
"""
import hashlib
import re

HEADER = open("auth/amp_group.h").read()


def constant(name):
    body = re.search(r"k%s\[\] =\s*((?:\"[0-9]*\"\s*)+);" % name, HEADER).group(1)
    return int("".join(re.findall(r"\"([0-9]*)\"", body)))


def tag(name):
    return int(re.search(r"%s = (0x[0-9a-f]+);" % name, HEADER).group(1), 16)


P, Q, G = constant("Amp2Prime"), constant("Amp2Subprime"), constant("Amp2Generator")
p, q, g = constant("AmpPrime"), constant("AmpSubprime"), constant("AmpGenerator")
T1, T2, T3, T4, T5 = (tag(n) for n in ("kTagPasswordHash", "kTagScrambler", "kTagClientProof",
                                       "kTagServerProof", "kTagKey"))

USER = b"alice"
PASSWORD = b"correct horse battery"
SALT = 0x9ABCDEF0  # negative as a signed 32-bit number


def be32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "big")


def buf(b):  # a secure buffer: "[", length, bytes, "]"
    return b"[" + be32(len(b)) + b + b"]"


U = buf(USER)
UP = b"[" + U + buf(PASSWORD) + b"]"


def wire(n, words):  # "[", negative flag, count of leading zero words, the rest, "]"
    assert n >= 0
    raw = n.to_bytes(4 * words, "big")
    ws = [raw[i:i + 4] for i in range(0, len(raw), 4)]
    lz = 0
    while lz < words and ws[lz] == b"\0\0\0\0":
        lz += 1
    return b"[" + b"\0" + bytes([lz]) + b"".join(ws[lz:]) + b"]"


def num(digest, k):  # first big-endian word least significant
    return sum(int.from_bytes(digest[4 * i:4 * i + 4], "big") << (32 * i)
               for i in range(min(k, len(digest) // 4)))


def sha256(b):
    return hashlib.sha256(b).digest()


def sha1(b):
    return hashlib.sha1(b).digest()


def seeded(label, mod):
    return int.from_bytes(sha256(b"vector/" + label), "big") % mod


out = []


def put(name, value):
    out.append("%s %s" % (name, value.hex() if isinstance(value, bytes) else str(value)))


# SHA-256 variant.
a = seeded(b"a2", Q)
b = seeded(b"b2", Q)
W = 64
xd = sha256(UP + be32(SALT) + be32(T1))
x = num(xd, 8)
A = pow(G, a, P)
u = num(sha256(U + be32(SALT) + wire(A, W) + be32(T2)), 8)
v = pow(G, x, P)
B = pow(pow(A, u, P) * v % P, b, P)
r = pow(a * u + x, -1, Q) * (a + 1) % Q
K = pow(B, r, P)
assert K == pow(A * G % P, b, P)
tr = U + be32(SALT) + wire(A, W) + wire(B, W) + wire(K, W)
put("amp2.a", a)
put("amp2.b", b)
put("amp2.stored", xd)
put("amp2.A", A)
put("amp2.u", u)
put("amp2.B", B)
put("amp2.K", K)
put("amp2.M1", num(sha256(tr + be32(T3)), 8))
put("amp2.M2", num(sha256(tr + be32(T4)), 8))
put("amp2.key", sha256(tr + be32(T5))[:16])

# SHA-1 variant.
a = seeded(b"a1", 1 << 128)
b = seeded(b"b1", q)
W = 9
x = num(sha1(UP + be32(SALT)), 4)
stored = b"".join(be32(x >> (32 * i)) for i in range(5))
A = pow(g, a, p)
e = num(sha1(U + wire(A, W)), 4)
v = pow(g, x, p)
B = pow(pow(A, e, p) * v % p, b, p)
d = num(sha1(U + wire(A, W) + wire(B, W)), 4)
c = pow(a * e + x, -1, q) * (a + d) % q
K = pow(B, c, p)
assert K == pow(A * pow(g, d, p) % p, b, p)
tr = U + wire(A, W) + wire(B, W) + wire(K, W)
put("amp1.a", a)
put("amp1.b", b)
put("amp1.stored", stored)
put("amp1.A", A)
put("amp1.e", e)
put("amp1.B", B)
put("amp1.d", d)
put("amp1.K", K)
put("amp1.M1", num(sha1(tr), 4))
put("amp1.M2", num(sha1(tr + wire(v, W)), 4))
put("amp1.key", sha1(tr + wire(v, W) + be32(1))[:16])

# Whole messages of one handshake of each variant, the client drawing its random numbers
# from the byte stream (7k + 3) mod 256, k = 0, 1, ... (restarted for each variant): each
# 32-bit draw is four bytes of it, first byte most significant, and the first draw is
# the least significant word of the exponent.
def draws(count):
    stream = bytes((7 * k + 3) % 256 for k in range(4 * count))
    return sum(int.from_bytes(stream[4 * i:4 * i + 4], "big") << (32 * i) for i in range(count))


def messages(prefix, start_prefix, scheme, W, A, B, M2, key, M1):
    put(prefix + ".start", start_prefix + U + wire(A, W))
    put(prefix + ".answer", bytes([scheme]) + wire(B, W) + be32(SALT))
    put(prefix + ".proof", b"\x04" + wire(B, W) + wire(M1, W))
    put(prefix + ".m2", wire(M2, W))
    put(prefix + ".key", key)


a = draws(8) % Q
A = pow(G, a, P)
assert a > 1 and A > 1
b = seeded(b"b2", Q)
W = 64
x = num(sha256(UP + be32(SALT) + be32(T1)), 8)
u = num(sha256(U + be32(SALT) + wire(A, W) + be32(T2)), 8)
B = pow(pow(A, u, P) * pow(G, x, P) % P, b, P)
K = pow(B, pow(a * u + x, -1, Q) * (a + 1) % Q, P)
assert K == pow(A * G % P, b, P)
tr = U + be32(SALT) + wire(A, W) + wire(B, W) + wire(K, W)
messages("amp2.msg", b"\x00\x03", 3, W, A, B, num(sha256(tr + be32(T4)), 8),
         sha256(tr + be32(T5))[:16], num(sha256(tr + be32(T3)), 8))

a = draws(4)
A = pow(g, a, p)
assert a > 1 and A > 1
b = seeded(b"b1", q)
W = 9
x = num(sha1(UP + be32(SALT)), 4)
e = num(sha1(U + wire(A, W)), 4)
v = pow(g, x, p)
B = pow(pow(A, e, p) * v % p, b, p)
d = num(sha1(U + wire(A, W) + wire(B, W)), 4)
K = pow(B, pow(a * e + x, -1, q) * (a + d) % q, p)
assert K == pow(A * pow(g, d, p) % p, b, p)
tr = U + wire(A, W) + wire(B, W) + wire(K, W)
messages("amp1.msg", b"\x00", 1, W, A, B, num(sha1(tr + wire(v, W)), 4),
         sha1(tr + wire(v, W) + be32(1))[:16], num(sha1(tr), 4))

print("# generated by scripts/amp_vectors.py; user alice, salt 0x9abcdef0")
print("\n".join(out))
