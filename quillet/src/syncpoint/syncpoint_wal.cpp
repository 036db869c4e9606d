// The WAL reader of get_syncpoint: on a server in recovery it reads forward
// from the replay position, restoring segments from the archive as it goes,
// and keeps the latest syncpoint record made for the current set of groups
// whose position for this group still lies ahead of replay.
#include "syncpoint/syncpoint.hpp"
#include "host/quillet_syncpoint.hpp"
#include "catalog/meta.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/xlog_internal.h"
#include "access/xlogarchive.h"
#include "access/xlogreader.h"
#include "access/xlogrecovery.h"
#include "access/xlogutils.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "storage/latch.h"
#include "utils/wait_event.h"

#include <fcntl.h>
CRV_PG_END

namespace quillet {

namespace {

// How long to wait for a WAL segment that is not there yet.
constexpr long kMissingSegmentWaitMs = 500;

struct ReaderPrivate {
    TimeLineID tli;
};

void OpenSegment(XLogReaderState *state, XLogSegNo segno, TimeLineID *tli_p) {
    char fname[MAXFNAMELEN];
    XLogFileName(fname, *tli_p, segno, state->segcxt.ws_segsize);

    // The archive's copy first: pg_wal may hold a recycled file under the
    // same name.  The startup process restores into "RECOVERYXLOG" at the
    // same time, so this backend restores under a name of its own.
    char recovername[MAXFNAMELEN];
    snprintf(recovername, sizeof recovername, "RECOVERYXLOG.quillet.%d", MyProcPid);
    char path[MAXPGPATH];
    bool was_requested = ArchiveRecoveryRequested;
    bool restored = false;
    ArchiveRecoveryRequested = true;
    PG_TRY();
    {
        restored = RestoreArchivedFile(path, fname, recovername, state->segcxt.ws_segsize, true);
    }
    PG_FINALLY();
    {
        ArchiveRecoveryRequested = was_requested;
    }
    PG_END_TRY();
    if (restored)
        KeepFileRestoredFromArchive(path, fname);

    snprintf(path, sizeof path, "%s/%s", state->segcxt.ws_dir, fname);
    state->seg.ws_file = BasicOpenFile(path, O_RDONLY | PG_BINARY);
    if (state->seg.ws_file >= 0)
        return;
    if (errno == ENOENT)
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_FILE), errmsg("could not find file \"%s\": %m", path)));
    ereport(ERROR, (errmsg("could not open file \"%s\": %m", path)));
}

int ReadPage(XLogReaderState *state, XLogRecPtr page, int, XLogRecPtr, char *buf) {
    auto *priv = static_cast<ReaderPrivate *>(state->private_data);
    WALReadError err;
    if (WALRead(state, buf, page, XLOG_BLCKSZ, priv->tli, &err))
        return XLOG_BLCKSZ;
    char fname[MAXFNAMELEN];
    XLogFileName(fname, err.wre_seg.ws_tli, err.wre_seg.ws_segno, state->segcxt.ws_segsize);
    if (err.wre_errno != 0) {
        errno = err.wre_errno;
        ereport(ERROR, (errmsg("could not read from file %s, offset %u: %m", fname,
                               static_cast<uint32>(err.wre_off))));
    }
    ereport(ERROR, (errmsg("could not read from file %s, offset %u: read %d of %zu", fname,
                           static_cast<uint32>(err.wre_off), err.wre_read,
                           static_cast<size_t>(err.wre_req))));
    return -1;
}

void wait_for_segment() {
    (void)WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, kMissingSegmentWaitMs,
                    PG_WAIT_EXTENSION);
    ResetLatch(MyLatch);
    CHECK_FOR_INTERRUPTS();
}

// Runs one step of the reader; false when it stopped at a missing segment.
// Only OpenSegment raises that code, after it has released what it took, so
// the error is dropped without a subtransaction.
template <typename Step>
bool step_unless_missing(Step step) {
    MemoryContext cxt = CurrentMemoryContext;
    volatile bool done = true;
    PG_TRY();
    {
        step();
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        ErrorData *e = CopyErrorData();
        bool missing = e->sqlerrcode == ERRCODE_UNDEFINED_FILE;
        FreeErrorData(e);
        if (!missing)
            PG_RE_THROW();
        FlushErrorState();
        done = false;
    }
    PG_END_TRY();
    return done;
}

