// Building, copying, comparing and classifying network identities.
#include "netid/wd_netid.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_string.hpp"

namespace {

// Turns a host name or an address text into a heap record of names and classified addresses, and
// copies, compares, queries and frees such records. Literals can be stored without any lookup;
// other text goes through the system resolver. Every builder starts from the same zeroed record,
// whose unset names point to one shared empty array. Destruction tells that array from owned text
// by its address, so a half-built record can be destroyed too, as long as a name whose allocation
// failed is pointed back at the array.
char k_empty[1] = "";

// Compares the pointer, not the characters: an allocated string of length zero is not "empty" here
// and still has to be freed.
bool internal__is_empty_text(const char *text) { return text == k_empty; }

// Works on the host-order value so that shifts pick out the leading octets: 127.x.x.x is loopback,
// 169.254.x.x (0xa9fe) is link-local, and a top nibble of 0xe covers 224 to 239, multicast.
// Regular means none of the four classes matched.
void internal__classify4(wd_netid_ipv4 *entry) {
    uint32_t a = ntohl(entry->address);
    entry->loopback = (a >> 24) == 127;
    entry->link_local = (a >> 16) == 0xa9fe;
    entry->broadcast = a == 0xffffffffu;
    entry->multicast = (a >> 28) == 0xe;
    entry->regular =
        !entry->loopback && !entry->link_local && !entry->broadcast && !entry->multicast;
}

// The classes can overlap: the all-zero address is both unspecified and anycast, since anycast
// here means that the low 64 bits are zero. So 2001:db8:: counts as anycast and is not regular,
// while 2001:db8::1 is regular.
void internal__classify6(wd_netid_ipv6 *entry) {
    const uint8_t *b = entry->address;
    bool all_zero = true, low_zero = true;
    for (int i = 0; i < 16; ++i)
        all_zero = all_zero && b[i] == 0;
    for (int i = 8; i < 16; ++i)
        low_zero = low_zero && b[i] == 0;
    bool loopback = true;
    for (int i = 0; i < 15; ++i)
        loopback = loopback && b[i] == 0;
    loopback = loopback && b[15] == 1;
    entry->unspecified = all_zero;
    entry->loopback = loopback;
    // Matches the ten-bit prefix fe80::/10: a second byte from 0x80 to 0xbf passes, and 0xc0 does
    // not.
    entry->link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    entry->anycast = low_zero;
    entry->multicast = b[0] == 0xff;
    entry->regular = !entry->unspecified && !entry->loopback && !entry->link_local &&
                     !entry->anycast && !entry->multicast;
}

// The names must never be NULL, because the getters return them and the comparison reads them
// unchecked. Counts and address arrays rely on the zeroed allocation.
wd_netid *internal__new() {
    auto *netid = static_cast<wd_netid *>(wd_calloc(sizeof(wd_netid)));
    if (netid)
        netid->host_name = netid->domain = netid->short_name = k_empty;
    return netid;
}

// Splits the host name at its first dot; false when out of memory.
bool internal__split(wd_netid *netid) {
    // "db1.example.org" gives the short name "db1" and the domain "example.org". Without a dot the
    // short name shares the host name's pointer, which destroy and copy both check for.
    const char *dot = strchr(netid->host_name, '.');
    if (!dot) {
        netid->short_name = netid->host_name;
        netid->domain = k_empty;
        return true;
    }
    size_t short_length = (size_t)(dot - netid->host_name);
    netid->short_name = static_cast<char *>(wd_calloc(short_length + 1));
    if (!netid->short_name) {
        // A NULL here would not be recognised as the shared empty text, so the field goes back to
        // it before the caller destroys the record.
        netid->short_name = k_empty;
        return false;
    }
    memcpy(netid->short_name, netid->host_name, short_length);
    netid->domain = wd_strdup(dot + 1);
    if (!netid->domain) {
        netid->domain = k_empty;
        return false;
    }
    return true;
}

char *internal__scope_text(uint32_t scope) {
    // The largest 32-bit value has ten digits, so 16 bytes hold any scope and its terminator.
    char text[16];
    snprintf(text, sizeof text, "%u", scope);
    return wd_strdup(text);
}

}  // namespace

const char *wd_netid_empty() { return k_empty; }

