// The quillet.* settings: their variables and their definition at start-up.
// Settings are defined in one fixed order; the sync lists and the trace
// categories carry the check and assign hooks of settings_lists.cpp.
#include "quillet.hpp"
#include "host/quillet_host.hpp"
#include "weft/link/net.hpp"
#include "sql_runner/sql.hpp"

// Holds the process-wide variables behind the quillet.* settings and registers them with
// PostgreSQL's GUC machinery, which from then on writes configuration and SET values straight into
// them for other code to read as plain globals. DefineSettings does the registering and has to run
// while shared_preload_libraries are loading, because PostgreSQL refuses to define a
// PGC_POSTMASTER setting later. The cluster identity takes a longer path: the check hook swaps the
// value for a mask and passes the real one on as the hook's extra, the assign hook points
// cluster_uuid at that extra, and the show hook decides which of the two a caller gets.
CRV_PG_BEGIN
#include <climits>
#include "access/xact.h"
#include "miscadmin.h"
#include "utils/guc.h"
CRV_PG_END

int MyRgid = -1;
// Null until DefineSettings registers quillet.database, which stores the boot value "postgres" or
// the configured name here.
char *quillet_dbname = nullptr;
int weft_max_message = 524288;

namespace quillet {

// Not registered itself: assign_cluster_uuid points it at memory the GUC machinery owns, so
// nothing else may free it or write through it. It starts as an empty string, and the hook falls
// back to one, so readers can use it as a C string without a null test.
char *cluster_uuid = const_cast<char *>("");
// Its boot value is null as well, so it stays null until the configuration supplies one, and
// readers have to allow for that.
char *config_uuid = nullptr;
// The numeric and boolean initialisers from here on repeat the boot values passed in
// DefineSettings. Registration overwrites them with the boot or configured value, so a changed
// default has to be changed in both places.
bool enable_limit_pushdown = true;
int num_parts = 24;
bool broadcast_ddl = false;
bool sync_schema = true;
bool manual_execution = false;
int query_engine_mode = 2;
// The empty string is just a placeholder until registration; the real default is the local host
// name, which is known only at run time.
char *weft_use_ip = const_cast<char *>("");
char *weft_listen_ip = const_cast<char *>("");
int weft_use_port = 8000;
int weft_num_workers = 2;
int weft_unassigned_job_queue_size = 1024;
int weft_stream_work_mem = 16384;
bool weft_never_restart = false;
int weftworm_fetch_size = 100;
int monitor_dxact_interval = 10;
int monitor_dxact_timeout = 60;
int monitor_deadlock_interval = 2;
int monitor_trim_csnxid_map_interval = 5;
bool pre_promote_mode = false;
int plan_cache_mem = 0;
int weft_scheduler_mode = 0;
int weftroad_sched_priority = 2;
int weftworm_sched_priority = 1;
bool weft_set_affinity = false;
double weft_hello_timeout = 3.0;
int weft_flow_control = 1;
bool context_log = true;
bool weft_tracelog = false;
char *weft_tracelog_categories = nullptr;
int gt_batch_size = 65536;
bool weft_tracepoints = false;
bool weft_track_time = false;

namespace {

// Shorthand to be or-ed with other flags. It marks a setting as absent from the sample
// configuration file and does not change how a value is parsed or stored.
constexpr int kNis = GUC_NOT_IN_SAMPLE;

// The routers' shared secret: whoever reads it can pose as a node.  The
// setting's stored value (and so its reset and boot values, which
// pg_settings and pg_show_all_settings print raw to pg_read_all_settings)
// is only a mask; the real identity travels to `cluster_uuid` in the check
// hook's extra, and only a superuser's SHOW or current_setting shows it.
constexpr const char *kIdentityMask = "********";
// The variable GUC itself manages for quillet.cluster_uuid. It holds the mask or an empty string,
// so code that needs the identity has to read cluster_uuid instead.
char *cluster_uuid_stored = nullptr;

// Splits the value in two: for "abc", *newval becomes "********" and *extra becomes "abc".
// PostgreSQL may call a check hook merely to test a value, without assigning it, so this one
// leaves cluster_uuid alone. GUC keeps the extra beside the stored value and hands both back on a
// reset, so mask and identity stay paired.
bool check_cluster_uuid(char **newval, void **extra, GucSource) {
    const char *real = *newval != nullptr ? *newval : "";
    // Copied before anything else because real points into *newval, which is freed further down.
    // GUC later frees the extra itself, so it has to come from GUC's own allocator.
    char *copy = guc_strdup(LOG, real);
    // At level LOG a failed allocation returns null instead of raising, and returning false makes
    // GUC reject the value. *newval is still untouched at this point.
    if (copy == nullptr)
        return false;
    // An empty identity is stored as it is, so an unset cluster_uuid shows as empty rather than as
    // a mask that would suggest a value exists.
    if (real[0] != '\0') {
        // GUC takes ownership of *newval and frees it in time, so the mask has to be an allocated
        // copy and not the constant itself.
        char *mask = guc_strdup(LOG, kIdentityMask);
        if (mask == nullptr) {
            // *extra is not set yet, so GUC does not know about the copy and it would leak if it
            // were not released here.
            guc_free(copy);
            return false;
        }
        // Freed only once the mask exists, so a failure above leaves *newval valid. From here on
        // real dangles and only copy may be used.
        guc_free(*newval);
        *newval = mask;
    }
    *extra = copy;
    return true;
}

// The first argument is the masked string and is ignored; the identity comes from the extra. An
// assign hook must not fail, so it only moves a pointer and leaves allocation to the check hook.
void assign_cluster_uuid(const char *, void *extra) {
    cluster_uuid = extra != nullptr ? static_cast<char *>(extra) : const_cast<char *>("");
}

// Supplies the text for SHOW and current_setting.
const char *show_cluster_uuid() {
    // The order of the tests matters: superuser() may need a catalog lookup, which works only
    // inside a transaction. Outside one the caller gets the stored text, whoever it is.
    if (IsTransactionState() && superuser())
        return cluster_uuid;
    // Gives the mask when an identity is set and an empty string when none is; the null test
    // covers a call before GUC has stored anything.
    return cluster_uuid_stored != nullptr ? cluster_uuid_stored : "";
}

// The number beside a name is what lands in the variable, and the entry with the null name ends
// the table. Only 0 and 2 can be set here, and a boot value has to appear in the table because GUC
// turns the number back into a name to show it.
const struct config_enum_entry query_engine_modes[] = {
    {"none", 0, false},
    {"text", 2, false},
    {nullptr, 0, false},
};

// Tested by number wherever weft_scheduler_mode is read, so renumbering an entry means changing
// those readers and the boot value too.
const struct config_enum_entry scheduler_modes[] = {
    {"none", 0, false},
    {"fifo", 1, false},
    {nullptr, 0, false},
};

// The boot value 1 in DefineSettings selects round_robin through this table.
const struct config_enum_entry flow_control_modes[] = {
    {"none", 0, false},
    {"round_robin", 1, false},
    {"shortest_job_first", 2, false},
    {"every_shortest_job_first", 3, false},
    {nullptr, 0, false},
};

}  // namespace

// A value the configuration file gave for one of these names before registration is held by
// PostgreSQL as a placeholder, then checked and applied when the setting is defined. Check and
// assign hooks therefore already run during this function, for boot values as well.
void DefineSettings() {
    // Intervals in seconds that still fit in an int of milliseconds.
    constexpr int kMaxSeconds = 2147483;

    // The default -1 lies just below the usable ids and means that no group id is set; fill_there
    // likewise takes a negative id as no group. The id is fixed until the server restarts.
    DefineCustomIntVariable("quillet.rgid", "My replication group id", nullptr, &MyRgid, -1, -1,
                            4096, PGC_POSTMASTER, 0, nullptr, nullptr, nullptr);
    // The routers' shared secret: only a superuser reads it (see
    // check_cluster_uuid); pg_read_all_settings sees the mask.
    DefineCustomStringVariable("quillet.cluster_uuid", "UUID of the current Quillet cluster",
                               nullptr, &cluster_uuid_stored, "", PGC_POSTMASTER,
                               GUC_SUPERUSER_ONLY, check_cluster_uuid, assign_cluster_uuid,
                               show_cluster_uuid);
    DefineCustomStringVariable("quillet.config_uuid",
                               "UUID of the current PostgreSQL configuration", nullptr,
                               &config_uuid, nullptr, PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable(
        "quillet.enable_limit_pushdown",
        "Enable pushing down limit clauses through the underlying appends",
        "When on, quillet will try to push down limit clause to the subpaths of the underlying "
        "Append/MergeAppend plan node.",
        &enable_limit_pushdown, true, PGC_USERSET, 0, nullptr, nullptr, nullptr);
    // Changing it takes superuser rights or a granted SET privilege, unlike the planner switch
    // above, which any session may change.
    DefineCustomIntVariable(
        "quillet.num_parts", "Default number of sharded table partitions",
        "Sharded table will have num_parts partitions by default if num_parts is not specified "
        "in CREATE TABLE.",
        &num_parts, 24, 1, 1000, PGC_SUSET, 0, nullptr, nullptr, nullptr);
    // GUC_DISALLOW_IN_FILE keeps it out of postgresql.conf and ALTER SYSTEM, so it cannot be
    // switched on for the whole server that way.
    DefineCustomBoolVariable(
        "quillet.broadcast_ddl", "Broadcast DDL statements to all repgroups",
        "When on, quillet will broadcast to all repgroups utility statements which it supports "
        "and for which it does make sense. You can disable/enable this at any time.",
        &broadcast_ddl, false, PGC_USERSET, kNis | GUC_DISALLOW_IN_FILE, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable(
        "quillet.sync_schema",
        "Propagate all DDL touching sharded, global relations and roles to all repgroups",
        "When on, quillet will broadcast all supported utility statements touching sharded, "
        "global relations and roles to all repgroups. It is not recommended to turn this off.",
        &sync_schema, true, PGC_USERSET, kNis | GUC_DISALLOW_IN_FILE, nullptr, nullptr, nullptr);
    // The two NO_ALL flags leave it out of SHOW ALL and untouched by RESET ALL, so a session that
    // resets everything keeps its value; it has to be reset by name.
    DefineCustomBoolVariable(
        "quillet.manual_execution", "Specifies that this command was inititated manually by user",
        "When on, quillet will refuse to operate on global objects", &manual_execution, false,
        PGC_USERSET, GUC_NO_SHOW_ALL | GUC_NO_RESET_ALL | kNis | GUC_DISALLOW_IN_FILE, nullptr,
        nullptr, nullptr);
    DefineCustomEnumVariable("quillet.query_engine_mode", "Mode of query  planning/execution",
                             nullptr, &query_engine_mode, 2, query_engine_modes, PGC_USERSET, kNis,
                             nullptr, nullptr, nullptr);

    // The local host name; failing to read it stops the start.
    const char *my_name = GetMyServerName();
    // PostgreSQL keeps the boot value's pointer instead of copying the string, so my_name has to
    // stay allocated as long as the process lives. Both address settings share it.
    DefineCustomStringVariable("quillet.weft_use_ip", "Use this ip for weft identification.",
                               nullptr, &weft_use_ip, my_name, PGC_SIGHUP, 0, nullptr, nullptr,
                               nullptr);
    DefineCustomStringVariable("quillet.weft_listen_ip", "Weft will listen on this ip.", nullptr,
                               &weft_listen_ip, my_name, PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
    // The lower bound keeps out the privileged ports below 1024.
    DefineCustomIntVariable("quillet.weft_use_port", "Use this port for weft.", nullptr,
                            &weft_use_port, 8000, 1025, 65535, PGC_SIGHUP, kNis, nullptr, nullptr,
                            nullptr);
    DefineCustomIntVariable("quillet.weft_num_workers",
                            "Number of background workers allocated for distributed execution.",
                            nullptr, &weft_num_workers, 2, 1, 262143, PGC_POSTMASTER, kNis, nullptr,
                            nullptr, nullptr);
    DefineCustomIntVariable("quillet.weft_unassigned_job_queue_size",
                            "Number of unassigned jobs in a queue waiting for available worker.",
                            nullptr, &weft_unassigned_job_queue_size, 1024, 0, INT_MAX, PGC_SIGHUP,
                            kNis, nullptr, nullptr, nullptr);
    // The unit flag lets the value carry a suffix: 1MB is stored as 1048576, while a bare number
    // counts bytes. The default is 512 kB and the minimum 32 kB.
    DefineCustomIntVariable("quillet.weft_max_message", "Maximum size of weft message", nullptr,
                            &weft_max_message, 524288, 32768, INT_MAX, PGC_POSTMASTER,
                            kNis | GUC_UNIT_BYTE, nullptr, nullptr, nullptr);
    // Stored in kilobytes, so 16384 means 16 MB and the minimum 64 means 64 kB. Code turning it
    // into bytes needs 64-bit arithmetic, as the upper bound is close to 2 TB.
    DefineCustomIntVariable("quillet.weft_stream_work_mem",
                            "Sets the maximum memory to be used for weft stream workspace",
                            "This much memory can be used by each weft stream tuplestore",
                            &weft_stream_work_mem, 16384, 64, INT_MAX, PGC_USERSET,
                            kNis | GUC_UNIT_KB, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable("quillet.weft_never_restart",
                             "Do not ever restart weft or its worms and panic on unrecoverable "
                             "errors. For debug only",
                             nullptr, &weft_never_restart, false, PGC_POSTMASTER, kNis, nullptr,
                             nullptr, nullptr);
    DefineCustomIntVariable("quillet.weftworm_fetch_size", "Fetch size of weft worm", nullptr,
                            &weftworm_fetch_size, 100, 1, INT_MAX, PGC_SIGHUP, kNis, nullptr,
                            nullptr, nullptr);
    // The maximum keeps a later conversion to milliseconds inside an int: 2147483 s gives
    // 2147483000, below the limit of 2147483647, while one second more gives 2147484000 and would
    // overflow. Zero is a valid value here, so a reader must not take it for a very short
    // interval.
    DefineCustomIntVariable("quillet.monitor_dxact_interval",
                            "Interval between checking for prepared transactions",
                            "Zero value disables resolution logic", &monitor_dxact_interval, 10, 0,
                            kMaxSeconds, PGC_SIGHUP, GUC_UNIT_S, nullptr, nullptr, nullptr);
    // Unlike the intervals around it, this starts at 1: zero is rejected and cannot serve as an
    // off switch.
    DefineCustomIntVariable("quillet.monitor_dxact_timeout",
                            "Timeout of outdated prepared transactions",
                            "Prepared transactions that are older then "
                            "quillet.monitor_dxact_timeout seconds will be resolved by monitor",
                            &monitor_dxact_timeout, 60, 1, kMaxSeconds, PGC_SIGHUP, GUC_UNIT_S,
                            nullptr, nullptr, nullptr);
    DefineCustomIntVariable("quillet.monitor_deadlock_interval",
                            "Interval between checking for distributed deadlocks",
                            "Zero value disables resolution logic", &monitor_deadlock_interval, 2,
                            0, kMaxSeconds, PGC_SIGHUP, GUC_UNIT_S, nullptr, nullptr, nullptr);
    DefineCustomIntVariable("quillet.monitor_trim_csnxid_map_interval",
                            "Interval between updating xmin on all nodes in the cluster",
                            "Zero value disables updating", &monitor_trim_csnxid_map_interval, 5, 0,
                            kMaxSeconds, PGC_SIGHUP, GUC_UNIT_S, nullptr, nullptr, nullptr);
    // GUC_IS_NAME cuts the value to the length of a PostgreSQL identifier, 63 bytes in a standard
    // build, as the server does with database names.
    DefineCustomStringVariable("quillet.database",
                               "Name of the database that weft workers are going to connect to",
                               nullptr, &quillet_dbname, "postgres", PGC_POSTMASTER,
                               GUC_IS_NAME | kNis, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable("quillet.pre_promote_mode",
                             "This must never be set manually. It is only used by quilletctl "
                             "machinery for consistent promote of a replica.",
                             nullptr, &pre_promote_mode, false, PGC_SIGHUP, kNis, nullptr, nullptr,
                             nullptr);
    // Counted in bytes in an int, so the largest total is one byte short of 2 GB.
    DefineCustomIntVariable("quillet.plan_cache_mem",
                            "The maximum total size of cached plans kept by MP workers.", nullptr,
                            &plan_cache_mem, 0, 0, INT_MAX, PGC_SIGHUP, kNis | GUC_UNIT_BYTE,
                            nullptr, nullptr, nullptr);
    DefineCustomEnumVariable(
        "quillet.weft_scheduler_mode", "Enables different scheduling behavior for weft processes.",
        "Possible values: none (regular SCHED_OTHER scheduling policy), fifo "
        "(real-time SCHED_FIFO scheduling policy)",
        &weft_scheduler_mode, 0, scheduler_modes, PGC_POSTMASTER, kNis, nullptr, nullptr, nullptr);
    // 1 to 99 is the range Linux accepts for SCHED_FIFO. With the defaults weftroad has 2 and
    // weftworm 1, so under fifo a runnable weftroad preempts a weftworm on the same core; raising
    // only the other setting would reverse that.
    DefineCustomIntVariable(
        "quillet.weftroad_sched_priority", "Static scheduling priority for weftroad process.",
        "Only makes sense if quillet.weft_scheduler_mode is not 'none'.", &weftroad_sched_priority,
        2, 1, 99, PGC_POSTMASTER, kNis, nullptr, nullptr, nullptr);
    DefineCustomIntVariable(
        "quillet.weftworm_sched_priority", "Static scheduling priority for weftworm process.",
        "Only makes sense if quillet.weft_scheduler_mode is not 'none'.", &weftworm_sched_priority,
        1, 1, 99, PGC_POSTMASTER, kNis, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable(
        "quillet.weft_set_affinity", "Enable pinning weft processes to CPU cores",
        "Pin weftroad to the first available CPU core and weftworm processes "
        "to the rest CPU cores.",
        &weft_set_affinity, false, PGC_POSTMASTER, 0, nullptr, nullptr, nullptr);
    // A real number without a unit flag: 0.5 is half a second, while a value with a suffix such as
    // 500ms is rejected.
    DefineCustomRealVariable(
        "quillet.weft_hello_timeout", "Timeout (in seconds) for weft 'hello' handshake", nullptr,
        &weft_hello_timeout, 3.0, 0.1, 2147483647.0, PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
    DefineCustomEnumVariable("quillet.weft_flow_control", "Mode of weft data flow control", nullptr,
                             &weft_flow_control, 1, flow_control_modes, PGC_POSTMASTER, kNis,
                             nullptr, nullptr, nullptr);
    DefineCustomBoolVariable("quillet.context_log", "Enable more verbose contexts logging.",
                             "Will log all errors origins and weft/quillet execution contexts",
                             &context_log, true, PGC_USERSET, kNis, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable("quillet.weft_tracelog", "Enable on-demand weft tracing logs.",
                             "Will log all weft-related events based on "
                             "'quillet.weft_tracelog_categories' for new routes lifetime",
                             &weft_tracelog, false, PGC_USERSET, kNis, nullptr, nullptr, nullptr);
    // GUC_LIST_INPUT lets SET take several comma-separated items, which reach the check hook
    // joined into one string. The boot value passes through the same hook, so it has to remain a
    // list the hook accepts.
    DefineCustomStringVariable("quillet.weft_tracelog_categories",
                               "List of weft tracelog categories. Valid are: all|any, streams, "
                               "routing, events, shmem, inforeq, tuplebuf, io",
                               "", &weft_tracelog_categories, "streams, routing, events",
                               PGC_USERSET, GUC_LIST_INPUT | kNis, check_tracelog_categories,
                               assign_tracelog_categories, nullptr);
    // This variable and those of the two lists below belong to crv::host; they are only registered
    // here.
    DefineCustomBoolVariable(
        "quillet.sync_cluster_settings", "Enable cluster-wide sync of GUC options.",
        "Send all user-set options besides blacklisted to remote server with "
        "FDW/weft command",
        &crv::host::sync_cluster_settings, true, PGC_USERSET, kNis, nullptr, nullptr, nullptr);
    DefineCustomStringVariable(
        "quillet.sync_cluster_settings_blacklist",
        "Sets the blacklist of cluster-wide synced options.",
        "Note that SET only appends new values to blacklist, to remove values use RESET.",
        &crv::host::sync_cluster_settings_blacklist, kDefaultSyncBlacklist, PGC_USERSET, kNis,
        check_sync_cluster_settings_blacklist, assign_sync_cluster_settings_blacklist, nullptr);
    DefineCustomStringVariable(
        "quillet.sync_cluster_settings_forcelist",
        "Sets the forcelist of cluster-wide synced options.",
        "Note that SET only appends new values to forcelist, to remove values use RESET.",
        &crv::host::sync_cluster_settings_forcelist, kDefaultSyncForcelist, PGC_USERSET, kNis,
        check_sync_cluster_settings_forcelist, assign_sync_cluster_settings_forcelist, nullptr);
    // The amount is in bytes but carries no unit flag, so it has to be written as a bare number:
    // 65536 works and 64kB is rejected.
    DefineCustomIntVariable(
        "quillet.gt_batch_size", "The batch size for global tables DML operations (bytes)",
        "Sets the amount of memory allocated for temporarily storing data "
        "before it is sent to other nodes.",
        &gt_batch_size, 65536, 1000, INT_MAX, PGC_USERSET, kNis, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable("quillet.weft_tracepoints",
                             "Enable tracing of queries passing through the weft pipeline", nullptr,
                             &weft_tracepoints, false, PGC_USERSET, 0, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable("quillet.weft_track_time",
                             "Enable tracking time of eventfd syscalls and event loop calbacks "
                             "in the weftroad process",
                             nullptr, &weft_track_time, false, PGC_SIGHUP, 0, nullptr, nullptr,
                             nullptr);
    DefineRemotePartSettings();
}

}  // namespace quillet
