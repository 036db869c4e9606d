// Subpartitions of sharded tables: one more range level under every
// partition, the same bounds everywhere, numbered by snum.  The coordinator
// changes its own group and sends the same call to every other group inside
// its transaction, so the change is all or nothing.  Also: which group and
// which tables hold a given key.
#include "quillet.hpp"
#include "subparts/fn_expr.hpp"
#include "foreign_servers/foreign.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "sql_runner/sql.hpp"

// Adds and removes one level of range subpartitions by composing DDL text per partition, and finds
// the partition that holds a key. The four SQL functions for changes share two bodies, add_subpart
// and remove_subpart: each checks ownership, locks the table, changes this group through run_here,
// and on the coordinator broadcasts the same call. Subpartition names are never looked up but
// derived from the partition name and snum, so adding and removing must derive them alike. The
// catalog of snums is updated last, after the DDL for every partition. The key lookup changes
// nothing and works from the local partition tree.
CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "foreign/foreign.h"
#include "funcapi.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"

#define SQL_FUNCTION(name)                    \
    PGDLLEXPORT Datum name(PG_FUNCTION_ARGS); \
    PG_FUNCTION_INFO_V1(name)

SQL_FUNCTION(create_subpart);
SQL_FUNCTION(attach_subpart);
SQL_FUNCTION(detach_subpart);
SQL_FUNCTION(drop_subpart);
SQL_FUNCTION(get_partition_for_value);
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// Either both members are NULL or both are set; read_bounds refuses a mix, so testing lower alone
// is enough.
struct SubpartBounds {
    char *lower;  // NULL for the default subpartition
    char *upper;
};

// The caller's own script, on this group only.
void run_here(const char *command) {
    // The command goes to MyRgid alone; the other groups are reached by the Bcst calls in
    // add_subpart and remove_subpart.
    EnterUtilityScript();
    Ex(nullptr, MyRgid, command, BCST_NO_SYNC_SCHEMA);
    LeaveUtilityScript();
}

// Does not return, because ereport at ERROR leaves the function; callers carry on as if their
// check had passed.
void invalid(const char *message) {
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("%s", message)));
}

// The two bounds of a text[2]; both NULL stand for the default subpartition.
SubpartBounds read_bounds(ArrayType *array) {
    // The element type is checked first because the array is taken apart below as text.
    if (ARR_ELEMTYPE(array) != TEXTOID)
        invalid("unexpected array type");
    // An empty array has zero dimensions, so '{}' is refused here and not by the member count.
    if (ARR_NDIM(array) != 1)
        invalid("wrong number of array subscripts");
    Datum *values;
    bool *nulls;
    int count;
    deconstruct_array_builtin(array, TEXTOID, &values, &nulls, &count);
    if (count != 2)
        invalid("wrong number of array members");
    // One NULL among two bounds is refused: {NULL,NULL} asks for the default subpartition, while
    // {NULL,20} is an error.
    if (nulls[0] != nulls[1])
        invalid("NULL partition bounds are not supported");
    if (nulls[0])
        return {nullptr, nullptr};
    return {TextDatumGetCString(values[0]), TextDatumGetCString(values[1])};
}

// Refused before any lock: a role that does not own the table learns
// nothing by waiting on it.
Relation open_owned_table(Oid relid, LOCKMODE lockmode) {
    if (!object_ownercheck(RelationRelationId, relid, GetUserId()))
        aclcheck_error(ACLCHECK_NOT_OWNER, get_relkind_objtype(get_rel_relkind(relid)),
                       get_rel_name(relid));
    // Callers close the table with NoLock, so this lock lasts until the transaction ends.
    return table_open(relid, lockmode);
}

List *subpartitioned_parts(Oid relid) {
    // Both callers loop over the finished result, so every first-level partition has been checked
    // before the first DDL command runs.
    List *parts = GetLocalPartitions(relid);
    if (parts == NIL)
        ereport(ERROR, (errmsg("partition list for %d is empty", relid)));
    List *result = NIL;
    ListCell *cell;
    foreach (cell, parts) {
        auto *part = static_cast<LocalPartitionInfo *>(lfirst(cell));
        // The list also carries existing subpartitions; they are passed over, as a new level
        // belongs under the first-level partitions only.
        if (part->is_subpart)
            continue;
        Oid nsp = get_namespace_oid(part->nspname, false);
        Oid partid = get_relname_relid(part->relname, nsp);
        // A partition whose name finds no relation is refused in the same way as one that is not
        // itself partitioned.
        if (!OidIsValid(partid) || !IsPartitionedRel(partid))
            ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                            errmsg("partitions of %d are not partitioned", relid)));
        result = lappend(result, part);
    }
    return result;
}

