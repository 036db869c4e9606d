// Reading and changing crv_rp's tables (see rp_catalog.hpp).
#include "rp_catalog.hpp"

// Lookups find the tables in the schema of the installed extension and read them with begin_scan,
// systable_getnext and end_scan, while changes run as SQL through rp_execute. A tuple is valid
// only while its scan is open, so each reader copies what it needs before end_scan. Scans see the
// transaction's own earlier changes and take only short locks, so code that acts on what it read
// must first hold a lock from rp_lock or rp_relid. Rows that do not exist are mostly returned as a
// result for the caller to judge, while NULLs in needed columns raise errors.
CRV_PG_BEGIN
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/stratnum.h"
#include "access/table.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_class_d.h"
#include "catalog/pg_collation_d.h"
#include "commands/extension.h"
#include "executor/spi.h"
#include "storage/lmgr.h"
#include "lib/stringinfo.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
CRV_PG_END

namespace crv::rp {

namespace {

// Column numbers of the tables.
constexpr AttrNumber kPlanId = 1, kPlanName = 2, kPlanOptions = 3;
// These numbers must follow the column order of the tables. kRpGroup is used only by the lookups
// by group, so the other readers also work on a table without that column.
constexpr AttrNumber kRpRole = 1, kRpPlan = 2, kRpGroup = 3;
constexpr AttrNumber kGroupId = 1, kGroupName = 2;
constexpr AttrNumber kOptId = 1, kOptValue = 2;

// Asks for the extension's current schema, so neither a fixed schema name nor search_path matters.
// InvalidOid means the extension is not installed; callers turn that into a "does not exist"
// error.
Oid rp_schema() {
    Oid ext = get_extension_oid("crv_rp", true);
    return OidIsValid(ext) ? get_extension_schema(ext) : InvalidOid;
}

// A scan of one table (through an index when index is set) under a self
// snapshot, with equality keys.  Its own locks last as long as the scan: a
// caller that needs the table kept takes rp_lock first.
struct Scan {
    Relation rel;
    // Null for a plain table scan; end_scan relies on this to know whether there is an index to
    // close.
    Relation index;
    SysScanDesc scan;
};

// Keys use the table's column numbers even with an index: systable_beginscan translates them to
// index columns, so each key column must be part of that index. Every successful call needs a
// matching end_scan.
Scan begin_scan(const char *table, const char *index, int nkeys, ScanKey keys) {
    Scan s{};
    s.rel = table_open(rp_relid(table, NoLock), AccessShareLock);
    Oid indexoid = InvalidOid;
    if (index != nullptr) {
        // The index is looked up in the schema of its table. A name that is missing there gets
        // kind '\0' and so fails with the same error as a name that is not an index.
        indexoid = get_relname_relid(index, RelationGetNamespace(s.rel));
        char kind = OidIsValid(indexoid) ? get_rel_relkind(indexoid) : '\0';
        if (kind != RELKIND_INDEX)
            ereport(ERROR,
                    (errcode(ERRCODE_WRONG_OBJECT_TYPE), errmsg("\"%s\" is not an index", index)));
        s.index = index_open(indexoid, AccessShareLock);
    }
    // SnapshotSelf shows committed rows and also what this transaction has written so far, so a
    // plan created earlier in the same transaction is found.
    s.scan = systable_beginscan(s.rel, indexoid, index != nullptr, SnapshotSelf, nkeys, keys);
    return s;
}

// Closes in the reverse order of opening and gives the scan's locks back at once. Tuples, and
// Datums that point into them, must not be used afterwards.
void end_scan(Scan &s) {
    systable_endscan(s.scan);
    if (s.index != nullptr)
        index_close(s.index, AccessShareLock);
    table_close(s.rel, AccessShareLock);
}

// For text or JSON the Datum can point into the tuple, so callers copy such a value before
// end_scan. Integers and OIDs are converted at once.
Datum column(const Scan &s, HeapTuple tuple, AttrNumber attno, bool *isnull) {
    return heap_getattr(tuple, attno, RelationGetDescr(s.rel), isnull);
}

// The comparison function fixes the type: the column must be a bigint, as key_oid needs an oid
// column. A NULL in the column matches no key.
void key_int8(ScanKey key, AttrNumber attno, int64 value) {
    ScanKeyInit(key, attno, BTEqualStrategyNumber, F_INT8EQ, Int64GetDatum(value));
}

void key_oid(ScanKey key, AttrNumber attno, Oid value) {
    ScanKeyInit(key, attno, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(value));
}

// For example, "Gold" and "gold" are two different names.
void key_text(ScanKey key, AttrNumber attno, const char *value) {
    // Byte equality: names are compared as stored.
    ScanKeyEntryInitialize(key, 0, attno, BTEqualStrategyNumber, InvalidOid, C_COLLATION_OID,
                           F_TEXTEQ, CStringGetTextDatum(value));
}

// Has no "not found" result: an empty name, an unknown group and a NULL id each raise an error.
int64 group_id_by_name(const char *name) {
    if (name[0] == '\0')
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("empty group name")));
    ScanKeyData key;
    key_text(&key, kGroupName, name);
    Scan s = begin_scan(kGroups, kGroupsIndex, 1, &key);
    HeapTuple tuple = systable_getnext(s.scan);
    // Kept in a variable because the tuple may not be looked at after end_scan, and the error for
    // a missing group is raised only after the scan is closed.
    bool found = HeapTupleIsValid(tuple);
    int64 id = 0;
    if (found) {
        bool isnull;
        Datum value = column(s, tuple, kGroupId, &isnull);
        if (isnull)
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("null options value for group identifier")));
        id = DatumGetInt64(value);
    }
    end_scan(s);
    if (!found)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("there is no such group \"%s\"", name)));
    return id;
}

