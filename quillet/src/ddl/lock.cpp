// LOCK TABLE of sharded and global tables: the same tables are locked on
// every group (the statement goes out with the cluster metadata lock), never
// together with plain tables, and never in the row-level modes, which only
// make sense beside the writes of one group.
#include "quillet.hpp"
#include "ddl/create_table.hpp"
#include "ddl/routing.hpp"
#include "ddl/statement_handlers.hpp"

CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "catalog/objectaddress.h"
#include "catalog/pg_class.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace quillet {

namespace {

bool lock_involved = false;

// The privileges the host's LOCK asks for, checked before the lock is taken.
void may_lock(const RangeVar *rv, Oid relid, Oid, void *arg) {
    if (!OidIsValid(relid))
        return;
    char kind = get_rel_relkind(relid);
    if (kind == '\0')
        return;
    LOCKMODE lockmode = *static_cast<LOCKMODE *>(arg);
    AclMode mask = ACL_MAINTAIN | ACL_UPDATE | ACL_DELETE | ACL_TRUNCATE;
    if (lockmode <= AccessShareLock)
        mask |= ACL_SELECT;
    if (lockmode <= RowExclusiveLock)
        mask |= ACL_INSERT;
    if (pg_class_aclcheck(relid, GetUserId(), mask) != ACLCHECK_OK)
        aclcheck_error(ACLCHECK_NO_PRIV, get_relkind_objtype(kind), rv->relname);
}

}  // namespace

void Qlet_lock_table_post_analyze(Node *node) {
    auto *stmt = castNode(LockStmt, node);
    lock_involved = false;
    if (!sync_schema)
        return;
    LOCKMODE lockmode = stmt->mode;
    bool first = true;
    ListCell *cell;
    foreach (cell, stmt->relations) {
        Oid relid = LookupRelationForDDL(lfirst_node(RangeVar, cell), lockmode,
                                         stmt->nowait ? RVR_NOWAIT : 0, may_lock, &lockmode);
        bool involved = QletRelKindOf(relid) != RELKIND_PLAIN;
        if (first)
            lock_involved = involved;
        else if (involved != lock_involved)
            RefuseStatement("cannot LOCK local and sharded/global tables simultaneously",
                            "You cannot use LOCK for local and sharded/global tables "
                            "simultaneously.");
        first = false;
    }
    if (lock_involved && (lockmode == RowShareLock || lockmode == RowExclusiveLock ||
                          lockmode == ShareRowExclusiveLock))
        RefuseStatement("cannot LOCK row on sharded or global table",
                        "You cannot use LOCK row on sharded or global table.");
}

void Qlet_lock_table_check_supported(Node *) {
    if (lock_involved)
        quillet_restrict_remote_execution();
}

bool Qlet_lock_table_bcst_needed(Node *) { return lock_involved; }

}  // namespace quillet
