// Protocol bytes for tests that play a client or a server by hand.
#pragma once

#include <stdint.h>

#include <string>

inline std::string be32(uint32_t v) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xff);
    return out;
}

// One regular message: type, length, payload.
inline std::string msg(char type, const std::string &payload) {
    return std::string(1, type) + be32(static_cast<uint32_t>(payload.size() + 4)) + payload;
}

// The low `bytes` bytes of v, least significant first.
inline std::string le(uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i, v >>= 8)
        out += static_cast<char>(v & 0xff);
    return out;
}

inline std::string cstr(const std::string &s) { return s + std::string(1, '\0'); }
