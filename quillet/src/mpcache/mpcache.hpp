// The plan cache of an executor worker: prepared plans of remote statements
// kept per (user, statement text), least recently used evicted first once
// quillet.plan_cache_mem is passed.  Private to each worker process.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "executor/spi.h"
#include "lib/ilist.h"
CRV_PG_END

#include "weft/message/msgformat.hpp"

namespace quillet {

struct PlanCacheEntry {
    Oid userid;
    char *query;
    uint32 hash;
    dlist_node lru;
    int32 nparams;
    Oid *paramtypes;
    SPIPlanPtr plan;  // null until preparing completed
    Size plan_bytes;
};

void plc_init();
PlanCacheEntry *plc_get_record(const char *query, int nparams);
void plc_recalc_size(PlanCacheEntry *entry);
// Answers an MT_PLANCACHE_REQUEST with one MT_PLANCACHE_RECORD per plan.
void plc_query_send(const MpMessage *request);
void plc_query_recv(uint16_t type, const char *data, uint32_t length, void *state);

// The entry an LRU link belongs to.
inline PlanCacheEntry *plc_entry_of(dlist_node *node) {
    return reinterpret_cast<PlanCacheEntry *>(reinterpret_cast<char *>(node) -
                                              offsetof(PlanCacheEntry, lru));
}

// Exposed for the listing: the entries, most recently used first.
dlist_head *plc_lru();

}  // namespace quillet
