// A store: one value cache and one table registry under a version number.
// The main thread changes its working store (version += 1 and a notify of
// `changed` after each change) and publishes clones; worker threads adopt
// the published clones and only read them.
#pragma once

#include <stdint.h>

#include "cachedb/wd_rc_cache.hpp"
#include "cachedb/wd_rt_tabregistry.hpp"
#include "coroutines/wd_condvar.hpp"

struct wd_rs_store {
    wd_ro_hdr hdr;
    uint64_t version;
    wd_condvar changed;
    wd_rc_cache *cache;           // a reference
    wd_rt_tabregistry *registry;  // a reference
};

extern uint16_t wd_rs_store_typeid;

// The store's own type and every type it holds.
void wd_rs_store_register_types();

// Version 0; takes a reference to both.
int wd_rs_store_new(wd_rc_cache *cache, wd_rt_tabregistry *registry, wd_rs_store **store);
// Clones the cache and the registry and keeps the version.
int wd_rs_store_clone(wd_rs_store *store, wd_rs_store **clone);
