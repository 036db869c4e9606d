// SHA-256 and HMAC-SHA-256 against the published vectors and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "hash/wd_sha256.hpp"

namespace {

// Writes the high half of each byte first, so 0xba becomes "ba", as in the expected digests.
std::string hex(const uint8_t *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// A piece of 0 hashes the data in one update; otherwise it is cut into pieces of that size with a
// shorter last one. 56 bytes in pieces of 13 make four full updates and one of 4. Empty data in
// pieces makes no update call at all, so the digest then comes straight from init and final.
std::string sha256(const std::string &data, size_t piece = 0) {
    wd_sha256_context c;
    wd_sha256_init(&c);
    if (piece == 0) {
        wd_sha256_update(&c, data.data(), data.size());
    } else {
        for (size_t at = 0; at < data.size(); at += piece)
            wd_sha256_update(&c, data.data() + at, std::min(piece, data.size() - at));
    }
    uint8_t digest[32];
    wd_sha256_final(&c, digest);
    return hex(digest, 32);
}

std::string hmac(const std::string &key, const std::string &data) {
    wd_hmac_context c;
    EXPECT_TRUE(wd_hmac_init(&c, WD_HMAC_SHA256, key.data(), key.size()));
    wd_hmac_update(&c, data.data(), data.size());
    wd_hmac_result r;
    wd_hmac_final(&c, &r);
    EXPECT_EQ(r.status, 0);
    return hex(r.digest, 32);
}

}  // namespace

TEST(Sha256, StandardVectorsAndPaddingBoundaries) {
    // The 56-character input needs a second block for its padding, as 56 + 1 + 8 = 65 exceeds 64.
    // The million bytes fill exactly 15625 blocks, so their padding takes up a block of its own.
    struct {
        std::string input;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(sha256(c.input), c.digest);
        // 7 does not divide the 64-byte block, so some updates cross a block boundary: the tenth
        // covers bytes 63 to 69 and must finish one block and begin the next.
        EXPECT_EQ(sha256(c.input, 7), c.digest);  // fed in odd pieces
    }
}

TEST(Sha256, MatchesOpenSslOnRandomInputs) {
    // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    // 55 and 56 bytes are the one- and two-block padding cases.
    for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 4097}) {
        // 119 and 120 repeat the padding edge one block later: 119 + 9 = 128 still fits two
        // blocks, while 120 + 9 = 129 needs a third.
        std::string data(length, '\0');
        for (auto &ch : data)
            ch = (char)rng();
        uint8_t expected[32];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), expected, &n, EVP_sha256(), nullptr);
        EXPECT_EQ(sha256(data), hex(expected, 32)) << length;
        EXPECT_EQ(sha256(data, 13), hex(expected, 32)) << length;
    }
}

TEST(HmacSha256, Rfc4231Vectors) {
    // The 131-byte keys are longer than the 64-byte block, so HMAC first replaces them with their
    // SHA-256 digest; the shorter keys are padded with zeros instead.
    struct {
        std::string key;
        std::string data;
        const char *mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (auto &c : cases)
        EXPECT_EQ(hmac(c.key, c.data), c.mac);
}

TEST(HmacSha256, KeyLengthsAroundTheBlockMatchOpenSsl) {
    std::mt19937 rng(11);
    // A 64-byte key fills the block and is used as it is, while 65 is the first length that must
    // be hashed first.
    for (size_t key_length : {1, 32, 63, 64, 65, 200}) {
        std::string key(key_length, '\0'), data(300, '\0');
        for (auto &ch : key)
            ch = (char)rng();
        for (auto &ch : data)
            ch = (char)rng();
        uint8_t expected[32];
        unsigned int n = 0;
        HMAC(EVP_sha256(), key.data(), (int)key.size(),
             reinterpret_cast<const uint8_t *>(data.data()), data.size(), expected, &n);
        EXPECT_EQ(hmac(key, data), hex(expected, 32)) << key_length;
    }
}

// Type 1 is not a known hash, so init refuses it, but update and final must still be callable on
// that context. The result is not initialised before final, so the non-zero status and the 64 zero
// digits show that final writes both fields even on failure.
TEST(HmacSha256, UnknownHashTypeLeavesTheContextUnusable) {
    wd_hmac_context c;
    EXPECT_FALSE(wd_hmac_init(&c, 1, "key", 3));
    wd_hmac_update(&c, "data", 4);
    wd_hmac_result r;
    wd_hmac_final(&c, &r);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(hex(r.digest, 32), std::string(64, '0'));
}
