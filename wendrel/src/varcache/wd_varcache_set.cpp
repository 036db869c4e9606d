// The SET query that brings a server session's parameters to a client's.
//
// Values are written as SQL literals that no value can leave: the stored
// (quote-doubled) text is first turned back into the raw value, whatever the
// sender did, then
//   - without a backslash: between single quotes with every quote doubled,
//     which reads the same whatever standard_conforming_strings is;
//   - with a backslash: dollar-quoted, since a backslash in a quoted literal
//     escapes the next character while standard_conforming_strings is off.
#include <stdio.h>
#include <string.h>

#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"

static bool internal__append(wd_buffer *b, const void *p, size_t n) {
    return wd_buffer_append(b, wd_memref_make(p, n));
}

// Appends the raw value of a stored text: a doubled quote is one quote; a
// lone quote (never produced here, but a peer's cache arrives as sent)
// stays a quote.  With `requote` every quote is written twice again.
static bool internal__append_raw(wd_buffer *b, const char *stored, bool requote) {
    for (const char *p = stored; *p; ++p) {
        if (!internal__append(b, p, 1) || (*p == '\'' && requote && !internal__append(b, p, 1)))
            return false;
        if (p[0] == '\'' && p[1] == '\'')
            ++p;
    }
    return true;
}

bool wd_varcache_append_raw(wd_buffer *buffer, const char *stored) {
    return internal__append_raw(buffer, stored, false);
}

// Appends the value as a dollar-quoted literal, with a tag whose first
// occurrence after the opening one is the closing one.
static bool internal__append_dollar_quoted(wd_buffer *b, const char *stored) {
    wd_buffer work = {};
    bool ok = internal__append_raw(&work, stored, false);
    size_t raw_size = work.size;
    char tag[32];
    for (unsigned n = 0; ok; ++n) {
        int len =
            n == 0 ? snprintf(tag, sizeof tag, "$wd$") : snprintf(tag, sizeof tag, "$wd%u$", n);
        work.size = raw_size;
        ok = internal__append(&work, tag, (size_t)len);
        if (!ok)
            break;
        const void *first = memmem(work.ptr, work.size, tag, (size_t)len);
        if (first == work.ptr + raw_size) {
            ok = internal__append(b, tag, (size_t)len) && internal__append(b, work.ptr, work.size);
            break;
        }
    }
    wd_buffer_deinit(&work);
    return ok;
}

static bool internal__append_literal(wd_buffer *b, const char *stored) {
    if (strchr(stored, '\\'))
        return internal__append_dollar_quoted(b, stored);
    return internal__append(b, "'", 1) && internal__append_raw(b, stored, true) &&
           internal__append(b, "'", 1);
}

bool wd_varcache_form_packet_from_diff(const wd_varcache_diff_for_backend *diff,
                                       wd_postgres_packet *packet) {
    return wd_varcache_form_packet(diff, "", packet);
}

bool wd_varcache_form_packet(const wd_varcache_diff_for_backend *diff, const char *prefix,
                             wd_postgres_packet *packet) {
    wd_assert(diff != NULL && packet != NULL && packet->data != NULL);
    wd_buffer *b = packet->data;
    size_t start;
    if (!wd_postgres_packet_init_write(b, 'Q', &start) ||
        !internal__append(b, prefix, strlen(prefix)))
        return false;
    for (size_t i = 0; i < WD_VARCACHE_SYNC_SIZE; ++i) {
        if (!diff->values[i])
            continue;
        const char *name = wd_varcache_name(i);
        if (!internal__append(b, "SET ", 4) || !internal__append(b, name, strlen(name)) ||
            !internal__append(b, "=", 1) || !internal__append_literal(b, diff->values[i]) ||
            !internal__append(b, ";", 1))
            return false;
    }
    if (!internal__append(b, "", 1))
        return false;
    wd_postgres_packet_finish_write(b, start);
    return true;
}

// Slot 5: the server takes no client's session_authorization as a default.
constexpr size_t k_session_authorization_slot = 5;

// 'name=value': the name holds no quote, so name and '=' joined to the
// stored value are a stored text too.
static bool internal__append_client_default(wd_buffer *b, const char *name, const char *stored) {
    wd_buffer joined = {};
    bool ok = internal__append(&joined, name, strlen(name)) && internal__append(&joined, "=", 1) &&
              internal__append(&joined, stored, strlen(stored)) &&
              internal__append(&joined, "", 1) && internal__append_literal(b, joined.ptr);
    wd_buffer_deinit(&joined);
    return ok;
}

bool wd_varcache_append_client_defaults(wd_buffer *out, const wd_varcache *client) {
    static const char k_set[] = "SET wendrel.client_default";
    if (!internal__append(out, k_set, strlen(k_set)))
        return false;
    const char *separator = "=";
    for (size_t i = 0; client && i < WD_VARCACHE_SYNC_SIZE; ++i) {
        if (i == k_session_authorization_slot || !client->values[i])
            continue;
        if (!internal__append(out, separator, 1) ||
            !internal__append_client_default(out, wd_varcache_name(i), client->values[i]))
            return false;
        separator = ",";
    }
    return *separator == ',' ? internal__append(out, ";", 1)
                             : internal__append(out, " TO DEFAULT;", 12);
}
