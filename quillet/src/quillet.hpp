// Shared declarations of the sharding library: the variables behind its
// settings, the memory contexts made at start-up and the start-up steps that
// the library's files provide.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "utils/guc.h"
#include "utils/memutils.h"

// Exported data symbols: other modules of the host read them by name.
extern PGDLLEXPORT int MyRgid;
extern PGDLLEXPORT char *quillet_dbname;
extern PGDLLEXPORT int weft_max_message;
CRV_PG_END

struct config_generic;  // utils/guc_tables.h

namespace quillet {

// Version of this library; the installed extension must carry the same.
inline constexpr const char *kLibraryVersion = "0.2.82";

// -- settings (defined in settings.cpp, in the order of their table) ---------
extern char *cluster_uuid;
extern char *config_uuid;
extern bool enable_limit_pushdown;
extern int num_parts;
extern bool broadcast_ddl;
extern bool sync_schema;
extern bool manual_execution;
extern int query_engine_mode;
extern char *weft_use_ip;
extern char *weft_listen_ip;
extern int weft_use_port;
extern int weft_num_workers;
extern int weft_unassigned_job_queue_size;
extern int weft_stream_work_mem;
extern bool weft_never_restart;
extern int weftworm_fetch_size;
extern int monitor_dxact_interval;
extern int monitor_dxact_timeout;
extern int monitor_deadlock_interval;
extern int monitor_trim_csnxid_map_interval;
extern bool pre_promote_mode;
extern int plan_cache_mem;
extern int weft_scheduler_mode;
extern int weftroad_sched_priority;
extern int weftworm_sched_priority;
extern bool weft_set_affinity;
extern double weft_hello_timeout;
extern int weft_flow_control;
extern bool context_log;
extern bool weft_tracelog;
extern char *weft_tracelog_categories;
extern int gt_batch_size;
extern bool weft_tracepoints;
extern bool weft_track_time;

// Boot values of the sync lists: settings of the host that are always copied
// to remote sessions, and those never copied (the sync settings themselves,
// the session's identity and its transaction characteristics).
inline constexpr const char *kDefaultSyncBlacklist =
    "quillet.sync_cluster_settings, quillet.sync_cluster_settings_blacklist, role, datestyle, "
    "extra_float_digits, quillet.sync_schema, quillet.broadcast_ddl, transaction_isolation, "
    "transaction_read_only, default_transaction_read_only, default_transaction_isolation, "
    "application_name, quillet.query_engine_mode, client_encoding";
inline constexpr const char *kDefaultSyncForcelist = "timezone, intervalstyle";

// Defines every quillet.* setting (postmaster, once).
void DefineSettings();

// -- check and assign hooks of the list settings (settings_lists.cpp) --------
bool check_tracelog_categories(char **newval, void **extra, GucSource source);
void assign_tracelog_categories(const char *newval, void *extra);
bool check_sync_cluster_settings_blacklist(char **newval, void **extra, GucSource source);
bool check_sync_cluster_settings_forcelist(char **newval, void **extra, GucSource source);
void assign_sync_cluster_settings_blacklist(const char *newval, void *extra);
void assign_sync_cluster_settings_forcelist(const char *newval, void *extra);
// Address of a setting's variable: the key of the sync-list hashes.
void *SettingVariableAddress(struct config_generic *record);

// -- memory contexts made at start-up ----------------------------------------
// Per-transaction records of the foreign servers a transaction relies on.
extern MemoryContext TransactionServersCacheContext;
// The transport's long-lived context (host-name cache among others).
extern MemoryContext DPGMemoryContext;

void CreateTransactionServersCacheContext();
void CreateExchangeMemoryContext();

// -- weft addresses resolved once at start-up (network byte order) -----------
extern uint32 WeftIdentityAddress;
extern uint32 WeftListenAddress;

}  // namespace quillet
