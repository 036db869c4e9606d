// The WAL follower of the changed-block map (see bindump_wal_feed.hpp).
#include "host/bindump_wal_feed.hpp"

CRV_PG_BEGIN
#include "access/rmgr.h"
#include "access/xlog.h"
#include "access/xlog_internal.h"
#include "access/xlogreader.h"
#include "access/xlogrecovery.h"
#include "access/xlogutils.h"
#include "catalog/pg_control.h"
#include "commands/dbcommands_xlog.h"
#include "miscadmin.h"
#include "replication/slot.h"
#include "storage/spin.h"
#include "storage/latch.h"
#include "utils/wait_event.h"
CRV_PG_END

namespace crv::host {

namespace {

// Nothing in this loop sets the latch when WAL grows, so this timeout bounds how long new records
// can wait to be noticed after an idle round.
constexpr long kIdleWaitMs = 1000;

// Gives the end of the WAL that the local page reader will serve: the replay position on a
// standby, the flushed position on a primary.
XLogRecPtr available_wal() {
    return RecoveryInProgress() ? GetXLogReplayRecPtr(nullptr) : GetFlushRecPtr(nullptr);
}

void feed_record(XLogReaderState *reader, const WalBlockFeed &feed) {
    XLogRecPtr end = reader->EndRecPtr;
    for (int id = 0; id <= XLogRecMaxBlockId(reader); id++) {
        RelFileLocator locator;
        ForkNumber fork;
        BlockNumber block;
        // Block ids may have gaps, and the call returns false for an unused one. A record without
        // blocks has a maximum id of -1, so the loop is skipped.
        if (XLogRecGetBlockTagExtended(reader, id, &locator, &fork, &block, nullptr))
            feed.block(locator, fork, block, end);
    }
    RmgrId rmid = XLogRecGetRmid(reader);
    uint8 info = XLogRecGetInfo(reader) & ~XLR_INFO_MASK;
    // A file-copy CREATE DATABASE references no blocks in its record, so the copied directory has
    // to be reported as a whole.
    if (rmid == RM_DBASE_ID && info == XLOG_DBASE_CREATE_FILE_COPY) {
        auto *rec = reinterpret_cast<xl_dbase_create_file_copy_rec *>(XLogRecGetData(reader));
        feed.directory_copy(rec->tablespace_id, rec->db_id, end);
    }
    if (rmid == RM_XLOG_ID && (info == XLOG_CHECKPOINT_ONLINE || info == XLOG_CHECKPOINT_SHUTDOWN))
        feed.checkpoint(end);
}

}  // namespace

XLogRecPtr acquire_feed_slot(const char *name) {
    CheckSlotRequirements();
    ReplicationSlot *slot = SearchNamedReplicationSlot(name, true);
    if (slot != nullptr) {
        // With nowait set, a slot held by another process raises an error instead of blocking. On
        // success the slot stays acquired for advance_feed_slot.
        ReplicationSlotAcquire(name, true);
        if (MyReplicationSlot->data.invalidated == RS_INVAL_NONE &&
            MyReplicationSlot->data.restart_lsn != InvalidXLogRecPtr)
            return MyReplicationSlot->data.restart_lsn;
        // Invalidated (max_slot_wal_keep_size): its WAL is gone; start over.
        ReplicationSlotDropAcquired();
    }
    // The slot is on disk before any WAL is reserved. After a crash in between, the next call
    // finds an invalid restart_lsn, drops the slot and creates it again.
    ReplicationSlotCreate(name, false, RS_PERSISTENT, false, false, false);
    ReplicationSlotReserveWal();
    ReplicationSlotMarkDirty();
    ReplicationSlotSave();
    return MyReplicationSlot->data.restart_lsn;
}

void advance_feed_slot(XLogRecPtr lsn) {
    ReplicationSlot *slot = MyReplicationSlot;
    // The position only moves forward; an equal or older LSN returns before any disk write.
    if (slot == nullptr || lsn <= slot->data.restart_lsn)
        return;
    SpinLockAcquire(&slot->mutex);
    slot->data.restart_lsn = lsn;
    SpinLockRelease(&slot->mutex);
    ReplicationSlotMarkDirty();
    ReplicationSlotSave();
    // Recomputed after the save, so this call does not release WAL that the slot on disk would
    // still need after a crash.
    ReplicationSlotsComputeRequiredLSN();
}

void drop_feed_slot(const char *name) {
    if (SearchNamedReplicationSlot(name, true) != nullptr)
        ReplicationSlotDrop(name, true);
}

// `start` must be the beginning of a WAL record, as XLogBeginRead requires; from there `next`
// moves from one record end to the following.
void follow_wal_blocks(XLogRecPtr start, const WalBlockFeed &feed) {
    ReadLocalXLogPageNoWaitPrivate priv{};
    XLogReaderRoutine routine{};
    routine.page_read = read_local_xlog_page_no_wait;
    routine.segment_open = wal_segment_open;
    routine.segment_close = wal_segment_close;
    XLogReaderState *reader = XLogReaderAllocate(wal_segment_size, nullptr, &routine, &priv);
    if (reader == nullptr)
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                        errmsg("out of memory while allocating a WAL reader")));

    XLogRecPtr next = start;
    while (!feed.stop_requested()) {
        // Every complete record that ends at or before `seen` can be read in
        // this round; finding none after the last one means all of them were fed.
        XLogRecPtr seen = available_wal();
        // The page reader sets this flag but does not clear it; a leftover true would make a real
        // read error look like the end of WAL.
        priv.end_of_wal = false;
        XLogBeginRead(reader, next);
        bool any = false;
        while (!feed.stop_requested()) {
            char *error = nullptr;
            XLogRecord *record = XLogReadRecord(reader, &error);
            if (record == nullptr) {
                if (!priv.end_of_wal && error != nullptr)
                    ereport(ERROR,
                            (errmsg("could not read WAL at %X/%X: %s", CRV_LSN_ARGS(next), error)));
                break;
            }
            feed_record(reader, feed);
            next = reader->EndRecPtr;
            // Reported after feed_record, so the position never covers a record whose blocks were
            // not fed.
            feed.progress(next, next);
            any = true;
            CHECK_FOR_INTERRUPTS();
        }
        // A stopped round may have left records before `seen` unread, so `seen` must not be
        // reported.
        if (feed.stop_requested())
            break;
        // With a record still incomplete at the end, `next` may be 0/500 and `seen` 0/520: 0/520
        // is reported as reached, while reading resumes at 0/500.
        feed.progress(Max(next, seen), next);
        if (!any) {
            (void)WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, kIdleWaitMs,
                            PG_WAIT_EXTENSION);
            // Reset before the loop tests stop_requested again, so a wake-up arriving after the
            // reset ends the next wait at once.
            ResetLatch(MyLatch);
        }
    }
    XLogReaderFree(reader);
}

}  // namespace crv::host
