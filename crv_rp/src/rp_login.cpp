// Login-time plan selection: the procedures bound to the login event, which
// find the plan of the session's user and set the session's weights, and
// pushing a plan's weights into another backend.
#include "rp_cache.hpp"
#include "rp_catalog.hpp"
#include "rp_selection.hpp"

#include "host/crv_rp_session.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"

PGDLLEXPORT Datum crv_rp_on_login_proc(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_on_login_proc_1_1(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_backend_set_plan(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_rp_invalidate_cache(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum _crv_rp_mark_cache_invalid(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(crv_rp_on_login_proc);
PG_FUNCTION_INFO_V1(crv_rp_on_login_proc_1_1);
PG_FUNCTION_INFO_V1(crv_rp_backend_set_plan);
PG_FUNCTION_INFO_V1(crv_rp_invalidate_cache);
PG_FUNCTION_INFO_V1(_crv_rp_mark_cache_invalid);
CRV_PG_END

using namespace crv::rp;

namespace {

using crv::host::SessionWeight;

// A weight of 0 means not set and is passed over, so the session keeps whatever value that setting
// already has. The order array must follow the index order of weight_slot (CPU, IO read, IO
// write), otherwise weights would land on the wrong setting.
void crv_rp_apply_weights(const crv_rp_weights &weights) {
    const SessionWeight order[kWeightCount] = {SessionWeight::Cpu, SessionWeight::IoRead,
                                               SessionWeight::IoWrite};
    for (int i = 0; i < kWeightCount; i++) {
        if (weight_at(weights, i) != 0)
            crv::host::set_session_weight(order[i], weight_at(weights, i));
    }
}

// Returning true means the login is finished without reading a table. That includes a cached entry
// whose count is 0, which records that the user has no weights to set.
bool crv_rp_login_from_cache(Oid user) {
    crv_rp_weights weights;
    if (!rp_cache_usable() || !rp_cache_find(user, &weights))
        return false;
    if (weights.count != 0)
        crv_rp_apply_weights(weights);
    return true;
}

// Of several plans, the one with the highest score; the earlier on a tie.
std::optional<crv_rp_weights> choose_plan(List *plan_ids) {
    // Ids that name no plan are passed over, and an empty list gives no plan. The strict
    // comparison keeps the earlier plan on a tie. For example, a plan that only sets CPU to 8
    // scores 8 + 4 + 4 = 16 and beats one with 4, 4, 4, which scores 12.
    std::optional<crv_rp_weights> best;
    ListCell *lc;
    foreach (lc, plan_ids) {
        std::optional<crv_rp_weights> plan = plan_by_id(*static_cast<int64 *>(lfirst(lc)));
        if (plan && (!best || plan_score(*plan) > plan_score(*best)))
            best = plan;
    }
    return best;
}

// List cells hold pointers, so the id is copied into allocated memory instead of pointing at a
// local. Callers must store the returned list, because appending to NIL creates a new one.
List *append_plan_id(List *ids, int64 id) {
    auto *copy = static_cast<int64 *>(palloc(sizeof(int64)));
    *copy = id;
    return lappend(ids, copy);
}

// A NULL result reaches this point as 0 and, like a function that cannot be found, means no plan.
// A nonzero id without a plan row also ends as no plan, through plan_by_id.
std::optional<crv_rp_weights> plan_from_function(const char *stored, Oid collation) {
    std::optional<int64> id = call_selection_function(stored, collation);
    if (!id || *id == 0)
        return std::nullopt;
    return plan_by_id(*id);
}

// The user's own row settles the matter even when its plan id names no plan; memberships are
// consulted only when there is no such row. In that case the plans of the roles whose privileges
// the user has compete by score.
std::optional<crv_rp_weights> plan_by_membership(Oid user) {
    int64 own;
    if (role_has_plan(user, &own))
        return plan_by_id(own);
    List *ids = NIL;
    ListCell *lc;
    foreach (lc, all_role_plans()) {
        auto *row = static_cast<RolePlanRow *>(lfirst(lc));
        if (has_privs_of_role(user, row->role))
            ids = append_plan_id(ids, row->plan_id);
    }
    return choose_plan(ids);
}

// Rows of other roles are collected as candidates while the scan looks for the user's own row. An
// own row with a nonzero plan id returns at once, so the candidates collected before it no longer
// count.
std::optional<crv_rp_weights> plan_by_group(Oid user, int64 group) {
    List *ids = NIL;
    ListCell *lc;
    foreach (lc, group_role_plans(group)) {
        auto *row = static_cast<RolePlanRow *>(lfirst(lc));
        if (row->role == user) {
            // The user's own row decides, unless its plan id is 0.
            if (row->plan_id != 0)
                return plan_by_id(row->plan_id);
            break;
        }
        if (has_privs_of_role(user, row->role))
            ids = append_plan_id(ids, row->plan_id);
    }
    return choose_plan(ids);
}

// The outcome is cached even when there is no plan, as a null pointer, so that the next login of
// this user can skip the tables too.
void finish_login(Oid user, const std::optional<crv_rp_weights> &plan, uint64 read_at) {
    if (plan && plan->count != 0)
        crv_rp_apply_weights(*plan);
    rp_cache_put(user, plan ? &*plan : nullptr, read_at);
}

// Both login procedures run through here and differ only when no selection function is stored:
// by_group false looks at role memberships, true looks at the active group. The cache is tried
// first, and a hit returns before any lock is taken.
Datum login(FunctionCallInfo fcinfo, bool by_group) {
    const Oid user = GetUserId();
    if (crv_rp_login_from_cache(user))
        PG_RETURN_VOID();
    // The generation must be taken before the tables are read. Taken afterwards, it would hide a
    // change made during the reads, and an outdated plan would be stored as current.
    const uint64 read_at = rp_cache_generation();
    char *function;
    rp_lock(kOptions, AccessShareLock);
    // No option row at all ends the login with nothing applied or cached. A row with a NULL value
    // is different: function is then nullptr and the plan comes from the role tables.
    if (!option_row(kSelectionFunctionOption, &function))
        PG_RETURN_VOID();
    rp_set_options_seen();
    rp_lock(kPlans, AccessShareLock);
    rp_lock(kRolesPlans, AccessShareLock);

    std::optional<crv_rp_weights> plan;
    if (function != nullptr) {
        plan = plan_from_function(function, PG_GET_COLLATION());
    } else if (!by_group) {
        plan = plan_by_membership(user);
    } else {
        rp_set_group_mode();
        int64 group = active_group_id(true);
        if (group == 0)
            PG_RETURN_VOID();  // warned; neither applied nor cached
        plan = plan_by_group(user, group);
    }
    finish_login(user, plan, read_at);
    PG_RETURN_VOID();
}

void require_superuser() {
    if (!superuser())
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("access denied: not a superuser")));
}

}  // namespace

Datum crv_rp_on_login_proc(PG_FUNCTION_ARGS) { return login(fcinfo, false); }

Datum crv_rp_on_login_proc_1_1(PG_FUNCTION_ARGS) { return login(fcinfo, true); }

Datum crv_rp_backend_set_plan(PG_FUNCTION_ARGS) {
    // The NULL checks must come before the arguments are fetched, since fetching a NULL text
    // argument would follow a null pointer.
    if (PG_ARGISNULL(0))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("null backend pid")));
    if (PG_ARGISNULL(1))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("null resource plan name")));
    require_superuser();
    const int pid = PG_GETARG_INT32(0);
    char *name = text_to_cstring(PG_GETARG_TEXT_PP(1));
    rp_lock(kPlans, AccessShareLock);
    std::optional<int64> id = plan_id_by_name(name);
    // An unknown name and an id whose plan row cannot be found both leave plan empty and end in
    // the same error.
    std::optional<crv_rp_weights> plan = id ? plan_by_id(*id) : std::nullopt;
    if (!plan)
        ereport(ERROR, (errcode(ERRCODE_INVALID_NAME),
                        errmsg("there is no such resource plan \"%s\"", name)));
    // One key=value line is written per set weight. A plan with CPU 8 and IO write 2 becomes
    // "session_cpu_weight=8" and "session_iowrite_weight=2", each ended by a newline; the unset IO
    // read weight is left out instead of being sent as 0.
    StringInfoData lines;
    initStringInfo(&lines);
    for (int i = 0; i < kWeightCount; i++) {
        if (weight_at(*plan, i) != 0)
            appendStringInfo(&lines, "%s=%d\n", kOptionKeys[i], weight_at(*plan, i));
    }
    crv::host::pg_backend_set_config(pid, lines.data, false);
    PG_RETURN_VOID();
}

Datum crv_rp_invalidate_cache(PG_FUNCTION_ARGS) {
    require_superuser();
    rp_cache_invalidate_now_and_at_commit();
    PG_RETURN_VOID();
}

Datum _crv_rp_mark_cache_invalid(PG_FUNCTION_ARGS) {
    require_superuser();
    rp_mark_cache_invalid();
    PG_RETURN_VOID();
}
