// crv_usage: the hooks that count accesses.  Reads and granted writes are
// seen at permission check, partitions and update targets when their plan
// runs, grants, truncates and relations filled by a query (CREATE TABLE AS,
// REFRESH MATERIALIZED VIEW) after their utility statement, function calls,
// role or database drops and truncates no statement of ours saw through the
// object-access hook.
#include "usage.hpp"
#include "usage_perm_rule.hpp"

#include "host/statement_hooks.hpp"
#include "host/shmem_hooks.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/relation.h"
#include "access/xact.h"
#include "catalog/catalog.h"
#include "catalog/namespace.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_class.h"
#include "catalog/pg_database.h"
#include "catalog/pg_proc.h"
#include "commands/defrem.h"
#include "miscadmin.h"
#include "parser/parse_func.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/syscache.h"
CRV_PG_END

namespace crv::usage {

namespace {

namespace hosthooks = crv::host;

hosthooks::ExecCheckOneRelPerms_hook_type prev_ExecCheckOneRelPerms = nullptr;
hosthooks::ExecModifyTable_hook_type prev_ExecModifyTable = nullptr;
hosthooks::ExecutePlan_hook_type prev_ExecutePlan = nullptr;
hosthooks::LogUtility_hook_type prev_LogUtility = nullptr;
object_access_hook_type prev_object_access = nullptr;

// A partition read counted at permission check, so that the plan reading it
// does not count it again.  Only compared by address, never dereferenced.
RangeTblEntry *remembered_rte = nullptr;

struct RelFacts {
    Oid nsp;
    char relkind;
    bool partition;
};

RelFacts rel_facts(Oid relid) {
    HeapTuple tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
    if (!HeapTupleIsValid(tuple))
        elog(ERROR, "cache lookup failed for relation %u", relid);
    auto *form = reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple));
    RelFacts facts{form->relnamespace, form->relkind, form->relispartition};
    ReleaseSysCache(tuple);
    return facts;
}

bool is_catalog_or_temp(Oid nsp) {
    return IsCatalogNamespace(nsp) || IsToastNamespace(nsp) || isAnyTempNamespace(nsp);
}

bool crvu_is_temp_rel(Oid relid) { return get_rel_persistence(relid) == RELPERSISTENCE_TEMP; }

UsageDelta one(Access access) {
    UsageDelta delta;
    delta.counts[access] = 1;
    return delta;
}

void crvu_ExecCheckOneRelPerms_hook(RangeTblEntry *rte, RTEPermissionInfo *perminfo, bool granted) {
    if (prev_ExecCheckOneRelPerms)
        prev_ExecCheckOneRelPerms(rte, perminfo, granted);
    if (!granted || perminfo->relid == InvalidOid || usage_state == nullptr)
        return;

    RelFacts rel = rel_facts(perminfo->relid);
    if (is_catalog_or_temp(rel.nsp))
        return;
    PermCount pc = perm_count(static_cast<unsigned>(perminfo->requiredPerms), rte->rellockmode,
                              rel.relkind == RELKIND_PARTITIONED_TABLE, rel.partition);
    if (pc.remember)
        remembered_rte = rte;
    if (!pc.count)
        return;

    UsageDelta delta;
    delta.counts[kRead] = (pc.bits & kPermSelect) ? 1 : 0;
    delta.counts[kInsert] = (pc.bits & kPermInsert) ? 1 : 0;
    delta.counts[kUpdate] = (pc.bits & kPermUpdate) ? 1 : 0;
    delta.counts[kDelete] = (pc.bits & kPermDelete) ? 1 : 0;
    delta.counts[kTruncate] = (pc.bits & kPermTruncate) ? 1 : 0;
    crvu_store(perminfo->checkAsUser, perminfo->relid, kKindRelation, delta);
}

void crvu_ExecutePlan_hook(List *rangeTable, List *readRelids) {
    if (prev_ExecutePlan)
        prev_ExecutePlan(rangeTable, readRelids);
    if (usage_state == nullptr)
        return;
    if (remembered_rte != nullptr) {
        RangeTblEntry *rte = remembered_rte;
        remembered_rte = nullptr;
        if (list_member_ptr(rangeTable, rte))
            return;
    }
    ListCell *lc;
    foreach (lc, readRelids) {
        Oid relid = lfirst_oid(lc);
        if (relid == InvalidOid)
            continue;
        RelFacts rel = rel_facts(relid);
        if (rel.partition && !is_catalog_or_temp(rel.nsp))
            crvu_store(InvalidOid, relid, kKindRelation, one(kRead));
    }
}

