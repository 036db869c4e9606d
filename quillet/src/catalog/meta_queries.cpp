// Catalog questions answered by SQL over schema quillet and the server's own
// catalogs: partitions of a sharded table, colocation, types used by
// distributed tables and the column list of a relation.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "weft/tracelog.hpp"

// Runs read-only SQL through SPI and turns the rows into C values. SPI_connect switches to a
// memory context that SPI_finish frees, so the functions that return a list or a string note the
// caller's context first and copy their results into it. The two yes/no questions share one helper
// that insists on a non-null boolean. Failures are raised as errors without calling SPI_finish,
// which leaves the connection to the server's abort processing.
CRV_PG_BEGIN
#include "access/table.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/snapmgr.h"
CRV_PG_END

#include <cstdio>
#include <cstring>

namespace quillet {

namespace {

void spi_connect() {
    int rc = SPI_connect();
    if (rc != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed: %d", rc);
}

char *copy_or_null(const char *s) { return s == nullptr ? nullptr : pstrdup(s); }

// Runs a query with OID parameters that must answer exactly one non-NULL
// boolean.
bool single_bool(const char *what, const char *query, int nargs, Oid *argtypes, Datum *args) {
    spi_connect();
    bool pushed = false;
    // A read-only SPI query runs under the active snapshot instead of taking its own, so one is
    // pushed when the caller has none. Only a snapshot pushed here is popped again; the caller's
    // stays in place.
    if (!ActiveSnapshotSet()) {
        PushActiveSnapshot(GetTransactionSnapshot());
        pushed = true;
    }
    // The null pointer says that no parameter is null, true asks for read-only execution, and 1
    // stops after the first row. The row check below therefore catches an empty answer, while a
    // longer one would be cut to one row.
    int rc = SPI_execute_with_args(query, nargs, argtypes, args, nullptr, true, 1);
    if (rc != SPI_OK_SELECT)
        elog(ERROR, "SPI_execute_with_args failed: %d", rc);
    if (SPI_tuptable == nullptr || SPI_processed != 1)
        elog(ERROR,
             "Failed \"tuptable != NULL && numrows == 1\": %s: query should return exactly one "
             "row: tuptable = %p, numrows = %d; File: \"%s\", Line: %d, PID: %d",
             what, static_cast<void *>(SPI_tuptable), static_cast<int>(SPI_processed), __FILE__,
             __LINE__, MyProcPid);
    bool is_null;
    Datum d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &is_null);
    if (is_null)
        elog(ERROR,
             "Failed \"!is_null\": %s: query result cannot be NULL; File: \"%s\", Line: %d, "
             "PID: %d",
             what, __FILE__, __LINE__, MyProcPid);
    // A boolean is passed by value, so the result outlives the tuple table that SPI_finish frees.
    bool result = DatumGetBool(d);
    if (pushed)
        PopActiveSnapshot();
    SPI_finish();
    return result;
}

}  // namespace

List *GetLocalPartitions(Oid relid) {
    // Without an active snapshot nothing is read and the answer is NIL, the same as for a table
    // that has no rows in quillet.parts.
    if (!ActiveSnapshotSet())
        return NIL;
    MemoryContext caller = CurrentMemoryContext;
    Relation rel = table_open(relid, AccessShareLock);
    spi_connect();

    // The recursion starts from the table's rows in quillet.parts with subpart false and adds
    // their descendants from pg_inherits, at any depth, with subpart true and the rgid of the part
    // above them. A part p of group 2 with partitions p1 and p2 gives three rows, all with rgid 2,
    // and only p has subpart false. The rows come in no set order.
    char *query = psprintf(
        "WITH RECURSIVE inh(inhrelid, subpart, rgid) AS    (SELECT partrelid, false, rgid     "
        "FROM quillet.parts p where p.rel = %d    UNION ALL SELECT i.inhrelid, true as subpart, "
        "inh.rgid FROM pg_inherits i, inh WHERE i.inhparent = inh.inhrelid) SELECT "
        "n.nspname, c.relname, c.relkind, inh.subpart, inh.rgid FROM pg_class c JOIN inh ON "
        "c.oid=inh.inhrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace",
        relid);
    int rc = SPI_execute(query, true, 0);
    if (rc < 0)
        elog(ERROR, "SPI_exec failed: %d", rc);

    List *result = NIL;
    for (uint64 i = 0; i < SPI_processed; i++) {
        HeapTuple row = SPI_tuptable->vals[i];
        TupleDesc desc = SPI_tuptable->tupdesc;
        char *nsp = SPI_getvalue(row, desc, 1);
        char *name = SPI_getvalue(row, desc, 2);
        char *kind = SPI_getvalue(row, desc, 3);
        char *subpart = SPI_getvalue(row, desc, 4);
        char *rgid = SPI_getvalue(row, desc, 5);
        int rgid_value;
        if (rgid == nullptr || sscanf(rgid, "%d", &rgid_value) != 1)
            ereport(ERROR, (errmsg("cannot parse replication group id")));

        // The list itself, the struct and its strings all have to be made in the caller's context,
        // or SPI_finish would free them. Switching back afterwards keeps the temporary strings of
        // SPI_getvalue out of that context.
        MemoryContext old = MemoryContextSwitchTo(caller);
        auto *info = static_cast<LocalPartitionInfo *>(palloc0(sizeof(LocalPartitionInfo)));
        info->nspname = copy_or_null(nsp);
        info->relname = copy_or_null(name);
        info->is_foreign = kind != nullptr && strcmp(kind, "f") == 0;
        info->is_subpart = subpart != nullptr && strcmp(subpart, "t") == 0;
        info->rgid = rgid_value;
        result = lappend(result, info);
        MemoryContextSwitchTo(old);
    }
    SPI_finish();
    table_close(rel, AccessShareLock);
    return result;
}

bool AreRelsColocated(Oid a, Oid b) {
    if (!OidIsValid(a) || !OidIsValid(b))
        return false;
    // Colocation is the symmetric, transitive closure of the colocated_with
    // pairs; a table is never colocated with itself.
    static const char *query =
        "WITH RECURSIVE edges(a, b) AS ("
        "  SELECT rel, colocated_with FROM quillet.sharded_tables"
        "   WHERE colocated_with IS NOT NULL"
        "  UNION"
        "  SELECT colocated_with, rel FROM quillet.sharded_tables"
        "   WHERE colocated_with IS NOT NULL),"
        " closure(rel1, rel2) AS ("
        "  SELECT a, b FROM edges"
        "  UNION"
        "  SELECT c.rel1, e.b FROM closure c JOIN edges e ON e.a = c.rel2)"
        " SELECT EXISTS (SELECT 1 FROM closure"
        "  WHERE rel1 = $1 AND rel2 = $2 AND rel1 <> rel2)";
    // Suppose B and C are both colocated with A. The edges run both ways, so the closure joins B
    // to A and A to C, and B and C are colocated. It also yields (A, A), which rel1 <> rel2
    // removes. UNION drops repeated pairs, which is what ends the recursion on such cycles.
    Oid types[2] = {OIDOID, OIDOID};
    Datum args[2] = {ObjectIdGetDatum(a), ObjectIdGetDatum(b)};
    return single_bool("AreRelsColocated", query, 2, types, args);
}

bool IsQuilletTableType(Oid typid) {
    // A type l depends on r when pg_depend ties l (or the table whose row
    // type l is) to r; on the first level r's array type counts as r.
    static const char *query =
        "WITH RECURSIVE deps(typid, level) AS ("
        "  SELECT $1, 0"
        "  UNION"
        "  SELECT CASE WHEN d.classid = 'pg_catalog.pg_type'::regclass THEN d.objid"
        "              ELSE t.oid END, 1"
        "    FROM deps r"
        "    JOIN pg_catalog.pg_depend d"
        "      ON d.refclassid = 'pg_catalog.pg_type'::regclass"
        "     AND (d.refobjid = r.typid"
        "          OR (r.level = 0 AND d.refobjid = (SELECT typarray FROM pg_catalog.pg_type"
        "                                              WHERE oid = r.typid)))"
        "    LEFT JOIN pg_catalog.pg_type t"
        "      ON d.classid = 'pg_catalog.pg_class'::regclass AND t.typrelid = d.objid"
        "   WHERE d.classid = 'pg_catalog.pg_type'::regclass OR t.oid IS NOT NULL)"
        " SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a"
        "  WHERE (a.attrelid IN (SELECT rel FROM quillet.sharded_tables)"
        "         OR a.attrelid IN (SELECT relid FROM quillet.global_tables))"
        "    AND a.atttypid IN (SELECT typid FROM deps))";
    // The level is 0 for the type asked about and a constant 1 for the rest, not a running depth;
    // a type reached again gives a row UNION already has, so the recursion ends even on a cycle.
    // For a domain d over type t, pg_depend holds d as objid and t as refobjid, so a column of
    // type d in a sharded or global table makes t count. Dependents that are neither a type nor a
    // relation with a row type, such as functions, are filtered out.
    Oid types[1] = {OIDOID};
    Datum args[1] = {ObjectIdGetDatum(typid)};
    return single_bool("IsQuilletTableType", query, 1, types, args);
}

char *GetAttrsDefinition(const char *nspname, const char *relname) {
    MemoryContext caller = CurrentMemoryContext;
    // The names go in as quoted literals and are compared with the catalog as given, with no case
    // folding and no search path.
    char *query = psprintf(
        "SELECT   attname,   format_type(atttypid, atttypmod),   attnotnull,   collname,   "
        "collnsp.nspname FROM pg_class c   JOIN pg_namespace n ON     relnamespace = n.oid   "
        "LEFT JOIN pg_attribute a ON     attrelid = c.oid AND attnum > 0       AND NOT "
        "attisdropped   LEFT JOIN pg_attrdef ad ON     adrelid = c.oid AND adnum = attnum   "
        "LEFT JOIN pg_collation coll ON     coll.oid = attcollation   LEFT JOIN pg_namespace "
        "collnsp ON     collnsp.oid = collnamespace "
        "WHERE c.relkind IN ('r','v','f','m','p')   AND n.nspname = %s  AND c.relname = %s"
        " ORDER BY c.relname, a.attnum",
        quote_literal_cstr(nspname), quote_literal_cstr(relname));
    WEFT_TRACE(TRACE_QUERY, "[%s%s%s] Executing local cmd %s", query);

    spi_connect();
    int rc = SPI_execute(query, true, 0);
    if (rc < 0)
        elog(ERROR, "SPI_execute failed: %d", rc);
    // The LEFT JOIN on pg_attribute gives a relation without live columns one row with a null
    // attname. The loop skips that row and the result is an empty string, whereas no rows at all
    // means that no relation of the listed kinds has this name.
    if (SPI_processed == 0)
        ereport(ERROR, (errmsg("no data found for %s.%s", quote_identifier(nspname),
                               quote_identifier(relname))));

    StringInfoData buf;
    initStringInfo(&buf);
    bool first = true;
    for (uint64 i = 0; i < SPI_processed; i++) {
        HeapTuple row = SPI_tuptable->vals[i];
        TupleDesc desc = SPI_tuptable->tupdesc;
        char *attname = SPI_getvalue(row, desc, 1);
        if (attname == nullptr)
            continue;
        char *type = SPI_getvalue(row, desc, 2);
        char *notnull = SPI_getvalue(row, desc, 3);
        char *collname = SPI_getvalue(row, desc, 4);
        char *collnsp = SPI_getvalue(row, desc, 5);
        if (!first)
            appendStringInfoChar(&buf, ',');
        first = false;
        // Each column starts with two spaces. A table with a not-null integer id and a text column
        // note gives "  id integer NOT NULL,  note text" followed by COLLATE and the quoted
        // default collation, because text columns carry a collation even when none was declared.
        appendStringInfo(&buf, "  %s %s", quote_identifier(attname), type);
        if (collname != nullptr && collnsp != nullptr)
            appendStringInfo(&buf, " COLLATE %s.%s", quote_identifier(collnsp),
                             quote_identifier(collname));
        if (notnull != nullptr && notnull[0] == 't')
            appendStringInfoString(&buf, " NOT NULL");
    }
    char *result = MemoryContextStrdup(caller, buf.data);
    SPI_finish();
    return result;
}

}  // namespace quillet
