// wd_string: an immutable byte string as a store object (the cache's tick
// counter, SQL results handed to clients).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cachedb/wd_ro.hpp"

struct wd_string {
    wd_ro_hdr hdr;
    uint32_t size;
    // `size` bytes follow, 4-byte aligned.
    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(this + 1); }
};
static_assert(sizeof(wd_string) == 12);

extern uint16_t wd_string_typeid;

void wd_string_register_type();

// Zero-filled, or null when out of memory or above 2^32 - 1 bytes.
wd_string *wd_string_new(size_t size);
wd_string *wd_string_new_copy(const void *bytes, size_t length);
