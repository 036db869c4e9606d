// Values for the rows a sharded or global table already holds when a serial
// column is added to it.  They all come from this node's blocks of the new
// global sequence: another group reserves blocks through sessions of its
// own, which do not see the sequence before this transaction commits.
#include "quillet.hpp"
#include "ddl/create_table.hpp"
#include "foreign_servers/foreign.hpp"
#include "catalog/meta.hpp"
#include "pgfdw/pgfdw.hpp"
#include "sequences/sequence_ddl.hpp"
#include "sql_runner/sql.hpp"
#include "ddl/statement_handlers.hpp"

CRV_PG_BEGIN
#include "catalog/pg_class.h"
#include "catalog/pg_inherits.h"
#include "executor/spi.h"
#include "foreign/foreign.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
CRV_PG_END

#include <cinttypes>

namespace quillet {

namespace {

struct Target {
    const char *table;     // quoted schema.name
    const char *column;    // quoted
    const char *sequence;  // literal
};

// The name a foreign partition has on the group that holds it.
const char *remote_table(ForeignTable *table, Oid relid) {
    char *nspname = get_namespace_name(get_rel_namespace(relid));
    char *relname = get_rel_name(relid);
    ApplyRemoteNameOptions(table, &nspname, &relname);
    return quote_qualified_identifier(nspname, relname);
}

void fill_here(const Target &target) {
    Ex(nullptr, MyRgid,
       psprintf("UPDATE %s SET %s = nextval(%s::regclass) WHERE %s IS NULL", target.table,
                target.column, target.sequence, target.column),
       0);
}

int64 count_unfilled(PGconn *conn, const Target &target) {
    char *sql = psprintf("SELECT count(*) FROM %s WHERE %s IS NULL", target.table, target.column);
    PGresult *res = ExSendQuery(conn, sql, true, false);
    if (PQresultStatus(res) != PGRES_TUPLES_OK)
        pgfdw_report_error(ERROR, res, conn, true, sql);
    long long count = -1;
    char tail;
    bool ok = PQntuples(res) == 1 && !PQgetisnull(res, 0, 0) &&
              sscanf(PQgetvalue(res, 0, 0), "%lld%c", &count, &tail) == 1 && count >= 0;
    PQclear(res);
    if (!ok)
        ereport(ERROR,
                (errcode(ERRCODE_INTERNAL_ERROR), errmsg("unexpected row count from \"%s\"", sql)));
    return count;
}

// "{v1,v2,...}": `count` values of the sequence, taken here.
char *take_values(const Target &target, int64 count) {
    MemoryContext caller = CurrentMemoryContext;
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    char *query = psprintf(
        "SELECT array_agg(nextval(%s::regclass))::text"
        " FROM generate_series(1, %" PRId64 ")",
        target.sequence, count);
    if (SPI_execute(query, false, 0) != SPI_OK_SELECT || SPI_processed != 1)
        elog(ERROR, "could not take values of sequence %s", target.sequence);
    char *values = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
    char *result = MemoryContextStrdup(caller, values);
    SPI_finish();
    return result;
}

// A partition on another group: its rows are numbered there with values
// taken here, matched to the rows by their position in one scan.
void fill_there(Oid serverid, const Target &target) {
    int rgid = RgidByServerId(serverid);
    if (rgid < 0)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("partition %s is not on a replication group", target.table)));
    UserMapping *user = GetUserMapping(GetUserId(), serverid);
    PGconn *conn = GetConnection(user, false, nullptr, true);
    int64 count = count_unfilled(conn, target);
    if (count == 0)
        return;
    char *values = take_values(target, count);
    Ex(nullptr, rgid,
       psprintf("UPDATE %s AS t SET %s = v.value FROM (SELECT tableoid AS rel, ctid AS tid,"
                " row_number() OVER () AS n FROM %s WHERE %s IS NULL) AS r"
                " JOIN unnest(%s::int8[]) WITH ORDINALITY AS v(value, n) ON v.n = r.n"
                " WHERE t.tableoid = r.rel AND t.ctid = r.tid",
                target.table, target.column, target.table, target.column,
                quote_literal_cstr(values)),
       0);
    pfree(values);
}

}  // namespace

void FillSerialColumn(Oid relid, const char *column, const char *sequence) {
    int relkind = QletRelKindOf(relid);
    Target target = {quote_qualified_identifier(get_namespace_name(get_rel_namespace(relid)),
                                                get_rel_name(relid)),
                     quote_identifier(column), quote_literal_cstr(sequence)};
    if (relkind == RELKIND_GLOBAL) {
        // Numbered here; the rows are shipped with their keys, so every
        // copy holds the same values.
        fill_here(target);
        return;
    }
    if (relkind != RELKIND_SHARDED)
        return;  // a table being created has no rows yet
    // The table is locked already; a partition's own partitions are filled
    // through it.
    ListCell *cell;
    foreach (cell, find_inheritance_children(relid, NoLock)) {
        Oid part = lfirst_oid(cell);
        if (get_rel_relkind(part) == RELKIND_FOREIGN_TABLE) {
            ForeignTable *table = GetForeignTable(part);
            target.table = remote_table(table, part);
            fill_there(table->serverid, target);
        } else {
            target.table = quote_qualified_identifier(get_namespace_name(get_rel_namespace(part)),
                                                      get_rel_name(part));
            fill_here(target);
        }
    }
}

}  // namespace quillet
