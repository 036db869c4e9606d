// Process-crossing state of the library: the small shared block
// "quillet_state" and the shared set of distributed-deadlock victims.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "datatype/timestamp.h"
#include "port/atomics.h"
#include "storage/lwlock.h"
#include "utils/hsearch.h"
CRV_PG_END

namespace quillet {

struct QuilletState {
    // 1 when a deadlock check was requested.  Any backend stores 1; only the
    // detector clears it, by compare-and-swap from 1 to 0, so a request made
    // during a check is not lost.
    pg_atomic_uint32 deadlock_check_requested;
    // CSN exported by the last enable_maintenance; plain store, readers
    // tolerate a stale value.
    uint64 maintenance_csn;
    // Nonzero while maintenance mode is on; plain store, as above.
    int32 maintenance_mode;
};

// A backend chosen as distributed-deadlock victim.  The start time tells a
// backend from a later one that reuses its process id.
struct DeadlockVictim {
    int32 pid;  // key
    TimestampTz backend_start;
};

extern QuilletState *quillet_state;
// Every access holds QuilletDeadlockBackendsLock exclusively.
extern HTAB *QuilletDeadlockBackendsHash;
extern LWLock *QuilletDeadlockBackendsLock;

void quillet_shmem_request();
void quillet_shmem_startup();
void InstallSharedMemoryHooks();

// Attaches a process that did not run start-up (a module loaded later) to
// the shared block and the victim set.
void AttachSharedState();

// Marks a backend as distributed-deadlock victim and cancels its statement.
bool BreakDistributedDeadlock(int pid);

// The same in three steps, for a caller that cancels under a lock-table
// partition lock.  The first does all that can raise, wait or allocate (the
// backend status copy, the sweep of dead marks) and must run before that
// lock is taken; false with a WARNING when no such process runs.
bool PrepareDeadlockVictim(int pid, TimestampTz *started);
// Marks and signals; takes only the victim set's lock and raises nothing.
// signal_errno tells why a kFailed signal was not sent.
enum class VictimSignal { kSent, kNoRoom, kFailed };
VictimSignal SignalDeadlockVictim(int pid, TimestampTz started, int *signal_errno);
// Reports a signal that was not sent, once the partition lock is released.
void ReportVictimSignalFailure(int pid, VictimSignal result, int signal_errno);

// The host calls this while it processes interrupts: a pending cancel of a
// victim becomes the distributed-deadlock error.
void check_deadlock_cancelation();

// On a stock server the victim's cancel is seen as it is reported: this
// emit_log_hook turns it into the distributed-deadlock error.
void InstallDeadlockCancelReport();

}  // namespace quillet