// Copies one row into palloc'd memory that outlives the scan. A NULL role is an error, but a NULL
// plan is passed on as plan_id 0 with plan_id_null set, so the caller can decide.
RolePlanRow *role_plan_row(const Scan &s, HeapTuple tuple, const char *null_role_message) {
    bool isnull;
    auto *row = static_cast<RolePlanRow *>(palloc0(sizeof(RolePlanRow)));
    Datum role = column(s, tuple, kRpRole, &isnull);
    if (isnull)
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("%s", null_role_message)));
    row->role = DatumGetObjectId(role);
    Datum plan = column(s, tuple, kRpPlan, &row->plan_id_null);
    row->plan_id = row->plan_id_null ? 0 : DatumGetInt64(plan);
    return row;
}

// Rows of crv_rp_roles_plans matching keys, in scan order (index order with
// an index); a NULL role raises null_role_message.
List *role_plan_rows(const char *index, int nkeys, ScanKey keys, const char *null_role_message) {
    List *rows = NIL;
    Scan s = begin_scan(kRolesPlans, index, nkeys, keys);
    HeapTuple tuple;
    // All rows are read before the list is returned, so callers may delete from the table while
    // they walk the list.
    while (HeapTupleIsValid(tuple = systable_getnext(s.scan)))
        rows = lappend(rows, role_plan_row(s, tuple, null_role_message));
    end_scan(s);
    return rows;
}

}  // namespace

// Finds a table, index or sequence of the extension by name, or raises an error. With NoLock the
// caller gets just the OID; with any other mode the lock stays after the return, until it is
// released by hand or the transaction ends.
Oid rp_relid(const char *name, LOCKMODE mode) {
    Oid schema = rp_schema();
    Oid relid = OidIsValid(schema) ? get_relname_relid(name, schema) : InvalidOid;
    if (!OidIsValid(relid))
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation \"%s\" does not exist", name)));
    if (mode != NoLock)
        LockRelationOid(relid, mode);
    return relid;
}

void rp_lock(const char *name, LOCKMODE mode) { rp_relid(name, mode); }

// Gives SQL text a quoted schema.name, so a statement hits the extension's table under any
// search_path. Only the extension is checked here; a missing table shows up when the statement
// runs.
char *rp_qualified(const char *name) {
    Oid schema = rp_schema();
    if (!OidIsValid(schema))
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation \"%s\" does not exist", name)));
    return quote_qualified_identifier(get_namespace_name(schema), name);
}