void crvu_ExecModifyTable_hook(CmdType operation, List *relids) {
    if (prev_ExecModifyTable)
        prev_ExecModifyTable(operation, relids);
    if (usage_state == nullptr)
        return;
    // A MERGE comes as one call per kind of action it has.
    UsageDelta delta;
    if (operation == CMD_INSERT)
        delta = one(kInsert);
    else if (operation == CMD_UPDATE)
        delta = one(kUpdate);
    else if (operation == CMD_DELETE)
        delta = one(kDelete);
    ListCell *lc;
    foreach (lc, relids) {
        Oid relid = lfirst_oid(lc);
        if (relid == InvalidOid)
            continue;
        if (!is_catalog_or_temp(rel_facts(relid).nsp))
            crvu_store(InvalidOid, relid, kKindRelation, delta);
    }
}

void count_grants(GrantStmt *stmt) {
    // ALL ... IN SCHEMA and default privileges name no object of their own.
    if (stmt->targtype != ACL_TARGET_OBJECT)
        return;
    UsageDelta grant;
    grant.grants = 1;
    ListCell *lc;
    switch (stmt->objtype) {
    case OBJECT_FUNCTION:
    case OBJECT_PROCEDURE:
    case OBJECT_ROUTINE:
        foreach (lc, stmt->objects) {
            Oid funcid = LookupFuncWithArgs(stmt->objtype, lfirst_node(ObjectWithArgs, lc), true);
            crvu_store(InvalidOid, funcid, kKindFunction, grant);
        }
        break;
    case OBJECT_TABLE:
    case OBJECT_SEQUENCE:
        foreach (lc, stmt->objects) {
            Oid relid = RangeVarGetRelid(lfirst_node(RangeVar, lc), NoLock, true);
            if (OidIsValid(relid) && !crvu_is_temp_rel(relid))
                crvu_store(InvalidOid, relid, kKindRelation, grant);
        }
        break;
    default: break;
    }
}

void count_truncates(TruncateStmt *stmt) {
    List *seen = NIL;
    ListCell *lc;
    foreach (lc, stmt->relations) {
        Oid relid = RangeVarGetRelid(lfirst_node(RangeVar, lc), NoLock, true);
        // A table named twice is emptied once, as the server does it.
        if (!OidIsValid(relid) || list_member_oid(seen, relid) || crvu_is_temp_rel(relid))
            continue;
        seen = lappend_oid(seen, relid);
        crvu_store(InvalidOid, relid, kKindRelation, one(kTruncate));
    }
    list_free(seen);
}

// A relation emptied by a TRUNCATE that no statement of ours counts: a hook
// that runs before ours carried it out (a foreign table whose wrapper
// truncates it itself).  Relations the server truncates along with those
// named (partitions, foreign ones too, before the statement may still fail;
// CASCADE) are the statement's, and not counted here.
void count_truncate_outside(Oid relid) {
    if (get_rel_relkind(relid) != RELKIND_FOREIGN_TABLE || crvu_is_temp_rel(relid) ||
        hosthooks::utility_truncate_names(relid) || IsAbortedTransactionBlockState())
        return;
    crvu_store(InvalidOid, relid, kKindRelation, one(kTruncate));
}

// A relation a utility statement filled with rows of a query, with no
// ModifyTable and no permission check of it: CREATE TABLE AS, SELECT INTO
// and CREATE MATERIALIZED VIEW (when their completion says the rows were
// selected into it: not WITH NO DATA, not skipped by IF NOT EXISTS),
// EXPLAIN ANALYZE of one of those, and REFRESH MATERIALIZED VIEW.  One
// insert, as for any statement that inserts.  REFRESH ... CONCURRENTLY is
// counted through the statements it runs as the view's owner.
Oid filled_relation(Node *stmt, const QueryCompletion *qc) {
    if (IsA(stmt, CreateTableAsStmt)) {
        IntoClause *into = castNode(CreateTableAsStmt, stmt)->into;
        bool filled = qc != nullptr ? qc->commandTag == CMDTAG_SELECT : !into->skipData;
        return filled ? RangeVarGetRelid(into->rel, NoLock, true) : InvalidOid;
    }
    if (IsA(stmt, RefreshMatViewStmt)) {
        auto *refresh = castNode(RefreshMatViewStmt, stmt);
        if (refresh->skipData || refresh->concurrent)
            return InvalidOid;
        return RangeVarGetRelid(refresh->relation, NoLock, true);
    }
    if (IsA(stmt, ExplainStmt)) {
        auto *explain = castNode(ExplainStmt, stmt);
        auto *query = castNode(Query, explain->query);
        ListCell *lc;
        bool analyze = false;
        foreach (lc, explain->options) {
            DefElem *opt = lfirst_node(DefElem, lc);
            if (strcmp(opt->defname, "analyze") == 0)
                analyze = defGetBoolean(opt);
        }
        if (!analyze || query->commandType != CMD_UTILITY ||
            !IsA(query->utilityStmt, CreateTableAsStmt))
            return InvalidOid;
        Oid relid = filled_relation(query->utilityStmt, nullptr);
        // IF NOT EXISTS over an existing relation is skipped, with no
        // completion to tell: the relation was then not made here.
        if (OidIsValid(relid) && castNode(CreateTableAsStmt, query->utilityStmt)->if_not_exists) {
            Relation rel = relation_open(relid, AccessShareLock);
            bool made_here = rel->rd_createSubid != InvalidSubTransactionId;
            relation_close(rel, AccessShareLock);
            return made_here ? relid : InvalidOid;
        }
        return relid;
    }
    return InvalidOid;
}

