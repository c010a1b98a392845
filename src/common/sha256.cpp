#include "common/sha256.h"

#include <cstring>

static const uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

static void compress(struct ks_sha256 *s, const unsigned char *p)
{
    uint32_t w[64];

    for (int i = 0; i < 16; i++)
        w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6],
             h = s->h[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
    s->h[4] += e;
    s->h[5] += f;
    s->h[6] += g;
    s->h[7] += h;
}

void ks_sha256_init(struct ks_sha256 *s)
{
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

    memcpy(s->h, initial, sizeof initial);
    s->length = 0;
    s->used = 0;
}

void ks_sha256_update(struct ks_sha256 *s, const void *data, size_t length)
{
    const auto *p = static_cast<const unsigned char *>(data);

    s->length += length;
    if (s->used > 0) {
        size_t n = length < 64 - s->used ? length : 64 - s->used;
        memcpy(s->block + s->used, p, n);
        s->used += n;
        p += n;
        length -= n;
        if (s->used < 64)
            return;
        compress(s, s->block);
        s->used = 0;
    }
    for (; length >= 64; p += 64, length -= 64)
        compress(s, p);
    memcpy(s->block, p, length);
    s->used = length;
}

void ks_sha256_final(struct ks_sha256 *s, unsigned char digest[KS_SHA256_SIZE])
{
    uint64_t bits = s->length * 8;
    unsigned char pad[72] = {0x80};
    size_t n = (s->used < 56 ? 56 : 120) - s->used;

    for (int i = 0; i < 8; i++)
        pad[n + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    ks_sha256_update(s, pad, n + 8);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++)
            digest[4 * i + j] = static_cast<unsigned char>(s->h[i] >> (24 - 8 * j));
}

void ks_sha256(const void *data, size_t length, unsigned char digest[KS_SHA256_SIZE])
{
    struct ks_sha256 s;

    ks_sha256_init(&s);
    ks_sha256_update(&s, data, length);
    ks_sha256_final(&s, digest);
}

void ks_sha256_hmac(const void *key, size_t key_length, const void *data, size_t length,
                    unsigned char digest[KS_SHA256_SIZE])
{
    unsigned char block[64] = {}, pad[64];
    struct ks_sha256 s;

    if (key_length > sizeof block)
        ks_sha256(key, key_length, block);
    else
        memcpy(block, key, key_length);
    for (int i = 0; i < 64; i++)
        pad[i] = block[i] ^ 0x36;
    ks_sha256_init(&s);
    ks_sha256_update(&s, pad, sizeof pad);
    ks_sha256_update(&s, data, length);
    ks_sha256_final(&s, digest);
    for (int i = 0; i < 64; i++)
        pad[i] = block[i] ^ 0x5c;
    ks_sha256_init(&s);
    ks_sha256_update(&s, pad, sizeof pad);
    ks_sha256_update(&s, digest, KS_SHA256_SIZE);
    ks_sha256_final(&s, digest);
}

void ks_sha256_hex(const unsigned char *bytes, size_t n, char *hex)
{
    static const char digits[] = "0123456789abcdef";

    for (size_t i = 0; i < n; i++) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 15];
    }
    hex[2 * n] = '\0';
}
