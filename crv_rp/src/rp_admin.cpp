// Administration functions of the plan tables: plans, role plans (the 1.0
// layout and the 1.1 layout with groups), the clean-up of dropped roles and
// the plan selection function.  Every change is for superusers; locks on the
// tables are kept to the end of the transaction.
#include "rp_catalog.hpp"
#include "rp_selection.hpp"

// The functions that change something refuse a read-only transaction and then test for a superuser
// before they lock or change any table. They turn names into ids under the locks and write the
// rows through rp_execute. Both ways to create a plan end in create_plan_internal, and the six
// role-plan functions share role_plan_entry, which passes group 0 for the 1.0 layout or the active
// group's id for the 1.1 layout. Where a change needs both the plans and the role plans, it locks
// the plans first; keep that order in new code, or two calls can deadlock.
CRV_PG_BEGIN
#include "catalog/pg_type_d.h"
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/builtins.h"

PGDLLEXPORT Datum crv_rp_get_plan_id_by_name(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_create_plan(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_create_plan_weights(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_update_plan(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_rename_plan(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_delete_plan(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_create_role_plan(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_create_role_plan_1_1(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_update_role_plan(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_update_role_plan_1_1(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_delete_role_plan(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_delete_role_plan_1_1(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_cleanup_roles_plans(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_set_plan_selection_function(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_get_plan_selection_function(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(crv_rp_get_plan_id_by_name);
PG_FUNCTION_INFO_V1(crv_rp_create_plan);
PG_FUNCTION_INFO_V1(crv_rp_create_plan_weights);
PG_FUNCTION_INFO_V1(crv_rp_update_plan);
PG_FUNCTION_INFO_V1(crv_rp_rename_plan);
PG_FUNCTION_INFO_V1(crv_rp_delete_plan);
PG_FUNCTION_INFO_V1(crv_rp_create_role_plan);
PG_FUNCTION_INFO_V1(crv_rp_create_role_plan_1_1);
PG_FUNCTION_INFO_V1(crv_rp_update_role_plan);
PG_FUNCTION_INFO_V1(crv_rp_update_role_plan_1_1);
PG_FUNCTION_INFO_V1(crv_rp_delete_role_plan);
PG_FUNCTION_INFO_V1(crv_rp_delete_role_plan_1_1);
PG_FUNCTION_INFO_V1(crv_rp_cleanup_roles_plans);
PG_FUNCTION_INFO_V1(crv_rp_set_plan_selection_function);
PG_FUNCTION_INFO_V1(crv_rp_get_plan_selection_function);
CRV_PG_END

using namespace crv::rp;

namespace {

// Turns SQL argument n into a palloc'd C string. The null test must come first, because the
// argument's Datum has no meaning when the argument is NULL. The message goes through "%s", so a
// percent sign in it is not read as a format.
char *required_arg(FunctionCallInfo fcinfo, int n, const char *null_message) {
    if (PG_ARGISNULL(n))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("%s", null_message)));
    return text_to_cstring(PG_GETARG_TEXT_PP(n));
}

// Callers run this before they take a table lock, so a user without the right cannot queue for an
// exclusive lock and hold up others.
void require_superuser() {
    if (!superuser())
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("access denied: not a superuser")));
}

[[noreturn]] void no_such_plan(const char *name) {
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("there is no such resource plan \"%s\"", name)));
    // ereport(ERROR) jumps out and does not come back; this tells the compiler so, as [[noreturn]]
    // promises.
    pg_unreachable();
}

// For callers that need the plan to exist: an unknown name becomes an error here, while an empty
// name already raises its own error in plan_id_by_name. Callers lock the plans table first, so the
// id still belongs to that name when they use it.
int64 existing_plan_id(const char *name) {
    std::optional<int64> id = plan_id_by_name(name);
    if (!id)
        no_such_plan(name);
    return *id;
}

// Shared end of both create functions; returns the new plan_id as a Datum. The caller has already
// checked rights and nulls.
Datum create_plan_internal(const char *name, Jsonb *options) {
    rp_lock(kPlanSeq, AccessExclusiveLock);
    rp_lock(kPlans, AccessExclusiveLock);
    // The exclusive lock on the plans makes this test hold until the insert: no other session can
    // add the same name in between. An empty name also stops here, with an error from
    // plan_id_by_name.
    if (plan_id_by_name(name))
        ereport(ERROR, (errcode(ERRCODE_INVALID_NAME),
                        errmsg("resource plan with name \"%s\" already exists", name)));
    // The options are parsed into weights and written back as JSON, so what is stored is the form
    // built from the weights and not the caller's own text.
    Jsonb *normalised = crv_rp_weights_to_jsonb(parse_options(options));
    char *sql = psprintf(
        "INSERT INTO %s (plan_id, name, options) VALUES (nextval($1), $2, $3)"
        " RETURNING plan_id",
        rp_qualified(kPlans));
    Oid types[3] = {REGCLASSOID, TEXTOID, JSONBOID};
    // The sequence is passed to nextval as a regclass OID, so the caller's search_path plays no
    // part in finding it. NoLock is enough because the sequence was locked above.
    Datum values[3] = {ObjectIdGetDatum(rp_relid(kPlanSeq, NoLock)), CStringGetTextDatum(name),
                       JsonbPGetDatum(normalised)};
    return rp_execute(sql, 3, types, values, nullptr);
}

// Removes the role's rows whatever their group. A role without rows is no error, so callers may
// pass the same role twice. They hold the exclusive lock on the role plans.
void delete_role_rows(Oid role) {
    Oid types[1] = {OIDOID};
    Datum values[1] = {ObjectIdGetDatum(role)};
    rp_execute(psprintf("DELETE FROM %s WHERE role_id = $1", rp_qualified(kRolesPlans)), 1, types,
               values, nullptr);
}

// The role-plan functions of both layouts: group 0 is the 1.0 layout.
void create_role_plan(const char *role_name, const char *plan_name, int64 group) {
    rp_lock(kPlans, AccessExclusiveLock);
    rp_lock(kRolesPlans, AccessExclusiveLock);
    // The plan is looked up before the role, so when both names are unknown the error is about the
    // plan.
    int64 plan_id = existing_plan_id(plan_name);
    Oid role = get_role_oid(role_name, false);
    // For group 0 any row of the role counts as a plan, whatever its group. Otherwise only a row
    // in this group counts, so a role may have one plan in group 1 and another in group 2.
    bool exists = group == 0 ? role_has_plan(role, nullptr) : role_in_group_has_plan(group, role);
    if (exists)
        ereport(ERROR, (errcode(ERRCODE_INVALID_NAME),
                        errmsg("resource plan for role \"%s\" already exists", role_name)));
    Oid types[3] = {OIDOID, INT8OID, INT8OID};
    Datum values[3] = {ObjectIdGetDatum(role), Int64GetDatum(plan_id), Int64GetDatum(group)};
    // Both statements share the arrays. The 1.0 insert passes a count of 2, which leaves the third
    // entry unread, and it does not name group_id, so it also works on a table without that
    // column.
    if (group == 0)
        rp_execute(psprintf("INSERT INTO %s (role_id, plan_id) VALUES ($1, $2)",
                            rp_qualified(kRolesPlans)),
                   2, types, values, nullptr);
    else
        rp_execute(psprintf("INSERT INTO %s (role_id, plan_id, group_id) VALUES ($1, $2, $3)",
                            rp_qualified(kRolesPlans)),
                   3, types, values, nullptr);
}

// Only a notice: the caller's transaction goes on, and update and delete must return by themselves
// after calling this.
void role_plan_missing(const char *role_name) {
    ereport(NOTICE, (errcode(ERRCODE_INVALID_NAME),
                     errmsg("resource plan for role \"%s\" does not exist", role_name)));
}

// Moves an existing role plan to another plan. An unknown plan or role is an error, but a role
// without a plan gives just a notice and changes nothing; no row is inserted.
void update_role_plan(const char *role_name, const char *plan_name, int64 group) {
    rp_lock(kPlans, AccessExclusiveLock);
    rp_lock(kRolesPlans, AccessExclusiveLock);
    int64 plan_id = existing_plan_id(plan_name);
    Oid role = get_role_oid(role_name, false);
    bool exists = group == 0 ? role_has_plan(role, nullptr) : role_in_group_has_plan(group, role);
    if (!exists) {
        role_plan_missing(role_name);
        return;
    }
    // The first row of the role (of the role in the group).
    Oid types[3] = {INT8OID, OIDOID, INT8OID};
    Datum values[3] = {Int64GetDatum(plan_id), ObjectIdGetDatum(role), Int64GetDatum(group)};
    const char *table = rp_qualified(kRolesPlans);
    // The text and the argument count below must change together. Group 0 gives "WHERE role_id =
    // $2 LIMIT 1" with 2 arguments; group 7 gives "WHERE role_id = $2 AND group_id = $3 LIMIT 1"
    // with 3.
    const char *in_group = group == 0 ? "" : " AND group_id = $3";
    rp_execute(psprintf("UPDATE %s SET plan_id = $1 WHERE ctid = (SELECT ctid FROM %s"
                        " WHERE role_id = $2%s LIMIT 1)",
                        table, table, in_group),
               group == 0 ? 2 : 3, types, values, nullptr);
}

void delete_role_plan(const char *role_name, int64 group) {
    Oid role = get_role_oid(role_name, false);
    rp_lock(kRolesPlans, AccessExclusiveLock);
    bool exists = group == 0 ? role_has_plan(role, nullptr) : role_in_group_has_plan(group, role);
    if (!exists) {
        role_plan_missing(role_name);
        return;
    }
    // The 1.0 form clears all rows of the role, while the group form below removes one row and
    // leaves the role's plans in other groups alone.
    if (group == 0) {
        delete_role_rows(role);
        return;
    }
    Oid types[2] = {OIDOID, INT8OID};
    Datum values[2] = {ObjectIdGetDatum(role), Int64GetDatum(group)};
    const char *table = rp_qualified(kRolesPlans);
    rp_execute(psprintf("DELETE FROM %s WHERE ctid = (SELECT ctid FROM %s"
                        " WHERE group_id = $2 AND role_id = $1 LIMIT 1)",
                        table, table),
               2, types, values, nullptr);
}

// The order matters: role_plan_entry uses the value as an index into its guards array, so a new
// operation needs its name at the same position there.
enum class RoleOp { Create, Update, Delete };

// The role-plan functions of both interfaces: checks in their order, then
// the change; the 1.1 functions work in the active group.
Datum role_plan_entry(FunctionCallInfo fcinfo, RoleOp op, bool by_group) {
    const char *const guards[] = {"crv_rp_create_role_plan()", "crv_rp_update_role_plan()",
                                  "crv_rp_delete_role_plan()"};
    // Raises an error in a read-only transaction, before any argument is looked at. The 1.1
    // functions report the same names as the 1.0 ones.
    PreventCommandIfReadOnly(guards[static_cast<int>(op)]);
    char *role = required_arg(fcinfo, 0, "null role name");
    // Delete takes no plan argument, so argument 1 must not be touched for it.
    char *plan =
        op == RoleOp::Delete ? nullptr : required_arg(fcinfo, 1, "null resource plan name");
    require_superuser();
    // active_group_id(false) raises an error when there is no active group and so does not return
    // 0. That keeps 0 free to mean the 1.0 layout in the functions below.
    const int64 group = by_group ? active_group_id(false) : 0;
    switch (op) {
    case RoleOp::Create: create_role_plan(role, plan, group); break;
    case RoleOp::Update: update_role_plan(role, plan, group); break;
    case RoleOp::Delete: delete_role_plan(role, group); break;
    }
    PG_RETURN_VOID();
}

}  // namespace

// The two readers are open to every user, so they keep no lock past their
// return: an open transaction of a user would otherwise hold back every
// administration call, and the logins queued behind it.
Datum crv_rp_get_plan_id_by_name(PG_FUNCTION_ARGS) {
    char *name = required_arg(fcinfo, 0, "null resource plan name");
    // This mode conflicts with the AccessExclusiveLock of the changing functions, so the lookup
    // waits for an open change to the plans to end.
    Oid plans = rp_relid(kPlans, AccessShareLock);
    int64 id = existing_plan_id(name);
    // An unknown name leaves by an error before this line; the abort of the transaction then
    // releases the lock.
    UnlockRelationOid(plans, AccessShareLock);
    PG_RETURN_INT64(id);
}

// The options are given as JSON. The nulls are tested by hand so that each gets its own message,
// and the rights are checked after them.
Datum crv_rp_create_plan(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("crv_rp_create_plan()");
    char *name = required_arg(fcinfo, 0, "null resource plan name");
    if (PG_ARGISNULL(1))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("null resource plan options")));
    require_superuser();
    return create_plan_internal(name, PG_GETARG_JSONB_P(1));
}

Datum crv_rp_create_plan_weights(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("crv_rp_create_plan_weights()");
    char *name = required_arg(fcinfo, 0, "null resource plan name");
    const char *null_messages[kWeightCount] = {
        "null cpu_weight option", "null ioread_weight option", "null iowrite_weight option"};
    // Argument 0 is the name, so weight i is argument i + 1. All nulls are reported before the
    // superuser check, and bad values only after it.
    for (int i = 0; i < kWeightCount; i++) {
        if (PG_ARGISNULL(i + 1))
            ereport(ERROR,
                    (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("%s", null_messages[i])));
    }
    require_superuser();
    crv_rp_weights weights{};
    for (int i = 0; i < kWeightCount; i++) {
        int32 value = PG_GETARG_INT32(i + 1);
        // Only these four values are accepted: 4 passes, while 3, 0 or a negative number raises an
        // error that names the key.
        if (value != 1 && value != 2 && value != 4 && value != 8)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("unsupported value \"%d\" for key \"%s\"", value, kOptionKeys[i])));
        *weight_slot(&weights, i) = value;
        // Starts at zero and reaches kWeightCount, since the loop either sets each weight or
        // raises an error.
        weights.count++;
    }
    return create_plan_internal(name, crv_rp_weights_to_jsonb(weights));
}

// Replaces the options as a whole: the old ones are not read, so nothing of them is merged in. The
// plan keeps its id, and role plans that point to it need no change.
Datum crv_rp_update_plan(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("crv_rp_update_plan()");
    char *name = required_arg(fcinfo, 0, "null resource plan name");
    if (PG_ARGISNULL(1))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("null resource plan options")));
    require_superuser();
    rp_lock(kPlans, AccessExclusiveLock);
    int64 plan_id = existing_plan_id(name);
    Jsonb *normalised = crv_rp_weights_to_jsonb(parse_options(PG_GETARG_JSONB_P(1)));
    Oid types[2] = {JSONBOID, INT8OID};
    Datum values[2] = {JsonbPGetDatum(normalised), Int64GetDatum(plan_id)};
    rp_execute(psprintf("UPDATE %s SET options = $1 WHERE plan_id = $2", rp_qualified(kPlans)), 2,
               types, values, nullptr);
    PG_RETURN_VOID();
}

// Role plans refer to a plan by its id, so changing the name leaves them attached.
Datum crv_rp_rename_plan(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("crv_rp_rename_plan()");
    char *old_name = required_arg(fcinfo, 0, "null old resource plan name");
    char *new_name = required_arg(fcinfo, 1, "null new resource plan name");
    require_superuser();
    rp_lock(kPlans, AccessExclusiveLock);
    int64 plan_id = existing_plan_id(old_name);
    // plan_id_by_name refuses an empty name, so a plan renamed to one could no longer be reached
    // by name. The test follows the lookup, so an unknown old name is reported first.
    if (new_name[0] == '\0')
        ereport(ERROR, (errcode(ERRCODE_INVALID_NAME), errmsg("empty resource plan name")));
    Oid types[2] = {TEXTOID, INT8OID};
    Datum values[2] = {CStringGetTextDatum(new_name), Int64GetDatum(plan_id)};
    rp_execute(psprintf("UPDATE %s SET name = $1 WHERE plan_id = $2", rp_qualified(kPlans)), 2,
               types, values, nullptr);
    PG_RETURN_VOID();
}

Datum crv_rp_delete_plan(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("crv_rp_delete_plan()");
    char *name = required_arg(fcinfo, 0, "null resource plan name");
    require_superuser();
    rp_lock(kPlans, AccessExclusiveLock);
    // Held before the roles are collected below, so no other session can give a role this plan
    // between the search and the deletes.
    rp_lock(kRolesPlans, AccessExclusiveLock);
    int64 plan_id = existing_plan_id(name);
    Oid types[1] = {INT8OID};
    Datum values[1] = {Int64GetDatum(plan_id)};
    const char *plans = rp_qualified(kPlans);
    rp_execute(psprintf("DELETE FROM %s WHERE ctid = (SELECT ctid FROM %s WHERE plan_id = $1"
                        " LIMIT 1)",
                        plans, plans),
               1, types, values, nullptr);
    // A role that used the plan loses every row, in every group.
    ListCell *lc;
    // The list is complete before the first delete. A role with this plan in two groups is listed
    // twice; the first pass removes all its rows, including those for other plans, and the second
    // finds none.
    foreach (lc, roles_with_plan(plan_id))
        delete_role_rows(lfirst_oid(lc));
    PG_RETURN_VOID();
}

Datum crv_rp_create_role_plan(PG_FUNCTION_ARGS) {
    return role_plan_entry(fcinfo, RoleOp::Create, false);
}

Datum crv_rp_create_role_plan_1_1(PG_FUNCTION_ARGS) {
    return role_plan_entry(fcinfo, RoleOp::Create, true);
}

Datum crv_rp_update_role_plan(PG_FUNCTION_ARGS) {
    return role_plan_entry(fcinfo, RoleOp::Update, false);
}

Datum crv_rp_update_role_plan_1_1(PG_FUNCTION_ARGS) {
    return role_plan_entry(fcinfo, RoleOp::Update, true);
}

Datum crv_rp_delete_role_plan(PG_FUNCTION_ARGS) {
    return role_plan_entry(fcinfo, RoleOp::Delete, false);
}

Datum crv_rp_delete_role_plan_1_1(PG_FUNCTION_ARGS) {
    return role_plan_entry(fcinfo, RoleOp::Delete, true);
}

// Removes the rows whose role is no longer in pg_authid. The lock comes before the search, so the
// rows cannot change between finding and deleting them. With no such role the loop does nothing.
Datum crv_rp_cleanup_roles_plans(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("crv_rp_cleanup_roles_plans()");
    require_superuser();
    rp_lock(kRolesPlans, AccessExclusiveLock);
    ListCell *lc;
    foreach (lc, dropped_roles())
        delete_role_rows(lfirst_oid(lc));
    PG_RETURN_VOID();
}

// A NULL name clears the setting. The result is the name as the caller gave it, or NULL when the
// setting was cleared or the options row does not exist.
Datum crv_rp_set_plan_selection_function(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("crv_rp_set_plan_selection_function()");
    require_superuser();
    char *name = PG_ARGISNULL(0) ? nullptr : text_to_cstring(PG_GETARG_TEXT_PP(0));
    // Stored by OID, resolved now under the caller's search_path: a login
    // never looks the name up under the logging-in user's search_path.
    Oid function = name != nullptr ? selection_function_oid(name) : InvalidOid;
    rp_lock(kOptions, AccessExclusiveLock);
    char *old_value;
    // Only the existence of the row matters here; old_value is needed because option_row writes to
    // it in every case. Without the row nothing is stored.
    if (!option_row(kSelectionFunctionOption, &old_value))
        PG_RETURN_NULL();
    Oid types[2] = {TEXTOID, INT8OID};
    // The OID is stored as decimal text, for example "16500". For a NULL name the 0 is only a
    // filler, since the nulls array marks the argument.
    Datum values[2] = {name ? CStringGetTextDatum(psprintf("%u", function)) : 0,
                       Int64GetDatum(kSelectionFunctionOption)};
    // SPI's convention: 'n' marks a NULL argument and a space a value, one character for each
    // argument.
    const char nulls[2] = {name ? ' ' : 'n', ' '};
    rp_execute(psprintf("UPDATE %s SET opt_value = $1 WHERE opt_id = $2", rp_qualified(kOptions)),
               2, types, values, nulls);
    if (name == nullptr)
        PG_RETURN_NULL();
    PG_RETURN_TEXT_P(cstring_to_text(name));
}

// Returns the setting through selection_function_display, as what is stored is an OID in text form
// and not the name.
Datum crv_rp_get_plan_selection_function(PG_FUNCTION_ARGS) {
    char *value;
    Oid options = rp_relid(kOptions, AccessShareLock);
    bool found = option_row(kSelectionFunctionOption, &value);
    UnlockRelationOid(options, AccessShareLock);
    // A missing row and a row with a NULL value give the same answer. Otherwise value is a copy
    // made by option_row, so it stays valid after the unlock.
    if (!found || value == nullptr)
        PG_RETURN_NULL();
    PG_RETURN_TEXT_P(cstring_to_text(selection_function_display(value)));
}