// A partition held by another group: its subpartitions are foreign tables
// on that group's server.
bool is_remote(const LocalPartitionInfo *part) { return part->is_foreign || part->rgid != MyRgid; }

// With partition t_3 and snum 2 the name is t_3_2, or t_3_2_fdw for the foreign table standing for
// another group's subpartition. The server would cut a name of NAMEDATALEN bytes or more, and the
// name derived later would then no longer match, so it is refused here.
char *subpart_name(const LocalPartitionInfo *part, int snum, bool remote) {
    char *name = psprintf(remote ? "%s_%d_fdw" : "%s_%d", part->relname, snum);
    if (strlen(name) >= NAMEDATALEN)
        ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                        errmsg("subpartition name \"%s\" would be too long", name),
                        errhint("Choose a shorter name for the table.")));
    return name;
}

char *attach_subpart_internal(Relation rel, int snum, ArrayType *bounds, bool create) {
    if (MyRgid == -1)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("cannot attach subpartition when replication group id is not set")));
    SubpartBounds bound = read_bounds(bounds);
    // Attaching needs a number, since it selects the existing tables by name; creating may leave
    // it negative and get one assigned below.
    if (!create && snum < 0)
        invalid("snum is not set");
    Oid relid = RelationGetRelid(rel);
    // Bounds {10,20} give "for values from (10) to (20)", where 10 is included and 20 is not.
    char *bound_text = bound.lower == nullptr
                           ? pstrdup("default")
                           : psprintf("for values from (%s) to (%s)", bound.lower, bound.upper);

    // Ends up one above the highest snum in use, so gaps are not filled: 0, 1 and 4 give 5, and no
    // subpartitions give 0. The same pass refuses a number already taken.
    int next = 0;
    ListCell *cell;
    foreach (cell, GetSubparts(relid)) {
        auto *subpart = static_cast<SubpartInfo *>(lfirst(cell));
        if (subpart->snum == snum)
            ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                            errmsg("subpart %d of %d already exist", snum, relid)));
        next = Max(next, subpart->snum + 1);
    }
    if (snum < 0)
        snum = next;

    foreach (cell, subpartitioned_parts(relid)) {
        auto *part = static_cast<LocalPartitionInfo *>(lfirst(cell));
        bool remote = is_remote(part);
        const char *nsp = quote_identifier(part->nspname);
        const char *parent = quote_identifier(part->relname);
        // The unsuffixed name is what the owning group calls its table; a foreign table made here
        // needs it for its table_name option, while child is the name used on this group.
        char *local_name = subpart_name(part, snum, false);
        const char *child = quote_identifier(subpart_name(part, snum, remote));
        char *command;
        // Attaching builds nothing: a table with the derived name must already exist in the
        // partition's schema. Creation makes a foreign table for a partition held elsewhere and a
        // plain table for a local one.
        if (!create)
            command = psprintf("ALTER TABLE %s.%s ATTACH PARTITION %s.%s %s", nsp, parent, nsp,
                               child, bound_text);
        else if (remote)
            command = psprintf(
                "CREATE FOREIGN TABLE %s.%s PARTITION OF %s.%s %s SERVER %s OPTIONS "
                "(schema_name %s, table_name %s)",
                nsp, child, nsp, parent, bound_text,
                quote_identifier(psprintf("quillet_rg_%d", part->rgid)),
                quote_literal_cstr(part->nspname), quote_literal_cstr(local_name));
        else
            command = psprintf("CREATE TABLE %s.%s PARTITION OF %s.%s %s", nsp, child, nsp, parent,
                               bound_text);
        run_here(command);
    }
    // Recorded once for the whole table, not per partition. The bound text may itself contain
    // quotes, so it is embedded as a literal.
    run_here(psprintf("select quillet.record_sharded_subparts(%d, %d, %s)", relid, snum,
                      quote_literal_cstr(bound_text)));
    return bound_text;
}

