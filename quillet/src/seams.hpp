// The entry points through which the library's start-up (quillet.cpp), its
// shared-memory set-up and its transaction callbacks reach the subsystems
// built on the sharding core: the DDL router, the SQL runner, limit
// pushdown, global sequences, tablespace preparation, the monitors and the
// weft transport.  Each is defined in the subsystem that owns it; this header
// only gathers them, so the start-up and the callbacks need not include
// every subsystem's own header.
#pragma once

namespace quillet {

// -- start-up: hooks, in the order they are installed -------------------------
void InstallRoutingHooks();       // object access, ProcessUtility, post-parse, planner
void InstallLimitPushdownHook();  // create_upper_paths_hook
void InstallSequenceHooks();      // host sequence init / nextval hooks
void InstallPreCreateTablespaceHook();
void InstallStockFdwHooks();             // executor start/end: postgres_fdw's remote transactions
void InstallReplicaRoleHook();           // executor start: global-table writes in replica role
void InstallRemotePartWriteHook();       // executor start: global-table writes inside a remote part
void RegisterLogicalWorkerWriteCheck();  // commit of logical replication's workers

// -- start-up: workers and registrations --------------------------------------
void RegisterMonitorWorkers();
void RegisterWeftTransport();  // transport registration into postgres_fdw
void RegisterWeftRouterWorker();
void RegisterWeftExecutorWorkers();

// -- shared memory of the transport --------------------------------------------
void WeftShmemRequest();
void WeftShmemStartup();

// -- per-statement state of the DDL router and the SQL runner -------------------
void ResetRoutingState();
void ResetBroadcastInProgress();
void ClearRemoteDDLProcessing();
void ResetUtilityScript();
bool IsBroadcastInProgress();  // a DDL broadcast runs in this backend

// -- weft streams of this backend -------------------------------------------------
void ResetStreamLevel();
void SetStreamLevel(unsigned level);
void IncrementStreamLevel();
void DecrementStreamLevel();
void StreamXactAbortCallback();
void StreamWarnIfSubscribed();
void StreamReceiverPoll();
bool WeftBackendAttached();   // either queue handle of this backend is set
bool WeftBenchmarkRunning();  // a transport benchmark runs in this backend

}  // namespace quillet
