// The host's high-availability interface as keel sees it, and the stand-ins
// that drive it on stock PostgreSQL 17.  Hooks that stock PostgreSQL can fire
// are wired to a real mechanism here; the others exist as variables that keel
// sets and tests call directly.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlogdefs.h"
#include "nodes/parsenodes.h"
#include "port/atomics.h"
#include "postmaster/bgworker.h"
CRV_PG_END

extern "C" {

// Hook types of the host's interface.
typedef void (*ConsistencyReached_hook_type)(void);
typedef bool (*CanApplyWal_hook_type)(void *record_header, void *reader_state);
typedef bool (*DoResetApplyPtr_hook_type)(void);
typedef bool (*PreAlterSystem_hook_type)(const char *name);
typedef bool (*PrestartupExitCondition_hook_type)(void);
typedef bool (*WalrcvStartBlock_hook_type)(void);
typedef void (*TimelineDivergenceDetected_hook_type)(void *history_entry, TimeLineID tli,
                                                     XLogRecPtr lsn);
typedef void (*WalrcvTimelineDivergence_hook_type)(void *local_entry, void *primary_entry);
typedef void (*CheckPointComplete_hook_type)(XLogRecPtr redo);
typedef bool (*RefereeShouldExclude_hook_type)(const char *referee_option, const char *path,
                                               const char *entry);
typedef bool (*AllowDecreaseTheParameter_hook_type)(void);
typedef const char *(*GetPrimaryConnInfo_hook_type)(void);
typedef const char *(*GetPrimarySlotName_hook_type)(void);
typedef const char *(*GetSyncRepStandbyNames_hook_type)(void);
typedef const void *(*GetSyncRepConfig_hook_type)(void);
typedef void (*keel_hb_callback_type)(const char *data, Size prefix_size, Size message_size);

extern ConsistencyReached_hook_type ConsistencyReached_hook;
extern CanApplyWal_hook_type CanApplyWal_hook;
extern DoResetApplyPtr_hook_type DoResetApplyPtr_hook;
extern PreAlterSystem_hook_type PreAlterSystem_hook;
extern PrestartupExitCondition_hook_type PrestartupExitCondition_hook;
extern WalrcvStartBlock_hook_type WalrcvStartBlock_hook;
extern TimelineDivergenceDetected_hook_type TimelineDivergenceDetected_hook;
extern WalrcvTimelineDivergence_hook_type WalrcvTimelineDivergence_hook;
extern CheckPointComplete_hook_type CheckPointComplete_hook;
extern RefereeShouldExclude_hook_type RefereeShouldExclude_hook;
extern AllowDecreaseTheParameter_hook_type AllowDecreaseTheParameter_hook;
extern GetPrimaryConnInfo_hook_type GetPrimaryConnInfo_hook;
extern GetPrimarySlotName_hook_type GetPrimarySlotName_hook;
extern GetSyncRepStandbyNames_hook_type GetSyncRepStandbyNames_hook;
extern GetSyncRepConfig_hook_type GetSyncRepConfig_hook;
extern keel_hb_callback_type keel_hb_callback;

// Called by the host at every interrupt check; nothing to limit here.
void limit_process_priority(void);

}  // extern "C"

namespace crv::host {

// The host's start time 3 (before the start-up process).  Stock PostgreSQL
// starts such a worker at postmaster start with shared-memory access only.
inline constexpr BgWorkerStartTime kBgWorkerStartBeforeStartup = BgWorkerStart_PostmasterStart;

// Wraps the logical-message redo routine so that the start-up process hands
// every replayed logical message to keel_hb_callback.  Call from _PG_init.
void keel_install_walmsg_redo();

// Asks PreAlterSystem_hook before ALTER SYSTEM changes a parameter (a NULL
// name for RESET ALL), as the host's ALTER SYSTEM does.  Stock PostgreSQL has
// no such point: keel's own ProcessUtility hook calls this for every ALTER
// SYSTEM statement before passing it on.
void keel_ask_pre_alter_system(const AlterSystemStmt *stmt);

// A worker registered before the start-up process may not ask for a database
// connection at registration; it sets the flag on its own entry and then
// connects.
void keel_allow_database_connection();

// Checkpoint-complete and consistency-reached are polled from stock state by
// the keel worker once per loop pass; this fires the two hooks on a change.
void keel_poll_recovery_events();

// Publishes the managed replication settings: writes them to
// "pg_keel/keel.replication.conf" (temporary file, fsync, rename) when they
// differ from what the file holds, then asks the postmaster to reload.  An
// empty conninfo keeps the WAL receiver from starting.  Returns false and logs
// a WARNING when the file cannot be written.
bool keel_publish_replication_settings(const char *primary_conninfo, const char *slot_name,
                                       const char *sync_standby_names);

// Adds the include line for that file to postgresql.conf when it is missing.
void keel_include_replication_settings();

// Called in the postmaster before the start-up process is forked: empties the
// conninfo and slot name in that file (other lines stay) and in the
// postmaster's own settings, so no WAL receiver starts from whatever source
// the node had before this start.  Raises an ERROR when the file cannot be
// rewritten, since a later reload would bring the old source back.
void keel_clear_replication_source();

// Recognises the stock messages of the start-up process and the WAL receiver
// that stand for timeline divergence and removed WAL, and calls
// TimelineDivergenceDetected_hook / WalrcvTimelineDivergence_hook or raises
// the WAL-missing flag.  Call from _PG_init.
void keel_install_log_signals();

// The WAL receiver's WAL-missing flag lives in keel's shared state; keel points
// this at it when it attaches.
extern pg_atomic_uint32 *keel_wal_missing_flag;

// Reads and clears the WAL-missing flag.
bool keel_wal_missing_test_and_clear();

// The synchronous_standby_names text stock PostgreSQL accepts: the "MIN m"
// keyword of relaxed synchronous replication is left out.  palloc'd.
char *keel_stock_sync_standby_names(const char *text);

}  // namespace crv::host
