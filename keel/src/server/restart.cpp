// The server cannot restart itself from a worker: a helper program of this
// project (in the server's library folder), detached into its own session, stops the server with a fast
// shutdown (which ends this worker), writes standby.signal for a demotion and
// starts it again.  It gets its arguments as an argument vector, never
// through a shell.
#include "host/pg.hpp"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

CRV_PG_BEGIN
#include "access/xlog.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/memutils.h"
CRV_PG_END

#include "config/keel_conf.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "server/recovery.hpp"
#include "basics/requests.hpp"
#include "basics/shmem.hpp"
#include "config/keel_state.hpp"
#include "core/node_states.hpp"
#include "core/rewind_end.hpp"
#include "server/restart.hpp"
#include "server/slots.hpp"

namespace keel {

namespace {

enum PgRestart { kRestartNone = 0, kRestartRewind = 1, kRestartDemote = 2 };

int desired_restart = kRestartNone;
int current_restart = kRestartNone;
// The server a requested rewind runs against (TopMemoryContext).
char *rewind_source = nullptr;

constexpr const char *kHelper = "keel_pg_restart";
// The helper's verdict on a rewind, read at the next start.
constexpr const char *kRewindResult = "./pg_keel/keel.rewind_result";

// Set at a start right after a successful rewind, until the server is
// consistent: the only time the node streams before the replication gate ran.
bool streaming_after_rewind = false;

// Set at a start right after a rewind that failed and changed nothing: the
// node follows as it did, and its next rewind waits for the retry pause.
bool rewind_failed_unchanged = false;

// A failed rewind leaves the node out of service only when it may have
// changed the data directory, now or in an earlier run that held the node in
// error until this one (core/rewind_end.hpp).  Otherwise the node is what it
// was before it tried, a diverged follower that votes and stands by its WAL:
// a node in error would take a voter from a cluster whose leader, the
// rewind's source, may be the node that just went away.
void record_rewind_failure(const char *reason, NcRewindEnd end) {
    KEEL_MSG(WARNING, "rewind failed: %s", reason);
    bool in_error = ks_get_node_error()->kind != NO_ERROR;
    if (!nc_out_of_service_after_rewind(end, in_error)) {
        ks_set_rewind_state(kRewindNone);
        ks_save();
        rewind_failed_unchanged = true;
        KEEL_MSG(LOG,
                 "the failed rewind changed nothing: the node follows as before and is "
                 "rewound from the next leader");
        return;
    }
    ks_set_rewind_state(kRewindFailed);
    KsNodeError error{};
    error.kind = KEEL_CHECKS_ERROR;
    ks_set_node_error(error);
    ks_save();
    keel_post_node_error(error);
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_helper(const char *helper, const char *mode, const char *datadir,
                              const char *bindir, const char *source) {
    // The grandchild runs the helper; the child ends at once so that nobody
    // has to wait for the helper.
    if (fork() != 0)
        _exit(0);
    setsid();
    // The worker's sockets (the keel port among them) and files stay behind.
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    constexpr int kSignals[] = {SIGPIPE, SIGCHLD, SIGHUP,  SIGINT,
                                SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2};
    for (int sig : kSignals)
        signal(sig, SIG_DFL);
    char *const argv[] = {const_cast<char *>(helper),  const_cast<char *>(mode),
                          const_cast<char *>(datadir), const_cast<char *>(bindir),
                          const_cast<char *>(source),  nullptr};
    execv(helper, argv);
    _exit(127);
}

// source: the rewind's source server, or null.
bool launch_restart_helper(const char *mode, const char *source = nullptr) {
    char helper[MAXPGPATH];
    join_path_components(helper, pkglib_path, kHelper);
    char bindir[MAXPGPATH];
    strlcpy(bindir, my_exec_path, sizeof bindir);
    get_parent_directory(bindir);
    if (access(helper, X_OK) != 0) {
        KEEL_MSG(WARNING, "cannot run \"%s\": %m", helper);
        return false;
    }
    KEEL_MSG(LOG, "starting \"%s %s\" for the server in \"%s\"", helper, mode, DataDir);
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        KEEL_MSG(WARNING, "could not fork the restart helper: %m");
        return false;
    }
    if (child == 0)
        exec_helper(helper, mode, DataDir, bindir, source);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// The rewind runs while the server is stopped: the helper stops it, runs
// pg_rewind (a dry run first) against the leader and starts it again.
void pg_do_fast_restart() {
    KEEL_MSG(DEBUG1, "pg_do_fast_restart() called");
    bool launched;
    if (keel_autorewind && ks_get_rewind_state() == kRewindScheduled) {
        const char *conninfo = rewind_source;
        if (conninfo == nullptr || conninfo[0] == '\0') {
            KEEL_MSG(WARNING, "primary_conninfo is empty");
            record_rewind_failure("primary_conninfo is empty", NcRewindEnd::kFailedUnchanged);
            current_restart = desired_restart = kRestartNone;
            return;
        }
        char *source = psprintf("%s dbname=keel_db", conninfo);
        launched = launch_restart_helper("rewind", source);
        pfree(source);
    } else {
        launched = launch_restart_helper("restart");
    }
    if (!launched)
        current_restart = kRestartNone;
}

void pg_perform_demote() {
    KEEL_MSG(DEBUG1, "pg_perform_demote() called");
    pg_create_signal_file();
    if (!launch_restart_helper("demote"))
        current_restart = kRestartNone;
}

// pg_rewind made this node's history a copy of its leader's up to the
// leader's present position, so the histories agree: the node streams from
// that leader at once, which it needs to become consistent again.
void stream_from_rewind_source() {
    int32 leader = ks_get_leader_id();
    kc_first();
    for (int i = 0; i < kc_node_count(); i++, kc_next()) {
        if (kc_node_id() == leader && leader != keel_id) {
            keel_alter_primary_conninfo(leader, kc_node_host(), kc_node_pg_port());
            return;
        }
    }
    KEEL_MSG(WARNING, "the rewind source, node %d, is not configured: nothing to stream from",
             leader);
}

}  // namespace

// The WAL receiver is held back by an empty conninfo.
void pgc_block_walreceiver() {
    pg_atomic_exchange_u32(&keel_shared->walreceiver_blocked, 1);
    if (kc_get_primary_conninfo()[0] != '\0')
        keel_reset_primary_conninfo();
}

void pgc_collect_rewind_result() {
    FILE *f = AllocateFile(kRewindResult, "r");
    if (f == nullptr) {
        // A retry from NODE_ERROR that never ran (the worker started again
        // before its restart) is still one: the error holds the node, and
        // the rewind is tried again from there.
        if (ks_get_rewind_state() == kRewindScheduled && ks_get_node_error()->kind != NO_ERROR)
            record_rewind_failure("the rewind tried again did not run",
                                  NcRewindEnd::kFailedMayHaveWritten);
        return;
    }
    char text[2048];
    size_t n = fread(text, 1, sizeof text - 1, f);
    FreeFile(f);
    text[n] = '\0';
    NcRewindEnd end = nc_rewind_end(text);
    text[strcspn(text, "\n")] = '\0';
    if (end == NcRewindEnd::kRewound) {
        // The verdict stays until the server is consistent: a start before
        // then still needs the rewind source's WAL.  Whatever error held
        // the node before is over: it is a copy of its source now.
        ks_set_rewind_state(kRewindDone);
        ks_set_node_error(KsNodeError{});
        ks_save();
        KEEL_MSG(LOG, "rewind was successful");
        stream_from_rewind_source();
        streaming_after_rewind = true;
        return;
    }
    record_rewind_failure(text[0] != '\0' ? text : "no verdict from the rewind helper", end);
    if (unlink(kRewindResult) != 0)
        KEEL_MSG(WARNING, "could not remove \"%s\": %m", kRewindResult);
}

bool pgc_perform_demote_now() {
    KEEL_MSG(DEBUG1, "pg_perform_demote() called");
    pg_create_signal_file();
    if (launch_restart_helper("demote"))
        return true;
    // Left behind, the file would turn the next plain restart into a demotion.
    if (unlink(STANDBY_SIGNAL_FILE) != 0)
        KEEL_MSG(WARNING, "could not remove \"%s\": %m", STANDBY_SIGNAL_FILE);
    return false;
}

bool pgc_rewind_failed_unchanged() { return rewind_failed_unchanged; }

void pgc_request_restart_for_rewind(const char *source) {
    if (rewind_source != nullptr)
        pfree(rewind_source);
    rewind_source = MemoryContextStrdup(TopMemoryContext, source);
    desired_restart = kRestartRewind;
    KEEL_MSG(DEBUG1, "requested postgres restart for rewind");
}

void pgc_request_restart_for_demote() {
    desired_restart = kRestartDemote;
    KEEL_MSG(DEBUG1, "requested postgres restart for demote");
}

bool pgc_restart_pending() {
    return desired_restart != kRestartNone || current_restart != kRestartNone;
}

// A request whose helper could not be started stays desired and is tried
// again on the next pass; the node controller waits meanwhile.
void pgc_process_restart() {
    // Under way: the stop ends this worker.
    if (current_restart != kRestartNone)
        return;
    current_restart = desired_restart;
    if (desired_restart == kRestartRewind)
        pg_do_fast_restart();
    else if (desired_restart == kRestartDemote)
        pg_perform_demote();
}

// Whatever source the node streamed from before this start is not trusted:
// the replication gate chooses again once the node knows its peers.  Done as
// the worker starts (the start-up process starts a WAL receiver on its own
// once the local WAL is replayed), except right after a rewind: the rewound
// node needs the leader's WAL to become consistent.  Done again once it is.
void pgc_block_walreceiver_at_start() {
    if (!streaming_after_rewind)
        pgc_block_walreceiver();
}

void pgc_block_walreceiver_after_startup() {
    KEEL_MSG(LOG, "Blocking walreceiver after startup");
    if (streaming_after_rewind && unlink(kRewindResult) != 0 && errno != ENOENT)
        KEEL_MSG(WARNING, "could not remove \"%s\": %m", kRewindResult);
    streaming_after_rewind = false;
    pgc_block_walreceiver();
}

}  // namespace keel
