// ALTER SYSTEM from the keel worker.  The statement is built as a tree, so a
// value is never parsed as SQL, and goes through the server's own writer of
// postgresql.auto.conf, which validates it and quotes it for the file.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/xact.h"
#include "catalog/pg_database.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/parsenodes.h"
#include "postmaster/bgworker.h"
#include "storage/procsignal.h"
#include "tcop/tcopprot.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/timestamp.h"
CRV_PG_END

#include <csignal>
#include <cstring>

#include "host/keel_ha.hpp"
#include "basics/log.hpp"
#include "basics/shmem.hpp"
#include "server/alter_system.hpp"

namespace keel {

namespace {

bool connected = false;

A_Const *string_const(const char *text) {
    A_Const *c = makeNode(A_Const);
    c->val.sval.type = T_String;
    c->val.sval.sval = pstrdup(text);
    c->location = -1;
    return c;
}

// One constant per item of a list setting (blanks around items dropped), or
// the whole value.
List *value_args(const char *value, bool list) {
    if (!list)
        return list_make1(string_const(value));
    List *args = NIL;
    char *copy = pstrdup(value);
    for (char *item = strtok(copy, ","); item != nullptr; item = strtok(nullptr, ",")) {
        while (*item == ' ')
            item++;
        size_t len = strlen(item);
        while (len > 0 && item[len - 1] == ' ')
            item[--len] = '\0';
        if (len > 0)
            args = lappend(args, string_const(item));
    }
    return args;
}

// Without a database only the shared catalogs' heaps can be read: their
// indexes are not loaded.
Oid find_database(const char *name) {
    Oid oid = InvalidOid;
    StartTransactionCommand();
    (void)GetTransactionSnapshot();
    Relation rel = table_open(DatabaseRelationId, AccessShareLock);
    TableScanDesc scan = table_beginscan_catalog(rel, 0, nullptr);
    while (HeapTuple tup = heap_getnext(scan, ForwardScanDirection)) {
        auto *db = reinterpret_cast<Form_pg_database>(GETSTRUCT(tup));
        if (strcmp(NameStr(db->datname), name) == 0)
            oid = db->oid;
    }
    table_endscan(scan);
    table_close(rel, AccessShareLock);
    CommitTransactionCommand();
    return oid;
}

}  // namespace

void keel_connect_catalogs() {
    crv::host::keel_allow_database_connection();
    pqsignal(SIGINT, StatementCancelHandler);
    pqsignal(SIGUSR1, procsignal_sigusr1_handler);
    pqsignal(SIGFPE, FloatExceptionHandler);
    BackgroundWorkerInitializeConnection(nullptr, nullptr, 0);
    Oid oid = find_database("keel_db");
    MemoryContextSwitchTo(TopMemoryContext);
    keel_shared->keel_db_oid = oid;
    connected = true;
    KEEL_MSG(LOG, "connected to the catalogs; keel_db %s", OidIsValid(oid) ? "found" : "absent");
}

bool keel_catalogs_connected() { return connected; }

bool keel_db_present() {
    if (!connected)
        return false;
    // keel_db may be created after the worker connected: looked for again,
    // at most every ten seconds.
    static TimestampTz next_look = 0;
    if (!OidIsValid(keel_shared->keel_db_oid) && GetCurrentTimestamp() >= next_look) {
        next_look = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), 10000);
        keel_shared->keel_db_oid = find_database("keel_db");
    }
    return OidIsValid(keel_shared->keel_db_oid);
}

bool keel_perform_alter_system_set(const char *name, const char *value, bool list) {
    KEEL_MSG(LOG, "%s(\"%s\", \"%s\") called", "keel_perform_alter_system_set", name, value);
    if (!connected) {
        KEEL_MSG(WARNING, "failed to ALTER SYSTEM: the server is not consistent yet");
        return false;
    }
    MemoryContext cxt = CurrentMemoryContext;
    bool ok = true;
    StartTransactionCommand();
    PG_TRY();
    {
        VariableSetStmt *set = makeNode(VariableSetStmt);
        set->kind = VAR_SET_VALUE;
        set->name = pstrdup(name);
        set->args = value_args(value, list);
        AlterSystemStmt *stmt = makeNode(AlterSystemStmt);
        stmt->setstmt = set;
        AlterSystemSetConfigFile(stmt);
        CommitTransactionCommand();
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        EmitErrorReport();
        FlushErrorState();
        AbortCurrentTransaction();
        KEEL_MSG(WARNING, "failed to ALTER SYSTEM");
        ok = false;
    }
    PG_END_TRY();
    MemoryContextSwitchTo(cxt);
    return ok;
}

bool keel_reload_postgres_conf() {
    if (kill(PostmasterPid, SIGHUP) != 0) {
        KEEL_MSG(WARNING, "failed to send signal to postmaster: %m");
        return false;
    }
    return true;
}

}  // namespace keel
