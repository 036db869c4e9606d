// Remaining and elapsed seconds of long operations, and their serial numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "crv_test_names.hpp"
#include "longops_estimate.hpp"

namespace {

constexpr int64_t kSec = 1000000;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Comparisons with NaN are false, so a NaN total passes the sign checks and is stopped by the
// isnan test on total / done.
const double kNaN = std::nan("");

// One row of the table: times go in as microseconds, results are expected in whole seconds. Rows
// are filled by position, so the field order matters. For 25 of 100 done after 10.5 s, the
// projected total is 42 s; 31.5 s are left, truncated to 31.
struct Case {
    const char *name;
    int64_t start, last, now;
    double done, total;
    // nullopt means no estimate, which is not the same as 0. Without an estimate the elapsed time
    // runs to now even when done reaches total, as in the "never updated" row.
    std::optional<int64_t> remaining;
    int64_t elapsed;
};

// start = 1000 s; "now" is always later than the last update.
const Case kCases[] = {
    {"half done after 100 s", 1000 * kSec, 1100 * kSec, 1150 * kSec, 50, 100, 100, 150},
    {"a quarter done rounds toward zero", 1000 * kSec, 1010 * kSec + 500000, 1020 * kSec, 25, 100,
     31, 20},
    {"complete: elapsed stops at the last update", 1000 * kSec, 1100 * kSec, 5000 * kSec, 100, 100,
     0, 100},
    {"overdone counts as complete", 1000 * kSec, 1100 * kSec, 5000 * kSec, 120, 100, 0, 100},
    {"nothing done yet", 1000 * kSec, 1100 * kSec, 1200 * kSec, 0, 100, std::nullopt, 200},
    {"never updated", 1000 * kSec, 1000 * kSec, 1200 * kSec, 100, 100, std::nullopt, 200},
    {"clock went back", 1000 * kSec, 900 * kSec, 1200 * kSec, 50, 100, std::nullopt, 200},
    {"negative total", 1000 * kSec, 1100 * kSec, 1200 * kSec, 50, -1, std::nullopt, 200},
    {"negative work done", 1000 * kSec, 1100 * kSec, 1200 * kSec, -1, 100, std::nullopt, 200},
    {"zero of zero", 1000 * kSec, 1100 * kSec, 1200 * kSec, 0, 0, std::nullopt, 200},
    {"NaN total", 1000 * kSec, 1100 * kSec, 1200 * kSec, 50, kNaN, std::nullopt, 200},
    {"infinite total has no estimate", 1000 * kSec, 1100 * kSec, 1200 * kSec, 50, kInf,
     std::nullopt, 200},
    {"estimate past 64 bits has none", 1000 * kSec, 1100 * kSec, 1200 * kSec, 1e-300, 1e300,
     std::nullopt, 200},
    {"infinite of infinite is not a number", 1000 * kSec, 1100 * kSec, 1200 * kSec, kInf, kInf,
     std::nullopt, 200},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the case name instead of raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class LongopsTimesTest : public testing::TestWithParam<Case> {};

TEST_P(LongopsTimesTest, RemainingAndElapsed) {
    const Case &c = GetParam();
    const dai::LongopsTimes t = dai::longops_times(c.start, c.last, c.now, c.done, c.total);
    EXPECT_EQ(t.remaining_secs, c.remaining);
    EXPECT_EQ(t.elapsed_secs, c.elapsed);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongopsTimesTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                             // GoogleTest needs unique test names without spaces or punctuation,
                             // so the readable case names cannot be passed on unchanged.
                             return crv_test_name(info.param.name);
                         });

TEST(LongopsSerial, XorsTheTwoHalves) {
    // The high half is 1 and the low half 3; 1 XOR 3 is 2.
    EXPECT_EQ(dai::longops_serial(0x0000000100000003LL), 2);
    EXPECT_EQ(dai::longops_serial(0x12345678LL), 0x12345678);
    // The result is a signed 32-bit number and may be negative.
    EXPECT_EQ(dai::longops_serial(0x00000000F0000000LL), static_cast<int32_t>(0xF0000000u));
}

}  // namespace
