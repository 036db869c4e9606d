// Writes of logical replication's workers (apply, table synchronisation,
// parallel apply).  They run in the replica role, where no shipping trigger
// fires, and pass neither the executor's start nor the utility hook: a
// change they apply to a global table would stay on this group alone.  They
// also fill the defaults of columns the publisher lacks without planning
// them, so a default drawing a global sequence would take plain local
// values outside this group's block.  Both are refused when the worker's
// transaction commits or prepares: a worker keeps every relation it wrote
// locked (RowExclusiveLock or stronger) until then, and nextval keeps its
// sequence so, whichever way the worker reached either.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "seams.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "replication/logicalworker.h"
#include "storage/lmgr.h"
#include "utils/snapmgr.h"
CRV_PG_END

namespace quillet {

namespace {

// A relation the worker's transaction wrote, or a sequence it drew.
bool written(Oid relid) {
    return OidIsValid(relid) && CheckRelationOidLockedByMe(relid, RowExclusiveLock, true);
}

void refuse_writes() {
    ListCell *cell;
    foreach (cell, GetGlobalTables(nullptr)) {
        auto *table = static_cast<GlobalTableInfo *>(lfirst(cell));
        if (written(table->relid))
            ereport(ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("cannot apply logical replication changes to global table \"%s.%s\"",
                            table->nspname, table->relname),
                     errdetail("A change applied here would reach no other replication group."),
                     errhint("Remove the table from the publication, or subscribe into a table "
                             "that is not global.")));
    }
    foreach (cell, GetGlobalSequences(nullptr)) {
        auto *sequence = static_cast<GlobalSequenceInfo *>(lfirst(cell));
        if (written(sequence->relid))
            ereport(ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("cannot draw global sequence \"%s.%s\" in a logical replication "
                            "worker",
                            sequence->seqns, sequence->seqname),
                     errdetail("The worker evaluates column defaults without planning them: the "
                               "values would not come from this group's block."),
                     errhint("Publish the column, or give it a default that draws no global "
                             "sequence.")));
    }
}

void logical_worker_xact_callback(XactEvent event, void *) {
    if (event != XACT_EVENT_PRE_COMMIT && event != XACT_EVENT_PRE_PREPARE)
        return;
    if (!IsLogicalWorker() || !IsTransactionState() || !IsExtensionInstalled())
        return;
    // The catalog reads below need a snapshot; the worker holds none here.
    PushActiveSnapshot(GetLatestSnapshot());
    refuse_writes();
    PopActiveSnapshot();
}

}  // namespace

void RegisterLogicalWorkerWriteCheck() {
    RegisterXactCallback(logical_worker_xact_callback, nullptr);
}

}  // namespace quillet
