// The timeline number a promotion begins.  The server takes the number after
// the newest history file in pg_wal; the files written here for the numbers
// in between make that the number of this node's term (core/term_rules.hpp).
// A start removes them again when the server died before its promotion
// (core/skipped_timelines.hpp).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/timeline.h"
#include "access/xlog.h"
#include "access/xlog_internal.h"
#include "access/xlogrecovery.h"
#include "common/controldata_utils.h"
#include "miscadmin.h"
#include "storage/fd.h"
CRV_PG_END

#include <sys/stat.h>

#include <cerrno>

#include "basics/log.hpp"
#include "controller/internal.hpp"
#include "controller/node_controller.hpp"
#include "core/skipped_timelines.hpp"
#include "core/term_rules.hpp"

namespace keel {

namespace {

// A comment-only history file, written whole under a temporary name first;
// one already there (a timeline beyond a gap in the numbers) is kept.
bool write_skipped(TimeLineID tli) {
    char path[MAXPGPATH], tmp[MAXPGPATH];
    TLHistoryFilePath(path, tli);
    struct stat st;
    if (stat(path, &st) == 0)
        return true;
    snprintf(tmp, sizeof(tmp), "%s.keel", path);
    int fd = OpenTransientFile(tmp, O_RDWR | O_CREAT | O_TRUNC | PG_BINARY);
    if (fd < 0)
        return false;
    ssize_t len = static_cast<ssize_t>(sizeof(kNcSkippedHistory) - 1);
    bool ok = write(fd, kNcSkippedHistory, static_cast<size_t>(len)) == len && pg_fsync(fd) == 0;
    ok = CloseTransientFile(fd) == 0 && ok;
    return ok && durable_rename(tmp, path, LOG) == 0;
}

void report_skipped_removal(const char *path, int err, void *) {
    if (err == 0) {
        ereport(LOG, (errmsg("removed \"%s\": a timeline number skipped by a promotion that did "
                             "not happen",
                             path)));
        return;
    }
    errno = err;
    ereport(LOG, (errcode_for_file_access(), errmsg("could not remove \"%s\": %m", path)));
}

}  // namespace

void keel_remove_skipped_timelines() {
    bool crc_ok = false;
    ControlFileData *control = get_controlfile(DataDir, &crc_ok);
    // A damaged control file is the server's own start to report.
    uint32 own = Max(control->checkPointCopy.ThisTimeLineID, control->minRecoveryPointTLI);
    pfree(control);
    if (crc_ok)
        (void)nc_remove_skipped_histories(DataDir, own, report_skipped_removal, nullptr);
}

uint32 nc_newest_timeline() {
    TimeLineID replay_tli = 0;
    (void)GetXLogReplayRecPtr(&replay_tli);
    TimeLineID newest = replay_tli != 0 ? replay_tli : 1;
    (void)nc_trapped([&] {
        newest = findNewestTimeLine(newest);
        return true;
    });
    return newest;
}

uint32 nc_prepare_promotion_timeline(NodeController *nc, uint32 *newest_out) {
    uint32 newest = nc_newest_timeline();
    *newest_out = newest;
    uint32 tli = nc_promotion_timeline(newest, nc->self->term);
    if (tli == 0) {
        NC_MSG(LOG, nc, "no timeline number of term %d lies above timeline %u", nc->self->term,
               newest);
        return 0;
    }
    bool ok = nc_trapped([&] {
        for (uint32 skipped = newest + 1; skipped < tli; skipped++)
            if (!write_skipped(skipped)) {
                ereport(LOG,
                        (errcode_for_file_access(),
                         errmsg("could not write the history file of timeline %u: %m", skipped)));
                return false;
            }
        return true;
    });
    return ok ? tli : 0;
}

void nc_undo_promotion_timeline(uint32 newest, uint32 tli) {
    (void)nc_trapped([&] {
        for (uint32 skipped = tli - 1; skipped > newest; skipped--) {
            char path[MAXPGPATH];
            TLHistoryFilePath(path, skipped);
            FILE *f = AllocateFile(path, "r");
            if (f == nullptr)
                continue;
            char line[sizeof(kNcSkippedHistory)] = {};
            bool ours =
                fgets(line, sizeof(line), f) != nullptr && strcmp(line, kNcSkippedHistory) == 0;
            FreeFile(f);
            if (ours)
                (void)durable_unlink(path, LOG);
        }
        return true;
    });
}

}  // namespace keel
