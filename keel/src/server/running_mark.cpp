// A copy of a node must not join the cluster it was taken from.  A base
// backup (pg_basebackup, a snapshot) carries the node's identity: keel.id,
// its address and pg_keel/ with the members; started as it is, it would be
// a second node of that id and dial the live cluster.
//
// The postmaster of a keel node keeps pg_keel/keel.running while it runs
// and removes it when it ends, so a backup taken from a running node holds
// it, beside the backup_label its recovery starts from.  A data directory
// with both is such a copy and does not start.  A node that crashed keeps
// the mark too, but no backup label; after pg_rewind it has a label, which
// names pg_rewind.  keelctl add removes the mark it copies from the leader.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "postmaster/postmaster.h"
#include "storage/fd.h"
#include "storage/ipc.h"
CRV_PG_END

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "basics/log.hpp"
#include "basics/settings.hpp"
#include "server/running_mark.hpp"

namespace keel {

namespace {

constexpr const char *kKeelDir = "pg_keel";
constexpr const char *kRunningMark = "pg_keel/keel.running";
// The label pg_rewind gives the backup label it writes.
constexpr const char *kRewindLabel = "LABEL: pg_rewind";

// Whether backup_label is there and was not written by pg_rewind.
bool started_from_a_base_backup() {
    FILE *f = AllocateFile("backup_label", "r");
    if (f == nullptr)
        return false;
    char line[1024];
    bool rewound = false;
    while (!rewound && fgets(line, sizeof line, f) != nullptr)
        rewound = strncmp(line, kRewindLabel, strlen(kRewindLabel)) == 0 &&
                  (line[strlen(kRewindLabel)] == '\n' || line[strlen(kRewindLabel)] == '\0');
    FreeFile(f);
    return !rewound;
}

void remove_running_mark(int, Datum) {
    // Only the postmaster's own exit: its children leave the mark alone.
    if (MyProcPid == PostmasterPid && unlink(kRunningMark) != 0 && errno != ENOENT)
        elog(LOG, "[Keel] could not remove \"%s\": %m", kRunningMark);
}

}  // namespace

void keel_check_and_mark_running() {
    struct stat st;
    if (stat(kRunningMark, &st) == 0 && started_from_a_base_backup())
        ereport(
            ERROR,
            (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
             errmsg("[Keel] this data directory is a copy of node %d taken while it ran (a "
                    "base backup): it must not join that node's cluster",
                    keel_id),
             errdetail("Started as it is, it would be a second node %d of the cluster.", keel_id),
             errhint("Make a new node with keelctl add from the leader.  To run the copy "
                     "apart from the cluster, remove keel from shared_preload_libraries "
                     "and remove \"%s\".",
                     kKeelDir)));
    if (IsUnderPostmaster)
        return;
    if (MakePGDirectory(kKeelDir) != 0 && errno != EEXIST)
        ereport(WARNING, (errcode_for_file_access(),
                          errmsg("[Keel] could not create directory \"%s\": %m", kKeelDir)));
    FILE *f = AllocateFile(kRunningMark, "w");
    if (f == nullptr) {
        ereport(WARNING, (errcode_for_file_access(),
                          errmsg("[Keel] could not create file \"%s\": %m", kRunningMark)));
        return;
    }
    fprintf(f, "%d\n", keel_id);
    if (FreeFile(f) != 0)
        ereport(WARNING, (errcode_for_file_access(),
                          errmsg("[Keel] could not write file \"%s\": %m", kRunningMark)));
    on_proc_exit(remove_running_mark, 0);
}

}  // namespace keel
