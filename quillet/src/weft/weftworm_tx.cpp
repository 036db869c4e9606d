// The transaction and the identity of one executor-worker job.  A job runs
// read-only in a transaction block of its own, at the requester's isolation
// level, as the role the requester's user mapping names: never with the
// worker's own superuser rights.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "catalog/pg_authid.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "utils/acl.h"
#include "utils/snapmgr.h"
CRV_PG_END

#include "utils/tracelog.hpp"
#include "weft/weftworm.hpp"
#include "weft/xact_state.hpp"

namespace quillet {

void weftworm_start_tx(const RemoteXactState *state) {
    StartTransactionCommand();
    BeginTransactionBlock();
    WeftwormRememberIsolation(XactIsoLevel);
    if (state != nullptr)
        XactIsoLevel = state->xact_iso_level;
    CommitTransactionCommand();
    // Without the host's CSN snapshots there is no exported state to import
    // (enable_csn_snapshot is constant off); the isolation level travels.
    StartTransactionCommand();
    XactReadOnly = true;
    GetTransactionSnapshot();
}

void weftworm_end_tx() {
    CommitTransactionCommand();
    WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] exec TX done");
    StartTransactionCommand();
    EndTransactionBlock(false);
    CommitTransactionCommand();
    pgstat_report_stat(false);
}

void WeftwormBecomeRole(const char *rolename) {
    Oid role = get_role_oid(rolename, true);
    if (!OidIsValid(role))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                        errmsg("role \"%s\" does not exist on this node", rolename),
                        errhint("The user mapping of the requesting node names this role.")));
    bool super = superuser_arg(role);
    // The session user too, so that session_user and is_superuser tell the
    // truth inside the job; the local-user-change flag makes SET ROLE and SET
    // SESSION AUTHORIZATION refuse, whatever the job runs.
    SetSessionAuthorization(role, super);
    SetCurrentRoleId(InvalidOid, super);
    SetUserIdAndSecContext(role, SECURITY_LOCAL_USERID_CHANGE);
}

void WeftwormRestoreIdentity() {
    SetUserIdAndSecContext(BOOTSTRAP_SUPERUSERID, 0);
    SetSessionAuthorization(BOOTSTRAP_SUPERUSERID, true);
    SetCurrentRoleId(InvalidOid, true);
}

}  // namespace quillet
