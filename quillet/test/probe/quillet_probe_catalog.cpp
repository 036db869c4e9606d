// Test-only entry points into the extension catalog, the foreign-server
// options cache and host-name resolution.
#include "quillet.hpp"
#include "foreign_servers/foreign.hpp"
#include "catalog/meta.hpp"
#include "weft/link/net.hpp"
#include "xact/transaction_servers.hpp"
#include "weft/tracelog.hpp"

// Wraps library calls as SQL functions that return plain values a test can compare. A wrapper
// unpacks its fmgr arguments, calls into the library and converts the answer to a scalar, a text
// or an array. Lists of catalog records go through describe_each, which formats one string per
// record, and then through text_array. Before their call, attrs_definition and resolve_hostname
// copy the session's trace settings with follow_trace_settings. The drop probes and
// validate_foreign_server are run for their effect and return void, so a test has to look for the
// outcome elsewhere or expect an error.
CRV_PG_BEGIN
#include "access/table.h"
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "foreign/foreign.h"
#include "nodes/nodeFuncs.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/regproc.h"
#include "utils/varlena.h"

#define PROBE(name)                           \
    PGDLLEXPORT Datum name(PG_FUNCTION_ARGS); \
    PG_FUNCTION_INFO_V1(name)

PROBE(check_extension_version);
PROBE(is_extension_installed);
PROBE(server_id_by_rgid);
PROBE(repgroups);
PROBE(repgroups_count);
PROBE(repgroup_exists);
PROBE(rgid_by_server_id);
PROBE(relation_class);
PROBE(sharded_tables);
PROBE(global_tables);
PROBE(global_sequences);
PROBE(local_partitions);
PROBE(subparts);
PROBE(are_rels_colocated);
PROBE(attrs_definition);
PROBE(is_quillet_table_type);
PROBE(partition_for_value);
PROBE(any_partition);
PROBE(drop_sharded_table);
PROBE(drop_global_table);
PROBE(drop_global_tablespace);
PROBE(global_names);
PROBE(foreign_server_opts);
PROBE(server_class);
PROBE(validate_foreign_server);
PROBE(foreign_table_remote_name);
PROBE(remote_user_name);
PROBE(string_replace_all);
PROBE(check_role_select_permission);
PROBE(resolve_hostname);
PROBE(my_server_name);
CRV_PG_END

using namespace quillet;

namespace {

// SQL NULL becomes nullptr, so the called function itself decides what a missing argument means.
// Otherwise the result is a fresh NUL-terminated copy in the current memory context. The index n
// counts from zero, as fmgr does.
char *arg_text(FunctionCallInfo fcinfo, int n) {
    return PG_ARGISNULL(n) ? nullptr : text_to_cstring(PG_GETARG_TEXT_PP(n));
}

// Takes a list of C strings. NIL gives an empty array, not SQL NULL, so a test can tell "nothing
// found" from "no answer".
Datum text_array(List *items) {
    int n = list_length(items);
    // The spare element keeps the allocation above zero bytes for an empty list;
    // construct_array_builtin still gets the true count n.
    Datum *elems = static_cast<Datum *>(palloc(sizeof(Datum) * (n + 1)));
    int i = 0;
    ListCell *cell;
    foreach (cell, items)
        elems[i++] = CStringGetTextDatum(static_cast<char *>(lfirst(cell)));
    return PointerGetDatum(construct_array_builtin(elems, n, TEXTOID));
}

// One text per element of a list of catalog records.
template <typename Info, typename Describe>
List *describe_each(List *items, Describe describe) {
    List *out = NIL;
    ListCell *cell;
    // The cast from void * is unchecked, so Info must be the record type the list really holds.
    // Callers name it explicitly, while Describe is deduced from the lambda.
    foreach (cell, items)
        out = lappend(out, describe(static_cast<Info *>(lfirst(cell))));
    return out;
}

// The probe's copies of the trace settings follow the session's values.
void follow_trace_settings() {
    // GetConfigOption returns a boolean setting as the word "on" or "off". With missing_ok false
    // it raises an error when the setting does not exist, so strcmp never gets a null pointer.
    weft_tracelog = strcmp(GetConfigOption("quillet.weft_tracelog", false, false), "on") == 0;
    // The check hook takes a char ** and may replace the string, and guc_free accepts only memory
    // from the GUC allocator. That rules out passing the pointer from GetConfigOption or a
    // palloc'd copy.
    char *categories =
        guc_strdup(ERROR, GetConfigOption("quillet.weft_tracelog_categories", false, false));
    // The check hook hands its parsed form to the assign hook through extra. A refused value is
    // not assigned, so the previous categories stay in force. Because extra is freed below, the
    // assign hook must not keep a pointer to it.
    void *extra = nullptr;
    if (check_tracelog_categories(&categories, &extra, PGC_S_SESSION))
        assign_tracelog_categories(categories, extra);
    guc_free(categories);
    guc_free(extra);
}

}  // namespace

