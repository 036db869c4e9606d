// Lowercase hex text of a digest, high nibble first.
#pragma once

#include "host/pg.hpp"

namespace crv::host {

inline char *hex_digest(const uint8 *digest, int length) {
    static const char hex[] = "0123456789abcdef";
    char *out = static_cast<char *>(palloc(2 * length + 1));
    for (int i = 0; i < length; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xF];
    }
    out[2 * length] = '\0';
    return out;
}

}  // namespace crv::host
