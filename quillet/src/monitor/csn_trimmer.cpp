// The "CSN trimmer": the cluster-wide cut of the CSN map runs periodically
// on exactly one group, the one with the smallest rgid.
#include "monitor/monitor.hpp"
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "host/quillet_host.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "utils/backend_status.h"
#include "utils/snapmgr.h"
CRV_PG_END

#include <algorithm>

namespace quillet {

namespace {

// The smallest rgid of quillet.repgroups; 4096 (the largest rgid) when the
// table is empty.
int smallest_rgid() {
    int smallest = 4096;
    ListCell *cell;
    foreach (cell, GetRepgroups())
        smallest = std::min(smallest, lfirst_int(cell));
    return smallest;
}

// The cut itself needs the host's CSN map, which a server without CSN
// snapshots does not have.
void sync_csnxid_map() {
    ereport(ERROR,
            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("CSN snapshots are not enabled")));
}

}  // namespace

void csn_trimmer_routine() {
    if (MyRgid == -1 || !crv::host::enable_csn_snapshot)
        return;
    MemoryContext context = CurrentMemoryContext;
    SetCurrentStatementStartTimestamp();
    StartTransactionCommand();
    pgstat_report_activity(STATE_RUNNING, "csn trimmer routine: starting");
    if (!IsExtensionInstalled()) {
        AbortCurrentTransaction();
        return;
    }
    PushActiveSnapshot(GetTransactionSnapshot());
    PG_TRY();
    {
        pgstat_report_activity(STATE_RUNNING,
                               "csn trimmer routine: getting minimum from quillet.repgroups");
        if (smallest_rgid() == MyRgid) {
            pgstat_report_activity(STATE_RUNNING, "csn trimmer routine: executing trim_csnxid_map");
            sync_csnxid_map();
        }
        PopActiveSnapshot();
        CommitTransactionCommand();
    }
    PG_CATCH();
    {
        MonitorRecoverFromError(context, NOTICE, "csn_trimmer_routine: ", false);
    }
    PG_END_TRY();
    crv::host::pgstat_csn_flush(true);
}

}  // namespace quillet