Datum check_extension_version(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(CheckExtensionVersion(PG_GETARG_BOOL(0)));
}

Datum is_extension_installed(PG_FUNCTION_ARGS) { PG_RETURN_BOOL(IsExtensionInstalled()); }

Datum server_id_by_rgid(PG_FUNCTION_ARGS) {
    int rgid = PG_GETARG_INT32(0);
    // Covers both ways to call the lookup. With false as the second argument no found flag is
    // passed and the text is the bare id, such as "16400". With true the flag's word comes first,
    // such as "found 16400".
    if (!PG_GETARG_BOOL(1))
        PG_RETURN_TEXT_P(cstring_to_text(psprintf("%u", ServerIdByRgid(rgid, nullptr))));
    bool found = false;
    Oid srvid = ServerIdByRgid(rgid, &found);
    PG_RETURN_TEXT_P(cstring_to_text(psprintf("%s %u", found ? "found" : "missing", srvid)));
}

Datum repgroups(PG_FUNCTION_ARGS) {
    // This is an integer list, read with lfirst_int, so it cannot go through text_array, which
    // expects string pointers in the cells.
    List *ids = GetRepgroups();
    int n = list_length(ids);
    Datum *elems = static_cast<Datum *>(palloc(sizeof(Datum) * (n + 1)));
    int i = 0;
    ListCell *cell;
    foreach (cell, ids)
        elems[i++] = Int32GetDatum(lfirst_int(cell));
    PG_RETURN_ARRAYTYPE_P(construct_array_builtin(elems, n, INT4OID));
}

Datum repgroups_count(PG_FUNCTION_ARGS) { PG_RETURN_INT32(GetRepgroupsCount()); }
Datum repgroup_exists(PG_FUNCTION_ARGS) { PG_RETURN_BOOL(RepgroupExists(PG_GETARG_INT32(0))); }
Datum rgid_by_server_id(PG_FUNCTION_ARGS) { PG_RETURN_INT32(RgidByServerId(PG_GETARG_OID(0))); }

// The classes a relation is in, by the catalog and by the cache.
Datum relation_class(PG_FUNCTION_ARGS) {
    Oid relid = PG_GETARG_OID(0);
    // The tests below are independent, so one relation can collect several words, always in the
    // order of the code. A relation in no class gives an empty array.
    List *classes = NIL;
    // Without the extension only the cached classes can be asked for.
    if (IsExtensionInstalled()) {
        if (IsShardedRel(relid))
            classes = lappend(classes, pstrdup("sharded"));
        if (IsShardedRelPart(relid))
            classes = lappend(classes, pstrdup("sharded_part"));
        if (IsGlobalRel(relid))
            classes = lappend(classes, pstrdup("global"));
        if (IsPartitionedRel(relid))
            classes = lappend(classes, pstrdup("partitioned"));
    }
    // These two stay outside the extension check so that the cached answers can also be tested
    // while the extension is absent.
    if (RelationIsShardedRelPart(relid))
        classes = lappend(classes, pstrdup("cached_sharded_part"));
    if (RelationIsQuilletRel(relid))
        classes = lappend(classes, pstrdup("cached_quillet"));
    return text_array(classes);
}

Datum sharded_tables(PG_FUNCTION_ARGS) {
    // A table t in schema public with 4 partitions and colocated_with 0 reads "public.t/4/0".
    return text_array(describe_each<ShardedTableInfo>(
        GetShardedTables(arg_text(fcinfo, 0)), [](ShardedTableInfo *t) {
            return psprintf("%s.%s/%d/%u", t->nspname, t->relname, t->nparts, t->colocated_with);
        }));
}

Datum global_tables(PG_FUNCTION_ARGS) {
    return text_array(describe_each<GlobalTableInfo>(
        GetGlobalTables(arg_text(fcinfo, 0)),
        [](GlobalTableInfo *t) { return psprintf("%s.%s/%u", t->nspname, t->relname, t->relid); }));
}

Datum global_sequences(PG_FUNCTION_ARGS) {
    return text_array(describe_each<GlobalSequenceInfo>(
        GetGlobalSequences(arg_text(fcinfo, 0)), [](GlobalSequenceInfo *s) {
            return psprintf("%s.%s/%u", s->seqns, s->seqname, s->relid);
        }));
}

