// The SQL functions that keel's callback executors run on cluster events:
// each posts the event into the keel event memory and wakes the pooler with
// SIGHUP.  They run only for keel's callback executor or a superuser, and an
// event about a node keel does not list is logged and dropped.
#include "host/pg.hpp"

// Turns cluster notifications from keel into records the pooler can pick up. The four SQL entry
// points go through internal__post and differ in the event type, the function name used in
// messages and whether a host is expected. That function checks the caller, then the arguments,
// then the node against keel.nodes_v, and only then stores the event in shared memory and signals
// the pid published there. The event is stored before the signal, so the woken process finds it in
// place. Failures are raised as ERROR, while an unknown node ends the call with a warning.
CRV_PG_BEGIN
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "utils/builtins.h"
CRV_PG_END

#include <signal.h>
#include <string.h>

#include "extension/wd_keel_shmem.hpp"

extern "C" {
PGDLLEXPORT Datum wd_keel_callback_leader_changed(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum wd_keel_callback_leader_is_rw(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum wd_keel_callback_node_added(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum wd_keel_callback_node_removed(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(wd_keel_callback_leader_changed);
PG_FUNCTION_INFO_V1(wd_keel_callback_leader_is_rw);
PG_FUNCTION_INFO_V1(wd_keel_callback_node_added);
PG_FUNCTION_INFO_V1(wd_keel_callback_node_removed);
}

namespace {

// Compared by strcmp with the worker's bgw_type, so it has to match that string exactly, case and
// spaces included.
constexpr const char *k_executor_type = "Keel Callback executor";

// keel's callback executor, or a superuser (an operator replaying an event).
void internal__require_caller(const char *function) {
    if (superuser())
        return;
    // MyBgworkerEntry is NULL in an ordinary client backend, so it is tested before its type is
    // read; such a session can pass only through the superuser test above.
    if (MyBgworkerEntry && strcmp(MyBgworkerEntry->bgw_type, k_executor_type) == 0)
        return;
    ereport(ERROR,
            (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
             errmsg("permission denied for function %s", function),
             errdetail("Only keel's callback executor and superusers may post cluster events.")));
}

// The SQL functions are not created as STRICT, so a NULL argument reaches the C code and has to be
// refused before a PG_GETARG macro reads it.
void internal__require_arg(FunctionCallInfo fcinfo, int index, const char *message) {
    if (PG_ARGISNULL(index))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("%s", message)));
}

// keel lists the node with this id under this host.
bool internal__node_known(int32 id, const char *host) {
    if (SPI_connect() != SPI_OK_CONNECT)
        ereport(ERROR, (errmsg("couldn't connect via SPI")));
    Oid types[2] = {INT4OID, TEXTOID};
    Datum values[2] = {Int32GetDatum(id), CStringGetTextDatum(host)};
    // Id and host travel as parameters, so the host text needs no quoting. The query is read-only
    // with a limit of one row, so SPI_processed ends up as 0 or 1.
    int rc = SPI_execute_with_args("SELECT 1 FROM keel.nodes_v WHERE id = $1 AND host = $2", 2,
                                   types, values, NULL, true, 1);
    if (rc != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("failed to read keel's nodes: %s", SPI_result_code_string(rc))));
    // Taken before SPI_finish, which puts back the caller's SPI_processed.
    bool known = SPI_processed > 0;
    SPI_finish();
    return known;
}

// An ERROR raised here does not take back the event: it is already in shared memory, which a
// transaction abort does not undo.
void internal__try_send_signal_to_wendrel(wd_keel_events *events) {
    static const char *const where = "internal__try_send_signal_to_wendrel";
    int32_t pid = wd_keel_shmem_get_wendrel_pid(events);
    if (pid == WD_KEEL_INVALID_PID)
        ereport(
            ERROR,
            (errmsg("%s: invalid wendrel pid in shmem. Perhaps Wendrel didn't started up", where)));
    if (kill(pid, SIGHUP) != 0)
        ereport(ERROR, (errmsg("%s: failed to send signal to Wendrel.", where)));
}

Datum internal__post(FunctionCallInfo fcinfo, int32_t type, const char *function, bool with_host) {
    internal__require_caller(function);
    ereport(LOG,
            (errmsg(type == WD_KEEL_EVENT_NODE_ADDED ? "Node added callback for Wendrel is called"
                    : type == WD_KEEL_EVENT_NODE_REMOVED
                        ? "Node removed callback for Wendrel is called"
                        : "Leader changed callback for Wendrel is called")));
    internal__require_arg(fcinfo, 0, "id cannot be null");
    wd_keel_event event;
    // Fields that this call does not fill stay zero instead of holding stack contents when the
    // record goes to shared memory.
    memset(&event, 0, sizeof event);
    event.type = type;
    if (with_host) {
        internal__require_arg(fcinfo, 1, "host cannot be null");
        internal__require_arg(fcinfo, 2, "port cannot be null");
        event.id = PG_GETARG_INT32(0);
        char *host = text_to_cstring(PG_GETARG_TEXT_PP(1));
        strlcpy(event.host, host, sizeof event.host);
        if (!internal__node_known(event.id, host)) {
            ereport(WARNING, (errmsg("%s: keel lists no node %d at host \"%s\"; event ignored",
                                     function, event.id, host)));
            PG_RETURN_VOID();
        }
    }
    // NULL when the start-up hook that creates the segment did not run in this server.
    wd_keel_events *events = wd_keel_shmem_get();
    if (!events)
        ereport(ERROR,
                (errmsg("Could not find Wendrel's shmem struct for keel callbacks. Run Wendrel or "
                        "remove the callback.")));
    wd_keel_shmem_add_event(events, &event);
    internal__try_send_signal_to_wendrel(events);
    PG_RETURN_VOID();
}

}  // namespace

Datum wd_keel_callback_leader_changed(PG_FUNCTION_ARGS) {
    return internal__post(fcinfo, WD_KEEL_EVENT_LEADER_CHANGED, "wendrel_cb_v1_leader_changed",
                          true);
}

Datum wd_keel_callback_leader_is_rw(PG_FUNCTION_ARGS) {
    return internal__post(fcinfo, WD_KEEL_EVENT_LEADER_IS_RW, "wendrel_cb_v1_leader_is_rw", true);
}

// The SQL function has a fourth argument, mode, which internal__post does not read.
Datum wd_keel_callback_node_added(PG_FUNCTION_ARGS) {
    return internal__post(fcinfo, WD_KEEL_EVENT_NODE_ADDED, "wendrel_cb_v1_node_added", true);
}

Datum wd_keel_callback_node_removed(PG_FUNCTION_ARGS) {
    // with_host is false because this SQL function takes only an id. That also skips the lookup in
    // keel.nodes_v, so the event is posted even when keel no longer lists the node.
    return internal__post(fcinfo, WD_KEEL_EVENT_NODE_REMOVED, "wendrel_cb_v1_node_removed", false);
}
