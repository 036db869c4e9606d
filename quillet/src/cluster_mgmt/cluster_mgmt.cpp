// The cluster management component: the superuser's SQL functions that
// change the cluster's membership and addresses: attaching a node (here),
// moving a group's server to a new address and waiting for the standbys
// (update_server) and the script that re-creates the global tablespaces
// (dump).  Called only from SQL.
//
// Node attachment: a node learns, in one call, how to reach itself and every
// member already in the cluster; it records the groups and their servers,
// and every member records a server for the new node.  Also running SQL on
// a server given only by connection options.  Both send arbitrary text to
// other nodes, so both are for superusers.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "sql_runner/sql.hpp"
#include "sql_runner/sql_functions.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/reloptions.h"
#include "access/table.h"
#include "catalog/dependency.h"
#include "catalog/indexing.h"
#include "catalog/pg_depend.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_type.h"
#include "catalog/pg_user_mapping.h"
#include "commands/defrem.h"
#include "foreign/foreign.h"
#include "libpq/libpq-be-fe-helpers.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"

PGDLLEXPORT Datum attach_node_to_cluster(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(attach_node_to_cluster);
PGDLLEXPORT Datum execute_sql_srvopts(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(execute_sql_srvopts);
CRV_PG_END

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillet {

namespace {

constexpr long kMaxRgid = 4096;

void require_superuser(const char *what) {
    if (!superuser())
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("must be superuser to %s", what)));
}

// "{name=value,...}" into a list of definitions.
List *option_list(const char *text) { return untransformRelOptions(TextArrayFromString(text)); }

int compare_defnames(const ListCell *a, const ListCell *b) {
    return strcmp(static_cast<DefElem *>(lfirst(a))->defname,
                  static_cast<DefElem *>(lfirst(b))->defname);
}

// OPTIONS clause of CREATE SERVER, options sorted by name, every name and
// value quoted.
char *options_clause(List *options) {
    if (options == NIL)
        return pstrdup("");
    List *sorted = list_copy(options);
    list_sort(sorted, compare_defnames);
    StringInfoData buf;
    initStringInfo(&buf);
    appendStringInfoString(&buf, "OPTIONS (");
    bool first = true;
    ListCell *cell;
    foreach (cell, sorted) {
        auto *def = static_cast<DefElem *>(lfirst(cell));
        appendStringInfo(&buf, "%s%s %s", first ? "" : ",", quote_identifier(def->defname),
                         quote_literal_cstr(defGetString(def)));
        first = false;
    }
    appendStringInfoChar(&buf, ')');
    return buf.data;
}

char *group_server_name(int rgid) { return psprintf("quillet_rg_%d", rgid); }

void run_locally(const char *sql) { Ex(nullptr, MyRgid, sql, BCST_NO_SYNC_SCHEMA); }

[[noreturn]] void no_remote_rgid() {
    ereport(ERROR, (errmsg("could not get replication group id from remote server")));
    pg_unreachable();
}

int get_remote_rgid(List *server_options, List *user_options) {
    PGconn *conn = ConnectPgServerOpts(server_options, user_options);
    long rgid = 0;
    PG_TRY();
    {
        PGresult *res = ExSendQuery(conn, "SHOW quillet.rgid", true, false);
        if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < 1 ||
            PQgetisnull(res, 0, 0)) {
            PQclear(res);
            no_remote_rgid();
        }
        const char *value = PQgetvalue(res, 0, 0);
        char *end = nullptr;
        errno = 0;
        rgid = strtol(value, &end, 10);
        bool whole = *value != '\0' && *end == '\0' && errno == 0;
        PQclear(res);
        if (!whole)
            no_remote_rgid();
    }
    PG_FINALLY();
    {
        libpqsrv_disconnect(conn);
    }
    PG_END_TRY();
    if (rgid < 1 || rgid > kMaxRgid)
        ereport(ERROR, (errmsg("got invalid replication group id %ld from remote server", rgid)));
    return static_cast<int>(rgid);
}

// Re-attaching replaces the group's server; its user mappings go with it,
// but anything else built on it (foreign partitions above all) would be
// dropped silently, so the attach is refused while such objects exist.
void refuse_server_with_dependents(const char *srvname) {
    ForeignServer *server = GetForeignServerByName(srvname, true);
    if (server == nullptr)
        return;
    Relation depend = table_open(DependRelationId, AccessShareLock);
    ScanKeyData keys[2];
    ScanKeyInit(&keys[0], Anum_pg_depend_refclassid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(ForeignServerRelationId));
    ScanKeyInit(&keys[1], Anum_pg_depend_refobjid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(server->serverid));
    SysScanDesc scan = systable_beginscan(depend, DependReferenceIndexId, true, nullptr, 2, keys);
    int count = 0;
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext(scan))) {
        auto *dep = reinterpret_cast<Form_pg_depend>(GETSTRUCT(tuple));
        if (dep->classid != UserMappingRelationId)
            count++;
    }
    systable_endscan(scan);
    table_close(depend, AccessShareLock);
    if (count > 0)
        ereport(ERROR, (errcode(ERRCODE_DEPENDENT_OBJECTS_STILL_EXIST),
                        errmsg("cannot re-attach replication group server \"%s\"", srvname),
                        errdetail_plural("%d object depends on the server.",
                                         "%d objects depend on the server.", count, count),
                        errhint("Drop or move the objects that use the server first.")));
}