// The record's syncpoint when it is one made for `groups` groups whose entry
// for this group lies beyond `start`; null otherwise.
Syncpoint *suitable_syncpoint(XLogReaderState *reader, int groups, XLogRecPtr start) {
    using crv::host::SyncpointRecordEntry;
    using crv::host::SyncpointRecordHeader;
    const char *data = XLogRecGetData(reader);
    uint32 len = XLogRecGetDataLen(reader);
    if (len < sizeof(SyncpointRecordHeader))
        return nullptr;
    SyncpointRecordHeader header;
    memcpy(&header, data, sizeof header);
    uint32 count = (len - sizeof header) / sizeof(SyncpointRecordEntry);
    // The header's count sizes the rows: a record whose data holds another
    // number of entries is not read past its end.
    if (groups <= 0 || count != static_cast<uint32>(groups) || header.num_repgroups != groups)
        return nullptr;
    auto *sp = static_cast<Syncpoint *>(palloc(sizeof(Syncpoint)));
    sp->csn = header.csn;
    sp->timestamp = header.timestamp;
    sp->num_repgroups = header.num_repgroups;
    sp->repgroups = static_cast<RgidLsn *>(palloc(sizeof(RgidLsn) * count));
    bool ahead = false;
    for (uint32 i = 0; i < count; i++) {
        SyncpointRecordEntry entry;
        memcpy(&entry, data + sizeof header + i * sizeof entry, sizeof entry);
        sp->repgroups[i] = RgidLsn{entry.rgid, entry.lsn};
        if (entry.rgid == MyRgid && entry.lsn > start)
            ahead = true;
    }
    if (ahead)
        return sp;
    pfree(sp->repgroups);
    pfree(sp);
    return nullptr;
}

bool is_syncpoint_record(XLogReaderState *reader) {
    return XLogRecGetRmid(reader) == crv::host::kSyncpointRmgrId &&
           (XLogRecGetInfo(reader) & XLR_RMGR_INFO_MASK) == crv::host::kSyncpointInfo;
}

Syncpoint *read_syncpoint(XLogReaderState *reader, XLogRecPtr start) {
    XLogRecPtr first = InvalidXLogRecPtr;
    while (!step_unless_missing([&] { first = XLogFindNextRecord(reader, start); }))
        wait_for_segment();
    if (first == InvalidXLogRecPtr)
        ereport(ERROR, (errmsg("could not find a valid record after %X/%X", CRV_LSN_ARGS(start))));
    XLogBeginRead(reader, first);
    int groups = GetRepgroupsCount();

    Syncpoint *found = nullptr;
    for (;;) {
        CHECK_FOR_INTERRUPTS();
        XLogRecord *record = nullptr;
        char *errormsg = nullptr;
        if (!step_unless_missing([&] { record = XLogReadRecord(reader, &errormsg); })) {
            if (found != nullptr)
                return found;
            wait_for_segment();
            continue;
        }
        if (record == nullptr) {
            if (found != nullptr)
                return found;
            if (errormsg != nullptr)
                ereport(ERROR, (errmsg("could not read WAL record at %X/%X: %s",
                                       CRV_LSN_ARGS(reader->EndRecPtr), errormsg)));
            ereport(ERROR, (errmsg("could not read WAL record at %X/%X",
                                   CRV_LSN_ARGS(reader->EndRecPtr))));
        }
        if (!is_syncpoint_record(reader))
            continue;
        if (Syncpoint *sp = suitable_syncpoint(reader, groups, start)) {
            if (found != nullptr) {
                pfree(found->repgroups);
                pfree(found);
            }
            found = sp;
        }
    }
}

}  // namespace

Syncpoint *GetSyncpoint() {
    if (!RecoveryInProgress())
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("cannot wait for syncpoint when instance is not in recovery")));
    auto *priv = static_cast<ReaderPrivate *>(palloc(sizeof(ReaderPrivate)));
    XLogRecPtr start = GetXLogReplayRecPtr(&priv->tli);
    if (start == InvalidXLogRecPtr)
        ereport(ERROR, (errmsg("cannot find out WAL start position")));
    XLogReaderRoutine routine = {
        .page_read = ReadPage, .segment_open = OpenSegment, .segment_close = wal_segment_close};
    XLogReaderState *reader = XLogReaderAllocate(wal_segment_size, XLOGDIR, &routine, priv);
    if (reader == nullptr)
        ereport(ERROR, (errmsg("out of memory")));
    Syncpoint *result = nullptr;
    // The reader holds an open segment: it is closed on every way out.
    PG_TRY();
    {
        result = read_syncpoint(reader, start);
    }
    PG_FINALLY();
    {
        XLogReaderFree(reader);
    }
    PG_END_TRY();
    return result;
}

}  // namespace quillet
