/*
 * Turns bytes into padded base64 text and back, three bytes to four characters at a time. Both
 * directions check the destination's size themselves and answer -1 on trouble; neither writes a
 * terminating NUL, so a caller that wants a string adds one. The encoder checks before it writes
 * anything, while the decoder checks group by group and may leave earlier groups in the
 * destination when it fails.
 */
#include "auth/wd_base64.hpp"

namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int internal__value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

size_t wd_b64_enc_len(size_t length) { return (length + 2) / 3 * 4; }

// Rounds up to whole groups and ignores padding: the 44 characters of a 32-byte key give 33, one
// more than they decode to.
size_t wd_b64_dec_len(size_t length) { return (length + 3) / 4 * 3; }

long wd_b64_encode(const uint8_t *source, size_t length, char *destination, size_t size) {
    size_t needed = wd_b64_enc_len(length);
    if (needed > size)
        return -1;
    size_t out = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t block = (uint32_t)source[i] << 16;
        if (i + 1 < length)
            block |= (uint32_t)source[i + 1] << 8;
        if (i + 2 < length)
            block |= source[i + 2];
        destination[out++] = k_alphabet[(block >> 18) & 63];
        destination[out++] = k_alphabet[(block >> 12) & 63];
        destination[out++] = i + 1 < length ? k_alphabet[(block >> 6) & 63] : '=';
        destination[out++] = i + 2 < length ? k_alphabet[block & 63] : '=';
    }
    return (long)out;
}

long wd_b64_decode(const char *source, size_t length, uint8_t *destination, size_t size) {
    if (length % 4 != 0)
        return -1;
    size_t out = 0;
    for (size_t i = 0; i < length; i += 4) {
        bool last = i + 4 == length;
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = source[i + k];
            // '=' is padding only in the last two places of the last group; anywhere else it
            // reaches internal__value and is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)  // a character after '='
                return -1;
            v[k] = internal__value(c);
            if (v[k] < 0)
                return -1;
        }
        uint32_t block =
            (uint32_t)v[0] << 18 | (uint32_t)v[1] << 12 | (uint32_t)v[2] << 6 | (uint32_t)v[3];
        // Bits below the last whole byte must be zero: one encoding per byte string.
        if ((padding == 1 && (block & 0xff) != 0) || (padding == 2 && (block & 0xffff) != 0))
            return -1;
        // "TQ==" has padding 2 and yields the one byte 0x4d; "TR==" leaves 0x1000 in the low bits
        // and was refused above.
        size_t bytes = 3 - (size_t)padding;
        if (out + bytes > size)
            return -1;
        destination[out++] = (uint8_t)(block >> 16);
        if (bytes > 1)
            destination[out++] = (uint8_t)(block >> 8);
        if (bytes > 2)
            destination[out++] = (uint8_t)block;
    }
    return (long)out;
}