bool wd_netid_is_ipv4_literal(const char *text) {
    struct in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

bool wd_netid_is_ipv6_literal(const char *text) {
    struct in6_addr a;
    return inet_pton(AF_INET6, text, &a) == 1;
}

void wd_netid_destroy(wd_netid *netid) {
    wd_assert(netid != NULL);
    if (!internal__is_empty_text(netid->domain))
        wd_free(netid->domain);
    // A name without a dot is stored once and pointed to twice; freeing it here as well as below
    // would free it twice.
    if (netid->short_name != netid->host_name && !internal__is_empty_text(netid->short_name))
        wd_free(netid->short_name);
    if (!internal__is_empty_text(netid->host_name))
        wd_free(netid->host_name);
    // The array is tested as well as the count, because resolving sets both counts before it
    // allocates either array.
    for (uint64_t i = 0; i < netid->ipv4_count && netid->ipv4; ++i)
        wd_free(netid->ipv4[i].text);
    wd_free(netid->ipv4);
    for (uint64_t i = 0; i < netid->ipv6_count && netid->ipv6; ++i) {
        wd_free(netid->ipv6[i].scope);
        wd_free(netid->ipv6[i].text);
    }
    wd_free(netid->ipv6);
    wd_free(netid);
}

// Looks a literal up backwards for its host name first, then resolves that name, or the text
// itself, forwards to collect the addresses. Returns a record the caller must destroy, or NULL
// when the lookup or an allocation fails. A failed reverse lookup is not fatal.
wd_netid *wd_netid_resolve(const char *text) {
    wd_assert(text != NULL);
    bool verbose = wd_log_level() <= WD_LOG_VERBOSE;
    wd_netid *netid = internal__new();
    if (!netid) {
        if (verbose)
            wd_log_verbose("cannot resolve network address '%s': out of memory", text);
        return nullptr;
    }

    bool is4 = wd_netid_is_ipv4_literal(text), is6 = !is4 && wd_netid_is_ipv6_literal(text);
    if (is4 || is6) {
        struct sockaddr_storage storage;
        memset(&storage, 0, sizeof storage);
        socklen_t length;
        if (is4) {
            auto *in = reinterpret_cast<struct sockaddr_in *>(&storage);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, text, &in->sin_addr);
            length = sizeof *in;
        } else {
            auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text, &in6->sin6_addr);
            length = sizeof *in6;
        }
        char host[1025];
        // NI_NAMEREQD makes an address without a name an error; otherwise the call would give back
        // the numeric text as if it were a host name.
        int rc = getnameinfo(reinterpret_cast<struct sockaddr *>(&storage), length, host,
                             sizeof host, nullptr, 0, NI_NAMEREQD);
        const char *family = is4 ? "ipv4" : "ipv6";
        if (rc == 0) {
            char *copy = wd_strdup(host);
            if (copy)
                netid->host_name = copy;
            else if (verbose)
                wd_log_verbose("cannot resolve host name by %s address '%s': out of memory", family,
                               text);
        } else if (verbose) {
            wd_log_verbose("cannot resolve host name by %s address '%s': %s", family, text,
                           gai_strerror(rc));
        }
    }

    const char *name = internal__is_empty_text(netid->host_name) ? text : netid->host_name;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME | AI_ALL;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *results = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &results);
    if (rc != 0) {
        if (verbose)
            wd_log_verbose("cannot resolve network address '%s': %s", text, gai_strerror(rc));
        wd_netid_destroy(netid);
        return nullptr;
    }

    bool ok = true;
    // The resolver puts the canonical name in the first result only. It points into the result
    // list, so it is copied before that list is freed.
    const char *canonical = results->ai_canonname;
    if (canonical && !wd_netid_is_ipv4_literal(canonical) && !wd_netid_is_ipv6_literal(canonical) &&
        internal__is_empty_text(netid->host_name)) {
        char *copy = wd_strdup(canonical);
        if (copy)
            netid->host_name = copy;
        else
            ok = false;
    }
    if (ok && !internal__is_empty_text(netid->host_name))
        ok = internal__split(netid);

    // The first pass sizes the arrays and the second fills them, so both must accept the same
    // address families.
    for (struct addrinfo *r = results; ok && r; r = r->ai_next) {
        if (r->ai_family == AF_INET)
            ++netid->ipv4_count;
        else if (r->ai_family == AF_INET6)
            ++netid->ipv6_count;
    }
    if (ok && netid->ipv4_count) {
        netid->ipv4 =
            static_cast<wd_netid_ipv4 *>(wd_calloc(netid->ipv4_count * sizeof(wd_netid_ipv4)));
        ok = netid->ipv4 != nullptr;
    }
    if (ok && netid->ipv6_count) {
        netid->ipv6 =
            static_cast<wd_netid_ipv6 *>(wd_calloc(netid->ipv6_count * sizeof(wd_netid_ipv6)));
        ok = netid->ipv6 != nullptr;
    }
    size_t i4 = 0, i6 = 0;
    for (struct addrinfo *r = results; ok && r; r = r->ai_next) {
        char buffer[46];
        if (r->ai_family == AF_INET) {
            auto *in = reinterpret_cast<struct sockaddr_in *>(r->ai_addr);
            wd_netid_ipv4 *e = &netid->ipv4[i4++];
            // A failure clears ok, which ends the loop after this entry; the whole record is then
            // dropped.
            ok = inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer) != nullptr &&
                 (e->text = wd_strdup(buffer)) != nullptr;
            memcpy(&e->address, &in->sin_addr, 4);
            internal__classify4(e);
        } else if (r->ai_family == AF_INET6) {
            auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(r->ai_addr);
            wd_netid_ipv6 *e = &netid->ipv6[i6++];
            ok = inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer) != nullptr &&
                 (e->text = wd_strdup(buffer)) != nullptr;
            memcpy(e->address, &in6->sin6_addr, 16);
            internal__classify6(e);
            // Only link-local addresses get a scope text; for the others the field stays NULL.
            if (ok && e->link_local)
                ok = (e->scope = internal__scope_text(in6->sin6_scope_id)) != nullptr;
        }
    }
    // Reached on success and on failure alike, so the list is released once for both.
    freeaddrinfo(results);
    if (!ok) {
        wd_netid_destroy(netid);
        return nullptr;
    }
    return netid;
}

