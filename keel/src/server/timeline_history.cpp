// The local timeline history: the newest timeline whose history file the
// data directory holds, counted from the last checkpoint's timeline.
#include "host/pg.hpp"

// Reads pg_control for the last checkpoint's timeline, probes upward from it for the newest one,
// and copies that timeline's history into a palloc'd array, which nc_history_entries_for then
// measures against lsn.
CRV_PG_BEGIN
#include "access/timeline.h"
#include "catalog/pg_control.h"
#include "common/controldata_utils.h"
#include "miscadmin.h"
#include "storage/lwlock.h"
CRV_PG_END

#include "core/history.hpp"
#include "server/timeline_history.hpp"

namespace keel {

KcpTimelineEntry *keel_get_history_file(XLogRecPtr lsn, int *count) {
    elog(DEBUG1, "[Keel] %s() called", "keel_get_history_file");
    bool crc_ok = false;
    // The server rewrites pg_control under this lock, so holding it shared keeps a half-written
    // file from failing the CRC check.
    LWLockAcquire(ControlFileLock, LW_SHARED);
    ControlFileData *control = get_controlfile(DataDir, &crc_ok);
    LWLockRelease(ControlFileLock);
    if (!crc_ok)
        ereport(ERROR, (errmsg("calculated CRC checksum does not match value stored in file")));
    TimeLineID newest = findNewestTimeLine(control->checkPointCopy.ThisTimeLineID);
    pfree(control);

    List *history = readTimeLineHistory(newest);
    int n = list_length(history);
    auto *entries = static_cast<KcpTimelineEntry *>(palloc(sizeof(KcpTimelineEntry) * (n + 1)));
    int i = 0;
    // The list comes newest first, and the copy keeps that order.
    foreach_ptr(TimeLineHistoryEntry, e, history) { entries[i++] = {e->tli, e->begin, e->end}; }
    list_free_deep(history);
    *count = nc_history_entries_for(entries, n, lsn);
    return entries;
}

}  // namespace keel
