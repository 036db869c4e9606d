// The one check of who may change the cluster from SQL, shared by the SQL
// functions, the callback registration and the query check on a node.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/acl.h"
CRV_PG_END

#include "basics/rights.hpp"

namespace keel {

void keel_require_cluster_manager() {
    if (superuser())
        return;
    Oid role = get_role_oid(kClusterManagementRole, true);
    if (OidIsValid(role) && has_privs_of_role(GetUserId(), role))
        return;
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("[Keel] permission denied to change the cluster"),
                    errdetail("Only superusers and members of %s may change it.",
                              kClusterManagementRole)));
}

}  // namespace keel
