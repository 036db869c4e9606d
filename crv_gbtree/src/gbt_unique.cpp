// Inserts into a leaf index of a global unique tree.  The key is checked
// against every leaf index of the tree under a heavyweight lock on (top
// index, hash of the key) held from the check until the entry is in place:
// a later inserter of the same key, whatever partition its row goes to,
// finds that entry and waits for its transaction, just as a stock unique
// B-tree makes a second inserter wait.  Rows are checked through the
// entries' own row pointers, which are exact here (each leaf index covers
// one partition), so the check does not depend on the order in which the
// partition's other indexes receive the row.
#include "gbt_unique.hpp"
#include "gbt_tree.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/nbtree.h"
#include "access/relscan.h"
#include "access/stratnum.h"
#include "access/table.h"
#include "access/tableam.h"
#include "catalog/catalog.h"
#include "catalog/index.h"
#include "catalog/pg_collation.h"
#include "storage/bufmgr.h"
#include "storage/lmgr.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
#include "utils/typcache.h"
CRV_PG_END

namespace crv::gbtree {

namespace {

// The lock that serialises inserters of equal keys; different keys with the
// same hash merely wait for each other.
uint32 gbt_key_hash(Relation index, const Datum *values, int nkeys) {
    uint32 hash = 0;
    for (int i = 0; i < nkeys; i++) {
        Oid type = TupleDescAttr(RelationGetDescr(index), i)->atttypid;
        TypeCacheEntry *tc = lookup_type_cache(type, TYPECACHE_HASH_PROC_FINFO);
        if (!OidIsValid(tc->hash_proc))
            continue;
        // The index's own collation: under a nondeterministic one, keys that
        // are equal but spelled differently must still meet on one lock.
        Oid coll = index->rd_indcollation[i];
        if (!OidIsValid(coll))
            coll = DEFAULT_COLLATION_OID;
        uint32 h = DatumGetUInt32(FunctionCall1Coll(&tc->hash_proc_finfo, coll, values[i]));
        hash ^= (hash << 6) + (hash >> 2) + h + 0x9E3779B9u;
    }
    return hash;
}

// ii_AmCache: the tree as read at the statement's first insert.
GbtTree *gbt_tree_for_insert(Relation index, IndexInfo *info) {
    if (info->ii_AmCache == nullptr)
        info->ii_AmCache =
            gbt_tree_load(RelationGetRelid(index), RowExclusiveLock, info->ii_Context);
    return static_cast<GbtTree *>(info->ii_AmCache);
}

// Opens a leaf other than the inserting one; null when it is gone.
bool open_leaf(const GbtLeaf &leaf, Relation index, Relation heap, Relation *leaf_heap,
               Relation *leaf_index) {
    if (leaf.index == RelationGetRelid(index)) {
        *leaf_heap = heap;
        *leaf_index = index;
        return true;
    }
    *leaf_heap = try_table_open(leaf.heap, AccessShareLock);
    if (*leaf_heap == nullptr)
        return false;
    *leaf_index = try_index_open(leaf.index, AccessShareLock);
    if (*leaf_index == nullptr) {
        table_close(*leaf_heap, AccessShareLock);
        return false;
    }
    return true;
}

void close_leaf(Relation index, Relation leaf_heap, Relation leaf_index) {
    if (leaf_index == index)
        return;
    index_close(leaf_index, NoLock);
    table_close(leaf_heap, NoLock);
}

// Checks the key against every leaf; returns with the key lock held.  A row
// of a transaction still in progress is waited for with the lock released,
// and then everything is looked at again.
void gbt_check_unique(GbtTree *tree, Relation index, Relation heap, Datum *values, bool *isnull,
                      ItemPointer heap_tid, uint32 hash) {
    int nkeys = IndexRelationGetNumberOfKeyAttributes(index);
    auto *keys = static_cast<ScanKey>(palloc(sizeof(ScanKeyData) * nkeys));
    for (;;) {
        bool waited = false;
        for (int i = 0; i < tree->nleaves && !waited; i++) {
            Relation leaf_heap, leaf_index;
            if (!open_leaf(tree->leaves[i], index, heap, &leaf_heap, &leaf_index))
                continue;
            if (ReindexIsProcessingIndex(tree->leaves[i].index))
                ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                                errmsg("cannot access index \"%s\" while it is being reindexed",
                                       RelationGetRelationName(leaf_index))));
            gbt_build_keys(leaf_index, values, keys);
            SnapshotData dirty;
            InitDirtySnapshot(dirty);
            GbtProbe probe = gbt_probe_leaf(leaf_heap, leaf_index, keys, nkeys, &dirty,
                                            leaf_heap == heap ? heap_tid : nullptr);
            if (probe.found && !TransactionIdIsValid(probe.xwait))
                gbt_report_duplicate(tree->root_name, index, values, isnull, leaf_heap);
            if (probe.found) {
                UnlockDatabaseObject(tree->root_index, hash, 0, ExclusiveLock);
                if (probe.speculative_token != 0)
                    SpeculativeInsertionWait(probe.xwait, probe.speculative_token);
                else
                    XactLockTableWait(probe.xwait, leaf_heap, &probe.row, XLTW_InsertIndex);
                LockDatabaseObject(tree->root_index, hash, 0, ExclusiveLock);
                waited = true;
            }
            close_leaf(index, leaf_heap, leaf_index);
        }
        if (!waited)
            break;
    }
    pfree(keys);
}

