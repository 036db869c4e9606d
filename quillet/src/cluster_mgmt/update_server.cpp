// quillet.update_foreign_server: moves a group's server to a new address,
// commits, and waits for the standbys to apply the change.  The change is
// committed before the wait, so a wait that runs out is reported as a
// warning on a change that was made, not as a failure.
#include "quillet.hpp"
#include "host/quillet_host.hpp"
#include "catalog/meta.hpp"
#include "sql_runner/sql_functions.hpp"

// Builds one ALTER SERVER command that sets host, port and weft_port on the foreign server of a
// replication group, runs it through SPI, and commits from inside the call. Only then does it take
// a WAL position and poll the shared walsender slots until each connected standby has applied up
// to it or the timeout runs out. Because of the commit in the middle, the call has to come from a
// non-atomic CALL outside a transaction block.
CRV_PG_BEGIN
#include "access/xact.h"
#include "access/xlog.h"
#include "executor/spi.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "replication/walsender.h"
#include "replication/walsender_private.h"
#include "storage/spin.h"
#include "utils/builtins.h"

PGDLLEXPORT Datum update_foreign_server(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(update_foreign_server);
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// Decides between SET and ADD in append_option: ALTER SERVER rejects SET for an option the server
// lacks and ADD for one it already has.
bool has_option(ForeignServer *server, const char *name) {
    ListCell *cell;
    foreach (cell, server->options)
        if (strcmp(static_cast<DefElem *>(lfirst(cell))->defname, name) == 0)
            return true;
    return false;
}

// SET when the server has the option, ADD otherwise; the value as a literal.
void append_option(StringInfo buf, ForeignServer *server, const char *name, const char *value,
                   bool first) {
    appendStringInfo(buf, "%s%s %s %s", first ? "" : ", ", has_option(server, name) ? "SET" : "ADD",
                     name, quote_literal_cstr(value));
}

// Slots with no process are skipped, so with no standby connected the answer is true at once. A
// connected sender that has reported no apply position holds 0 and counts as behind.
bool standbys_applied(XLogRecPtr position) {
    for (int i = 0; i < max_wal_senders; i++) {
        WalSnd *sender = &WalSndCtl->walsnds[i];
        // pid and apply are copied under the slot's spinlock so that they belong together; the
        // comparison waits until the lock is released.
        SpinLockAcquire(&sender->mutex);
        bool in_use = sender->pid != 0;
        XLogRecPtr applied = sender->apply;
        SpinLockRelease(&sender->mutex);
        if (in_use && applied < position)
            return false;
    }
    return true;
}

void wait_for_standbys(XLogRecPtr position, int timeout) {
    if (max_wal_senders <= 0)
        return;
    for (long tries = 0; !standbys_applied(position); tries++) {
        // Each try sleeps 100 ms, so the timeout is in seconds: 3 allows 30 sleeps. With 0 the
        // standbys are checked once and the warning follows immediately if one is behind.
        if (tries >= static_cast<long>(timeout) * 10) {
            ereport(WARNING,
                    (errmsg("timeout has expired while waiting for standbys"),
                     errdetail("The server change is committed; standbys may not have applied "
                               "it yet.")));
            return;
        }
        CHECK_FOR_INTERRUPTS();
        crv::host::limit_process_priority();
        pg_usleep(100000L);
    }
}

void update_server(FunctionCallInfo fcinfo) {
    CheckArguments(fcinfo);
    int rgid = PG_GETARG_INT32(0);
    int timeout = PG_GETARG_INT32(4);
    // Only a CALL whose context says non-atomic may commit; a missing or different context counts
    // as atomic, and PreventInTransactionBlock then raises an error.
    bool atomic = !(fcinfo->context != nullptr && IsA(fcinfo->context, CallContext) &&
                    !castNode(CallContext, fcinfo->context)->atomic);
    PreventInTransactionBlock(!atomic, "quillet.update_foreign_server()");
    // SPI_commit below is permitted only on a connection opened as non-atomic.
    int rc = SPI_connect_ext(SPI_OPT_NONATOMIC);
    if (rc != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed: %d", rc);
    bool found = false;
    Oid serverid = ServerIdByRgid(rgid, &found);
    if (!OidIsValid(serverid))
        ereport(ERROR, (errmsg("unable to update foreign server record for given replication "
                               "group %d: %s",
                               rgid, found ? "server OID not set" : "repgroup not found")));
    ForeignServer *server = GetForeignServer(serverid);
    StringInfoData sql;
    initStringInfo(&sql);
    appendStringInfo(&sql, "ALTER SERVER %s OPTIONS (", quote_identifier(server->servername));
    append_option(&sql, server, "host", text_to_cstring(PG_GETARG_TEXT_PP(1)), true);
    append_option(&sql, server, "port", psprintf("%d", PG_GETARG_INT32(2)), false);
    append_option(&sql, server, "weft_port", psprintf("%d", PG_GETARG_INT32(3)), false);
    appendStringInfoChar(&sql, ')');
    rc = SPI_execute(sql.data, false, 0);
    if (rc < 0)
        elog(ERROR, "SPI_execute failed: %d", rc);
    SPI_commit();
    SPI_finish();
    // The position is read after the commit, so that the wait looks past the server change rather
    // than at WAL written before it.
    wait_for_standbys(GetXLogWriteRecPtr(), timeout);
}

}  // namespace

}  // namespace quillet

Datum update_foreign_server(PG_FUNCTION_ARGS) {
    quillet::update_server(fcinfo);
    PG_RETURN_VOID();
}
