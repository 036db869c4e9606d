// Encoder and decoder of the magic string: "version=%d host=%s port=%d
// keel-port=%d" in standard base64, through PostgreSQL's base64 helpers.
extern "C" {
#include "c.h"
#include "common/base64.h"
}

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/magic.hpp"

namespace keel {

namespace {
constexpr int kMagicVersion = 1;
}

int keel_magic_encode(const KeelMagicRecord &record, char *buffer, size_t size) noexcept {
    if (record.version != kMagicVersion || buffer == nullptr || size == 0 || size > INT32_MAX)
        return -1;
    char *scratch = static_cast<char *>(calloc(size, 1));
    if (scratch == nullptr)
        return -1;
    // Longer text is cut at the scratch size; the length check below then
    // decides whether its encoding still fits.
    snprintf(scratch, size, "version=%d host=%s port=%d keel-port=%d", record.version,
             record.host ? record.host : "", record.port, record.keel_port);
    int len = static_cast<int>(strlen(scratch));
    int rc = -1;
    if (pg_b64_enc_len(len) <= static_cast<int>(size) - 1) {
        int n = pg_b64_encode(scratch, len, buffer, static_cast<int>(size) - 1);
        if (n >= 0) {
            buffer[n] = '\0';
            rc = 0;
        }
    }
    free(scratch);
    return rc;
}

int keel_magic_decode(const char *text, KeelMagicRecord &record) noexcept {
    if (text == nullptr || record.host == nullptr || record.host_size == 0)
        return -1;
    size_t in_len = strlen(text);
    if (in_len > INT32_MAX / 2)
        return -1;
    int cap = pg_b64_dec_len(static_cast<int>(in_len));
    char *plain = static_cast<char *>(calloc(static_cast<size_t>(cap) + 1, 1));
    if (plain == nullptr)
        return -1;
    int rc = -1;
    int n = pg_b64_decode(text, static_cast<int>(in_len), plain, cap);
    if (n >= 0) {
        plain[n] = '\0';
        int version = 0;
        if (sscanf(plain, "version=%d", &version) == 1 && version == kMagicVersion) {
            // The host word is bounded by the decoded text itself; its length
            // against the caller's buffer is checked after the scan.
            char *host = static_cast<char *>(calloc(static_cast<size_t>(n) + 1, 1));
            int port = 0, keel_port = 0;
            if (host != nullptr) {
                char fmt[64];
                snprintf(fmt, sizeof fmt, "version=%%d host=%%%ds port=%%d keel-port=%%d", n);
                if (sscanf(plain, fmt, &version, host, &port, &keel_port) == 4 &&
                    strlen(host) <= record.host_size - 1) {
                    record.version = version;
                    strcpy(record.host, host);
                    record.port = port;
                    record.keel_port = keel_port;
                    rc = 0;
                }
                free(host);
            }
        }
    }
    free(plain);
    return rc;
}

}  // namespace keel
