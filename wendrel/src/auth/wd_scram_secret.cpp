// Stored SCRAM secrets and the attribute syntax of SCRAM messages.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "auth/wd_base64.hpp"
#include "auth/wd_scram.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_string.hpp"

namespace {

// sizeof counts the terminating zero too, so the checks below use sizeof minus one, which is 13
// characters.
constexpr char k_mechanism[] = "SCRAM-SHA-256";

// Decodes into a scratch buffer first, so `key` is written only when exactly 32 bytes came out.
bool internal__decode_key(const char *text, size_t length, uint8_t key[WD_SCRAM_KEY_LENGTH]) {
    // Padded base64 of 32 bytes is 44 characters, and 44 characters can carry up to 33 bytes, so a
    // bound taken from the text length may exceed the key size. The spare bytes leave room for
    // that.
    uint8_t decoded[WD_SCRAM_KEY_LENGTH + 3];
    if (wd_b64_dec_len(length) > sizeof decoded)
        return false;
    long n = wd_b64_decode(text, length, decoded, sizeof decoded);
    if (n != (long)WD_SCRAM_KEY_LENGTH)
        return false;
    memcpy(key, decoded, WD_SCRAM_KEY_LENGTH);
    return true;
}

// The decoding itself is the test and its bytes are thrown away. A failed allocation also counts
// as not valid.
bool internal__valid_base64(const char *text, size_t length) {
    size_t room = wd_b64_dec_len(length);
    uint8_t *decoded = static_cast<uint8_t *>(wd_malloc(room ? room : 1));
    if (!decoded)
        return false;
    bool ok = wd_b64_decode(text, length, decoded, room) >= 0;
    wd_free(decoded);
    return ok;
}

}  // namespace

// Finds the four separators first, then checks each field, and writes the outputs only once all of
// them have passed. A false return therefore leaves the caller's variables untouched. An output
// passed as NULL is skipped.
bool wd_scram_parse_secret(const char *secret, int *iterations, char **salt,
                           uint8_t stored_key[WD_SCRAM_KEY_LENGTH],
                           uint8_t server_key[WD_SCRAM_KEY_LENGTH]) {
    if (!secret)
        return false;
    // mechanism $ iterations : salt $ StoredKey : ServerKey
    const char *dollar1 = strchr(secret, '$');
    // The length is compared first, so memcmp reads 13 characters that are known to be there.
    if (!dollar1 || (size_t)(dollar1 - secret) != sizeof k_mechanism - 1 ||
        memcmp(secret, k_mechanism, sizeof k_mechanism - 1) != 0)
        return false;
    const char *colon1 = strchr(dollar1 + 1, ':');
    if (!colon1)
        return false;
    const char *dollar2 = strchr(colon1 + 1, '$');
    if (!dollar2)
        return false;
    const char *colon2 = strchr(dollar2 + 1, ':');
    if (!colon2)
        return false;
    const char *end = colon2 + strlen(colon2);

    char digits[16];
    size_t digits_length = (size_t)(colon1 - dollar1 - 1);
    // At most 15 digits fit beside the terminator, and an empty count is refused here.
    if (digits_length == 0 || digits_length >= sizeof digits)
        return false;
    memcpy(digits, dollar1 + 1, digits_length);
    digits[digits_length] = '\0';
    // strtol would accept leading spaces and a sign, so anything but digits is refused beforehand.
    for (size_t i = 0; i < digits_length; ++i)
        if (digits[i] < '0' || digits[i] > '9')
            return false;
    errno = 0;
    long count = strtol(digits, NULL, 10);
    // With a 64-bit long, 4294967296 converts without an error but exceeds INT_MAX, so the range
    // check must come before the cast to int.
    if (errno != 0 || count <= 0 || count > INT_MAX)
        return false;

    size_t salt_length = (size_t)(dollar2 - colon1 - 1);
    if (salt_length == 0 || !internal__valid_base64(colon1 + 1, salt_length))
        return false;
    uint8_t stored[WD_SCRAM_KEY_LENGTH], server[WD_SCRAM_KEY_LENGTH];
    if (!internal__decode_key(dollar2 + 1, (size_t)(colon2 - dollar2 - 1), stored) ||
        !internal__decode_key(colon2 + 1, (size_t)(end - colon2 - 1), server))
        return false;
    // The allocation is the last step that can fail, so no copy is left behind on a false return.
    if (salt) {
        char *copy = static_cast<char *>(wd_malloc(salt_length + 1));
        if (!copy)
            return false;
        memcpy(copy, colon1 + 1, salt_length);
        copy[salt_length] = '\0';
        *salt = copy;
    }
    if (iterations)
        *iterations = (int)count;
    if (stored_key)
        memcpy(stored_key, stored, WD_SCRAM_KEY_LENGTH);
    if (server_key)
        memcpy(server_key, server, WD_SCRAM_KEY_LENGTH);
    return true;
}

bool wd_scram_is_valid_secret(const char *secret) {
    return wd_scram_parse_secret(secret, NULL, NULL, NULL, NULL);
}

// For "r=abc,s=xyz" the value is "abc", `used` is 2 + 3 + 1 = 6 and the view then starts at
// "s=xyz". The value points into the message and is not a copy, so it lasts only as long as those
// bytes.
bool wd_scram_read_any_attribute(wd_memref *view, char *name, wd_memref *value) {
    const char *p = static_cast<const char *>(view->ptr);
    if (view->size < 2 || p[1] != '=')
        return false;
    const char *start = p + 2;
    const char *comma = static_cast<const char *>(memchr(start, ',', view->size - 2));
    size_t length = comma ? (size_t)(comma - start) : view->size - 2;
    if (name)
        *name = p[0];
    *value = wd_memref{start, length};
    size_t used = 2 + length + (comma ? 1 : 0);
    *view = wd_memref{p + used, view->size - used};
    return true;
}

bool wd_scram_read_attribute(wd_memref *view, char name, wd_memref *value) {
    // A different name leaves the view where it was, so the caller can try another attribute at
    // the same place.
    if (view->size < 1 || static_cast<const char *>(view->ptr)[0] != name)
        return false;
    return wd_scram_read_any_attribute(view, NULL, value);
}
