// Integer partition ranges: a key, an origin and a step give the range of
// the partition that holds the key.
#include "integer_ranges.hpp"

#include <charconv>
#include <cstring>
#include <limits>

namespace crv::autopart {

namespace {

using Wide = __int128;

Wide type_min(IntKeyWidth width) {
    switch (width) {
    case IntKeyWidth::k16: return std::numeric_limits<int16_t>::min();
    case IntKeyWidth::k32: return std::numeric_limits<int32_t>::min();
    case IntKeyWidth::k64: break;
    }
    return std::numeric_limits<int64_t>::min();
}

Wide type_max(IntKeyWidth width) {
    switch (width) {
    case IntKeyWidth::k16: return std::numeric_limits<int16_t>::max();
    case IntKeyWidth::k32: return std::numeric_limits<int32_t>::max();
    case IntKeyWidth::k64: break;
    }
    return std::numeric_limits<int64_t>::max();
}

// Floor division; C++ division truncates towards zero, which would put
// negative offsets into the range above them.
Wide floor_div(Wide a, Wide b) {
    Wide q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

}  // namespace

bool parse_decimal_int64(const char *text, int64_t *out) noexcept {
    if (text == nullptr || *text == '\0')
        return false;
    const char *end = text + std::strlen(text);
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text, end, value, 10);
    if (ec != std::errc() || ptr != end)
        return false;
    *out = value;
    return true;
}

IntRange integer_range_for_key(int64_t key, int64_t origin, int64_t step,
                               IntKeyWidth width) noexcept {
    // 128-bit arithmetic: key - origin and lower + step may leave int64 for
    // BIGINT keys far from the origin; the clamp below brings them back.
    Wide d = static_cast<Wide>(key) - origin;
    Wide lower = static_cast<Wide>(origin) + static_cast<Wide>(step) * floor_div(d, step);
    Wide upper = lower + step;

    IntRange range{};
    range.lower = static_cast<int64_t>(lower < type_min(width) ? type_min(width) : lower);
    range.upper_is_max = upper > type_max(width);
    range.upper = static_cast<int64_t>(range.upper_is_max ? type_max(width) : upper);
    return range;
}

}  // namespace crv::autopart
