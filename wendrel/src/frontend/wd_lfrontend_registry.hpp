// The registry of local frontends by cancel key.  A client cancels a query
// on a new connection with the key it got in BackendKeyData; the registry
// finds the session from any worker thread and keeps it alive while the
// cancel is delivered.
#pragma once

#include <stdint.h>

#include "collections/wd_hash_tables.hpp"
#include "coroutines/wd_mutex.hpp"
#include "utils/wd_refcount.hpp"

// The part of a local frontend the registry uses.  The registered flag and
// the cancel key are written only by the registry, under its lock; a
// registered frontend holds one reference for the registry.
struct wd_lfrontend_self {
    wd_refcount *refs;
    uint8_t registered;
    uint32_t cancel_key;
};

struct wd_lfrontend_registry {
    bool initialised;
    wd_uint32_nohash_hash *map;  // slot key -> frontend
    wd_mutex lock;               // exclusive: reg and unreg; shared: look-ups
    // Slots are keyed by a secret permutation of the cancel key, so the probe
    // path a guessed key takes says nothing about the keys in use.
    uint32_t slot_secret[2];
};

wd_lfrontend_registry *wd_lfrontend_registry_new();
bool wd_lfrontend_registry_init(wd_lfrontend_registry *registry);
void wd_lfrontend_registry_deinit(wd_lfrontend_registry *registry);
void wd_lfrontend_registry_destroy(wd_lfrontend_registry *registry);
bool wd_lfrontend_registry_reg(wd_lfrontend_registry *registry, wd_lfrontend_self *frontend);
bool wd_lfrontend_registry_unreg(wd_lfrontend_registry *registry, uint32_t key);
wd_lfrontend_self *wd_lfrontend_registry_lookup_start(wd_lfrontend_registry *registry,
                                                      uint32_t key);
void wd_lfrontend_registry_lookup_end(wd_lfrontend_self *frontend);
