// Random numbers: xoshiro256** per thread; threads get distinct streams from
// the process seed and their start order.
#include "utils/wd_random.hpp"

#include <atomic>
#include <string.h>
#include <time.h>

#include "hash/wd_murmur.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_host_sink.hpp"

// Fixed non-zero defaults until wd_rand_seed and wd_rand_thread_init run.
static uint64_t g_seed[2] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
static std::atomic<uint64_t> g_seeded_threads{0};
static thread_local uint64_t t_state[4] = {0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL,
                                           0x452821e638d01377ULL, 0xbe5466cf34e90c6cULL};

static inline uint64_t internal__rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

bool wd_strong_random(void *buffer, size_t length) {
    return wd_host_sink_get().strong_random(buffer, length);
}

void wd_rand_seed() {
    unsigned char bytes[16];
    // Zeroed first, because the check below takes sixteen zero bytes as the sign that no seed
    // arrived and mixes in the clock instead.
    memset(bytes, 0, sizeof bytes);
    wd_strong_random(bytes, sizeof bytes);
    bool all_zero = true;
    for (unsigned char b : bytes)
        all_zero = all_zero && b == 0;
    if (!all_zero)
        memcpy(g_seed, bytes, sizeof g_seed);
    else
        g_seed[0] ^= (uint64_t)time(NULL);
}

void wd_rand_thread_init() {
    uint64_t n = g_seeded_threads.fetch_add(1);
    // The four inputs x to x + 3 of one thread do not overlap those of the next: thread 0 uses 9
    // to 12, thread 1 uses 18 to 21.
    uint64_t x = 9 * n + 9;
    for (uint64_t i = 0; i < 4; ++i)
        t_state[i] = wd_splitmix64_mix(g_seed[1] ^ wd_splitmix64_mix(g_seed[0] ^ (x + i)));
    for (int i = 0; i < 4; ++i)
        (void)wd_rand_next();
}

uint64_t wd_rand_next() {
    uint64_t *s = t_state;
    uint64_t result = internal__rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = internal__rotl(s[3], 45);
    return result;
}

uint64_t wd_rand_u64n(uint64_t n) {
    wd_assert(n > 0);
    if (n == 1)
        return 0;
    uint64_t r = wd_rand_next();
    if ((n & (n - 1)) == 0)
        return r & (n - 1);
    // r >> 20 keeps 44 bits and n has at most 20, so the product fits in 64 bits and the shift by
    // 44 scales it to 0 .. n - 1 without a division.
    if (n <= 0xfffff)
        return (n * (r >> 20)) >> 44;
    wd_assert(n <= (1ULL << 63));
    uint64_t mask = n - 1;
    // Spreads the top bit downwards to get the smallest run of one bits that covers n - 1. Drawing
    // again while v >= n keeps the result uniform and takes fewer than two draws on average.
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    uint64_t v = r & mask;
    while (v >= n)
        v = wd_rand_next() & mask;
    return v;
}

uint32_t wd_rand_u32n(uint32_t n) { return (uint32_t)wd_rand_u64n(n); }

// The top 52 bits scaled by 2^-52 give a value from 0 up to but excluding 1.
double wd_rand_double() { return (double)(wd_rand_next() >> 12) * 0x1.0p-52; }
