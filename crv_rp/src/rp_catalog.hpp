// crv_rp's tables: finding them in the extension's schema, reading them with
// a self snapshot (committed rows and every change of this transaction), and
// changing them through SPI.
//
// Tables are locked with the mode the caller names and the lock is kept to
// the end of the transaction, so that a check and the change that depends on
// it (a plan name that must not exist yet) cannot be separated by another
// session's change.
#pragma once

#include "rp_weights.hpp"

CRV_PG_BEGIN
#include "nodes/pg_list.h"
#include "storage/lockdefs.h"
#include "utils/relcache.h"
CRV_PG_END

#include <optional>

namespace crv::rp {

inline constexpr const char *kPlans = "crv_rp_plans";
inline constexpr const char *kPlanSeq = "crv_rp_plans_plan_id_seq";
inline constexpr const char *kRolesPlans = "crv_rp_roles_plans";
inline constexpr const char *kGroups = "crv_rp_groups";
inline constexpr const char *kOptions = "crv_rp_options";
inline constexpr const char *kRolesPlansIndex = "crv_rp_roles_plans_group_id_role_id_idx";
inline constexpr const char *kGroupsIndex = "crv_rp_groups_group_name_idx";

inline constexpr int64 kSelectionFunctionOption = 1;
inline constexpr int64 kActiveGroupOption = 2;

// The relation `name` in the schema of extension crv_rp, locked with mode.
Oid rp_relid(const char *name, LOCKMODE mode);

// Locks one of the tables for the rest of the transaction.
void rp_lock(const char *name, LOCKMODE mode);

// Plan id of a plan name (ERROR for an empty name or a NULL id).
std::optional<int64> plan_id_by_name(const char *name);

// Weights of plan id (nothing when there is no such plan).
std::optional<crv_rp_weights> plan_by_id(int64 plan_id);

// Row `opt_id` of crv_rp_options: whether it exists, and its value (NULL:
// nullptr).
bool option_row(int64 opt_id, char **value);

// Active group (warn_only: a WARNING and 0 when there is none).
int64 active_group_id(bool warn_only);

// Plan of the role's first row (1.0 layout); ERROR when its plan id is NULL.
bool role_has_plan(Oid role, int64 *plan_id);

// Whether (group, role) has a row (1.1 layout).
bool role_in_group_has_plan(int64 group, Oid role);

// One row of crv_rp_roles_plans.
struct RolePlanRow {
    Oid role;
    int64 plan_id;
    bool plan_id_null;
};

// Every row in table order (1.0 login); NULL role: ERROR "null role id value".
List *all_role_plans();

// Rows of a group in index order (1.1 login), with their NULL checks.
List *group_role_plans(int64 group);

// Roles of the rows that use a plan, in scan order (duplicates kept).
List *roles_with_plan(int64 plan_id);

// Roles of rows whose role no longer exists (once per row).
List *dropped_roles();

// Runs one SPI statement with parameters (names in it come from
// rp_qualified).  Returns the first column of the first row when the
// statement returns one (*isnull set), else 0 with *isnull set.
Datum rp_execute(const char *sql, int nargs, Oid *types, Datum *values, const char *nulls,
                 bool *isnull = nullptr);

// The qualified, quoted name of one of the tables.
char *rp_qualified(const char *name);

}  // namespace crv::rp
