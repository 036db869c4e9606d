// Little-endian integers of the interconnect's wire formats, read and
// written byte by byte so that neither alignment nor host order matters.
#pragma once

#include <stdint.h>

inline uint64_t wd_get_le(const uint8_t *p, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

inline void wd_put_le(uint8_t *p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i, value >>= 8)
        p[i] = (uint8_t)value;
}

inline uint16_t wd_get_u16_le(const uint8_t *p) { return (uint16_t)wd_get_le(p, 2); }
inline uint32_t wd_get_u32_le(const uint8_t *p) { return (uint32_t)wd_get_le(p, 4); }
inline uint64_t wd_get_u64_le(const uint8_t *p) { return wd_get_le(p, 8); }
inline void wd_put_u16_le(uint8_t *p, uint16_t v) { wd_put_le(p, v, 2); }
inline void wd_put_u32_le(uint8_t *p, uint32_t v) { wd_put_le(p, v, 4); }
inline void wd_put_u64_le(uint8_t *p, uint64_t v) { wd_put_le(p, v, 8); }
