// The stored row behind an updated view row.  The view's scan reads rows
// under the statement's snapshot without locking them, so the row is looked
// up under that same snapshot (by the replica identity or primary key index,
// else by a scan comparing every column) and then locked by its tuple id:
// the lock reports whether another transaction changed the row since, just
// as it does for the executor when it updates the table itself.
#include "row_lookup.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/nbtree.h"
#include "access/relscan.h"
#include "access/stratnum.h"
#include "access/tableam.h"
#include "access/xact.h"
#include "catalog/pg_am_d.h"
#include "replication/logicalrelation.h"
#include "utils/datum.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
CRV_PG_END

namespace crv::autopart {

namespace {

enum class Candidate {
    Locked,  // the row is locked and in the slot
    Gone,    // deleted or already changed by this statement: look further
};

[[noreturn]] void serialization_failure(const char *message, const char *detail) {
    ereport(ERROR, (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE), errmsg("%s", message),
                    detail ? errdetail("%s", detail) : 0));
    pg_unreachable();
}

// Locks candidate `slot`, a row the statement's snapshot sees.
Candidate lock_candidate(Relation rel, TupleTableSlot *search, TupleTableSlot *slot,
                         Snapshot snapshot) {
    TM_FailureData tmfd;
    ItemPointerData tid = slot->tts_tid;
    // The snapshot's command id: a version this statement has replaced since
    // it started reads as changed by this command (TM_SelfModified).
    TM_Result result = table_tuple_lock(rel, &tid, snapshot, slot, snapshot->curcid,
                                        LockTupleExclusive, LockWaitBlock, 0, &tmfd);
    switch (result) {
    case TM_Ok: return Candidate::Locked;
    case TM_SelfModified:
    case TM_Invisible:
        // Changed earlier in this statement: the server skips such a
        // row for an UPDATE of the table too.
        return Candidate::Gone;
    case TM_Deleted:
        if (IsolationUsesXactSnapshot())
            serialization_failure("could not serialize access due to concurrent delete", nullptr);
        return Candidate::Gone;
    case TM_Updated: break;
    default: elog(ERROR, "unexpected table_tuple_lock status: %d", static_cast<int>(result));
    }

    if (ItemPointerIndicatesMovedPartitions(&tmfd.ctid))
        serialization_failure(
            "tuple to be updated was already moved to another partition due "
            "to concurrent update",
            nullptr);
    if (IsolationUsesXactSnapshot())
        serialization_failure("could not serialize access due to concurrent update", nullptr);

    // Read committed: wait for and lock the newest version.
    result = table_tuple_lock(rel, &tid, snapshot, slot, snapshot->curcid, LockTupleExclusive,
                              LockWaitBlock, TUPLE_LOCK_FLAG_FIND_LAST_VERSION, &tmfd);
    // Deleted meanwhile, or its newest version is this statement's own.
    if (result == TM_Deleted || result == TM_SelfModified || result == TM_Invisible)
        return Candidate::Gone;
    if (result != TM_Ok)
        serialization_failure("could not serialize access due to concurrent update", nullptr);
    if (!same_row_values(slot, search))
        serialization_failure(
            "could not serialize access due to concurrent update",
            "The row was changed by another transaction after this statement read it through "
            "the view; retry the transaction.");
    return Candidate::Locked;
}

// Equality scan keys on a btree index for the values of `search`; false when
// the index cannot be searched that way (another method, a NULL key).
bool index_scan_keys(Relation index, TupleTableSlot *search, ScanKey keys) {
    if (index->rd_rel->relam != BTREE_AM_OID)
        return false;
    const int nkeys = IndexRelationGetNumberOfKeyAttributes(index);
    for (int i = 0; i < nkeys; i++) {
        const AttrNumber attno = index->rd_index->indkey.values[i];
        bool isnull;
        Datum value = slot_getattr(search, attno, &isnull);
        if (attno <= 0 || isnull)
            return false;
        Oid op = get_opfamily_member(index->rd_opfamily[i], index->rd_opcintype[i],
                                     index->rd_opcintype[i], BTEqualStrategyNumber);
        if (!OidIsValid(op))
            return false;
        ScanKeyEntryInitialize(&keys[i], 0, i + 1, BTEqualStrategyNumber, InvalidOid,
                               index->rd_indcollation[i], get_opcode(op), value);
    }
    return true;
}

bool lock_through_index(Relation rel, Oid indexoid, TupleTableSlot *search, TupleTableSlot *found,
                        Snapshot snapshot, bool *searched) {
    Relation index = index_open(indexoid, RowExclusiveLock);
    ScanKeyData keys[INDEX_MAX_KEYS];
    *searched = index_scan_keys(index, search, keys);
    bool locked = false;
    if (*searched) {
        const int nkeys = IndexRelationGetNumberOfKeyAttributes(index);
        IndexScanDesc scan = index_beginscan(rel, index, snapshot, nkeys, 0);
        index_rescan(scan, keys, nkeys, nullptr, 0);
        while (!locked && index_getnext_slot(scan, ForwardScanDirection, found))
            locked = lock_candidate(rel, search, found, snapshot) == Candidate::Locked;
        index_endscan(scan);
    }
    index_close(index, NoLock);
    return locked;
}

bool lock_through_scan(Relation rel, TupleTableSlot *search, TupleTableSlot *found,
                       Snapshot snapshot) {
    TableScanDesc scan = table_beginscan(rel, snapshot, 0, nullptr);
    bool locked = false;
    while (!locked && table_scan_getnextslot(scan, ForwardScanDirection, found)) {
        // Equal rows are interchangeable: one this statement already changed
        // is passed over for the next equal one.
        if (same_row_values(found, search))
            locked = lock_candidate(rel, search, found, snapshot) == Candidate::Locked;
    }
    table_endscan(scan);
    return locked;
}

}  // namespace

bool same_row_values(TupleTableSlot *a, TupleTableSlot *b) {
    TupleDesc desc = a->tts_tupleDescriptor;
    slot_getallattrs(a);
    slot_getallattrs(b);
    for (int i = 0; i < desc->natts; i++) {
        Form_pg_attribute att = TupleDescAttr(desc, i);
        if (att->attisdropped)
            continue;
        if (a->tts_isnull[i] != b->tts_isnull[i])
            return false;
        if (!a->tts_isnull[i] &&
            !datum_image_eq(a->tts_values[i], b->tts_values[i], att->attbyval, att->attlen))
            return false;
    }
    return true;
}

bool lock_row_read_by_statement(Relation rel, TupleTableSlot *search, TupleTableSlot *found) {
    Snapshot snapshot = GetActiveSnapshot();
    Oid index = GetRelationIdentityOrPK(rel);
    if (OidIsValid(index)) {
        bool searched;
        bool locked = lock_through_index(rel, index, search, found, snapshot, &searched);
        if (searched)
            return locked;
    }
    return lock_through_scan(rel, search, found, snapshot);
}

}  // namespace crv::autopart
