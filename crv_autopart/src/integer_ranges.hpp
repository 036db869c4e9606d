// The range of an integer partition key: arithmetic only, no server calls, so
// it is unit-tested on its own.
#pragma once

#include <cstdint>

namespace crv::autopart {

// Width of the key column (SMALLINT, INTEGER, BIGINT): bounds are clamped to it.
enum class IntKeyWidth { k16, k32, k64 };

struct IntRange {
    int64_t lower;  // inclusive
    int64_t upper;  // exclusive, unless upper_is_max
    // The range reaches past the largest value of the key type: its upper
    // bound is that value, and the partition must be created up to MAXVALUE
    // or the largest key itself could never be stored.
    bool upper_is_max;
};

// Reads a whole string as a decimal integer ("-250", "100"); false on empty
// text, any other character, or a value outside int64.
bool parse_decimal_int64(const char *text, int64_t *out) noexcept;

// The range [origin + step * floor((key - origin) / step), + step) that holds
// key, clamped to the key type.  step must be positive.
IntRange integer_range_for_key(int64_t key, int64_t origin, int64_t step,
                               IntKeyWidth width) noexcept;

}  // namespace crv::autopart
