// Ranges of integer partition keys: floor division around the origin and
// clamping at the limits of each key type.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "crv_test_names.hpp"
#include "integer_ranges.hpp"

namespace {

using crv::autopart::integer_range_for_key;
using crv::autopart::IntKeyWidth;
using crv::autopart::parse_decimal_int64;

// Runs integer_range_for_key over a table of keys, origins, steps and key widths, and compares
// both bounds and the clamping flag with values worked out by hand. A second check, independent of
// the expected bounds, is that the key lies inside its range. The decimal parser is tested
// separately, with texts it must accept whole or reject. The two limits below serve as inputs and
// as expected results in both parts.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// One call and its expected result. The upper bound is exclusive unless upper_is_max is set; then
// the range was cut off at the largest value of the key type and includes it.
struct RangeCase {
    const char *what;
    int64_t key, origin, step;
    IntKeyWidth width;
    int64_t lower, upper;
    bool upper_is_max;
};

// The expected lower bound is origin + floor((key - origin) / step) * step, and the upper is one
// step more, both clamped to the key type. For key 4, origin 5, step 10: floor(-1 / 10) is -1,
// giving -5 to 5. For smallint 32750 with step 100 the upper bound 32800 does not fit, so it
// becomes 32767 with the flag set. With origin 67 the bound is 32767 itself, which fits, so the
// flag stays false and key 32767 belongs to the next range.
const RangeCase kRangeCases[] = {
    {"positive key", 250, 0, 100, IntKeyWidth::k32, 200, 300, false},
    {"key on a boundary", 300, 0, 100, IntKeyWidth::k32, 300, 400, false},
    {"negative key rounds down", -250, 0, 100, IntKeyWidth::k32, -300, -200, false},
    {"negative key on a boundary", -200, 0, 100, IntKeyWidth::k32, -200, -100, false},
    {"just below zero", -1, 0, 100, IntKeyWidth::k32, -100, 0, false},
    {"shifted origin", 7, 5, 10, IntKeyWidth::k32, 5, 15, false},
    {"key below a shifted origin", 4, 5, 10, IntKeyWidth::k32, -5, 5, false},
    {"step of one", 42, 0, 1, IntKeyWidth::k64, 42, 43, false},
    {"smallint top range", 32767, 0, 100, IntKeyWidth::k16, 32700, 32767, true},
    {"smallint top range below max", 32750, 0, 100, IntKeyWidth::k16, 32700, 32767, true},
    {"smallint bottom range", -32768, 0, 100, IntKeyWidth::k16, -32768, -32700, false},
    {"smallint range ending exactly at max", 32766, 67, 100, IntKeyWidth::k16, 32667, 32767, false},
    {"int top range", 2147483647, 0, 1000, IntKeyWidth::k32, 2147483000, 2147483647, true},
    {"int bottom range", -2147483648LL, 0, 1000, IntKeyWidth::k32, -2147483648LL, -2147483000,
     false},
    {"bigint top range", kMax64, 0, 1000, IntKeyWidth::k64, kMax64 - 807, kMax64, true},
    {"bigint bottom range", kMin64, 0, 1000, IntKeyWidth::k64, kMin64, kMin64 + 808, false},
    // key - origin is about -2^64: computed in 64 bits it would wrap around.
    {"bigint key far below a high origin", kMin64, kMax64, kMax64, IntKeyWidth::k64, kMin64,
     kMin64 + 1, false},
    {"bigint huge step", 5, 0, kMax64, IntKeyWidth::k64, 0, kMax64, false},
    {"bigint huge step, max key", kMax64, 0, kMax64, IntKeyWidth::k64, kMax64, kMax64, true},
};

// GoogleTest finds this overload through the argument's type and prints the label in place of the
// raw bytes of the struct.
void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.what; }

class IntegerRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(IntegerRangeTest, HoldsTheKey) {
    const RangeCase &c = GetParam();
    auto r = integer_range_for_key(c.key, c.origin, c.step, c.width);
    EXPECT_EQ(r.lower, c.lower) << c.what;
    EXPECT_EQ(r.upper, c.upper) << c.what;
    EXPECT_EQ(r.upper_is_max, c.upper_is_max) << c.what;
    // Whatever the clamping, the key lies in the range it was given.
    EXPECT_LE(r.lower, c.key) << c.what;
    // A clamped range may hold the maximum itself, as with key 32767 in 32700 to 32767, so the
    // strict comparison applies only to ranges that were not cut off.
    if (!r.upper_is_max) {
        EXPECT_LT(c.key, r.upper) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegerRangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase> &info) {
                             // GoogleTest needs parameter names that are unique and free of
                             // spaces, so a new case needs a label that stays distinct after this
                             // conversion.
                             return crv_test_name(info.param.what);
                         });

TEST(ParseDecimalInt64, AcceptsWholeDecimalIntegersOnly) {
    struct {
        const char *text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"100", true, 100},
        {"-250", true, -250},
        {"9223372036854775807", true, kMax64},
        {"-9223372036854775808", true, kMin64},
        {"9223372036854775808", false, 0},
        {"", false, 0},
        {"12abc", false, 0},
        {" 12", false, 0},
        {"12 ", false, 0},
        {"0x10", false, 0},
        {"1_000", false, 0},
        {"1.5", false, 0},
        {"month", false, 0},
    };
    // The accepted texts include both 64-bit limits, and 9223372036854775808 is one past the upper
    // one. Blanks on either side, trailing letters, a hex prefix, digit separators and fractions
    // must all be refused.
    for (const auto &c : cases) {
        // No case expects -1, so a parser that reports success without storing a result is caught.
        int64_t value = -1;
        EXPECT_EQ(parse_decimal_int64(c.text, &value), c.ok) << c.text;
        // After a refusal the output is not examined; the 0 in those rows is a filler.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    // Null text has to be refused before anything is written, as the output pointer is null here
    // too.
    EXPECT_FALSE(parse_decimal_int64(nullptr, nullptr));
}

}  // namespace
