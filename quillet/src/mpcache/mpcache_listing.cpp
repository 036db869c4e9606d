// Listing plan caches across the cluster: the worker's answer to
// MT_PLANCACHE_REQUEST and the SQL function quillet.mp_plan_cache(), which
// asks one executor worker of every other replication group.
#include "mpcache/mpcache.hpp"

// Both ends of a cluster-wide listing of cached plans. The SQL function visits the other
// replication groups one at a time: it opens a channel, sets a callback, sends a request and waits
// for the stream to finish. On the worker's side plc_query_send walks the cache's list and streams
// one encoded record per finished plan, then an end mark. Back at the caller, plc_query_recv
// decodes each record and adds a row to a tuplestore that all groups share.
CRV_PG_BEGIN
#include "access/tupdesc.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_type.h"
#include "utils/acl.h"
#include "executor/spi_priv.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/procnumber.h"
#include "utils/builtins.h"
#include "utils/plancache.h"
#include "utils/tuplestore.h"

PGDLLEXPORT Datum mp_plan_cache(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(mp_plan_cache);
CRV_PG_END

#include <cstring>

#include "catalog/meta.hpp"
#include "mpcache/mpcache_record.hpp"
#include "quillet.hpp"
#include "sql_runner/sql.hpp"
#include "weft/shm/attach.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/stream/stream.hpp"
#include "weft/shm/weft_state.hpp"

namespace quillet {

namespace {

struct PlanCounts {
    int64 generic;
    int64 replans;  // kept by the host's extended build only; 0 here
    int64 custom;
};

// One statement text can hold several SQL statements, each with its own plan source, so the
// counters are summed over the list.
PlanCounts count_plans(SPIPlanPtr plan) {
    PlanCounts counts{};
    ListCell *cell;
    foreach (cell, plan->plancache_list) {
        auto *source = static_cast<CachedPlanSource *>(lfirst(cell));
        counts.generic += source->num_generic_plans;
        counts.custom += source->num_custom_plans;
    }
    return counts;
}

// What the stream callback gets as its untyped argument; the store and descriptor are the same for
// all groups, only rgid differs.
struct ListingState {
    int rgid;
    Tuplestorestate *store;
    TupleDesc desc;
};

// The order and types of these columns must match the values array in plc_query_recv, which fills
// them by position.
TupleDesc listing_desc() {
    TupleDesc desc = CreateTemplateTupleDesc(7);
    TupleDescInitEntry(desc, 1, "rgid", INT4OID, -1, 0);
    TupleDescInitEntry(desc, 2, "worker", INT4OID, -1, 0);
    TupleDescInitEntry(desc, 3, "query", TEXTOID, -1, 0);
    TupleDescInitEntry(desc, 4, "generic_plans", INT8OID, -1, 0);
    TupleDescInitEntry(desc, 5, "generic_replans", INT8OID, -1, 0);
    TupleDescInitEntry(desc, 6, "custom_plans", INT8OID, -1, 0);
    TupleDescInitEntry(desc, 7, "plan_bytes", INT8OID, -1, 0);
    return BlessTupleDesc(desc);
}

}  // namespace

void plc_query_send(const MpMessage *request) {
    // One buffer serves all records. Its size is the largest message less the header, so a longer
    // statement text is cut by the encoder to fit a single message.
    size_t room = static_cast<size_t>(weft_max_message) - MP_TYPED_SIZE;
    char *body = static_cast<char *>(palloc(room));
    StreamEntry *stream = StreamSubscribeForMessage(request);
    StreamReceiverPoll();
    dlist_head *lru = plc_lru();
    // The list is circular: the walk ends on coming back to the head, and an empty list, whose
    // head points to itself, yields no record.
    for (dlist_node *node = lru->head.next; node != nullptr && node != &lru->head;
         node = node->next) {
        PlanCacheEntry *entry = plc_entry_of(node);
        // An entry whose prepare failed stays in the list without a plan, and count_plans would
        // dereference the null.
        if (entry->plan == nullptr)
            continue;
        PlanCounts counts = count_plans(entry->plan);
        PlanCacheRecord record{MyProcNumber,
                               counts.generic,
                               counts.replans,
                               counts.custom,
                               static_cast<int64_t>(entry->plan_bytes),
                               static_cast<uint32_t>(strlen(entry->query)),
                               entry->query};
        size_t length = plc_record_encode(body, room, record);
        MpMessage head{};
        StreamFillMessageHeader(stream, &head, MT_PLANCACHE_RECORD, static_cast<uint32>(length),
                                MpFlag_Reuse);
        shm_mqe_iovec iov[2] = {{reinterpret_cast<const char *>(&head), MP_TYPED_SIZE},
                                {body, length}};
        forcePushVector(iov, 2);
    }
    // Sent after the last record, and also when there was none, so an empty cache still ends its
    // answer.
    SendEOT(request->header.channel_id);
    StreamUnsubscribe(request->header.channel_id);
    pfree(body);
}

void plc_query_recv(uint16_t type, const char *data, uint32_t length, void *arg) {
    if (type != MT_PLANCACHE_RECORD)
        ereport(ERROR, (errmsg_internal("plc_query_recv: unexpected message type")));
    PlanCacheRecord record;
    if (!plc_record_decode(data, length, &record))
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("malformed plan-cache record"),
                        errdetail("The record holds %u bytes.", length)));
    auto *state = static_cast<ListingState *>(arg);
    // The text is not terminated and points into the message, so it is copied by length. The
    // tuplestore then forms its own tuple, and the row no longer depends on the message's memory.
    Datum values[7] = {
        Int32GetDatum(state->rgid),
        Int32GetDatum(record.worker),
        PointerGetDatum(cstring_to_text_with_len(record.text, static_cast<int>(record.text_len))),
        Int64GetDatum(record.generic_plans),
        Int64GetDatum(record.generic_replans),
        Int64GetDatum(record.custom_plans),
        Int64GetDatum(record.plan_bytes)};
    bool nulls[7] = {};
    tuplestore_putvalues(state->store, state->desc, values, nulls);
}

}  // namespace quillet

