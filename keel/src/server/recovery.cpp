// standby.signal, written at every start of a configured node so that the
// server always starts in recovery; leadership is keel's decision.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "miscadmin.h"
#include "postmaster/postmaster.h"
#include "storage/fd.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "utils/varlena.h"
CRV_PG_END

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "host/keel_ha.hpp"
#include "basics/log.hpp"
#include "server/recovery.hpp"
#include "basics/shmem.hpp"

namespace keel {

void pg_create_signal_file() {
    constexpr const char *kSignal = "standby.signal";
    elog(DEBUG1, "[Keel] %s: creating \"%s\"", "pg_create_signal_file", kSignal);
    FILE *f = AllocateFile(kSignal, "w");
    if (f == nullptr)
        ereport(ERROR,
                (errcode_for_file_access(), errmsg("could not create file \"%s\": %m", kSignal)));
    if (FreeFile(f) != 0)
        ereport(ERROR,
                (errcode_for_file_access(), errmsg("could not write file \"%s\": %m", kSignal)));
}

// The restart helper keeps keel's files beside the data directory while
// pg_rewind runs and takes them back when it ends.  Found at start, they mean
// a rewind was cut short (the helper was killed): the data directory may be
// half rewound and hold the leader's configuration, so it must not run.  The
// server has read that configuration already, so it cannot mend this itself;
// the helper, run once by hand, puts the node back as before the rewind and
// starts it, and keel rewinds it again.
void keel_check_interrupted_rewind() {
    char *aside = psprintf("%s.keel-rewind", DataDir);
    struct stat st;
    if (stat(aside, &st) == 0) {
        char helper[MAXPGPATH];
        join_path_components(helper, pkglib_path, "keel_pg_restart");
        char bindir[MAXPGPATH];
        strlcpy(bindir, my_exec_path, sizeof bindir);
        get_parent_directory(bindir);
        ereport(ERROR,
                (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                 errmsg("[Keel] a rewind of this data directory was interrupted"),
                 errdetail("keel's files and the node's configuration files wait in "
                           "\"%s\"; the data directory may be partly rewound.",
                           aside),
                 errhint("As the owner of the data directory, run: \"%s\" restart \"%s\" \"%s\" "
                         "(it puts the node's files back as they were before the "
                         "rewind and starts the server; keel rewinds it again).",
                         helper, DataDir, bindir)));
    }
    pfree(aside);
}

namespace {

bool path_within(const char *inner, const char *outer) {
    size_t n = strlen(outer);
    return strncmp(inner, outer, n) == 0 && (inner[n] == '\0' || inner[n] == '/');
}

}  // namespace

// Every node may become the source of another's rewind, and pg_rewind stops
// at the first file of the source it cannot read: a Unix socket is one.
void keel_check_socket_directories() {
    char data[PATH_MAX];
    if (realpath(DataDir, data) == nullptr)
        return;  // the server reports an unusable data directory itself
    char *copy = pstrdup(Unix_socket_directories != nullptr ? Unix_socket_directories : "");
    List *dirs = NIL;
    (void)SplitDirectoriesString(copy, ',', &dirs);
    foreach_ptr(char, dir, dirs) {
        char resolved[PATH_MAX];
        // An abstract socket (@name) has no file; a folder that does not
        // exist makes the server fail on its own.
        if (dir[0] == '@' || realpath(dir, resolved) == nullptr)
            continue;
        if (path_within(resolved, data))
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("[Keel] unix_socket_directories must not lie in the data "
                                   "directory: \"%s\" is in \"%s\"",
                                   dir, data),
                            errdetail("pg_rewind cannot copy a socket file: a node rewound from "
                                      "this one would fail."),
                            errhint("Set unix_socket_directories to a folder outside the data "
                                    "directory.")));
    }
    list_free_deep(dirs);
    pfree(copy);
}

void pg_start_pg_as_replica() {
    KEEL_MSG(LOG, "pg_start_pg_as_replica() called");
    pg_create_signal_file();
}

// The worker's SIGTERM: ends it at its next interrupt check, as the server
// ends any process it stops.
void keel_die_handler(SIGNAL_ARGS) {
    int save_errno = errno;
    if (!proc_exit_inprogress) {
        InterruptPending = true;
        ProcDiePending = true;
    }
    SetLatch(MyLatch);
    errno = save_errno;
}

namespace {

// keel's own pause of WAL replay, asked for while the node is out of service.
enum ReplayPause { kNoPause, kPauseWanted, kPaused };
ReplayPause replay_pause = kNoPause;
CheckPointComplete_hook_type prev_checkpoint_complete = nullptr;

// The writable server's own redo position, which its heartbeats report.
void CheckPointComplete(XLogRecPtr redo) {
    KEEL_MSG(DEBUG1, "CheckPointComplete() called");
    if (prev_checkpoint_complete != nullptr) {
        KEEL_MSG(DEBUG1, "calling previous CheckPointComplete_hook");
        prev_checkpoint_complete(redo);
    }
    if (RecoveryInProgress())
        return;
    pg_atomic_write_u64(&keel_shared->checkpoint_redo_lsn, redo);
    KEEL_MSG(DEBUG1, "redo_lsn = %X/%X", KEEL_LSN(redo));
}

}  // namespace

void keel_install_checkpoint_hook() {
    prev_checkpoint_complete = CheckPointComplete_hook;
    CheckPointComplete_hook = CheckPointComplete;
}

void keel_pause_replay() {
    if (!RecoveryInProgress() || PromoteIsTriggered())
        return;
    replay_pause = kPauseWanted;
    keel_apply_replay_pause();
}

// The start-up process clears any pause when its redo begins, so a pause
// asked for earlier is made once the server is consistent (redo has begun).
// Made once: an administrator may still resume replay by hand.
void keel_apply_replay_pause() {
    if (replay_pause != kPauseWanted || pg_atomic_read_u32(&keel_shared->consistency_reached) == 0)
        return;
    if (!RecoveryInProgress() || PromoteIsTriggered()) {
        replay_pause = kNoPause;
        return;
    }
    KEEL_MSG(LOG, "pausing WAL replay");
    SetRecoveryPause(true);
    WakeupRecovery();
    replay_pause = kPaused;
}

void keel_resume_replay() {
    // A pause that an administrator asked for is theirs to end.
    bool paused = replay_pause == kPaused;
    replay_pause = kNoPause;
    if (!paused || !RecoveryInProgress())
        return;
    KEEL_MSG(LOG, "resuming WAL replay");
    SetRecoveryPause(false);
}

}  // namespace keel
