// A cached row: immutable once built except for its access word, which
// readers on any thread update by compare-and-swap (frequency in the high
// half, the tick of the last access in the low half) and which eviction
// ages.  The hasher object lets the trie hash and match values.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cachedb/wd_ro.hpp"

// The key of a value; `hash` comes first (the trie's RHK_PTR record).
struct wd_rc_key {
    uint64_t hash;      // wd_rc_key_hash(table_id, key bytes)
    uint32_t table_id;  // 0 is invalid
    const void *key;    // the primary-key JSON text as received
    uint64_t key_length;
};

struct wd_rc_value {
    wd_ro_hdr hdr;
    uint32_t access;  // bits 16-31 frequency, 0-15 tick; CAS only
    uint32_t size;    // key length + body length
    uint32_t table_id;
    uint16_t hash_tag;  // low 16 bits of the key hash
    uint16_t key_length;
    // The key bytes, then the body (row_to_json text; empty: no such row).
    const unsigned char *bytes() const { return reinterpret_cast<const unsigned char *>(this + 1); }
    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(this + 1); }
};

extern uint16_t wd_rc_value_typeid;
extern uint16_t wd_rc_hasher_typeid;

void wd_rc_value_register_types();

// 19 for table id 0, a key above 65535 bytes or a size above 2^32 - 1;
// 5 NO_MEMORY.  Access word 0, count 1, owned by the calling thread.
int wd_rc_value_new(const wd_rc_key *key, const void *body, size_t body_length,
                    wd_rc_value **value);

// The stateless hasher object, or null when out of memory.
wd_ro_hdr *wd_rc_hasher_new();

void wd_rc_value_touch(wd_rc_value *value, uint16_t tick16);
uint64_t wd_rc_value_approx_memory(const wd_rc_value *value);
// The estimate rounded as the cache accounts it.
uint64_t wd_rc_value_rounded_memory(const wd_rc_value *value);

struct wd_rc_body {
    const unsigned char *data;
    size_t length;
};
wd_rc_body wd_rc_value_body(const wd_rc_value *value);

uint32_t wd_rc_value_load_access(const wd_rc_value *value);
bool wd_rc_value_cas_access(wd_rc_value *value, uint32_t *expected, uint32_t desired);
