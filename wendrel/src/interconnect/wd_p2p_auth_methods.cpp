// The method table and its parsing.  "ssl" authenticates a peer by its
// certificate, verified against wendrel.ssl_trusted_certs_dir, and "token" by
// the secret of wendrel.p2p_token_file; without the directory or the secret
// the method is not available and the pooler refuses to start with it rather
// than fail every link.
#include "interconnect/wd_p2p_auth_methods.hpp"
#include "interconnect/wd_p2p_token.hpp"

#include <string.h>

#include "guc/wd_guc.hpp"
#include "memory/wd_allocator.hpp"

namespace {

struct internal__method {
    const char *name;
    uint32_t bit;
    bool (*available)();
    bool enabled;
};

// The token is the secret in wendrel.p2p_token_file (or one a unit test
// loaded): without it no peer could prove anything.
bool internal__token_available() {
    if (wd_p2p_token_loaded())
        return true;
    char *path = wd_guc_dup_s(wd_gucs.p2p_token_file);
    bool loaded = wd_p2p_token_load(path) == WD_P2P_TOKEN_LOADED;
    wd_free(path);
    return loaded;
}

bool internal__ssl_available() {
    char *dir = wd_guc_dup_s(wd_gucs.ssl_trusted_certs_dir);
    bool set = dir && dir[0] != '\0';
    wd_free(dir);
    return set;
}

// Table order is the preference order of the choice.
internal__method g_methods[] = {
    {"token", WD_P2P_AUTH_TOKEN, internal__token_available, false},
    {"ssl", WD_P2P_AUTH_SSL, internal__ssl_available, false},
    {"trust", WD_P2P_AUTH_TRUST, nullptr, false},
};

internal__method *internal__find(const char *name, size_t length) {
    for (internal__method &m : g_methods)
        if (strlen(m.name) == length && memcmp(m.name, name, length) == 0)
            return &m;
    return nullptr;
}

}  // namespace

int wd_p2p_auth_methods_parse(const char *text) {
    if (!text)
        return WD_P2P_AUTH_PARSE_NO_TEXT;
    const char *item = text;
    while (*item) {
        const char *comma = strchr(item, ',');
        size_t length = comma ? (size_t)(comma - item) : strlen(item);
        // An empty item (two commas, a leading comma) ends the list.
        if (length == 0)
            return WD_P2P_AUTH_PARSE_OK;
        internal__method *method = internal__find(item, length);
        if (!method)
            return WD_P2P_AUTH_PARSE_UNKNOWN;
        if (method->available && !method->available())
            return WD_P2P_AUTH_PARSE_UNAVAILABLE;
        method->enabled = true;
        if (!comma)
            break;
        item = comma + 1;
    }
    return WD_P2P_AUTH_PARSE_OK;
}

uint16_t wd_p2p_auth_methods_mask() {
    uint16_t mask = 0;
    for (const internal__method &m : g_methods)
        if (m.enabled)
            mask |= (uint16_t)m.bit;
    return mask;
}

uint32_t wd_p2p_auth_method_choose(uint16_t offered) {
    for (const internal__method &m : g_methods)
        if (m.enabled && (offered & m.bit))
            return m.bit;
    return WD_P2P_AUTH_NONE;
}

const char *wd_p2p_auth_method_name(uint32_t method) {
    for (const internal__method &m : g_methods)
        if (m.bit == method)
            return m.name;
    return "";
}

uint32_t wd_p2p_auth_method_enabled_at(int position) {
    if (position < 0 || position >= (int)(sizeof g_methods / sizeof g_methods[0]))
        return 0;
    return g_methods[position].enabled ? g_methods[position].bit : 0;
}

void wd_p2p_auth_methods_reset_for_tests() {
    for (internal__method &m : g_methods)
        m.enabled = false;
}
