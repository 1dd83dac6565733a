#!/usr/bin/env python3
"""Derives the handshake's domain parameters from a fixed seed text and prints them.

The procedure (the C++ test in auth/amp_group_test.cc follows it with our own integers
and hashes; this script is the independent check with Python's integers and hashlib):

  stream(label, k)    SHA-256(seed "/" label "/" be32(k) be32(j)) for j = 0, 1, ...
                      concatenated
  candidate(label, k, n)
                      the first ceil(n/8) bytes of stream(label, k) as a big-endian
                      number, reduced mod 2^n, with bits n-1 and 0 set
  Q  the first candidate("Q", k, 160), k = 0, 1, ..., that is prime
  P  for k = 0, 1, ...: X = candidate("P", k, 1024), P = X - ((X - 1) mod 2Q); the first
     P of 1024 bits that is prime (so 2Q divides P - 1)
  G  h^((P-1)/Q) mod P for the first h = 2, 3, ... that gives a value other than 1
  p  for k = 0, 1, ...: c = candidate("p", k, 127) with bit 1 also set; the first c
     with both c and q = (c-1)/2 prime
  g  the first h = 2, 3, ... with h^q mod p = 1 (a square, so of order q)
  Ti the first four bytes of SHA-256(seed "/T" i) as a big-endian number, i = 1 ... 5
"""
import hashlib
import random

SEED = b"Vornhalt AMP domain parameters 1"


def stream(label, k, nbytes):
    out = b""
    j = 0
    while len(out) < nbytes:
        out += hashlib.sha256(SEED + b"/" + label + b"/" + k.to_bytes(4, "big") +
                              j.to_bytes(4, "big")).digest()
        j += 1
    return out[:nbytes]


def candidate(label, k, n):
    v = int.from_bytes(stream(label, k, (n + 7) // 8), "big") % (1 << n)
    return v | (1 << (n - 1)) | 1


def is_prime(n, rounds=48):
    if n < 2:
        return False
    for sp in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % sp == 0:
            return n == sp
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    rnd = random.SystemRandom()
    for _ in range(rounds):
        a = rnd.randrange(2, n - 1)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def main():
    k = 0
    while not is_prime(candidate(b"Q", k, 160)):
        k += 1
    Q = candidate(b"Q", k, 160)
    k = 0
    while True:
        X = candidate(b"P", k, 1024)
        P = X - ((X - 1) % (2 * Q))
        if P.bit_length() == 1024 and is_prime(P):
            break
        k += 1
    h = 2
    while pow(h, (P - 1) // Q, P) == 1:
        h += 1
    G = pow(h, (P - 1) // Q, P)
    k = 0
    while True:
        c = candidate(b"p", k, 127) | 2
        if is_prime((c - 1) // 2) and is_prime(c):
            break
        k += 1
    p, q = c, (c - 1) // 2
    g = 2
    while pow(g, q, p) != 1:
        g += 1
    tags = [int.from_bytes(hashlib.sha256(SEED + b"/T" + str(i).encode()).digest()[:4], "big")
            for i in range(1, 6)]
    assert len(set(tags)) == 5
    print("P", P)
    print("Q", Q)
    print("G", G)
    print("p", p)
    print("q", q)
    print("g", g)
    for i, t in enumerate(tags, 1):
        print("T%d 0x%08x" % (i, t))


if __name__ == "__main__":
    main()