Datum local_partitions(PG_FUNCTION_ARGS) {
    List *parts = GetLocalPartitions(PG_GETARG_OID(0));
    // A local, top-level partition t_0 in schema public with rgid 1 reads
    // "public.t_0/local/top/1".
    List *out = describe_each<LocalPartitionInfo>(parts, [](LocalPartitionInfo *p) {
        return psprintf("%s.%s/%s/%s/%d", p->nspname, p->relname,
                        p->is_foreign ? "foreign" : "local", p->is_subpart ? "sub" : "top",
                        p->rgid);
    });
    // The range variables name the same relations.
    ListCell *rc;
    foreach (rc, MakeRangeVarList(parts)) {
        auto *rv = static_cast<RangeVar *>(lfirst(rc));
        // With missing_ok false the lookup raises its own error for an absent relation, and the
        // elog covers an invalid id returned without one. NoLock means that only the name is
        // resolved and the relation is not locked.
        if (!OidIsValid(RangeVarGetRelid(rv, NoLock, false)))
            elog(ERROR, "range variable names no relation");
    }
    return text_array(out);
}

Datum subparts(PG_FUNCTION_ARGS) {
    return text_array(describe_each<SubpartInfo>(GetSubparts(PG_GETARG_OID(0)), [](SubpartInfo *s) {
        return psprintf("%d:%s", s->snum, s->definition);
    }));
}

Datum are_rels_colocated(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(AreRelsColocated(PG_GETARG_OID(0), PG_GETARG_OID(1)));
}

Datum attrs_definition(PG_FUNCTION_ARGS) {
    follow_trace_settings();
    PG_RETURN_TEXT_P(cstring_to_text(GetAttrsDefinition(arg_text(fcinfo, 0), arg_text(fcinfo, 1))));
}

Datum is_quillet_table_type(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(IsQuilletTableType(PG_GETARG_OID(0)));
}

// Values after the relation, with the types and typmods of the call's
// argument expressions.
Datum partition_for_value(PG_FUNCTION_ARGS) {
    Oid relid = PG_GETARG_OID(0);
    // The first argument is the relation, so a call with a relation and two values has PG_NARGS()
    // of 3 and n of 2. Value i is therefore argument i + 1 throughout the loop.
    int n = PG_NARGS() - 1;
    Datum *values = static_cast<Datum *>(palloc0(sizeof(Datum) * (n + 1)));
    bool *isnull = static_cast<bool *>(palloc0(sizeof(bool) * (n + 1)));
    Oid *types = static_cast<Oid *>(palloc0(sizeof(Oid) * (n + 1)));
    int32 *typmods = static_cast<int32 *>(palloc0(sizeof(int32) * (n + 1)));
    List *args = NIL;
    // The call expression is missing when the function is invoked without a parsed query, and it
    // need not be a FuncExpr. In both cases args stays NIL and the typmods fall back to -1.
    if (fcinfo->flinfo->fn_expr != nullptr && IsA(fcinfo->flinfo->fn_expr, FuncExpr))
        args = reinterpret_cast<FuncExpr *>(fcinfo->flinfo->fn_expr)->args;
    for (int i = 0; i < n; i++) {
        values[i] = PG_GETARG_DATUM(i + 1);
        isnull[i] = PG_ARGISNULL(i + 1);
        types[i] = get_fn_expr_argtype(fcinfo->flinfo, i + 1);
        // A typmod of -1 means that the type has no modifier. An argument of type varchar(10)
        // gives 14, the length plus the 4-byte header.
        typmods[i] =
            list_length(args) > i + 1 ? exprTypmod(static_cast<Node *>(list_nth(args, i + 1))) : -1;
    }
    PG_RETURN_OID(GetPartitionOidForValue(relid, values, isnull, types, typmods, n));
}

Datum any_partition(PG_FUNCTION_ARGS) { PG_RETURN_OID(GetAnyPartition(PG_GETARG_OID(0))); }

Datum drop_sharded_table(PG_FUNCTION_ARGS) {
    DropShardedTable(PG_GETARG_OID(0));
    PG_RETURN_VOID();
}

Datum drop_global_table(PG_FUNCTION_ARGS) {
    DropGlobalTable(PG_GETARG_OID(0));
    PG_RETURN_VOID();
}

Datum drop_global_tablespace(PG_FUNCTION_ARGS) {
    DropGlobalTableSpace(arg_text(fcinfo, 0));
    PG_RETURN_VOID();
}

