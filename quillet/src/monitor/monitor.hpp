// The monitor workers: three periodic maintenance tasks, each in a
// background worker of its own that ticks once a second and runs its
// routine every `interval` ticks.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "postgres.h"
#include "utils/memutils.h"

PGDLLEXPORT void QuilletMonitorMain(Datum main_arg);
CRV_PG_END

namespace quillet {

struct MonitorTask {
    void (*register_cb)();  // in the postmaster at registration, or null
    void (*start_cb)();     // in the worker once connected, or null
    void (*routine)();      // the periodic routine
    const char *name;       // worker name and type; error context of the routine
    int *interval;          // period in ticks; 0 switches the routine off
    MemoryContext context;  // the worker's own, reset after every tick
};

// Called once at start-up in the postmaster.
void RegisterMonitorWorkers();

// The memory contexts of the resolver and the deadlock detector.
MemoryContext GetDxactMonitorContext();
void SetDxactMonitorContext(MemoryContext context);
MemoryContext GetDeadlockMonitorContext();
void SetDeadlockMonitorContext(MemoryContext context);

// The routines (one file each).
void MonitorResolveOutdatedPrepXacts();
void DxactMonitorStart();
void csn_trimmer_routine();
void MonitorDeadlockDetector();
void DeadlockMonitorRegister();

// A routine's failure that it survives: logged as a WARNING (or `elevel`)
// without statement and context, the transaction aborted and a new one with
// a fresh snapshot started when `restart` is set, an error counted.  Call it
// from the PG_CATCH block of the routine's error trap.  `detail`, when
// given, says what the failure leaves undone.
void MonitorRecoverFromError(MemoryContext context, int elevel, const char *prefix, bool restart,
                             const char *detail = nullptr);

}  // namespace quillet
