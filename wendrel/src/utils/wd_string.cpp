// String duplication, formatting into allocated text, error texts, socket
// address texts and base 62.
#include "utils/wd_string.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>

#include "utils/wd_current.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

// Builds texts in two ways: copies and formatted strings go to memory from the pooler allocator
// that the caller then owns, while the address, version and base 62 writers fill a buffer the
// caller passes in. The allocating functions return NULL on failure, and the printf pair also
// leaves the reason in the coroutine's error number. The buffer writers return a length that can
// exceed what was stored, so a result of size or more means the text did not fit.
char *wd_strdup(const char *text) {
    wd_assert(text != NULL);
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(wd_malloc(n));
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

void *wd_memdup(const void *buffer, size_t size) {
    wd_assert(buffer != NULL && size != 0);
    void *copy = wd_malloc(size);
    if (copy)
        memcpy(copy, buffer, size);
    return copy;
}

char *wd_vsprintf(const char *format, va_list args) {
    wd_assert(format != NULL);
    wd_coroutine_set_errno(0);

    char local[128];
    va_list copy;
    // vsnprintf uses up the list it is given, so each pass formats from a fresh copy and args
    // stays usable for the next one.
    va_copy(copy, args);
    int n = vsnprintf(local, sizeof local, format, copy);
    va_end(copy);
    if (n < 0) {
        wd_coroutine_set_errno(errno);
        return NULL;
    }
    // n excludes the NUL: 127 characters still fit in local, while 128 need the allocating loop
    // below.
    if ((size_t)n < sizeof local) {
        char *text = static_cast<char *>(wd_malloc((size_t)n + 1));
        if (!text) {
            wd_coroutine_set_errno(ENOMEM);
            return NULL;
        }
        memcpy(text, local, (size_t)n + 1);
        return text;
    }

    char *text = NULL;
    for (;;) {
        size_t want = (size_t)n + 1;
        char *grown = static_cast<char *>(wd_realloc(text, want));
        if (!grown) {
            wd_free(text);
            wd_coroutine_set_errno(ENOMEM);
            return NULL;
        }
        text = grown;
        va_copy(copy, args);
        n = vsnprintf(text, want, format, copy);
        va_end(copy);
        if (n < 0) {
            // Saved because the free that follows may change errno.
            int saved = errno;
            wd_free(text);
            wd_coroutine_set_errno(saved);
            return NULL;
        }
        if ((size_t)n < want)
            return text;
        // The arguments produced more text on this pass: grow and format again.
    }
}

char *wd_sprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = wd_vsprintf(format, args);
    va_end(args);
    return text;
}

// The GNU strerror_r may return a static text and leave buffer untouched, so callers must use the
// returned pointer.
const char *wd_strerror(int error_number, char *buffer, size_t size) {
    return strerror_r(error_number, buffer, size);
}

size_t wd_sockaddr_to_text(char *buffer, size_t size, const struct sockaddr *address,
                           bool with_port) {
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';

    if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
        char text[INET6_ADDRSTRLEN] = "";
        unsigned port;
        if (address->sa_family == AF_INET) {
            auto *in = reinterpret_cast<const struct sockaddr_in *>(address);
            if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                text[0] = '\0';
            port = ntohs(in->sin_port);
        } else {
            auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
            if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
                text[0] = '\0';
            port = ntohs(in6->sin6_port);
        }
        size_t len = strlen(text);
        // An address that does not fit leaves the buffer empty rather than cut; the port, in
        // contrast, may be cut by snprintf.
        if (len >= size)
            return len;
        memcpy(buffer, text, len + 1);
        if (!with_port)
            return len;
        int n = snprintf(buffer + len, size - len, ":%u", port);
        return len + (n > 0 ? (size_t)n : 0);
    }
    if (address->sa_family == AF_UNIX) {
        auto *un = reinterpret_cast<const struct sockaddr_un *>(address);
        // sun_path need not be NUL-terminated, so the scan is bounded by the array, and a path
        // longer than 107 bytes gives 0 with an empty buffer.
        size_t path_len = strnlen(un->sun_path, sizeof un->sun_path);
        if (path_len > 107)
            return 0;
        int n = snprintf(buffer, size, "[%.*s]", (int)path_len, un->sun_path);
        return n > 0 ? (size_t)n : 0;
    }
    return 0;
}

size_t wd_format_version(char *buffer, size_t size, int major, int minor, int build) {
    if (!buffer || size == 0)
        return 0;
    int n = snprintf(buffer, size, "%d.%d.%d", major, minor, build);
    return n > 0 ? (size_t)n : 0;
}

size_t wd_base62_format(char *buffer, size_t size, uint64_t value) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // A 64-bit value has at most 11 digits in base 62.
    char reversed[16];
    size_t n = 0;
    // Digits come out lowest first, and the do loop makes 0 yield one digit. For 125 it stores 1,
    // then 2, and the copy below turns them round to "21".
    do {
        reversed[n++] = digits[value % 62];
        value /= 62;
    } while (value != 0);
    if (size > 0) {
        size_t w = 0;
        while (w < n && w + 1 < size) {
            buffer[w] = reversed[n - 1 - w];
            ++w;
        }
        buffer[w] = '\0';
    }
    return n;
}
