// Local-frontend registry: cancel keys from the strong random source, a
// table guarded by a coroutine mutex, and references that keep a frontend
// alive while a cancel holds it.
#include "frontend/wd_lfrontend_registry.hpp"

#include <openssl/crypto.h>

#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_random.hpp"

// Maps each registered cancel key to its frontend, so that a cancel arriving on another connection
// can find the session. Registration draws a random key, stores the frontend under a permuted form
// of it and takes a reference; unregistration undoes both. A look-up takes a further reference
// under the shared lock, and the matching end call drops it, so the frontend can be used after the
// lock is released. Init has to succeed before the others run, and deinit expects an empty table.
static constexpr uint32_t WD_LFRONTEND_REGISTRY_ENTRIES = 4096;
// With 4096 keys in use, a random 32-bit key is already taken about once in a million draws (2^12
// / 2^32), so running out of tries is very unlikely.
static constexpr int WD_LFRONTEND_REGISTRY_TRIES = 8;

// A permutation of the 32-bit keys (xor, odd multiplications and xor-shifts
// are each invertible), keyed by the registry's secret.
static uint32_t internal__slot_key(const wd_lfrontend_registry *registry, uint32_t key) {
    uint32_t x = key ^ registry->slot_secret[0];
    // The multiplier must be odd. An even one such as 6 would send x and x + 2^31 to the same slot
    // key; the "| 1u" turns it into 7, which keeps different cancel keys apart.
    x *= registry->slot_secret[1] | 1u;
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    return x;
}

wd_lfrontend_registry *wd_lfrontend_registry_new() {
    auto *registry = static_cast<wd_lfrontend_registry *>(wd_calloc(sizeof(wd_lfrontend_registry)));
    if (!registry)
        return NULL;
    if (!wd_lfrontend_registry_init(registry)) {
        wd_free(registry);
        return NULL;
    }
    return registry;
}

bool wd_lfrontend_registry_init(wd_lfrontend_registry *registry) {
    wd_assert(registry != NULL);
    if (!wd_strong_random(registry->slot_secret, sizeof registry->slot_secret)) {
        wd_log_error("%s: wd_random() failed", "wd_lfrontend_registry_init");
        return false;
    }
    registry->map = wd_uint32_nohash_create(WD_LFRONTEND_REGISTRY_ENTRIES, NULL);
    if (!registry->map) {
        wd_log_error("%s: faled to call local_frontend_registry_create",
                     "wd_lfrontend_registry_init");
        return false;
    }
    registry->lock.wdmx_futex.store(0);
    registry->initialised = true;
    return true;
}

void wd_lfrontend_registry_deinit(wd_lfrontend_registry *registry) {
    wd_assert(registry != NULL);
    if (!registry->initialised)
        return;
    // Each entry stands for a reference that only unregistration drops, so all frontends must be
    // unregistered first.
    wd_assert(registry->map->members == 0);
    wd_uint32_nohash_destroy(registry->map);
    registry->map = NULL;
    registry->initialised = false;
}

void wd_lfrontend_registry_destroy(wd_lfrontend_registry *registry) {
    wd_lfrontend_registry_deinit(registry);
    wd_free(registry);
}

bool wd_lfrontend_registry_reg(wd_lfrontend_registry *registry, wd_lfrontend_self *frontend) {
    wd_assert(registry != NULL && frontend != NULL && registry->initialised);
    for (int attempt = 0; attempt < WD_LFRONTEND_REGISTRY_TRIES; ++attempt) {
        uint32_t key;
        if (!wd_strong_random(&key, sizeof key)) {
            wd_log_error("%s: wd_random() failed", "wd_lfrontend_registry_reg");
            return false;
        }
        wd_mutex_lock_ex(&registry->lock);
        // Checked under the lock, which guards the flag. A frontend that is already registered
        // keeps its key, and the new draw is dropped.
        if (frontend->registered) {
            wd_mutex_unlock_ex(&registry->lock);
            return true;
        }
        bool found;
        wd_uint32_nohash_entry *entry =
            wd_uint32_nohash_insert(registry->map, internal__slot_key(registry, key), &found);
        // A found entry belongs to another frontend with the same key. It is left as it is, and
        // the next try draws again.
        if (!found) {
            // The reference is taken before the lock is released, so no look-up can meet an entry
            // whose frontend the registry does not hold.
            wd_refcount_ref(frontend->refs);
            entry->value = frontend;
            frontend->registered = 1;
            frontend->cancel_key = key;
            wd_mutex_unlock_ex(&registry->lock);
            return true;
        }
        wd_mutex_unlock_ex(&registry->lock);
    }
    wd_log_error("%s: too many tries to register a frontend", "wd_lfrontend_registry_reg");
    return false;
}

// The frontend registered under key, or NULL; the lock is held.  The stored
// key is compared in constant time.
static wd_lfrontend_self *internal__find(wd_lfrontend_registry *registry, uint32_t key) {
    wd_uint32_nohash_entry *entry =
        wd_uint32_nohash_lookup(registry->map, internal__slot_key(registry, key));
    if (!entry)
        return NULL;
    auto *frontend = static_cast<wd_lfrontend_self *>(entry->value);
    // The result is borrowed: it stays valid beyond the lock only if the caller takes a reference.
    return CRYPTO_memcmp(&frontend->cancel_key, &key, sizeof key) == 0 ? frontend : NULL;
}

bool wd_lfrontend_registry_unreg(wd_lfrontend_registry *registry, uint32_t key) {
    wd_assert(registry != NULL && registry->initialised);
    wd_mutex_lock_ex(&registry->lock);
    wd_lfrontend_self *frontend = internal__find(registry, key);
    if (!frontend) {
        wd_mutex_unlock_ex(&registry->lock);
        return false;
    }
    wd_assert(frontend->registered);
    bool delete_res = wd_uint32_nohash_delete(registry->map, internal__slot_key(registry, key));
    wd_assert(delete_res);
    frontend->registered = 0;
    frontend->cancel_key = 0;
    wd_mutex_unlock_ex(&registry->lock);
    // Dropped last, as it may be the final reference; the frontend is not touched afterwards.
    wd_refcount_unref(frontend->refs);
    return true;
}

wd_lfrontend_self *wd_lfrontend_registry_lookup_start(wd_lfrontend_registry *registry,
                                                      uint32_t key) {
    wd_assert(registry != NULL && registry->initialised);
    // The shared lock keeps unregistration out between the find and the new reference, while other
    // look-ups go on.
    wd_mutex_lock_sh(&registry->lock);
    wd_lfrontend_self *frontend = internal__find(registry, key);
    if (frontend) {
        wd_assert(frontend->registered);
        wd_refcount_ref(frontend->refs);
    }
    wd_mutex_unlock_sh(&registry->lock);
    return frontend;
}

// Takes NULL, so a caller can pass on the result of a failed look-up.
void wd_lfrontend_registry_lookup_end(wd_lfrontend_self *frontend) {
    if (frontend)
        wd_refcount_unref(frontend->refs);
}
