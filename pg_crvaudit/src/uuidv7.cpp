// UUID version 7 with a sub-millisecond fraction.
#include "uuidv7.hpp"

namespace crvaudit {

// Clamps the time to at least one step past the previous one, then packs it high byte first, so
// that comparing bytes compares times.
Uuid generate_uuidv7(int64_t now_ns, int64_t &previous_ns, const uint8_t (&random)[8]) {
    int64_t t = now_ns;
    if (previous_ns + kUuidMinStepNs > t)
        t = previous_ns + kUuidMinStepNs;
    previous_ns = t;

    Uuid u{};
    uint64_t ms = uint64_t(t / 1000000);
    for (int i = 0; i < 6; i++)
        u[i] = uint8_t(ms >> (8 * (5 - i)));
    // At most 999999 * 4096 / 1000000 = 4095, which fits the 12 bits.
    uint32_t sub = uint32_t(uint64_t(t % 1000000) * 4096 / 1000000);
    u[6] = uint8_t(0x70 | ((sub >> 8) & 0x0F));
    u[7] = uint8_t(sub & 0xFF);
    for (int i = 0; i < 8; i++)
        u[8 + i] = random[i];
    u[8] = uint8_t((u[8] & 0x3F) | 0x80);
    return u;
}

}  // namespace crvaudit