// INSERT ... ON CONFLICT inserts its row speculatively and lets only the
// server's unique indexes decide a conflict; this index is not one of them
// (a unique index of a partitioned table must hold the partition key), so it
// cannot skip or update the row the way the statement asks.  The row's own
// header tells a speculative insert.
bool gbt_insert_is_speculative(Relation heap, ItemPointer heap_tid) {
    if (heap->rd_tableam != GetHeapamTableAmRoutine())
        return false;
    Buffer buffer = ReadBuffer(heap, ItemPointerGetBlockNumber(heap_tid));
    LockBuffer(buffer, BUFFER_LOCK_SHARE);
    Page page = BufferGetPage(buffer);
    OffsetNumber offset = ItemPointerGetOffsetNumber(heap_tid);
    bool speculative = false;
    if (offset <= PageGetMaxOffsetNumber(page)) {
        ItemId item = PageGetItemId(page, offset);
        speculative =
            ItemIdIsNormal(item) && HeapTupleHeaderIsSpeculative(
                                        reinterpret_cast<HeapTupleHeader>(PageGetItem(page, item)));
    }
    UnlockReleaseBuffer(buffer);
    return speculative;
}

}  // namespace

void gbt_build_keys(Relation index, const Datum *values, ScanKey keys) {
    int nkeys = IndexRelationGetNumberOfKeyAttributes(index);
    for (int i = 0; i < nkeys; i++) {
        Oid family = index->rd_opfamily[i];
        Oid type = index->rd_opcintype[i];
        Oid op = get_opfamily_member(family, type, type, BTEqualStrategyNumber);
        if (!OidIsValid(op))
            elog(ERROR, "missing operator %d(%u,%u) in opfamily %u", BTEqualStrategyNumber, type,
                 type, family);
        ScanKeyEntryInitialize(&keys[i], 0, AttrNumber(i + 1), BTEqualStrategyNumber, InvalidOid,
                               index->rd_indcollation[i], get_opcode(op), values[i]);
    }
}

GbtProbe gbt_probe_leaf(Relation heap, Relation index, ScanKey keys, int nkeys, Snapshot snapshot,
                        ItemPointer exclude) {
    GbtProbe out{false, InvalidTransactionId, 0, {}};
    // The entries themselves, dead ones included: the rows decide.
    IndexScanDesc scan = index_beginscan(heap, index, SnapshotAny, nkeys, 0);
    index_rescan(scan, keys, nkeys, nullptr, 0);
    ItemPointer tid;
    while ((tid = index_getnext_tid(scan, ForwardScanDirection)) != nullptr) {
        ItemPointerData row = *tid;
        bool all_dead = false;
        // Follows the HOT chain; `row` ends on the member found.
        if (!table_index_fetch_tuple_check(heap, &row, snapshot, &all_dead))
            continue;
        if (exclude != nullptr && ItemPointerEquals(&row, exclude))
            continue;
        out.found = true;
        out.row = row;
        if (snapshot->snapshot_type == SNAPSHOT_DIRTY) {
            out.xwait = TransactionIdIsValid(snapshot->xmin) ? snapshot->xmin : snapshot->xmax;
            out.speculative_token = snapshot->speculativeToken;
        }
        break;
    }
    index_endscan(scan);
    return out;
}

void gbt_report_duplicate(const char *constraint, Relation index, Datum *values, bool *isnull,
                          Relation partition) {
    char *key = BuildIndexValueDescription(index, values, isnull);
    ereport(ERROR, (errcode(ERRCODE_UNIQUE_VIOLATION),
                    errmsg("duplicate key value violates unique constraint \"%s\"", constraint),
                    key != nullptr ? errdetail("Key %s already exists (in partition \"%s\").", key,
                                               RelationGetRelationName(partition))
                                   : 0,
                    errtableconstraint(partition, constraint)));
    pg_unreachable();
}

bool gbtinsert(Relation index, Datum *values, bool *isnull, ItemPointer heap_tid, Relation heap,
               IndexUniqueCheck check_unique, bool index_unchanged, IndexInfo *index_info) {
    GbtTree *tree = gbt_tree_for_insert(index, index_info);
    int nkeys = IndexRelationGetNumberOfKeyAttributes(index);
    bool any_null = false;
    for (int i = 0; i < nkeys; i++)
        any_null |= isnull[i];
    // Refused whether or not the key is taken, so that a statement does not
    // work until the first duplicate comes.
    if (tree->global_unique && check_unique == UNIQUE_CHECK_NO &&
        gbt_insert_is_speculative(heap, heap_tid))
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("INSERT ... ON CONFLICT is not supported on a table with a global unique "
                        "index"),
                 errdetail("Index \"%s\" keeps its key unique across partitions and cannot "
                           "decide a conflict of ON CONFLICT.",
                           tree->root_name),
                 errhint("Insert without ON CONFLICT and handle the unique violation, or check "
                         "for the key first.")));
    // A plain index, a unique index of one table (the B-tree checks it), or
    // a key with a NULL, which never conflicts.
    if (!tree->global_unique || check_unique != UNIQUE_CHECK_NO || any_null)
        return btinsert(index, values, isnull, heap_tid, heap, check_unique, index_unchanged,
                        index_info);

    uint32 hash = gbt_key_hash(index, values, nkeys);
    LockDatabaseObject(tree->root_index, hash, 0, ExclusiveLock);
    gbt_check_unique(tree, index, heap, values, isnull, heap_tid, hash);
    bool result = btinsert(index, values, isnull, heap_tid, heap, UNIQUE_CHECK_NO, index_unchanged,
                           index_info);
    // The entry is in place: the next inserter of this key sees it.
    UnlockDatabaseObject(tree->root_index, hash, 0, ExclusiveLock);
    return result;
}

}  // namespace crv::gbtree
