// SQL functions that consumers call while they work on a message.
#include "queue_registrations.hpp"
#include "queue_shmem.hpp"

#include "host/ramtab_xact.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "catalog/pg_class.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/lsyscache.h"
#include "utils/rls.h"
#include "utils/syscache.h"

PGDLLEXPORT Datum queue_retry_pending(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum queue_retry_on_abort(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum queue_reject_retry(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum queue_check_consistency(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(queue_retry_pending);
PG_FUNCTION_INFO_V1(queue_retry_on_abort);
PG_FUNCTION_INFO_V1(queue_reject_retry);
PG_FUNCTION_INFO_V1(queue_check_consistency);
CRV_PG_END

#include <cstring>

namespace crv::queue {

namespace {

Oid table_owner(Oid relid) {
    HeapTuple tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
    if (!HeapTupleIsValid(tuple))
        elog(ERROR, "cache lookup failed for relation %u", relid);
    Oid owner = reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple))->relowner;
    ReleaseSysCache(tuple);
    return owner;
}

// The table must be a queue table (<name>_qt in crv_queue_data) on which
// the current user holds every right in `mode` and sees every row.  Checked
// before anything is locked or registered.
void check_init_need(Oid relid, AclMode mode) {
    if (!OidIsValid(relid))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("specified invalid Oid")));
    Oid nsp = get_rel_namespace(relid);
    if (!OidIsValid(nsp))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("specified relation Oid has invalid schema Oid")));
    char *nsp_name = get_namespace_name(nsp);
    if (nsp_name == nullptr)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("specified relation Oid has invalid schema")));
    char *rel_name = get_rel_name(relid);
    size_t len = rel_name != nullptr ? strlen(rel_name) : 0;
    if (len < 3 || strcmp(rel_name + len - 3, "_qt") != 0 ||
        strcmp(nsp_name, "crv_queue_data") != 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("specified Oid does not relate to queue")));
    if (pg_class_aclmask(relid, GetUserId(), mode, ACLMASK_ALL) != mode)
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("the current user does not have enough privileges")));
    // The worker changes rows as the table's owner, for whom the caller's
    // policies do not apply: a caller whose rows are filtered could have it
    // delete or hide messages the caller cannot see.  Such tables are refused
    // (also to ask about a message, which would tell of hidden ones).  So is
    // a table whose forced policies filter the owner's own rows: the worker
    // would leave undone what a caller that sees every row asked.
    if (check_enable_rls(relid, InvalidOid, true) == RLS_ENABLED ||
        check_enable_rls(relid, table_owner(relid), true) == RLS_ENABLED)
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("crv_queue cannot work on queue table \"%s\": row-level security applies "
                        "to the current user",
                        rel_name),
                 errdetail("Retries are applied as the table's owner, beyond the row-level "
                           "security policies of the current user.")));
    registrations_touch(relid);
}

}  // namespace

}  // namespace crv::queue

using namespace crv::queue;

Datum queue_retry_pending(PG_FUNCTION_ARGS) {
    Oid relid = PG_GETARG_OID(0);
    int64 msgid = PG_GETARG_INT64(1);
    check_init_need(relid, ACL_SELECT);
    if (current_atx_depth() > 0 && holds_registration(relid, msgid))
        PG_RETURN_BOOL(true);
    RetryKey key{msgid, relid, MyDatabaseId};
    LWLockAcquire(queue_state->list_lock, LW_SHARED);
    bool found = hash_search(shared_retry_list, &key, HASH_FIND, nullptr) != nullptr;
    LWLockRelease(queue_state->list_lock);
    PG_RETURN_BOOL(found);
}

Datum queue_retry_on_abort(PG_FUNCTION_ARGS) {
    Oid relid = PG_GETARG_OID(0);
    check_init_need(relid, ACL_SELECT | ACL_UPDATE | ACL_DELETE);
    register_retry(relid, PG_GETARG_INT64(1), PG_GETARG_INT32(2), PG_GETARG_INT32(3));
    PG_RETURN_VOID();
}

Datum queue_reject_retry(PG_FUNCTION_ARGS) {
    Oid relid = PG_GETARG_OID(0);
    check_init_need(relid, ACL_INSERT);
    register_rejection(relid, PG_GETARG_INT64(1));
    PG_RETURN_VOID();
}

Datum queue_check_consistency(PG_FUNCTION_ARGS) { PG_RETURN_BOOL(true); }
