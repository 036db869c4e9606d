// SHA-256 compression and streaming, and HMAC over it.
#include "hash/wd_sha256.hpp"

#include <string.h>

#include "utils/wd_assert.hpp"

namespace {

// Computes SHA-256 digests over data that arrives in pieces, and keyed digests built on top of
// them. Whole 64-byte blocks go through the transform into the running state, while a shorter
// remainder waits in the context's block for the next update or for final. The bit count serves
// twice: it gives the fill of that block and the length written into the padding. A context needs
// init, then its updates, then final, which pads in place, so a new message needs a new init. The
// HMAC functions keep an inner hash that has already absorbed the key pad, and their final step
// feeds its digest to an outer hash.
constexpr uint32_t k_rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t k_initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The count must stay within 1 to 31, because a shift by 32 is undefined; the callers here pass
// constants from 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

void wd_sha256_transform(uint32_t state[8], const uint8_t block[WD_SHA256_BLOCK]) {
    uint32_t w[64];
    // Words are put together byte by byte, most significant first, so the result does not depend
    // on the host's byte order and the block needs no alignment.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 |
               (uint32_t)block[4 * i + 2] << 8 | (uint32_t)block[4 * i + 3];
    // Each later word depends on words up to 16 places back, so the schedule has to be filled in
    // ascending order; the sums wrap modulo 2^32 by design.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      k_rounds[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The shift runs from h down to a so that each variable is read before it is overwritten;
        // e needs the old d, and b needs the old a.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state instead of replacing it chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void wd_sha256_init(wd_sha256_context *context) {
    memcpy(context->state, k_initial, sizeof k_initial);
    context->bit_length = 0;
    memset(context->block, 0, sizeof context->block);
}

void wd_sha256_update(wd_sha256_context *context, const void *data, size_t length) {
    // Returning here means that data may be NULL when the length is zero.
    if (length == 0)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The fill has to be read before the count advances. After 100 bytes bit_length is 800, and
    // 800 / 8 % 64 gives 36 bytes waiting.
    size_t used = (size_t)(context->bit_length / 8 % WD_SHA256_BLOCK);
    context->bit_length += (uint64_t)length * 8;
    if (used) {
        size_t take = WD_SHA256_BLOCK - used;
        if (take > length)
            take = length;
        memcpy(context->block + used, p, take);
        p += take;
        length -= take;
        // The block is still not full, so the bytes stay there and the state is left alone.
        if (used + take < WD_SHA256_BLOCK)
            return;
        wd_sha256_transform(context->state, context->block);
    }
    // Whole blocks straight from the caller's data.
    while (length >= WD_SHA256_BLOCK) {
        wd_sha256_transform(context->state, p);
        p += WD_SHA256_BLOCK;
        length -= WD_SHA256_BLOCK;
    }
    // The block holds nothing pending here: it was either empty on entry or has just been
    // transformed. The remainder, at most 63 bytes, therefore starts at offset 0.
    if (length)
        memcpy(context->block, p, length);
}

void wd_sha256_final(wd_sha256_context *context, uint8_t digest[WD_SHA256_DIGEST]) {
    uint64_t bits = context->bit_length;
    size_t used = (size_t)(bits / 8 % WD_SHA256_BLOCK);
    // A full block is never left pending, so used is at most 63 and the marker byte has room.
    context->block[used++] = 0x80;
    // The last 8 bytes are reserved for the length. A 55-byte message gives used = 56 and ends in
    // this block; a 56-byte one gives 57, so this block is zero-filled and the length goes into
    // another.
    if (used > WD_SHA256_BLOCK - 8) {
        memset(context->block + used, 0, WD_SHA256_BLOCK - used);
        wd_sha256_transform(context->state, context->block);
        used = 0;
    }
    memset(context->block + used, 0, WD_SHA256_BLOCK - 8 - used);
    // The length is stored big-endian, with its lowest byte in block[63].
    for (int i = 0; i < 8; ++i)
        context->block[WD_SHA256_BLOCK - 1 - i] = (uint8_t)(bits >> (8 * i));
    wd_sha256_transform(context->state, context->block);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = (uint8_t)(context->state[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(context->state[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(context->state[i] >> 8);
        digest[4 * i + 3] = (uint8_t)context->state[i];
    }
}

void wd_sha256_deinit(wd_sha256_context *context) { memset(context, 0, sizeof *context); }

// A refused hash type leaves status at -1, which makes later updates do nothing and final report
// the failure. An accepted one requires a key that is not NULL and not empty.
bool wd_hmac_init(wd_hmac_context *context, int hash_type, const void *key, size_t key_length) {
    memset(context, 0, sizeof *context);
    if (hash_type != WD_HMAC_SHA256) {
        context->status = -1;
        return false;
    }
    wd_assert(key != NULL && key_length > 0);
    uint8_t block_key[WD_SHA256_BLOCK] = {};
    // A key over 64 bytes is replaced by its 32-byte digest. A shorter key, or that digest, is
    // extended with the zeros already in block_key; a key of exactly 64 bytes is used unchanged.
    if (key_length > WD_SHA256_BLOCK) {
        wd_sha256_context digest;
        wd_sha256_init(&digest);
        wd_sha256_update(&digest, key, key_length);
        wd_sha256_final(&digest, block_key);
        wd_sha256_deinit(&digest);
    } else {
        memcpy(block_key, key, key_length);
    }
    for (size_t i = 0; i < WD_SHA256_BLOCK; ++i) {
        context->inner_pad[i] = block_key[i] ^ 0x36;
        context->outer_pad[i] = block_key[i] ^ 0x5c;
    }
    memset(block_key, 0, sizeof block_key);
    wd_sha256_init(&context->inner);
    wd_sha256_update(&context->inner, context->inner_pad, WD_SHA256_BLOCK);
    return true;
}

void wd_hmac_update(wd_hmac_context *context, const void *data, size_t length) {
    if (length == 0 || context->status != 0)
        return;
    wd_assert(data != NULL);
    wd_sha256_update(&context->inner, data, length);
}

// When init refused the hash type, the digest stays all zeros and only status tells the caller, so
// status must be checked first. On success the inner hash is used up, and another message needs
// wd_hmac_init again.
void wd_hmac_final(wd_hmac_context *context, wd_hmac_result *result) {
    memset(result, 0, sizeof *result);
    result->status = context->status;
    if (context->status != 0)
        return;
    uint8_t inner_digest[WD_SHA256_DIGEST];
    wd_sha256_final(&context->inner, inner_digest);
    wd_sha256_context outer;
    wd_sha256_init(&outer);
    wd_sha256_update(&outer, context->outer_pad, WD_SHA256_BLOCK);
    wd_sha256_update(&outer, inner_digest, sizeof inner_digest);
    wd_sha256_final(&outer, result->digest);
    wd_sha256_deinit(&outer);
}

void wd_hmac_deinit(wd_hmac_context *context) { memset(context, 0, sizeof *context); }