// Returns nullopt for an unknown name, which lets create_plan_internal use this as its duplicate
// test. An empty name is an error and not a miss. The table is scanned without an index and the
// first match is taken.
std::optional<int64> plan_id_by_name(const char *name) {
    if (name[0] == '\0')
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("empty resource plan name")));
    ScanKeyData key;
    key_text(&key, kPlanName, name);
    Scan s = begin_scan(kPlans, nullptr, 1, &key);
    HeapTuple tuple = systable_getnext(s.scan);
    std::optional<int64> id;
    if (HeapTupleIsValid(tuple)) {
        bool isnull;
        Datum value = column(s, tuple, kPlanId, &isnull);
        if (isnull)
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("null plan id value for plan %s", name)));
        id = DatumGetInt64(value);
    }
    end_scan(s);
    return id;
}

// nullopt means that no plan has this id; a plan whose options are NULL is an error.
std::optional<crv_rp_weights> plan_by_id(int64 plan_id) {
    ScanKeyData key;
    key_int8(&key, kPlanId, plan_id);
    Scan s = begin_scan(kPlans, nullptr, 1, &key);
    HeapTuple tuple = systable_getnext(s.scan);
    Jsonb *options = nullptr;
    bool found = HeapTupleIsValid(tuple);
    if (found) {
        bool isnull;
        Datum value = column(s, tuple, kPlanOptions, &isnull);
        if (isnull)
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("null options for plan %lld", static_cast<long long>(plan_id))));
        // The copy is needed because parse_options runs after end_scan, when the tuple is no
        // longer held.
        options = DatumGetJsonbPCopy(value);
    }
    end_scan(s);
    if (!found)
        return std::nullopt;
    return parse_options(options);
}

// Three outcomes: no row gives false and nullptr, a row with a NULL value gives true and nullptr,
// and a row with text gives true and a palloc'd copy. Callers that need a value must test both.
bool option_row(int64 opt_id, char **value) {
    ScanKeyData key;
    key_int8(&key, kOptId, opt_id);
    Scan s = begin_scan(kOptions, nullptr, 1, &key);
    HeapTuple tuple = systable_getnext(s.scan);
    bool found = HeapTupleIsValid(tuple);
    *value = nullptr;
    if (found) {
        bool isnull;
        Datum v = column(s, tuple, kOptValue, &isnull);
        if (!isnull)
            *value = TextDatumGetCString(v);
    }
    end_scan(s);
    return found;
}

// Goes from the options row to the name and from the name to the id: if the row holds "night" and
// that group has id 5, the result is 5. With warn_only a missing row gives a warning and 0, but a
// NULL value or an unknown group name is still an error.
int64 active_group_id(bool warn_only) {
    // No key is used, so a row with a NULL opt_id is met and reported, where a key would pass over
    // it. Rows after the match are not read.
    Scan s = begin_scan(kOptions, nullptr, 0, nullptr);
    bool found = false;
    bool value_null = false;
    char *name = nullptr;
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext(s.scan))) {
        bool isnull;
        Datum id = column(s, tuple, kOptId, &isnull);
        if (isnull)
            ereport(ERROR,
                    (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("null options identifier")));
        if (DatumGetInt64(id) != kActiveGroupOption)
            continue;
        found = true;
        Datum v = column(s, tuple, kOptValue, &value_null);
        if (!value_null)
            name = TextDatumGetCString(v);
        break;
    }
    end_scan(s);
    int64 group = 0;
    if (found) {
        if (value_null)
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("null options value for active group")));
        group = group_id_by_name(name);
    }
    // An id of 0 in the groups table ends here too, so 0 cannot be the id of an active group.
    if (group == 0)
        ereport(warn_only ? WARNING : ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("there is no active group: row with opt_id = 2 is not found in "
                        "crv_rp_options_table")));
    return group;
}

