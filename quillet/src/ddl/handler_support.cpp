// Helpers that the handlers of ALTER, DROP, index, RENAME and the small
// statement rows share: what a relation is to the cluster, running an
// extension-script command, and owner-checked relation lookups.
#include "quillet.hpp"
#include "ddl/create_table.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "seams.hpp"
#include "sql_runner/sql.hpp"
#include "ddl/statement_handlers.hpp"

// Classifies relations for the DDL handlers, runs helper SQL on the group itself and looks up
// relations under a cluster-wide lock. LookupRelationForDDL ties the lookup parts together: it
// resolves the name, has LockDistributedTableAcrossGroups take the cluster lock, then resolves it
// again under the local lock. The cluster lock step remembers its last table in last_locked, so
// repeated lookups within one statement ask once.
CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "catalog/index.h"
#include "catalog/pg_class.h"
#include "commands/tablecmds.h"
#include "access/xact.h"
#include "storage/proc.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace quillet {

// An invalid OID counts as plain, so callers can pass the result of a missing-ok lookup straight
// in.
int QletRelKindOf(Oid relid) {
    if (!OidIsValid(relid))
        return RELKIND_PLAIN;
    if (IsShardedRel(relid))
        return RELKIND_SHARDED;
    if (IsGlobalRel(relid))
        return RELKIND_GLOBAL;
    return RELKIND_PLAIN;
}

void RunUtilityScriptCommand(const char *command) {
    EnterUtilityScript();
    Ex(nullptr, MyRgid, command, BCST_NO_SYNC_SCHEMA);
    LeaveUtilityScript();
}

// The function name goes into the SQL unquoted, so pass a fixed, plain identifier: with f and
// 16384 the text is SELECT quillet.f(16384).
void RunScriptForRelid(const char *function, Oid relid) {
    RunUtilityScriptCommand(psprintf("SELECT quillet.%s(%u)", function, relid));
}

void StartRemoteDDLProcessing() {
    SetRemoteDDLProcessing();
    ereport(DEBUG3,
            (errmsg("START_REMOTE_DDL_PROCESSING"), errhidestmt(true), errhidecontext(true)));
}

// Counterpart of StartRemoteDDLProcessing: clears the local mark first, then broadcasts the call
// that ends it on the groups.
void EndRemoteDDLProcessing() {
    ClearRemoteDDLProcessing();
    Bcst(nullptr, "SELECT quillet.end_remote_ddl_processing()", 0);
    ereport(DEBUG3, (errmsg("END_REMOTE_DDL_PROCESSING"), errhidestmt(true), errhidecontext(true)));
}

bool RowTypeUsedByQletTable(Oid relid) {
    if (!OidIsValid(relid) || get_rel_relkind(relid) == RELKIND_COMPOSITE_TYPE)
        return false;
    Oid rowtype = get_rel_type_id(relid);
    return OidIsValid(rowtype) && IsQuilletTableType(rowtype);
}

namespace {

// The table last locked across groups, in which (sub)transaction.
struct LockedTable {
    LocalTransactionId lxid = InvalidLocalTransactionId;
    SubTransactionId subxid = InvalidSubTransactionId;
    Oid relid = InvalidOid;
};

// Holds one entry, so locking A, B, A asks three times. It needs no reset at commit or rollback,
// because a later transaction or subtransaction has other ids and does not match.
LockedTable last_locked;

}  // namespace

void LockDistributedTableAcrossGroups(Oid relid) {
    if (!IsCoordinator() || !sync_schema || !OidIsValid(relid))
        return;
    char kind = get_rel_relkind(relid);
    // An index is locked under its table's name, so statements on either one compete for the same
    // lock. If the table is gone the OID becomes invalid and the next test returns.
    if (kind == RELKIND_INDEX || kind == RELKIND_PARTITIONED_INDEX)
        relid = IndexTableOid(relid);
    if (QletRelKindOf(relid) == RELKIND_PLAIN)
        return;
    LockedTable current{MyProc->vxid.lxid, GetCurrentSubTransactionId(), relid};
    if (current.lxid == last_locked.lxid && current.subxid == last_locked.subxid &&
        current.relid == last_locked.relid)
        return;
    char *nspname = get_namespace_name(get_rel_namespace(relid));
    char *relname = get_rel_name(relid);
    if (nspname == nullptr || relname == nullptr)
        return;  // dropped meanwhile: the statement reports it
    LockClusterName("table", nspname, relname);
    // Recorded last: had the lock call raised an error, an earlier record would let a retry skip
    // the lock.
    last_locked = current;
}

// The cluster lock is taken before the local one, and the name is resolved afresh afterwards
// because it may have been dropped or renamed during the wait. The callback therefore runs at
// least twice, the first time before any waiting, and must accept an invalid OID. A missing
// relation is reported by the second lookup, as flags ask.
Oid LookupRelationForDDL(const RangeVar *rv, LOCKMODE lockmode, int flags,
                         RangeVarGetRelidCallback callback, void *arg) {
    Oid relid = RangeVarGetRelidExtended(rv, NoLock, flags | RVR_MISSING_OK, callback, arg);
    LockDistributedTableAcrossGroups(relid);
    return RangeVarGetRelidExtended(rv, lockmode, flags, callback, arg);
}

Oid LookupOwnedRelation(const RangeVar *rv, LOCKMODE lockmode, bool missing_ok) {
    return LookupRelationForDDL(rv, lockmode, missing_ok ? RVR_MISSING_OK : 0,
                                RangeVarCallbackOwnsRelation, nullptr);
}

// Gives InvalidOid when the index has vanished or the OID is not an index.
Oid IndexTableOid(Oid indexid) {
    return OidIsValid(indexid) ? IndexGetRelation(indexid, true) : InvalidOid;
}

void RefuseStatement(const char *message, const char *hint) {
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("%s", message),
                    hint != nullptr ? errhint("%s", hint) : 0));
    pg_unreachable();
}

}  // namespace quillet
