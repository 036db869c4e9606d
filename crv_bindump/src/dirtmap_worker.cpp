// The background worker that keeps the changed-block map: it follows the
// WAL and marks every block a record references (the server gives
// extensions no storage-manager write hooks to mark them as written).
#include "dirtmap.hpp"

#include "host/bindump_wal_feed.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/xlog_internal.h"
#include "catalog/pg_tablespace_d.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "tcop/tcopprot.h"

PGDLLEXPORT void crvbk_dirtmap_worker_main(Datum arg);
CRV_PG_END

namespace {

void on_block(const RelFileLocator &locator, ForkNumber fork, BlockNumber block, XLogRecPtr end) {
    qz3_dirtmap_mark_block(locator, -1, fork, block, end);
}

constexpr const char *kSlotName = "qz3_dirtmap";

// The map and its resume position are durable up to `end`: WAL before it is
// no longer needed.
void save_map(XLogRecPtr end) {
    qz3_dirtmapCheckpoint(end);
    crv::host::advance_feed_slot(end);
}

void on_checkpoint(XLogRecPtr end) { save_map(end); }

void on_directory_copy(Oid tablespace, Oid database, XLogRecPtr end) {
    char *path =
        tablespace == DEFAULTTABLESPACE_OID
            ? psprintf("base/%u", database)
            : psprintf("pg_tblspc/%u/%s/%u", tablespace, TABLESPACE_VERSION_DIRECTORY, database);
    qzk3_dirtmap_copydir_hook(path, end);
    pfree(path);
}

XLogRecPtr next_record = InvalidXLogRecPtr;

void on_progress(XLogRecPtr complete, XLogRecPtr next) {
    next_record = next;
    qz3_dirtmap_set_progress(complete);
}

bool stop_requested() {
    CHECK_FOR_INTERRUPTS();
    return ShutdownRequestPending;
}

// Where to start following: the saved position when the slot kept its WAL,
// else a new map from the slot's restart point.
XLogRecPtr choose_start(XLogRecPtr retained) {
    XLogRecPtr resume = qz3_dirtmap_resume_lsn();
    if (resume != InvalidXLogRecPtr && qz3_dirtmap_init_lsn() != InvalidXLogRecPtr) {
        XLogSegNo segno;
        XLByteToSeg(resume, segno, wal_segment_size);
        if (resume >= retained && segno > XLogGetLastRemovedSegno() &&
            resume <= GetFlushRecPtr(nullptr))
            return resume;
        ereport(LOG,
                (errmsg("qz3_dirtmap: WAL from %X/%X is no longer available, starting a new map",
                        CRV_LSN_ARGS(resume))));
    }
    qz3_dirtmap_restart(retained);
    return retained;
}

}  // namespace

void crvbk_dirtmap_worker_main(Datum) {
    pqsignal(SIGTERM, SignalHandlerForShutdownRequest);
    pqsignal(SIGHUP, SignalHandlerForConfigReload);
    BackgroundWorkerUnblockSignals();
    if (!qz3_dirtmap_enabled()) {
        // The map was switched off: its slot must not hold WAL any longer.
        crv::host::drop_feed_slot(kSlotName);
        proc_exit(0);
    }

    qz3_dirtmap_set_feeder_latch(MyLatch);
    XLogRecPtr start = choose_start(crv::host::acquire_feed_slot(kSlotName));
    next_record = start;
    qz3_dirtmap_set_progress(start);
    ereport(LOG, (errmsg("qz3_dirtmap: following WAL from %X/%X", CRV_LSN_ARGS(start))));

    crv::host::WalBlockFeed feed{on_block, on_checkpoint, on_directory_copy, on_progress,
                                 stop_requested};
    crv::host::follow_wal_blocks(start, feed);

    // Saved on the way out so a restart resumes close to here.
    save_map(next_record);
    qz3_dirtmap_set_feeder_latch(nullptr);
    proc_exit(1);
}