Datum global_names(PG_FUNCTION_ARGS) {
    char *kind = arg_text(fcinfo, 0);
    char *name = arg_text(fcinfo, 1);
    if (strcmp(kind, "user") == 0)
        PG_RETURN_BOOL(IsGlobalUser(name));
    if (strcmp(kind, "tablespace") == 0)
        PG_RETURN_BOOL(IsGlobalTablespace(name));
    if (strcmp(kind, "role") == 0)
        PG_RETURN_BOOL(RoleExists(name));
    if (strcmp(kind, "schema") == 0)
        PG_RETURN_BOOL(IsQuilletSchemaName(name));
    // Any kind not matched above is treated as a sequence. The name may be qualified: "public.s"
    // is split into schema and relation, while "s" leaves the schema unset.
    RangeVar *rv = makeRangeVarFromNameList(stringToQualifiedNameList(name, nullptr));
    PG_RETURN_BOOL(IsGlobalSequence(rv));
}

// Host, port and weft port with the presets ('x', 5432, 8000); NULL when
// the server cannot be read.
Datum foreign_server_opts(PG_FUNCTION_ARGS) {
    // The presets expose outputs the call leaves untouched, since those come back as x, 5432 or
    // 8000. The const_cast only satisfies the char ** parameter: the pointer may be replaced, but
    // the literal must not be written to.
    char *host = const_cast<char *>("x");
    int port = 5432;
    int weft_port = 8000;
    if (!GetForeignServerOpts(PG_GETARG_OID(0), &host, &port, &weft_port, PG_GETARG_BOOL(1)))
        PG_RETURN_NULL();
    PG_RETURN_TEXT_P(cstring_to_text(psprintf("%s|%d|%d", host, port, weft_port)));
}

Datum server_class(PG_FUNCTION_ARGS) {
    Oid srvid = PG_GETARG_OID(0);
    // The order is fixed: extended first, postgres_fdw second. The construct_array arguments
    // describe bool storage, which is one byte, passed by value and char-aligned.
    Datum elems[2] = {BoolGetDatum(ServerIsExtended(srvid)),
                      BoolGetDatum(IsPostgresFdwServer(srvid))};
    PG_RETURN_ARRAYTYPE_P(construct_array(elems, 2, BOOLOID, 1, true, TYPALIGN_CHAR));
}

Datum validate_foreign_server(PG_FUNCTION_ARGS) {
    // The use is recorded only until the top-level transaction ends. A test of a changed address
    // must therefore make its first and later calls inside one transaction.
    ValidateForeignServer(PG_GETARG_OID(0));
    PG_RETURN_VOID();
}

Datum foreign_table_remote_name(PG_FUNCTION_ARGS) {
    Oid relid = PG_GETARG_OID(0);
    Relation rel = table_open(relid, AccessShareLock);
    ForeignTable *ft = GetForeignTable(relid);
    char *relname;
    char *nspname;
    GetForeignTableRemoteName(rel, ft, &relname, &nspname);
    // The names are copied into the result before the relation is closed, so it does not matter
    // whether they point into the relation's own data.
    char *result = psprintf("%s.%s", nspname, relname);
    table_close(rel, AccessShareLock);
    PG_RETURN_TEXT_P(cstring_to_text(result));
}

Datum remote_user_name(PG_FUNCTION_ARGS) {
    PG_RETURN_TEXT_P(cstring_to_text(GetRemoteUserName(PG_GETARG_OID(0))));
}

Datum string_replace_all(PG_FUNCTION_ARGS) {
    StringInfoData buf;
    initStringInfo(&buf);
    appendStringInfoString(&buf, arg_text(fcinfo, 0));
    StringInfoReplaceAll(&buf, arg_text(fcinfo, 1), arg_text(fcinfo, 2));
    // The data pointer is read only after the replacement, because a growing StringInfo can move
    // its buffer.
    PG_RETURN_TEXT_P(cstring_to_text(buf.data));
}

Datum check_role_select_permission(PG_FUNCTION_ARGS) {
    Oid relid = PG_GETARG_OID(0);
    // Opening the table makes a missing relation fail here and holds the lock during the check. If
    // the check raises an error, the abort releases the lock in place of table_close.
    Relation rel = table_open(relid, AccessShareLock);
    CheckRoleSelectPermission(relid, arg_text(fcinfo, 1));
    table_close(rel, AccessShareLock);
    PG_RETURN_VOID();
}

// The address as its four bytes in memory order.
Datum resolve_hostname(PG_FUNCTION_ARGS) {
    follow_trace_settings();
    // The qualifier names the library's function, because this SQL entry point has the same name
    // in the global namespace.
    int32 address = quillet::resolve_hostname(arg_text(fcinfo, 0));
    bytea *result = static_cast<bytea *>(palloc(VARHDRSZ + sizeof(address)));
    SET_VARSIZE(result, VARHDRSZ + sizeof(address));
    memcpy(VARDATA(result), &address, sizeof(address));
    PG_RETURN_BYTEA_P(result);
}

Datum my_server_name(PG_FUNCTION_ARGS) { PG_RETURN_TEXT_P(cstring_to_text(GetMyServerName())); }
