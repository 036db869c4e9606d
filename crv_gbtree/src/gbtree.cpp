// crv_gbtree: an index method that is the stock B-tree on each partition,
// with inserts that keep a key unique across all partitions of the table
// when the partitioned index carries unique = on.
#include "gbt_options.hpp"
#include "gbt_unique.hpp"
#include "gbt_validate.hpp"

CRV_PG_BEGIN
#include "access/amapi.h"
#include "access/nbtree.h"
#include "catalog/pg_am_d.h"
#include "utils/fmgrprotos.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
PGDLLEXPORT Datum gbthandler(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gbthandler);
CRV_PG_END

using namespace crv::gbtree;

namespace {

// The stock B-tree's sort refuses an index whose method oid is not the
// B-tree's, though nothing else in it depends on that oid: the build runs
// with the index presenting itself as a B-tree.
IndexBuildResult *gbtbuild(Relation heap, Relation index, IndexInfo *info) {
    Oid am = index->rd_rel->relam;
    IndexBuildResult *volatile result = nullptr;
    PG_TRY();
    {
        index->rd_rel->relam = BTREE_AM_OID;
        result = btbuild(heap, index, info);
    }
    PG_FINALLY();
    {
        index->rd_rel->relam = am;
    }
    PG_END_TRY();
    // A concurrent build commits the index before the statement's end, where
    // stored rows are otherwise checked: the rows it was built from are
    // checked here, and rows added later meet the index's own insert check.
    if (info->ii_Concurrent && gbt_option_unique(index))
        gbt_validate_tree(RelationGetRelid(index), NIL);
    return result;
}

}  // namespace

void _PG_init(void) { gbt_register_options(); }

// The B-tree's method record with the insert and options of this method.
// Bitmap scans, parallel scans and index-only scans are left out; so are
// parallel builds and CLUSTER, whose stock code accepts the B-tree's method
// oid only.
Datum gbthandler(PG_FUNCTION_ARGS) {
    auto *bt = reinterpret_cast<IndexAmRoutine *>(
        DatumGetPointer(DirectFunctionCall1(bthandler, PointerGetDatum(nullptr))));
    IndexAmRoutine *routine = makeNode(IndexAmRoutine);
    *routine = *bt;
    routine->ambuild = gbtbuild;
    routine->aminsert = gbtinsert;
    routine->amcanbuildparallel = false;
    routine->amclusterable = false;
    routine->amoptions = gbtoptions;
    routine->amgetbitmap = nullptr;
    routine->amcanreturn = nullptr;
    routine->amcanparallel = false;
    routine->amestimateparallelscan = nullptr;
    routine->aminitparallelscan = nullptr;
    routine->amparallelrescan = nullptr;
    routine->aminsertcleanup = nullptr;
    routine->amadjustmembers = nullptr;
    pfree(bt);
    PG_RETURN_POINTER(routine);
}
