// The plan-cache record travels between nodes: its integers are in network
// byte order, whatever the sender's own order.
#include <gtest/gtest.h>

#include <string>

#include "mpcache/mpcache_record.hpp"

using namespace quillet;

TEST(PlanCacheRecord, IntegersInNetworkOrderAtTheirOffsets) {
    // Each byte of the multi-byte values differs, so a swapped order shows up; -1 checks that a
    // negative number fills all eight bytes.
    PlanCacheRecord record{0x01020304, 0x1112131415161718, 2, -1, 0x0a0b, 3, "abc"};
    char body[64] = {};
    ASSERT_EQ(plc_record_encode(body, sizeof(body), record), PLC_RECORD_FIXED + 3);
    // Fields start at offsets 0, 4, 12, 20, 28 and 36, and the text at 40.
    const unsigned char expected[] = {
        1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0,    0, 0,
        0, 0, 0, 0, 2,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0,
        0, 0, 0, 0, 0x0a, 0x0b, 0,    0,    0,    3,    'a',  'b',  'c'};
    // Explicit lengths keep the comparison going past the zero bytes.
    EXPECT_EQ(std::string(body, sizeof(expected)),
              std::string(reinterpret_cast<const char *>(expected), sizeof(expected)));
}

TEST(PlanCacheRecord, RoundTripAndTextCutToTheRoom) {
    PlanCacheRecord record{-7, 5, 0, 9, 123456789012, 10, "0123456789"};
    // Room for four of the ten text bytes; the encoder must shorten the stored length too, or
    // decoding would refuse the record.
    char body[PLC_RECORD_FIXED + 4];
    size_t length = plc_record_encode(body, sizeof(body), record);
    ASSERT_EQ(length, sizeof(body));
    PlanCacheRecord back{};
    ASSERT_TRUE(plc_record_decode(body, length, &back));
    EXPECT_EQ(back.worker, -7);
    EXPECT_EQ(back.generic_plans, 5);
    EXPECT_EQ(back.custom_plans, 9);
    // This value needs more than 32 bits, so a narrowed field would fail here.
    EXPECT_EQ(back.plan_bytes, 123456789012);
    EXPECT_EQ(std::string(back.text, back.text_len), "0123");
}

TEST(PlanCacheRecord, LengthThatDisagreesWithTheTextIsRefused) {
    PlanCacheRecord record{1, 0, 0, 0, 0, 3, "abc"};
    char body[64];
    size_t length = plc_record_encode(body, sizeof(body), record);
    PlanCacheRecord back{};
    // The stored text length stays 3 while the body holds 2, then 4 text bytes.
    EXPECT_FALSE(plc_record_decode(body, length - 1, &back));
    EXPECT_FALSE(plc_record_decode(body, length + 1, &back));
    // Too short even for the fixed fields.
    EXPECT_FALSE(plc_record_decode(body, PLC_RECORD_FIXED - 1, &back));
}