using namespace quillet;

Datum mp_plan_cache(PG_FUNCTION_ARGS) {
    // The texts of every user's statements: readers of all statistics only.
    if (!has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS))
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("permission denied to list the plan caches"),
                        errdetail("Only roles with privileges of the \"pg_read_all_stats\" "
                                  "role may list them.")));
    PrepTuplestoreResult(fcinfo);
    ensure_backend_attached();
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    // The executor reads the descriptor and the store after this function has returned, so both
    // are created in the per-query context rather than a shorter-lived one.
    MemoryContext old = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
    TupleDesc desc = listing_desc();
    Tuplestorestate *store = tuplestore_begin_heap(
        (rsinfo->allowedModes & SFRM_Materialize_Random) != 0, false, work_mem);
    MemoryContextSwitchTo(old);
    ListCell *cell;
    foreach (cell, GetRepgroups()) {
        int rgid = lfirst_int(cell);
        // The caller's own group is not asked, so its plans do not appear in the result.
        if (rgid == MyRgid)
            continue;
        Oid server = ServerIdByRgid(rgid, nullptr);
        uint32_t channel = weft_next_channel_id();
        StreamEntry *stream = StreamSubscribeServer(channel, server);
        auto *state = static_cast<ListingState *>(palloc(sizeof(ListingState)));
        *state = {rgid, store, desc};
        // The callback is in place before the request goes out, so the first record already finds
        // its handler and state.
        StreamSetCallback(stream, plc_query_recv, state);
        MpMessage request{};
        StreamFillMessageHeader(stream, &request, MT_PLANCACHE_REQUEST, 0, 0);
        forcePushMessage(&request);
        // Waiting here, before the next group is asked, keeps the rows of one group together in
        // the store.
        StreamWaitFinished(channel);
        StreamUnsubscribe(channel);
    }
    // The rows travel through setResult and setDesc; the returned datum carries nothing.
    rsinfo->setResult = store;
    rsinfo->setDesc = desc;
    return static_cast<Datum>(0);
}
