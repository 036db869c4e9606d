// The two-lane 64-bit hash of the store's keys: the value cache's key hash
// here, and (with another start) the table-path hash of the registry.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct wd_rc_lanes {
    uint64_t a;
    uint64_t b;
};

void wd_rc_lanes_absorb_word(wd_rc_lanes *lanes, uint64_t word);
void wd_rc_lanes_absorb_bytes(wd_rc_lanes *lanes, const void *bytes, size_t length);
uint64_t wd_rc_lanes_finish(wd_rc_lanes lanes);

// Hash of (table id, key bytes) of a cached value.
uint64_t wd_rc_key_hash(uint32_t table_id, const void *key, size_t length);
