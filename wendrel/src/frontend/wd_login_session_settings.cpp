// A login's start-up settings carried into the server sessions of a database
// with login event triggers, and the values the client takes back.
#include "frontend/wd_login_session_settings.hpp"

#include "collections/wd_buffer.hpp"
#include "varcache/wd_varcache.hpp"

namespace {

// The server checks it at login and then keeps the login role.
constexpr size_t k_session_authorization_slot = 5;

// The stored (escaped) value goes into a startup packet as the client sent it.
bool internal__carry_slot(wd_varcache *client, size_t slot) {
    wd_buffer raw = {};
    bool ok = wd_varcache_append_raw(&raw, wd_varcache_get(client, slot)) &&
              wd_buffer_append(&raw, wd_memref{"", 1}) &&
              wd_varcache_push_uniq_var(client, wd_varcache_name(slot), raw.ptr);
    wd_buffer_deinit(&raw);
    return ok;
}

}  // namespace

bool wd_login_session_carry(wd_varcache *client, const char *application_name, uint32_t *carried) {
    *carried = 0;
    if (!wd_varcache_get(client, 0) &&
        !wd_varcache_update(client, "application_name", application_name ? application_name : ""))
        return false;
    for (size_t slot = 0; slot < WD_VARCACHE_SYNC_SIZE; ++slot) {
        if (slot == k_session_authorization_slot || !wd_varcache_get(client, slot))
            continue;
        if (!internal__carry_slot(client, slot))
            return false;
        *carried |= 1u << slot;
    }
    return true;
}

bool wd_login_session_take(wd_varcache *client, const wd_varcache *own, uint32_t carried) {
    for (size_t slot = 0; slot < WD_VARCACHE_SYNC_SIZE; ++slot) {
        // A setting the server does not report keeps the client's value.
        bool reported = wd_varcache_get(own, slot) != nullptr;
        if ((carried & (1u << slot)) && reported && !wd_varcache_take_slot(client, own, slot))
            return false;
    }
    return true;
}

wd_varcache *wd_login_client_defaults(const wd_varcache *client, const char *application_name) {
    wd_varcache *defaults = wd_varcache_new();
    bool ok = defaults != nullptr;
    for (size_t slot = 0; ok && slot < WD_VARCACHE_SYNC_SIZE; ++slot)
        if (slot != k_session_authorization_slot)
            ok = wd_varcache_take_slot(defaults, client, slot);
    if (ok && !wd_varcache_get(defaults, 0))
        ok = wd_varcache_update(defaults, "application_name",
                                application_name ? application_name : "");
    if (!ok) {
        wd_varcache_delete(defaults);
        return nullptr;
    }
    return defaults;
}
