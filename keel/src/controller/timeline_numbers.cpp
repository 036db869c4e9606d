// The timeline number a promotion begins.  The server takes the number after
// the newest history file in pg_wal; the files written here for the numbers
// in between make that the number of this node's term (core/term_rules.hpp).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/timeline.h"
#include "access/xlog.h"
#include "access/xlog_internal.h"
#include "access/xlogrecovery.h"
#include "storage/fd.h"
CRV_PG_END

#include <sys/stat.h>

#include <cerrno>

#include "basics/log.hpp"
#include "controller/internal.hpp"
#include "core/term_rules.hpp"

namespace keel {

namespace {

constexpr char kSkipped[] =
    "# This number was skipped: the next timeline is numbered after the node's term.\n";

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
    ssize_t len = static_cast<ssize_t>(sizeof(kSkipped) - 1);
    bool ok = write(fd, kSkipped, static_cast<size_t>(len)) == len && pg_fsync(fd) == 0;
    ok = CloseTransientFile(fd) == 0 && ok;
    return ok && durable_rename(tmp, path, LOG) == 0;
}

}  // namespace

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
            char line[sizeof(kSkipped)] = {};
            bool ours = fgets(line, sizeof(line), f) != nullptr && strcmp(line, kSkipped) == 0;
            FreeFile(f);
            if (ours)
                (void)durable_unlink(path, LOG);
        }
        return true;
    });
}

}  // namespace keel
