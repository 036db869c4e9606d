// The rules a login must pass on this node, applied to each job before it
// runs as the role its request names: over libpq the requesting node's
// postgres_fdw logs in here, and a job stands in for that login.  The
// server's order and texts: an expired password (VALID UNTIL), a role that
// may not log in, the role's connection limit, a database that takes no
// connections, the CONNECT privilege and the database's connection limit.
// Superusers pass the limits and CONNECT, as they do at a login.
//
// A job counts as one connection of its role and database while it runs
// (unless it reads with the snapshot exported by the requester's own libpq
// connection to this node, which is counted already): the shared table
// below holds, per executor worker, the role of the job it runs, and the
// limits count those beside the server's own backends (which count no
// background worker).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "catalog/pg_authid.h"
#include "catalog/pg_database.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/procarray.h"
#include "storage/shmem.h"
#include "utils/acl.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"
#include "access/htup_details.h"
CRV_PG_END

#include <atomic>
#include <new>

#include "quillet.hpp"
#include "weft/executor/executor.hpp"

namespace quillet {

namespace {

// In shared memory, per executor worker: the role its current job runs as,
// InvalidOid between jobs.  Each worker writes only its own entry; readers
// load the others' without a lock (see ExecutorCheckLogin for the order).
std::atomic<Oid> *job_roles = nullptr;
int own_index = -1;

void raise_expired(const char *rolename) {
    ereport(ERROR, (errcode(ERRCODE_INVALID_PASSWORD),
                    errmsg("password authentication failed for user \"%s\"", rolename),
                    errdetail("User \"%s\" has an expired password.", rolename)));
}

// Jobs running now as role (any role: InvalidOid), this worker's included.
int count_jobs(Oid role) {
    int count = 0;
    for (int i = 0; i < weft_num_workers; i++) {
        Oid running = job_roles[i].load();
        if (OidIsValid(running) && (!OidIsValid(role) || running == role))
            count++;
    }
    return count;
}

void check_role(HeapTuple tuple, const char *rolename, bool super) {
    auto *form = reinterpret_cast<Form_pg_authid>(GETSTRUCT(tuple));
    bool isnull;
    Datum until = SysCacheGetAttr(AUTHOID, tuple, Anum_pg_authid_rolvaliduntil, &isnull);
    if (!isnull && DatumGetTimestampTz(until) < GetCurrentTimestamp())
        raise_expired(rolename);
    if (!form->rolcanlogin)
        ereport(ERROR, (errcode(ERRCODE_INVALID_AUTHORIZATION_SPECIFICATION),
                        errmsg("role \"%s\" is not permitted to log in", rolename)));
    if (!super && form->rolconnlimit >= 0 &&
        CountUserBackends(form->oid) + count_jobs(form->oid) > form->rolconnlimit)
        ereport(ERROR, (errcode(ERRCODE_TOO_MANY_CONNECTIONS),
                        errmsg("too many connections for role \"%s\"", rolename)));
}

void check_database(Oid role, bool super) {
    HeapTuple tuple = SearchSysCache1(DATABASEOID, ObjectIdGetDatum(MyDatabaseId));
    if (!HeapTupleIsValid(tuple))
        ereport(ERROR, (errmsg_internal("cache lookup failed for database %u", MyDatabaseId)));
    auto *form = reinterpret_cast<Form_pg_database>(GETSTRUCT(tuple));
    bool allows = form->datallowconn;
    int limit = form->datconnlimit;
    ReleaseSysCache(tuple);
    if (!allows)
        ereport(ERROR,
                (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                 errmsg("database \"%s\" is not currently accepting connections", quillet_dbname)));
    if (super)
        return;
    if (object_aclcheck(DatabaseRelationId, MyDatabaseId, role, ACL_CONNECT) != ACLCHECK_OK)
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("permission denied for database \"%s\"", quillet_dbname),
                        errdetail("User does not have CONNECT privilege.")));
    if (limit >= 0 && CountDBConnections(MyDatabaseId) + count_jobs(InvalidOid) > limit)
        ereport(ERROR, (errcode(ERRCODE_TOO_MANY_CONNECTIONS),
                        errmsg("too many connections for database \"%s\"", quillet_dbname)));
}

void forget_own_job(int, Datum) { ExecutorEndLogin(); }

}  // namespace

Size WeftJobRolesShmemSize() { return mul_size(sizeof(std::atomic<Oid>), weft_num_workers); }

void WeftJobRolesShmemInit() {
    static_assert(std::atomic<Oid>::is_always_lock_free);
    bool found;
    job_roles = static_cast<std::atomic<Oid> *>(
        ShmemInitStruct("weft job roles", WeftJobRolesShmemSize(), &found));
    if (!found)
        for (int i = 0; i < weft_num_workers; i++)
            new (&job_roles[i]) std::atomic<Oid>(InvalidOid);
}

void ExecutorJoinLogins(int index) {
    own_index = index;
    job_roles[index].store(InvalidOid);
    before_shmem_exit(forget_own_job, 0);
}

void ExecutorCheckLogin(HeapTuple role_tuple, const char *rolename, bool own_connection) {
    Oid role = reinterpret_cast<Form_pg_authid>(GETSTRUCT(role_tuple))->oid;
    bool super = superuser_arg(role);
    // Entered before counting: two jobs that count at once each see the
    // other, as two logins do (each is in the process array before it
    // counts), so together they never pass a limit.  A job that reads with
    // the snapshot of the requester's own connection here is that
    // connection's read, counted already among the backends.
    if (own_index >= 0 && own_connection)
        job_roles[own_index].store(role);
    check_role(role_tuple, rolename, super);
    check_database(role, super);
}

void ExecutorEndLogin() {
    if (own_index >= 0)
        job_roles[own_index].store(InvalidOid);
}

}  // namespace quillet
