// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104) over caller-owned
// contexts, with no allocation; used by the SCRAM exchange.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t WD_SHA256_DIGEST = 32;
constexpr size_t WD_SHA256_BLOCK = 64;

struct wd_sha256_context {
    uint32_t state[8];
    uint64_t bit_length;
    uint8_t block[WD_SHA256_BLOCK];
};

void wd_sha256_init(wd_sha256_context *context);
void wd_sha256_update(wd_sha256_context *context, const void *data, size_t length);
void wd_sha256_final(wd_sha256_context *context, uint8_t digest[WD_SHA256_DIGEST]);
void wd_sha256_deinit(wd_sha256_context *context);
void wd_sha256_transform(uint32_t state[8], const uint8_t block[WD_SHA256_BLOCK]);

constexpr int WD_HMAC_SHA256 = 0;

struct wd_hmac_context {
    int32_t status;  // 0 usable; nonzero after an init that refused the hash type
    wd_sha256_context inner;
    uint8_t inner_pad[WD_SHA256_BLOCK];
    uint8_t outer_pad[WD_SHA256_BLOCK];
};

struct wd_hmac_result {
    int32_t status;
    uint8_t digest[WD_SHA256_DIGEST];
};

bool wd_hmac_init(wd_hmac_context *context, int hash_type, const void *key, size_t key_length);
void wd_hmac_update(wd_hmac_context *context, const void *data, size_t length);
void wd_hmac_final(wd_hmac_context *context, wd_hmac_result *result);
void wd_hmac_deinit(wd_hmac_context *context);
