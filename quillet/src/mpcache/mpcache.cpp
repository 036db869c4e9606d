// The plan cache of an executor worker (see mpcache.hpp): lookup, creation
// with eviction, and the size of the kept plans.
#include "mpcache/mpcache.hpp"

// Keeps prepared SPI plans in a hash table keyed by current user and statement text, beside a list
// ordered by use. A lookup that finds a finished plan moves it to the front and returns it;
// otherwise the entry is set up afresh, old ones are evicted from the tail while memory is over
// the limit, and the statement is prepared and measured. The memory held against the limit is the
// cache's own context plus a running sum of plan sizes. plc_init must run before the first lookup.
CRV_PG_BEGIN
#include "common/hashfn.h"
#include "executor/spi_priv.h"
#include "miscadmin.h"
#include "parser/parse_param.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
#include "utils/plancache.h"
CRV_PG_END

#include <cstring>

#include "quillet.hpp"
#include "weft/tracelog.hpp"

namespace quillet {

namespace {

MemoryContext cache_context = nullptr;
HTAB *cache_table = nullptr;
dlist_head lru_list = DLIST_STATIC_INIT(lru_list);
// Sum of plan_bytes over the entries. Kept plans live in contexts outside cache_context, whose own
// figure therefore misses them.
Size plan_cache_total = 0;

uint32 entry_hash(Oid userid, const char *query) {
    uint32 s = string_hash(query, strlen(query));
    uint32 u = uint32_hash(&userid, sizeof(userid));
    return hash_combine(s, u);
}

uint32 table_hash(const void *key, Size) {
    auto *entry = static_cast<const PlanCacheEntry *>(key);
    return entry_hash(entry->userid, entry->query);
}

int table_match(const void *a, const void *b, Size) {
    auto *x = static_cast<const PlanCacheEntry *>(a);
    auto *y = static_cast<const PlanCacheEntry *>(b);
    // Zero means equal, as dynahash expects of a match function.
    return x->userid == y->userid && strcmp(x->query, y->query) == 0 ? 0 : 1;
}

void free_entry_parts(PlanCacheEntry *entry) {
    if (entry->query != nullptr)
        pfree(entry->query);
    if (entry->paramtypes != nullptr)
        pfree(entry->paramtypes);
    if (entry->plan != nullptr)
        SPI_freeplan(entry->plan);
    entry->query = nullptr;
    entry->paramtypes = nullptr;
    entry->plan = nullptr;
    // An entry whose prepare failed has plan_bytes 0 and takes nothing off the total.
    plan_cache_total -= entry->plan_bytes;
    entry->plan_bytes = 0;
}

void evict_until_fits(PlanCacheEntry *making) {
    while (MemoryContextMemAllocated(cache_context, true) + plan_cache_total >
           static_cast<Size>(plan_cache_mem)) {
        // The caller has already put `making` at the head, so the list is not empty here, and
        // meeting it at the tail means nothing else is left to evict.
        PlanCacheEntry *last = plc_entry_of(dlist_tail_node(&lru_list));
        if (last == making)
            break;
        // Out of the table while its text still serves as the key.
        PlanCacheEntry gone = *last;
        dlist_delete(&last->lru);
        hash_search_with_hash_value(cache_table, &gone, gone.hash, HASH_REMOVE, nullptr);
        free_entry_parts(&gone);
        WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] mp_plan_cache: cache record dropped");
    }
}

void cache_parser_setup(ParseState *pstate, void *arg) {
    auto *entry = static_cast<PlanCacheEntry *>(arg);
    setup_parse_variable_parameters(pstate, &entry->paramtypes, &entry->nparams);
}

// A kept plan is spread over separate contexts: the SPI plan's, one per statement source, and the
// generic plan's once built. A generic plan built later is counted only when plc_recalc_size runs
// again.
Size plan_memory(SPIPlanPtr plan) {
    Size bytes = MemoryContextMemAllocated(plan->plancxt, true);
    ListCell *cell;
    foreach (cell, plan->plancache_list) {
        auto *source = static_cast<CachedPlanSource *>(lfirst(cell));
        bytes += MemoryContextMemAllocated(source->context, true);
        if (source->gplan != nullptr)
            bytes += MemoryContextMemAllocated(source->gplan->context, true);
    }
    return bytes;
}

}  // namespace

