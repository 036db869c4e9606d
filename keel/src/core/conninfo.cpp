/*
 * Checks host names and builds connection strings in a caller's buffer, where an append that does
 * not fit is undone as a whole.
 */
#include "core/conninfo.hpp"

#include <cstring>

namespace keel {

bool keel_host_acceptable(const char *host) {
    if (host == nullptr)
        return false;
    size_t len = strlen(host);
    if (len == 0 || len > 254)
        return false;
    for (size_t i = 0; i < len; i++) {
        // Unsigned, so that bytes above 0x7f do not turn negative and fail as blanks.
        auto c = static_cast<unsigned char>(host[i]);
        if (c <= ' ' || c == 0x7f || c == ':')
            return false;
    }
    return true;
}

bool keel_conninfo_append(char *buf, size_t size, const char *key, const char *value) {
    size_t len = strlen(buf);
    size_t at = len;
    auto put = [&](char c) {
        // Past the end nothing is written, but at keeps counting the length needed.
        if (at + 1 < size)
            buf[at] = c;
        at++;
    };
    if (len > 0)
        put(' ');
    for (const char *p = key; *p; p++)
        put(*p);
    put('=');
    bool plain = *value != '\0';
    for (const char *p = value; *p && plain; p++) {
        char c = *p;
        plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    }
    if (!plain)
        put('\'');
    for (const char *p = value; *p; p++) {
        if (!plain && (*p == '\'' || *p == '\\'))
            put('\\');
        put(*p);
    }
    if (!plain)
        put('\'');
    // With size 8, seven characters and the zero fit; an eighth gives 9 > 8, and the zero at len
    // cuts the partial text off.
    if (at + 1 > size) {
        buf[len] = '\0';
        return false;
    }
    buf[at] = '\0';
    return true;
}

}  // namespace keel