// A literal becomes a record with one address, empty names and the text as the caller wrote it,
// with no resolver call. Anything else is passed to wd_netid_resolve and may block on the lookup.
wd_netid *wd_netid_getaddr(const char *text) {
    wd_assert(text != NULL);
    if (wd_netid_is_ipv4_literal(text)) {
        wd_netid *netid = internal__new();
        if (!netid)
            return nullptr;
        netid->ipv4 = static_cast<wd_netid_ipv4 *>(wd_calloc(sizeof(wd_netid_ipv4)));
        if (!netid->ipv4) {
            wd_netid_destroy(netid);
            return nullptr;
        }
        // Set before the text is allocated, so that destroy visits this entry.
        netid->ipv4_count = 1;
        netid->ipv4[0].text = wd_strdup(text);
        if (!netid->ipv4[0].text) {
            wd_netid_destroy(netid);
            return nullptr;
        }
        inet_pton(AF_INET, text, &netid->ipv4[0].address);
        internal__classify4(&netid->ipv4[0]);
        return netid;
    }
    if (wd_netid_is_ipv6_literal(text)) {
        wd_netid *netid = internal__new();
        if (!netid)
            return nullptr;
        netid->ipv6 = static_cast<wd_netid_ipv6 *>(wd_calloc(sizeof(wd_netid_ipv6)));
        if (!netid->ipv6) {
            wd_netid_destroy(netid);
            return nullptr;
        }
        netid->ipv6_count = 1;
        wd_netid_ipv6 *e = &netid->ipv6[0];
        e->text = wd_strdup(text);
        inet_pton(AF_INET6, text, e->address);
        internal__classify6(e);
        // A literal carries no scope.
        if (!e->text || (e->link_local && !(e->scope = internal__scope_text(0)))) {
            wd_netid_destroy(netid);
            return nullptr;
        }
        return netid;
    }
    return wd_netid_resolve(text);
}

