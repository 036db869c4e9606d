// Eviction: a frequency-and-recency clock over the trie in hash order.  Each
// visit halves a value's frequency; a value at frequency 0 goes at once;
// otherwise the value joins a short candidate list and, when the list is
// full, its least used and least recent member goes.  Values touched at the
// current tick are passed over until the pass has seen the whole cache.
//
// The scan walks the tree it started from, so the values it meets stay
// alive while they are removed from the working table; published clones are
// not affected (path copying).
#include <atomic>

#include "cachedb/wd_rc_cache.hpp"
#include "utils/wd_assert.hpp"

namespace {

// The candidate list: a victim is chosen from 13; five stay for the next.
constexpr unsigned k_candidates = 13;
constexpr unsigned k_candidates_kept = 5;
// With memory under the limit a pass still looks at a few values, so that
// frequencies keep ageing.
constexpr uint64_t k_idle_visits = 2;

struct internal__candidate {
    wd_rc_value *value;
    uint16_t frequency;
    uint16_t tick;
};

struct internal__pass {
    wd_rc_cache *cache;
    uint64_t n;  // values in the cache
    uint16_t t16;
    uint64_t visits;
    uint64_t evictions;
    unsigned count;
    internal__candidate candidates[k_candidates];
};

// Candidates sorted by frequency, then by tick in 16-bit wrap-around order:
// a newer tick goes after, an equal or older one before.
bool internal__goes_before(const internal__candidate &a, const internal__candidate &b) {
    if (a.frequency != b.frequency)
        return a.frequency < b.frequency;
    return static_cast<int16_t>(static_cast<uint16_t>(a.tick - b.tick)) <= 0;
}

void internal__add_candidate(internal__pass *p, internal__candidate c) {
    unsigned pos = 0;
    while (pos < p->count && !internal__goes_before(c, p->candidates[pos]))
        ++pos;
    for (unsigned i = p->count; i > pos; --i)
        p->candidates[i] = p->candidates[i - 1];
    p->candidates[pos] = c;
    ++p->count;
}

int internal__evict(internal__pass *p, wd_rc_value *victim) {
    uint64_t e = wd_rc_value_rounded_memory(victim);
    int status = wd_rh_hashtbl_remove(p->cache->table, &victim->hdr);
    if (status != WD_OBJECT_OK)
        return status;
    p->cache->memory -= e;
    p->n -= 1;
    p->evictions += 1;
    return WD_OBJECT_OK;
}

// Looks at one value; 0 to go on.
int internal__consider(internal__pass *p, wd_rc_value *v) {
    uint32_t w = wd_rc_value_load_access(v);
    for (;;) {
        uint16_t f = static_cast<uint16_t>(w >> 16);
        uint16_t tick = static_cast<uint16_t>(w);
        if (f == 0)
            return internal__evict(p, v);
        if (tick == p->t16 && p->visits < p->n)
            return WD_OBJECT_OK;
        uint16_t halved = static_cast<uint16_t>(f >> 1);
        if (!wd_rc_value_cas_access(v, &w, static_cast<uint32_t>(halved) << 16 | tick)) {
            // A client touched it meanwhile: look again only once the pass
            // has gone round, else leave it for now.
            if (p->visits >= p->n)
                continue;
            return WD_OBJECT_OK;
        }
        internal__add_candidate(p, {v, halved, tick});
        if (p->count < k_candidates)
            return WD_OBJECT_OK;
        wd_rc_value *victim = p->candidates[0].value;
        for (unsigned i = 0; i < k_candidates_kept; ++i)
            p->candidates[i] = p->candidates[i + 1];
        p->count = k_candidates_kept;
        return internal__evict(p, victim);
    }
}

int internal__visit(wd_ro_hdr *entry, void *argument, bool *stop) {
    auto *p = static_cast<internal__pass *>(argument);
    wd_assert(wd_ro_is(entry, wd_rc_value_typeid));
    p->visits += 1;
    int status = internal__consider(p, reinterpret_cast<wd_rc_value *>(entry));
    if (status != WD_OBJECT_OK)
        return status;
    if (!*stop && p->cache->memory < p->cache->limit)
        *stop = p->visits > k_idle_visits || p->evictions > 0;
    return WD_OBJECT_OK;
}

}  // namespace

int wd_rc_cache_evict(wd_rc_cache *cache) {
    wd_assert(wd_ro_is(&cache->hdr, wd_rc_cache_typeid));
    internal__pass p = {};
    p.cache = cache;
    p.n = wd_rc_cache_count(cache);
    p.t16 = static_cast<uint16_t>(wd_rc_cache_tick(cache));
    do {
        int status = wd_rh_hashtbl_scan(cache->table, &cache->cursor, internal__visit, &p);
        if (status != WD_OBJECT_OK)
            return status;
        p.count = 0;
    } while (cache->memory > cache->limit && wd_rc_cache_count(cache) > 0);
    // The tick advances about once per 1/32 of the cache visited: the
    // recency scale of the clock.
    cache->visits += p.visits;
    if (cache->visits > p.n / 32 + 64) {
        cache->visits = 0;
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(cache->tick->bytes())).fetch_add(1);
    }
    return WD_OBJECT_OK;
}