void plc_init() {
    cache_context =
        AllocSetContextCreate(CacheMemoryContext, "mp_plan_cache", ALLOCSET_DEFAULT_SIZES);
    HASHCTL ctl{};
    // The whole entry is the key, so a new entry starts as a copy of the lookup key, null plan
    // included; table_match compares only user and text.
    ctl.keysize = sizeof(PlanCacheEntry);
    ctl.entrysize = sizeof(PlanCacheEntry);
    ctl.hash = table_hash;
    ctl.match = table_match;
    ctl.hcxt = cache_context;
    cache_table = hash_create("mp_plan_cache_htab", 1024, &ctl,
                              HASH_ELEM | HASH_FUNCTION | HASH_COMPARE | HASH_CONTEXT);
    dlist_init(&lru_list);
}

dlist_head *plc_lru() { return &lru_list; }

PlanCacheEntry *plc_get_record(const char *query, int nparams) {
    PlanCacheEntry key{};
    key.userid = GetUserId();
    key.query = const_cast<char *>(query);
    uint32 hash = entry_hash(key.userid, query);
    bool found;
    auto *entry = static_cast<PlanCacheEntry *>(
        hash_search_with_hash_value(cache_table, &key, hash, HASH_ENTER, &found));
    if (found && entry->plan != nullptr) {
        WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] mp_plan_cache: found a prepared plan");
        dlist_move_head(&lru_list, &entry->lru);
        return entry;
    }
    if (found) {
        // An earlier prepare failed: start over.
        dlist_delete(&entry->lru);
        free_entry_parts(entry);
    }
    WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] mp_plan_cache: creating a new entry");
    memset(entry, 0, sizeof(*entry));
    dlist_push_head(&lru_list, &entry->lru);
    entry->userid = key.userid;
    entry->hash = hash;
    // The key must stay valid while eviction searches the table.
    entry->query = MemoryContextStrdup(cache_context, query);
    evict_until_fits(entry);
    entry->nparams = nparams;
    // Zeroed slots are InvalidOid, types the parser still has to infer. Even with nparams 0 one
    // slot is allocated, so the parser has an array to enlarge instead of making one in its
    // current context.
    entry->paramtypes = static_cast<Oid *>(
        MemoryContextAllocZero(cache_context, sizeof(Oid) * (nparams > 0 ? nparams : 1)));
    // The parser enlarges the type array with repalloc, in the cache's context.
    SPIPlanPtr plan = SPI_prepare_params(query, cache_parser_setup, entry, 0);
    if (plan == nullptr || SPI_keepplan(plan) != 0)
        ereport(ERROR, (errmsg_internal("mp_plan_cache: prepare failed")));
    // Set last: a null plan marks an entry whose prepare did not complete, which the next lookup
    // rebuilds.
    entry->plan = plan;
    plc_recalc_size(entry);
    return entry;
}

void plc_recalc_size(PlanCacheEntry *entry) {
    // The old size comes off first: with a total of 500 and an entry growing from 100 to 160, the
    // total goes to 400, then 560. The entry must have a plan.
    plan_cache_total -= entry->plan_bytes;
    entry->plan_bytes = plan_memory(entry->plan);
    plan_cache_total += entry->plan_bytes;
    WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] mp_plan_cache: plan_size = %zu", entry->plan_bytes);
    WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] mp_plan_cache: total_mem = %zu",
               MemoryContextMemAllocated(cache_context, true) + plan_cache_total);
}

}  // namespace quillet
