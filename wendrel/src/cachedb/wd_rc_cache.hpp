// The value cache: rows keyed by (table id, primary-key JSON) in a
// persistent trie.  The main thread changes its working cache, evicts down
// to the memory limit and publishes frozen clones; clients on worker
// threads look values up in a published clone.  All clones share one tick
// counter, the clock of the eviction's recency.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cachedb/wd_rc_value.hpp"
#include "cachedb/wd_rh_hashtbl.hpp"
#include "cachedb/wd_ro_string.hpp"

struct wd_rc_cache {
    wd_ro_hdr hdr;
    wd_rh_hashtbl *table;  // values, hashed by a wd_rc_hasher
    wd_string *tick;       // 4 bytes: the u32 tick, shared by all clones
    uint64_t limit;        // bytes
    uint64_t memory;       // sum of the values' rounded estimates
    uint64_t cursor;       // where the next eviction goes on (a hash)
    uint64_t visits;       // values eviction visited since the tick advanced
};

extern uint16_t wd_rc_cache_typeid;

// The trie, value, hasher and cache types (wd_string registers apart).
void wd_rc_register_types();

int wd_rc_cache_new(uint64_t limit, wd_rc_cache **cache);
int wd_rc_cache_clone(wd_rc_cache *cache, wd_rc_cache **clone);
// Freezes the cache's table: every later change fails with 1 NOT_SUPPORTED.
void wd_rc_cache_mark_shared(wd_rc_cache *cache);

// The value with a reference for the caller, or null; touches it.  Safe on
// a published cache from any thread.
int wd_rc_cache_find(wd_rc_cache *cache, const wd_rc_key *key, wd_rc_value **value);
int wd_rc_cache_set(wd_rc_cache *cache, const wd_rc_key *key, const void *body, size_t body_length);
int wd_rc_cache_del(wd_rc_cache *cache, const wd_rc_key *key, bool *existed);

uint64_t wd_rc_cache_count(wd_rc_cache *cache);
uint64_t wd_rc_cache_memory(wd_rc_cache *cache);
uint32_t wd_rc_cache_tick(wd_rc_cache *cache);

// Evicts down to the limit (wd_rc_evict.cpp).
int wd_rc_cache_evict(wd_rc_cache *cache);