// Looks at the first row found for the role, in any group. *plan_id is written only when a row is
// found; with nullptr only existence is tested, and a NULL plan id then raises no error.
bool role_has_plan(Oid role, int64 *plan_id) {
    ScanKeyData key;
    key_oid(&key, kRpRole, role);
    Scan s = begin_scan(kRolesPlans, nullptr, 1, &key);
    HeapTuple tuple = systable_getnext(s.scan);
    bool found = HeapTupleIsValid(tuple);
    if (found && plan_id != nullptr) {
        bool isnull;
        Datum v = column(s, tuple, kRpPlan, &isnull);
        if (isnull)
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("null plan id value for role %u", role)));
        *plan_id = DatumGetInt64(v);
    }
    end_scan(s);
    return found;
}

// Tests existence only, so a row whose plan id is NULL still counts as a plan.
bool role_in_group_has_plan(int64 group, Oid role) {
    ScanKeyData keys[2];
    key_int8(&keys[0], kRpGroup, group);
    key_oid(&keys[1], kRpRole, role);
    Scan s = begin_scan(kRolesPlans, kRolesPlansIndex, 2, keys);
    bool found = HeapTupleIsValid(systable_getnext(s.scan));
    end_scan(s);
    return found;
}

List *all_role_plans() { return role_plan_rows(nullptr, 0, nullptr, "null role id value"); }

// The NULL plans are looked for after the scan is closed, so callers of this function can use
// plan_id without testing plan_id_null.
List *group_role_plans(int64 group) {
    ScanKeyData key;
    key_int8(&key, kRpGroup, group);
    List *rows =
        role_plan_rows(kRolesPlansIndex, 1, &key, "null options value for role identifier");
    ListCell *lc;
    foreach (lc, rows) {
        if (static_cast<RolePlanRow *>(lfirst(lc))->plan_id_null)
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("null options value for roles plan identifier")));
    }
    return rows;
}

// Gives one entry for each row, not for each role: a role with the plan in two groups appears
// twice. Rows with a NULL plan do not match the key.
List *roles_with_plan(int64 plan_id) {
    ScanKeyData key;
    key_int8(&key, kRpPlan, plan_id);
    List *roles = NIL;
    ListCell *lc;
    foreach (lc, role_plan_rows(
                     nullptr, 1, &key,
                     psprintf("null role id value for plan %lld", static_cast<long long>(plan_id))))
        roles = lappend_oid(roles, static_cast<RolePlanRow *>(lfirst(lc))->role);
    return roles;
}

// Checks each row's role against the pg_authid cache. A dropped role with three rows is listed
// three times, so callers must accept repeats.
List *dropped_roles() {
    List *roles = NIL;
    ListCell *lc;
    foreach (lc, all_role_plans()) {
        Oid role = static_cast<RolePlanRow *>(lfirst(lc))->role;
        if (!SearchSysCacheExists1(AUTHOID, ObjectIdGetDatum(role)))
            roles = lappend_oid(roles, role);
    }
    return roles;
}

// Runs one statement and returns the first column of its first row, such as the id from RETURNING.
// A null pointer for nulls means that no argument is NULL. Without a row the result is 0 and
// *isnull is true.
Datum rp_execute(const char *sql, int nargs, Oid *types, Datum *values, const char *nulls,
                 bool *isnull) {
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    // The false allows statements that write, and the 0 sets no limit on the rows.
    int rc = SPI_execute_with_args(sql, nargs, types, values, nulls, false, 0);
    if (rc < 0)
        elog(ERROR, "SPI_execute_with_args failed: %s", SPI_result_code_string(rc));
    Datum result = 0;
    bool null = true;
    // An UPDATE or DELETE without RETURNING leaves no tuple table, so this test is needed before
    // vals[0] is read.
    if (SPI_tuptable != nullptr && SPI_processed > 0) {
        result = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &null);
        if (!null)
            result = SPI_datumTransfer(result, SPI_tuptable->tupdesc->attrs[0].attbyval,
                                       SPI_tuptable->tupdesc->attrs[0].attlen);
    }
    // Frees the memory of the SPI call, including the row. That is why a result passed by
    // reference was copied to the caller's memory with SPI_datumTransfer before this.
    SPI_finish();
    if (isnull != nullptr)
        *isnull = null;
    return result;
}

}  // namespace crv::rp