void reset_local_group() {
    run_locally("UPDATE quillet.repgroups SET srvid = NULL");
    run_locally(psprintf("INSERT INTO quillet.repgroups VALUES (%d, NULL)", MyRgid));
}

int attach_member(List *server_options, List *user_options) {
    int rgid = get_remote_rgid(server_options, user_options);
    if (rgid == MyRgid)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("cluster node has the replication group id %d of the node being "
                               "attached",
                               rgid)));
    char *srvname = group_server_name(rgid);
    const char *quoted = quote_identifier(srvname);
    refuse_server_with_dependents(srvname);
    run_locally(psprintf("DROP SERVER IF EXISTS %s CASCADE", quoted));
    run_locally(psprintf("CREATE SERVER %s FOREIGN DATA WRAPPER postgres_fdw %s", quoted,
                         options_clause(server_options)));
    ForeignServer *server = GetForeignServerByName(srvname, true);
    if (server == nullptr)
        ereport(ERROR, (errmsg("cannot get server \"%s\" which we have just created", srvname)));
    run_locally(
        psprintf("INSERT INTO quillet.repgroups VALUES (%d, %u) ON CONFLICT(id) DO UPDATE "
                 "SET srvid = %u",
                 rgid, server->serverid, server->serverid));
    run_locally(
        psprintf("SELECT quillet.create_foreign_server_mappings(%s)", quote_literal_cstr(srvname)));
    return rgid;
}

// `members` are the groups this node now knows besides itself.  Every
// member first checks that it knows the same ones, under a lock held to the
// end of the transaction: of two nodes attaching at once, the second waits
// and then finds a group it was not told about, instead of both joining
// without knowing each other.  The lock goes first, as a statement of its
// own: the member's transaction takes its snapshot only after the wait, so
// the check sees what the first node committed.
void announce_new_node(List *server_options, const char *members) {
    char *srvname = group_server_name(MyRgid);
    Bcst(nullptr, "LOCK TABLE quillet.repgroups IN SHARE ROW EXCLUSIVE MODE", 0);
    Bcst(nullptr,
         psprintf("SELECT quillet.check_attach_membership(%d, %s)", MyRgid,
                  quote_literal_cstr(members)),
         0);
    Bcst(nullptr,
         psprintf("CREATE SERVER %s FOREIGN DATA WRAPPER postgres_fdw %s",
                  quote_identifier(srvname), options_clause(server_options)),
         0);
    Bcst(nullptr,
         psprintf("INSERT INTO quillet.repgroups SELECT %d, oid FROM pg_foreign_server WHERE "
                  "srvname = %s",
                  MyRgid, quote_literal_cstr(srvname)),
         0);
    Bcst(nullptr,
         psprintf("SELECT quillet.create_foreign_server_mappings(%s)", quote_literal_cstr(srvname)),
         0);
}

void attach(FunctionCallInfo fcinfo) {
    require_superuser("attach a node to the cluster");
    if (MyRgid < 0)
        ereport(ERROR,
                (errmsg("proper replication group id not assigned to the node to attach it")));
    if (PG_ARGISNULL(1)) {
        reset_local_group();
        return;
    }
    ArrayType *nodes = PG_GETARG_ARRAYTYPE_P(1);
    if (ARR_ELEMTYPE(nodes) != TEXTOID)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("unexpected array type")));
    if (ARR_NDIM(nodes) > 1)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("wrong number of array subscripts: %d", ARR_NDIM(nodes))));
    Datum *elems;
    bool *nulls;
    int count;
    deconstruct_array_builtin(nodes, TEXTOID, &elems, &nulls, &count);
    if (count > 0 && PG_ARGISNULL(0))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("new node connection options are not set")));
    if (count > 0 && PG_ARGISNULL(2))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("new node user credentials are not set")));
    run_locally(psprintf("SELECT quillet.check_attach_unpopulated(%d)", MyRgid));
    reset_local_group();
    if (count == 0)
        return;
    List *user_options = option_list(text_to_cstring(PG_GETARG_TEXT_PP(2)));
    StringInfoData members;
    initStringInfo(&members);
    appendStringInfoChar(&members, '{');
    for (int i = 0; i < count; i++) {
        if (nulls[i])
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("cluster nodes array cannot contain NULLs")));
        int rgid = attach_member(option_list(TextDatumGetCString(elems[i])), user_options);
        appendStringInfo(&members, "%s%d", i > 0 ? "," : "", rgid);
    }
    appendStringInfoChar(&members, '}');
    announce_new_node(option_list(text_to_cstring(PG_GETARG_TEXT_PP(0))), members.data);
}

}  // namespace

}  // namespace quillet

Datum attach_node_to_cluster(PG_FUNCTION_ARGS) {
    quillet::attach(fcinfo);
    PG_RETURN_VOID();
}

Datum execute_sql_srvopts(PG_FUNCTION_ARGS) {
    quillet::require_superuser("run SQL on a server given by connection options");
    quillet::CheckArguments(fcinfo);
    quillet::ExPgServerOpts(fcinfo, quillet::option_list(text_to_cstring(PG_GETARG_TEXT_PP(0))),
                            quillet::option_list(text_to_cstring(PG_GETARG_TEXT_PP(1))),
                            text_to_cstring(PG_GETARG_TEXT_PP(2)),
                            quillet::BCST_MANUAL_EXECUTION | quillet::BCST_RETURN_ROWS);
    return static_cast<Datum>(0);
}