void crvu_LogUtility_hook(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
                          ProcessUtilityContext context, ParamListInfo params,
                          QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc,
                          const char *errtext, bool success) {
    if (usage_state != nullptr && success && !IsAbortedTransactionBlockState()) {
        Node *stmt = pstmt->utilityStmt;
        if (IsA(stmt, GrantStmt))
            count_grants(castNode(GrantStmt, stmt));
        else if (IsA(stmt, TruncateStmt))
            count_truncates(castNode(TruncateStmt, stmt));
        Oid filled = filled_relation(stmt, qc);
        if (OidIsValid(filled) && !crvu_is_temp_rel(filled))
            crvu_store(InvalidOid, filled, kKindRelation, one(kInsert));
    }
    if (prev_LogUtility)
        prev_LogUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc,
                        errtext, success);
}

void remove_entries(Oid dbid, Oid userid) {
    LWLockAcquire(usage_state->lock, LW_EXCLUSIVE);
    entry_remove(dbid, userid, InvalidOid, 0);
    LWLockRelease(usage_state->lock);
}

void count_call(Oid funcid) {
    HeapTuple tuple = SearchSysCache1(PROCOID, ObjectIdGetDatum(funcid));
    if (!HeapTupleIsValid(tuple))
        elog(ERROR, "cache lookup failed for function %u", funcid);
    Oid nsp = reinterpret_cast<Form_pg_proc>(GETSTRUCT(tuple))->pronamespace;
    ReleaseSysCache(tuple);
    if (!IsCatalogNamespace(nsp))
        crvu_store(InvalidOid, funcid, kKindFunction, one(kRead));
}

void crvu_object_access_hook(ObjectAccessType access, Oid classId, Oid objectId, int subId,
                             void *arg) {
    if (usage_state != nullptr) {
        if (access == OAT_DROP && classId == AuthIdRelationId)
            remove_entries(InvalidOid, objectId);
        else if (access == OAT_DROP && classId == DatabaseRelationId)
            remove_entries(objectId, InvalidOid);
        else if (access == OAT_FUNCTION_EXECUTE)
            count_call(objectId);
        else if (access == OAT_TRUNCATE)
            count_truncate_outside(objectId);
    }
    if (prev_object_access)
        prev_object_access(access, classId, objectId, subId, arg);
}

}  // namespace

void usage_install_hooks() {
    crv::host::install_shmem_hooks(usage_shmem_request, usage_shmem_startup);

    hosthooks::install_statement_hooks();
    prev_ExecCheckOneRelPerms = hosthooks::ExecCheckOneRelPerms_hook;
    hosthooks::ExecCheckOneRelPerms_hook = crvu_ExecCheckOneRelPerms_hook;
    prev_ExecModifyTable = hosthooks::ExecModifyTable_hook;
    hosthooks::ExecModifyTable_hook = crvu_ExecModifyTable_hook;
    prev_ExecutePlan = hosthooks::ExecutePlan_hook;
    hosthooks::ExecutePlan_hook = crvu_ExecutePlan_hook;
    prev_object_access = object_access_hook;
    object_access_hook = crvu_object_access_hook;
    prev_LogUtility = hosthooks::LogUtility_hook;
    hosthooks::LogUtility_hook = crvu_LogUtility_hook;
}

}  // namespace crv::usage