void detach_subpart_internal(Relation rel, int snum, bool drop) {
    const char *verb = drop ? "drop" : "detach";
    if (MyRgid == -1)
        ereport(ERROR,
                (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                 errmsg("cannot %s subpartition when replication group id is not set", verb)));
    Oid relid = RelationGetRelid(rel);
    bool found = false;
    ListCell *cell;
    foreach (cell, GetSubparts(relid))
        found = found || static_cast<SubpartInfo *>(lfirst(cell))->snum == snum;
    // Checked before any DDL, so an unknown snum changes no partition.
    if (!found)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                        errmsg("subpart %d of %d does not exist", snum, relid)));
    foreach (cell, subpartitioned_parts(relid)) {
        auto *part = static_cast<LocalPartitionInfo *>(lfirst(cell));
        bool remote = is_remote(part);
        const char *nsp = quote_identifier(part->nspname);
        const char *child = quote_identifier(subpart_name(part, snum, remote));
        // The server refuses DROP TABLE on a foreign table, hence the extra word. Detaching uses
        // one form for both kinds and leaves the table in place under its derived name, where
        // attach_subpart can find it again.
        if (drop)
            run_here(psprintf("DROP %sTABLE %s.%s", remote ? "FOREIGN " : "", nsp, child));
        else
            run_here(psprintf("ALTER TABLE %s.%s DETACH PARTITION %s.%s", nsp,
                              quote_identifier(part->relname), nsp, child));
    }
    run_here(psprintf("select quillet.delete_sharded_subpart(%d, %d)", relid, snum));
}

// Relation OIDs differ between groups, so broadcast calls carry this quoted name and cast it to
// regclass at the receiver.
char *qualified_name(Relation rel) {
    return quote_qualified_identifier(get_namespace_name(RelationGetNamespace(rel)),
                                      RelationGetRelationName(rel));
}

// Relies on read_bounds having accepted the array, which holds because attach_subpart_internal
// runs before the broadcast. A NULL bound becomes the bare word NULL, so the default travels as
// ARRAY[NULL, NULL].
char *bound_literal(ArrayType *bounds, int index) {
    Datum *values;
    bool *nulls;
    int count;
    deconstruct_array_builtin(bounds, TEXTOID, &values, &nulls, &count);
    return nulls[index] ? pstrdup("NULL") : quote_literal_cstr(TextDatumGetCString(values[index]));
}

Datum add_subpart(FunctionCallInfo fcinfo, bool create) {
    sanitize_param(fcinfo, 0);
    // Creation accepts a NULL snum and only insists on bounds; attaching needs both arguments.
    if (create) {
        if (PG_ARGISNULL(2))
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("partition_bound must be set")));
    } else {
        sanitize_param(fcinfo, 1);
        sanitize_param(fcinfo, 2);
    }
    // The -1 stands for "choose a number". It is passed by value, so the number chosen in
    // attach_subpart_internal does not come back here.
    int snum = PG_ARGISNULL(1) ? -1 : PG_GETARG_INT32(1);
    ArrayType *bounds = PG_GETARG_ARRAYTYPE_P(2);
    (void)CheckExtensionVersion(false);
    // Attaching takes the weaker lock that ATTACH PARTITION itself needs on the parent. That mode
    // conflicts with itself, so two attaches on one table still run one after the other and cannot
    // both claim an snum.
    LOCKMODE lockmode = create ? AccessExclusiveLock : ShareUpdateExclusiveLock;
    Relation rel = open_owned_table(PG_GETARG_OID(0), lockmode);
    (void)attach_subpart_internal(rel, snum, bounds, create);
    if (IsCoordinator()) {
        // Each group numbers a NULL snum from its own catalog.
        Bcst(nullptr,
             psprintf("SELECT quillet.%s(%s::regclass, %d, ARRAY[%s, %s]::text[])",
                      create ? "create_subpart" : "attach_subpart",
                      quote_literal_cstr(qualified_name(rel)), snum, bound_literal(bounds, 0),
                      bound_literal(bounds, 1)),
             0);
    }
    // Closing without unlocking keeps other sessions from changing the subpartitions before this
    // transaction ends.
    table_close(rel, NoLock);
    PG_RETURN_VOID();
}

Datum remove_subpart(FunctionCallInfo fcinfo, bool drop) {
    sanitize_param(fcinfo, 0);
    sanitize_param(fcinfo, 1);
    int snum = PG_GETARG_INT32(1);
    Relation rel = open_owned_table(PG_GETARG_OID(0), AccessExclusiveLock);
    detach_subpart_internal(rel, snum, drop);
    // The local change comes first, so an error in it means that nothing is sent to the other
    // groups.
    if (IsCoordinator())
        Bcst(nullptr,
             psprintf("SELECT quillet.%s(%s::regclass, %d)",
                      drop ? "drop_subpart" : "detach_subpart",
                      quote_literal_cstr(qualified_name(rel)), snum),
             0);
    table_close(rel, NoLock);
    PG_RETURN_VOID();
}

// The relid must belong to a foreign table, as GetForeignTable raises an error for other
// relations; the group is then found through its server.
int rgid_of_foreign(Oid relid) { return RgidByServerId(GetForeignTable(relid)->serverid); }

}  // namespace

}  // namespace quillet

