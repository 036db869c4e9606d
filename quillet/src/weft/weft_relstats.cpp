// The relation-statistics requests (see weft_relstats.hpp).
#include "weft_relstats.hpp"

// Carries pg_statistic rows between nodes as a request message followed or answered by tuples on
// the same stream. The requesting functions open a stream, push the name strings with push_request
// and then exchange tuples; WeftReadSetRelationStatsRequest is the receiving end of a set request
// and reads the strings in the order WeftSetRelationStats lists them. Column numbers are
// translated on the way: live_position turns an attribute number into a position among live
// columns before sending, and AttnumOfLivePosition turns a position back into the number used by a
// given relation.
CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/relation.h"
#include "access/table.h"
#include "catalog/pg_statistic.h"
#include "catalog/pg_type.h"
#include "access/transam.h"
#include "utils/array.h"
#include "executor/tuptable.h"
#include "libpq/pqformat.h"
#include "miscadmin.h"
#include "storage/lockdefs.h"
#include "utils/rel.h"
CRV_PG_END

#include <cstring>

#include "foreign_servers/foreign.hpp"
#include "host/quillet_host.hpp"
#include "quillet.hpp"
#include "weft/shm/attach.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/stream/stream.hpp"
#include "weft/shm/weft_state.hpp"

namespace quillet {

namespace {

// Called before a request is started, so a cancel is taken while no stream of this attempt is open
// yet.
void service_interrupts() {
    CHECK_FOR_INTERRUPTS();
    crv::host::limit_process_priority();
}

uint32 open_stream(Oid server) {
    uint32 channel = weft_next_channel_id();
    StreamSubscribeServer(channel, server);
    return channel;
}

void push_request(uint32 channel, uint16 type, const char *const *strings, int nstrings,
                  const void *extra, size_t extra_len) {
    // The channel must already be subscribed, as open_stream does, because the header takes its
    // destination from the stream's entry.
    StreamEntry *stream = StreamLookup(channel);
    MpMessage head{};
    StreamFillMessageHeader(stream, &head, type, 0, 0);
    // Room for the header, the strings and one extra block, so at most six strings when extra is
    // given. The callers here use three strings with a block and five without.
    shm_mqe_iovec iov[8];
    int n = 0;
    iov[n++] = {reinterpret_cast<const char *>(&head), MP_TYPED_SIZE};
    size_t total = MP_TYPED_SIZE;
    for (int i = 0; i < nstrings; i++) {
        // Strings travel with their terminators, which is how the reader finds where each one
        // ends.
        iov[n++] = {strings[i], strlen(strings[i]) + 1};
        total += strlen(strings[i]) + 1;
    }
    if (extra_len > 0) {
        iov[n++] = {static_cast<const char *>(extra), extra_len};
        total += extra_len;
    }
    // The length counts the header too. It is set after the piece was listed, which works because
    // the piece holds the address of head.
    head.header.len = static_cast<uint32>(total);
    forcePushVector(iov, n);
}

// The position among the relation's live columns of column `attnum`.
int live_position(TupleDesc desc, AttrNumber attnum) {
    int position = 0;
    // Counts live columns up to and including attnum itself. In a relation with columns a, a
    // dropped one and c, attribute number 3 gives position 2.
    for (int i = 0; i < desc->natts && i < attnum; i++)
        if (!TupleDescAttr(desc, i)->attisdropped)
            position++;
    return position;
}

// Whether a row of pg_statistic names only objects every node has under the
// same object id: a type, operator or collation created on this node has an
// id of its own here, and means another object (or none) elsewhere.
bool names_only_builtin_objects(HeapTuple tuple, TupleDesc desc) {
    Datum values[Natts_pg_statistic];
    bool nulls[Natts_pg_statistic];
    heap_deform_tuple(tuple, desc, values, nulls);
    for (int slot = 0; slot < STATISTIC_NUM_SLOTS; slot++) {
        // Ids from FirstNormalObjectId up are handed out by the node at run time, the lower ones
        // come with the server. One such id in any slot rejects the whole row.
        if (DatumGetObjectId(values[Anum_pg_statistic_staop1 - 1 + slot]) >= FirstNormalObjectId ||
            DatumGetObjectId(values[Anum_pg_statistic_stacoll1 - 1 + slot]) >= FirstNormalObjectId)
            return false;
        // stavalues may be null, and its element type can differ from slot to slot, so it is
        // checked per slot. Most common values of a user-made enum, for example, are an array of a
        // type with a local id.
        if (!nulls[Anum_pg_statistic_stavalues1 - 1 + slot]) {
            ArrayType *array = DatumGetArrayTypeP(values[Anum_pg_statistic_stavalues1 - 1 + slot]);
            if (ARR_ELEMTYPE(array) >= FirstNormalObjectId)
                return false;
        }
    }
    return true;
}

// The rows of pg_statistic that mean the same on the other node, renumbered
// (in place) to the positions of their columns.
List *statistics_to_send(List *tuples) {
    Relation statistic = table_open(StatisticRelationId, AccessShareLock);
    List *kept = NIL;
    foreach_ptr(HeapTupleData, tuple, tuples) {
        if (!names_only_builtin_objects(tuple, RelationGetDescr(statistic)))
            continue;
        // Writes into the caller's tuple, so a second pass over the same tuples would translate
        // numbers that are already positions. WeftSetRelationStats therefore calls this once,
        // ahead of its retry loop.
        auto *form = reinterpret_cast<Form_pg_statistic>(GETSTRUCT(tuple));
        Relation rel = relation_open(form->starelid, AccessShareLock);
        form->staattnum = static_cast<int16>(live_position(RelationGetDescr(rel), form->staattnum));
        relation_close(rel, AccessShareLock);
        kept = lappend(kept, tuple);
    }
    table_close(statistic, AccessShareLock);
    return kept;
}

[[noreturn]] void unexpected_result() {
    ereport(ERROR, (errmsg_internal("unexpected result of MT_SET_RELATION_STATS operation")));
    pg_unreachable();
}

}  // namespace

TupleDesc MakeRelStatAttrTupleDesc() {
    Relation rel = table_open(StatisticRelationId, AccessShareLock);
    // A copy, because the relation cache's descriptor may go away once the table is closed.
    TupleDesc desc = CreateTupleDescCopy(RelationGetDescr(rel));
    table_close(rel, AccessShareLock);
    return desc;
}

List *WeftGetRelationStats(Oid server, const char *nspname, const char *relname, int64 option) {
    char *user = GetRemoteUserName(server);
    ensure_backend_attached();
    TupleDesc desc = MakeRelStatAttrTupleDesc();
    TupleTableSlot *slot = MakeSingleTupleTableSlot(desc, &TTSOpsMinimalTuple);
    service_interrupts();
    uint32 channel = open_stream(server);
    const char *strings[3] = {nspname, relname, user};
    push_request(channel, MT_GET_RELATION_STATS, strings, 3, &option, sizeof(option));
    List *result = NIL;
    // Any status other than a tuple ends the loop, and what was gathered so far is the result.
    while (RecvTuple(channel, slot, true) == SS_GotTuple) {
        // The slot is cleared and filled again on the next turn, so the row must be copied out of
        // it.
        result = lappend(result, ExecCopySlotHeapTuple(slot));
        ExecClearTuple(slot);
    }
    ExecDropSingleTupleTableSlot(slot);
    FreeTupleDesc(desc);
    StreamUnsubscribe(channel);
    pfree(user);
    return result;
}

void WeftSetRelationStats(Oid server, const char *nspname, const char *relname,
                          const char *attrs_definition, List *tuples) {
    char *user = GetRemoteUserName(server);
    ensure_backend_attached();
    // The answer to a set request is one row with one boolean column: true means the other node
    // could not store the statistics and the request may be repeated.
    TupleDesc desc = CreateTemplateTupleDesc(1);
    TupleDescInitEntry(desc, 1, "failed", BOOLOID, -1, 0);
    TupleTableSlot *slot = MakeSingleTupleTableSlot(desc, &TTSOpsMinimalTuple);
    tuples = statistics_to_send(tuples);
    // Taken after the filter, so the announced number equals the number of tuples sent. With five
    // rows of which two name local types, "3" is announced.
    char *count = psprintf("%i", list_length(tuples));
    // Each try is a complete request on a new channel, with strings and tuples sent again; nothing
    // of the previous try is reused.
    for (int attempt = 1;; attempt++) {
        service_interrupts();
        uint32 channel = open_stream(server);
        const char *strings[5] = {nspname, relname, attrs_definition, user, count};
        push_request(channel, MT_SET_RELATION_STATS, strings, 5, nullptr, 0);
        ListCell *lc;
        foreach (lc, tuples)
            SendTuple(channel, static_cast<HeapTuple>(lfirst(lc)));
        // The flush comes before the wait for the answer, since the other end reads the announced
        // tuples before it can reply.
        WeftStreamFlush(channel, false);
        if (RecvTuple(channel, slot, true) != SS_GotTuple)
            unexpected_result();
        bool isnull;
        Datum failed = slot_getattr(slot, 1, &isnull);
        if (isnull)
            unexpected_result();
        ExecClearTuple(slot);
        // Done before the result is judged, so neither the next try nor the error below leaves
        // this stream subscribed.
        StreamUnsubscribe(channel);
        if (!DatumGetBool(failed))
            break;
        // The relation is locked there; a lock held for long ends the wait
        // with an error rather than a session that never returns.
        if (attempt >= SET_RELATION_STATS_TRIES)
            ereport(ERROR, (errcode(ERRCODE_LOCK_NOT_AVAILABLE),
                            errmsg("could not set statistics of relation \"%s\".\"%s\" on the "
                                   "remote node",
                                   nspname, relname),
                            errdetail("The relation stayed locked there through %d tries, one "
                                      "second apart.",
                                      attempt)));
        // With a limit of 10 tries there are at most nine pauses, as the tenth failure raises the
        // error above instead.
        pg_usleep(1000000L);
    }
    ExecDropSingleTupleTableSlot(slot);
    FreeTupleDesc(desc);
    pfree(count);
    pfree(user);
    // Frees the filtered list's own cells; the tuples still belong to the caller.
    list_free(tuples);
}

AttrNumber AttnumOfLivePosition(Relation rel, int position) {
    TupleDesc desc = RelationGetDescr(rel);
    // The short-circuit keeps dropped columns from using up the position. For a, a dropped column
    // and c, position 2 falls to 1 at a, stays there at the dropped one and reaches 0 at c, giving
    // 3. A position of 0 or less never meets 0 after the decrement and ends in InvalidAttrNumber.
    for (int i = 0; i < desc->natts; i++)
        if (!TupleDescAttr(desc, i)->attisdropped && --position == 0)
            return TupleDescAttr(desc, i)->attnum;
    return InvalidAttrNumber;
}

SetRelationStatsRequest *WeftReadSetRelationStatsRequest(StringInfo body, uint32 channel) {
    auto *req = static_cast<SetRelationStatsRequest *>(palloc0(sizeof(SetRelationStatsRequest)));
    // pq_getmsgstring raises when a string runs past the body.
    req->nspname = pstrdup(pq_getmsgstring(body));
    req->relname = pstrdup(pq_getmsgstring(body));
    req->attrs_definition = pstrdup(pq_getmsgstring(body));
    req->username = pstrdup(pq_getmsgstring(body));
    const char *count_text = pq_getmsgstring(body);
    char *end;
    long count = strtol(count_text, &end, 10);
    // Trailing characters, negative numbers and counts beyond an int are refused before any tuple
    // is read: "12x" stops at the x and raises.
    if (*end != '\0' || count < 0 || count > INT_MAX)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("malformed MT_SET_RELATION_STATS request"),
                        errdetail("Tuple count \"%s\" is not a number of tuples.", count_text)));
    // The request was zeroed on allocation, so tuples is an empty list here.
    if (count < 1)
        return req;
    TupleDesc desc = MakeRelStatAttrTupleDesc();
    TupleTableSlot *slot = MakeSingleTupleTableSlot(desc, &TTSOpsMinimalTuple);
    for (long i = 0; i < count; i++) {
        int status = RecvTuple(channel, slot, true);
        // This status ends the reading early without an error; the request then holds fewer tuples
        // than were announced.
        if (status == 1)
            break;
        if (status != SS_GotTuple)
            unexpected_result();
        req->tuples = lappend(req->tuples, ExecCopySlotHeapTuple(slot));
        ExecClearTuple(slot);
    }
    ExecDropSingleTupleTableSlot(slot);
    return req;
}

}  // namespace quillet
