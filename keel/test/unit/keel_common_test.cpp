// Unit tests of the pieces the server and keelctl share: CRC-32C, the magic
// string and the 4096-byte state blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/sync_names.hpp"
#include "core/block.hpp"
#include "core/crc.hpp"
#include "core/magic.hpp"
#include "core/measure_band.hpp"

namespace {

using keel::KeelMagicRecord;

TEST(KeelCrc, MatchesTheCastagnoliCheckValue) {
    // The standard check input for CRC-32C; another polynomial, such as that of the common CRC-32,
    // gives a different value. A stored checksum depends on this staying the same.
    EXPECT_EQ(keel::crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(keel::crc32c("", 0), 0u);
}

// Returns the token, or a text in angle brackets when the encoder refuses; '<' is not a base64
// character, so the two cannot be confused.
std::string encode(const char *host, int port, int keel_port, size_t size = 1024, int version = 1) {
    // The 0 stands where the decoding tests give the size of their host buffer. The cast is needed
    // because the same field serves as the decoder's output.
    KeelMagicRecord rec{version, const_cast<char *>(host), 0, port, keel_port};
    std::string out(size, '\0');
    if (keel::keel_magic_encode(rec, out.data(), size) != 0)
        return "<refused>";
    // The buffer was created at full size, so it is cut at the terminating zero before it is
    // compared.
    out.resize(strlen(out.c_str()));
    return out;
}

TEST(KeelMagic, RoundTrip) {
    std::string token = encode("db1.example.org", 5432, 5433);
    // base64 of "version=1 host=db1.example.org port=5432 keel-port=5433"
    EXPECT_EQ(token,
              "dmVyc2lvbj0xIGhvc3Q9ZGIxLmV4YW1wbGUub3JnIHBvcnQ9NTQzMiBrZWVsLXBvcnQ9NTQzMw==");
    char host[255];
    // The numbers start at 0, so the values checked below can only come from the token.
    KeelMagicRecord rec{0, host, sizeof host, 0, 0};
    ASSERT_EQ(keel::keel_magic_decode(token.c_str(), rec), 0);
    EXPECT_EQ(rec.version, 1);
    EXPECT_STREQ(host, "db1.example.org");
    EXPECT_EQ(rec.port, 5432);
    EXPECT_EQ(rec.keel_port, 5433);
}

// A separate base64 encoder, so that the refusal tests can wrap texts keel_magic_encode would not
// produce, such as one without a version.
std::string b64(const std::string &plain) {
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for a text shorter than two
    // bytes.
    for (; i + 2 < plain.size(); i += 3) {
        // The casts keep a byte above 0x7f from being sign-extended and spilling ones into its
        // neighbours' bits.
        unsigned v = (unsigned char)plain[i] << 16 | (unsigned char)plain[i + 1] << 8 |
                     (unsigned char)plain[i + 2];
        // Takes the 24 bits six at a time from the top: "ver" gives 29, 38, 21, 50, which is
        // "dmVy".
        for (int s = 18; s >= 0; s -= 6)
            out += abc[(v >> s) & 63];
    }
    // One byte left over fills two characters, the second padded with zero bits; two bytes fill
    // three. The '=' signs complete the group of four.
    if (plain.size() - i == 1) {
        unsigned v = (unsigned char)plain[i] << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (plain.size() - i == 2) {
        unsigned v = (unsigned char)plain[i] << 16 | (unsigned char)plain[i + 1] << 8;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

TEST(KeelMagic, DecodeRefusals) {
    struct Case {
        const char *what;
        std::string token;
        // The size the record claims, not that of the array, which is 255 throughout. The decoder
        // has to keep to it.
        size_t host_size;
    };
    const Case cases[] = {
        {"not base64", "!!!!", 255},
        {"version 2", b64("version=2 host=a port=1 keel-port=2"), 255},
        {"no version", b64("host=a port=1 keel-port=2"), 255},
        {"blank in host", b64("version=1 host=a b port=1 keel-port=2"), 255},
        {"missing keel-port", b64("version=1 host=a port=1"), 255},
        {"host longer than the buffer", b64("version=1 host=abcdef port=1 keel-port=2"), 6},
    };
    for (const auto &c : cases) {
        char host[255];
        KeelMagicRecord rec{0, host, c.host_size, 0, 0};
        EXPECT_EQ(keel::keel_magic_decode(c.token.c_str(), rec), -1) << c.what;
    }
    char host[255];
    // The host buffer's limit from the other side: "abcde" and its terminating zero fill 6 bytes
    // exactly, while "abcdef" above needs 7.
    KeelMagicRecord rec{0, host, 6, 0, 0};
    EXPECT_EQ(keel::keel_magic_decode(b64("version=1 host=abcde port=1 keel-port=2").c_str(), rec),
              0);
}

TEST(KeelMagic, EncoderRefusals) {
    EXPECT_EQ(encode("h", 1, 2, 1024, 2), "<refused>");
    // 1023 bytes of base64 hold 765 bytes of text; one more is refused.
    std::string fixed = "version=1 host= port=5432 keel-port=5433";
    // Pads the host so that the whole text has 765 bytes, 255 groups of three and thus 1020
    // characters. With 766 the base64 grows to 1024, and the terminating zero no longer fits the
    // 1024-byte buffer.
    std::string fits(765 - fixed.size(), 'h');
    std::string over(766 - fixed.size(), 'h');
    EXPECT_EQ(encode(fits.c_str(), 5432, 5433).size(), 1020u);
    EXPECT_EQ(encode(over.c_str(), 5432, 5433), "<refused>");
}

TEST(KeelBlock, WriterProducesTheCheckedFormat) {
    keel::KeelBlockWriter w;
    w.reset();
    ASSERT_TRUE(w.append("node_id=%d\n", 1));
    ASSERT_TRUE(w.finish());
    std::string text(w.block);
    // The checksum covers the 10 bytes of text with their newline, but not the crc line itself;
    // the length reported by the check is that same 10.
    EXPECT_EQ(text, "node_id=1\ncrc=" + std::to_string(keel::crc32c("node_id=1\n", 10)) + "\n");
    size_t len;
    uint32_t computed, stored;
    EXPECT_EQ(keel::keel_block_check(w.block, sizeof w.block, &len, &computed, &stored),
              keel::KeelCrcCheck::kOk);
    EXPECT_EQ(len, 10u);
}

TEST(KeelBlock, CrcLineIsTheLastLine) {
    // A value that contains "crc=" must not be taken for the check line.
    keel::KeelBlockWriter w;
    w.reset();
    // Here "crc=" stands in the middle of a line and further text follows its digit, unlike the
    // check line that finish adds.
    ASSERT_TRUE(w.append("primary_conninfo=host=x options='crc=1'\n"));
    ASSERT_TRUE(w.finish());
    size_t len;
    uint32_t computed, stored;
    EXPECT_EQ(keel::keel_block_check(w.block, sizeof w.block, &len, &computed, &stored),
              keel::KeelCrcCheck::kOk);

    struct Case {
        const char *what;
        std::string text;
        keel::KeelCrcCheck want;
    };
    // A mismatch is reported just for a complete crc line, digits and newline. One that is cut
    // short or followed by garbage counts as missing.
    const Case cases[] = {
        {"empty", "", keel::KeelCrcCheck::kNoCrcLine},
        {"no crc line", "node_id=1\n", keel::KeelCrcCheck::kNoCrcLine},
        {"crc line without newline", "node_id=1\ncrc=5", keel::KeelCrcCheck::kNoCrcLine},
        {"trailing garbage", "node_id=1\ncrc=5x\n", keel::KeelCrcCheck::kNoCrcLine},
        {"wrong crc", "node_id=1\ncrc=5\n", keel::KeelCrcCheck::kMismatch},
    };
    for (const auto &c : cases) {
        // Zero-filled first, because the copy brings no terminator and the text must be followed
        // by zero bytes.
        char block[keel::kKeelBlockSize] = {};
        memcpy(block, c.text.data(), c.text.size());
        EXPECT_EQ(keel::keel_block_check(block, sizeof block, &len, &computed, &stored), c.want)
            << c.what;
    }
}

TEST(KeelBlock, TextMustLeaveOneZeroByte) {
    keel::KeelBlockWriter w;
    w.reset();
    // 4094 characters and the newline make 4095, which leaves one byte of the 4096 for the zero.
    // The refused append must change neither the length nor that last byte.
    std::string line(4094, 'x');
    ASSERT_TRUE(w.append("%s\n", line.c_str()));  // 4095 bytes: fits
    EXPECT_FALSE(w.append("y"));                  // would reach 4096
    EXPECT_EQ(w.len, 4095u);
    EXPECT_EQ(w.block[4095], '\0');
}

TEST(KcSync, PrefixCountAndMinimum) {
    // The prefix reaches up to the parenthesis, blank included: "ANY 2 MIN 1 " is 12 characters.
    // Without a parenthesis it is the whole text.
    EXPECT_EQ(keel::kc_sync_prefix_len("ANY 2 MIN 1 (a, b, c)"), 12u);
    EXPECT_EQ(keel::kc_sync_prefix_len("a,b"), 3u);
    EXPECT_EQ(keel::kc_sync_count_standbys(""), 0);
    // Names outside a parenthesised list are not counted, so a plain "a,b" gives 0, not 2.
    EXPECT_EQ(keel::kc_sync_count_standbys("a,b"), 0);
    EXPECT_EQ(keel::kc_sync_count_standbys("ANY 1 (a)"), 1);
    EXPECT_EQ(keel::kc_sync_count_standbys("ANY 2 (a, b, c)"), 3);

    int min = -1;
    size_t cut = 0;
    // Takes the prefix alone. cut is where the MIN part begins, so cutting there leaves a clause
    // without it; the keywords are matched in either case.
    ASSERT_TRUE(keel::kc_sync_min("ANY 2 MIN 1 ", &min, &cut));
    EXPECT_EQ(min, 1);
    EXPECT_EQ(std::string("ANY 2 MIN 1 ").substr(0, cut), "ANY 2 ");
    ASSERT_TRUE(keel::kc_sync_min("any 3 min 2", &min, &cut));
    EXPECT_EQ(min, 2);
    EXPECT_FALSE(keel::kc_sync_min("ANY 2 ", &min, &cut));

    int count = 0;
    size_t pos = 0;
    // cut is the offset of the first digit and pos the one just after the last: in "ANY 12 " the
    // number occupies offsets 4 and 5.
    ASSERT_EQ(keel::kc_sync_count("ANY 12 MIN 1 ", &count, &cut, &pos),
              keel::KcSyncCountResult::kOk);
    EXPECT_EQ(count, 12);
    EXPECT_EQ(cut, 4u);  // "ANY " remains
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(keel::kc_sync_count("FIRST 2 ", &count, &cut, &pos), keel::KcSyncCountResult::kNoAny);
    EXPECT_EQ(keel::kc_sync_count("ANY ", &count, &cut, &pos), keel::KcSyncCountResult::kNoDigit);
}

TEST(KeelMeasure, BandsIncludeTheirLowerBound) {
    struct Case {
        int64_t ns;
        int band;
    };
    // Bands 0 to 2 begin at 3, 2 and 1 seconds; from there a band spans a factor of ten, from 100
    // ms for band 3 down to 10 ns for band 10. What is smaller, a negative time included, lands in
    // 11.
    const Case cases[] = {
        {3000000000LL, 0}, {2999999999LL, 1}, {2000000000LL, 1}, {1000000000LL, 2},
        {999999999LL, 3},  {100000000LL, 3},  {10000000LL, 4},   {1000000LL, 5},
        {999999LL, 6},     {100000LL, 6},     {10000LL, 7},      {1000LL, 8},
        {999LL, 9},        {100LL, 9},        {10LL, 10},        {9LL, 11},
        {0LL, 11},         {-5LL, 11},
    };
    for (const auto &c : cases)
        EXPECT_EQ(keel::measure_band(c.ns), c.band) << c.ns;
}

}  // namespace