using namespace quillet;

Datum create_subpart(PG_FUNCTION_ARGS) { return add_subpart(fcinfo, true); }
Datum attach_subpart(PG_FUNCTION_ARGS) { return add_subpart(fcinfo, false); }
Datum detach_subpart(PG_FUNCTION_ARGS) { return remove_subpart(fcinfo, false); }
Datum drop_subpart(PG_FUNCTION_ARGS) { return remove_subpart(fcinfo, true); }

Datum get_partition_for_value(PG_FUNCTION_ARGS) {
    // A NULL or unsharded relation gives NULL rather than an error.
    if (PG_ARGISNULL(0) || !IsShardedRel(PG_GETARG_OID(0)))
        PG_RETURN_NULL();
    Oid relid = PG_GETARG_OID(0);
    // With VARIADIC the values would arrive as one array argument, and the count below would take
    // it for a single key value.
    if (get_fn_expr_variadic(fcinfo->flinfo))
        ereport(ERROR, (errmsg("passing variadic value argument as array is not supported")));
    int count = PG_NARGS() - 1;
    if (count < 1)
        ereport(ERROR, (errmsg("unexpected number of value arguments")));
    auto *values = static_cast<Datum *>(palloc0(sizeof(Datum) * count));
    auto *nulls = static_cast<bool *>(palloc0(sizeof(bool) * count));
    auto *types = static_cast<Oid *>(palloc0(sizeof(Oid) * count));
    auto *typmods = static_cast<int32 *>(palloc0(sizeof(int32) * count));
    // Value i is argument i + 1, since argument 0 is the relation. A NULL value keeps type 0 and
    // typmod -1.
    for (int i = 0; i < count; i++) {
        nulls[i] = PG_ARGISNULL(i + 1);
        typmods[i] = -1;
        if (nulls[i])
            continue;
        values[i] = PG_GETARG_DATUM(i + 1);
        types[i] = get_fn_expr_argtype(fcinfo->flinfo, i + 1);
        typmods[i] = GetFnExprArgTypmod(fcinfo->flinfo, i + 1);
    }
    Oid partid = GetPartitionOidForValue(relid, values, nulls, types, typmods, count);
    if (!OidIsValid(partid))
        PG_RETURN_NULL();

    Relation part = table_open(partid, AccessShareLock);
    char *nsp = get_namespace_name(RelationGetNamespace(part));
    // Copied because the name lives in the relation's cache entry, which need not survive the
    // close below.
    char *name = pstrdup(RelationGetRelationName(part));
    char kind = part->rd_rel->relkind;
    table_close(part, AccessShareLock);
    // The remote names start out equal to the local ones and may be replaced only for a foreign
    // table, so other kinds report the same pair twice.
    char *remote_nsp = nsp;
    char *remote_name = name;
    int rgid;
    if (kind == RELKIND_FOREIGN_TABLE) {
        rgid = rgid_of_foreign(partid);
        ApplyRemoteNameOptions(GetForeignTable(partid), &remote_nsp, &remote_name);
    } else if (kind == RELKIND_PARTITIONED_TABLE) {
        // A partitioned partition has no storage or server of its own, so one subpartition,
        // whichever is returned, decides the group: a plain table means this group, a foreign
        // table the group of its server. Without subpartitions there is nothing to decide by,
        // hence the error.
        Oid any = GetAnyPartition(partid);
        if (!OidIsValid(any))
            ereport(ERROR, (errmsg("cannot get relation partition")));
        char subkind = get_rel_relkind(any);
        if (subkind == RELKIND_RELATION)
            rgid = MyRgid;
        else if (subkind == RELKIND_FOREIGN_TABLE)
            rgid = rgid_of_foreign(any);
        else
            ereport(ERROR, (errmsg("unexpected subpartition kind: %c", subkind)));
    } else if (kind == RELKIND_RELATION) {
        rgid = MyRgid;
    } else {
        ereport(ERROR, (errmsg("unexpected partition kind: %c", kind)));
    }

    TupleDesc desc;
    if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
        ereport(ERROR, (errmsg("return type must be a row type")));
    // The order must match the row type declared for the SQL function: group, local schema and
    // name, remote schema and name.
    Datum row[5] = {Int32GetDatum(rgid), CStringGetTextDatum(nsp), CStringGetTextDatum(name),
                    CStringGetTextDatum(remote_nsp), CStringGetTextDatum(remote_name)};
    bool row_nulls[5] = {false, false, false, false, false};
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(desc), row, row_nulls)));
}