// Makes a deep copy that shares no owned text with the source. NULL gives NULL, as does running
// out of memory.
wd_netid *wd_netid_copy(const wd_netid *netid) {
    if (!netid)
        return nullptr;
    wd_netid *copy = internal__new();
    if (!copy)
        return nullptr;
    bool ok = true;
    if (!internal__is_empty_text(netid->host_name))
        ok = (copy->host_name = wd_strdup(netid->host_name)) != nullptr;
    if (!ok)
        copy->host_name = k_empty;
    if (ok) {
        // Keeps the sharing of the source: a second copy of the text would be legal, but one
        // pointer mirrors what the split made.
        if (netid->short_name == netid->host_name)
            copy->short_name = copy->host_name;
        else if (!internal__is_empty_text(netid->short_name) &&
                 !(copy->short_name = wd_strdup(netid->short_name))) {
            copy->short_name = k_empty;
            ok = false;
        }
    }
    if (ok && !internal__is_empty_text(netid->domain) &&
        !(copy->domain = wd_strdup(netid->domain))) {
        copy->domain = k_empty;
        ok = false;
    }
    if (ok && netid->ipv4_count) {
        copy->ipv4 =
            static_cast<wd_netid_ipv4 *>(wd_calloc(netid->ipv4_count * sizeof(wd_netid_ipv4)));
        ok = copy->ipv4 != nullptr;
        if (ok)
            copy->ipv4_count = netid->ipv4_count;
        for (uint64_t i = 0; ok && i < netid->ipv4_count; ++i) {
            // The assignment also brings the source's text pointer, which is replaced at once so
            // that destroying the copy cannot free the source's text.
            copy->ipv4[i] = netid->ipv4[i];
            copy->ipv4[i].text = wd_strdup(netid->ipv4[i].text);
            ok = copy->ipv4[i].text != nullptr;
        }
    }
    if (ok && netid->ipv6_count) {
        copy->ipv6 =
            static_cast<wd_netid_ipv6 *>(wd_calloc(netid->ipv6_count * sizeof(wd_netid_ipv6)));
        ok = copy->ipv6 != nullptr;
        if (ok)
            copy->ipv6_count = netid->ipv6_count;
        for (uint64_t i = 0; ok && i < netid->ipv6_count; ++i) {
            copy->ipv6[i] = netid->ipv6[i];
            copy->ipv6[i].text = wd_strdup(netid->ipv6[i].text);
            // Cleared before any failure can leave the loop; otherwise destroy would free the
            // scope that the source still owns.
            copy->ipv6[i].scope = nullptr;
            ok = copy->ipv6[i].text != nullptr;
            if (ok && netid->ipv6[i].scope)
                ok = (copy->ipv6[i].scope = wd_strdup(netid->ipv6[i].scope)) != nullptr;
        }
    }
    if (!ok) {
        wd_netid_destroy(copy);
        return nullptr;
    }
    return copy;
}

// The text returned by this and the address getters belongs to the record and ends with it; an
// unset one is the shared empty text.
const char *wd_netid_get_hostname(const wd_netid *netid) {
    wd_assert(netid != NULL);
    return netid->host_name;
}

// Takes the first address that is not link-local, in stored order; a loopback address qualifies.
const char *wd_netid_get_ipv4_address(const wd_netid *netid) {
    wd_assert(netid != NULL);
    for (uint64_t i = 0; i < netid->ipv4_count; ++i)
        if (!netid->ipv4[i].link_local)
            return netid->ipv4[i].text;
    return k_empty;
}

const char *wd_netid_get_ipv6_address(const wd_netid *netid) {
    wd_assert(netid != NULL);
    for (uint64_t i = 0; i < netid->ipv6_count; ++i)
        if (!netid->ipv6[i].link_local)
            return netid->ipv6[i].text;
    return k_empty;
}

// Prefers IPv4 and falls back to IPv6 only when no usable IPv4 address exists.
const char *wd_netid_get_address(const wd_netid *netid) {
    const char *v4 = wd_netid_get_ipv4_address(netid);
    return internal__is_empty_text(v4) ? wd_netid_get_ipv6_address(netid) : v4;
}

// Two identities match when they share a non-empty host name or any single address, so this is not
// transitive: A may match B and B match C with nothing common to A and C. Names are compared with
// case, and IPv6 scopes are ignored.
bool wd_netid_compare(const wd_netid *a, const wd_netid *b) {
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    if (a->host_name[0] != '\0' && strcmp(a->host_name, b->host_name) == 0)
        return true;
    for (uint64_t i = 0; i < a->ipv4_count; ++i)
        for (uint64_t j = 0; j < b->ipv4_count; ++j)
            if (a->ipv4[i].address == b->ipv4[j].address)
                return true;
    for (uint64_t i = 0; i < a->ipv6_count; ++i)
        for (uint64_t j = 0; j < b->ipv6_count; ++j)
            if (memcmp(a->ipv6[i].address, b->ipv6[j].address, 16) == 0)
                return true;
    return false;
}
