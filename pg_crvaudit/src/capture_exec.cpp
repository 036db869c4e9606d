// Capture inside the executor: every execution gets an item on the audit
// stack, each relation whose permissions are checked gives a record (also
// a refused one, before the error is raised), and each function executed
// gives an EXECUTE record.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/relation.h"
#include "access/xact.h"
#include "catalog/catalog.h"
#include "catalog/namespace.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_class.h"
#include "catalog/pg_proc.h"
#include "executor/executor.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/syscache.h"
CRV_PG_END

#include "host/statement_hooks.hpp"

#include "audit_stack.hpp"
#include "capture.hpp"
#include "object_type.hpp"
#include "rule.hpp"
#include "settings.hpp"

namespace crvaudit {

namespace {

ExecutorStart_hook_type prev_ExecutorStart = nullptr;
object_access_hook_type prev_object_access = nullptr;

void audit_ExecutorStart_hook(QueryDesc *queryDesc, int eflags) {
    AuditStackItem *volatile item = nullptr;
    bool was_in_start = capture.in_executor_start;
    capture.in_executor_start = true;
    if (!capture.suppress_perm_records) {
        item = stack_push();
        item->executor = true;
        char *own = own_statement_text(queryDesc->sourceText, queryDesc->plannedstmt->stmt_location,
                                       queryDesc->plannedstmt->stmt_len);
        item->event.statement = item_strdup(item, own);
        if (own)
            pfree(own);
        item->event.parameters = queryDesc->params;
    }
    PG_TRY();
    {
        if (prev_ExecutorStart)
            prev_ExecutorStart(queryDesc, eflags);
        else
            standard_ExecutorStart(queryDesc, eflags);
    }
    PG_FINALLY();
    {
        capture.in_executor_start = was_in_start;
    }
    PG_END_TRY();
    // The item lives as long as the query's executor state.
    if (item)
        MemoryContextSetParent(item->context, queryDesc->estate->es_query_cxt);
}

// One relation's permission record as the record of `item`.
void record_relation_access(AuditStackItem *item, RangeTblEntry *rte, RTEPermissionInfo *perminfo,
                            bool granted) {
    Relation rel = relation_open(perminfo->relid, AccessShareLock);
    Oid nsp = RelationGetNamespace(rel);
    bool catalog = in_catalog_schema(nsp);
    const char *object_type =
        relation_object_type(rte->relkind ? rte->relkind : rel->rd_rel->relkind, nsp);
    if ((catalog && !audit_log_catalog_access) || !object_type) {
        relation_close(rel, AccessShareLock);
        return;
    }

    AuditEvent &e = item->event;
    e.groups |= kAllDml | kAllDmlNonTemp;
    AclMode perms = perminfo->requiredPerms;
    if (perms & ACL_INSERT) {
        e.event_type = "INSERT";
        e.groups |= kAllMod;
    } else if ((perms & ACL_UPDATE) && rte->rellockmode > RowShareLock) {
        e.event_type = "UPDATE";
        e.groups |= kAllMod;
    } else if (perms & ACL_DELETE) {
        e.event_type = "DELETE";
        e.groups |= kAllMod;
    } else if (perms & ACL_SELECT) {
        e.event_type = "SELECT";
    } else {
        e.groups = 0;
        e.event_type = "UNKNOWN";
    }
    e.object_type = object_type;
    if (rel->rd_rel->relpersistence == RELPERSISTENCE_TEMP)
        e.groups &= ~kAllDmlNonTemp;

    char *schema = get_namespace_name(nsp);
    e.schema = item_strdup(item, schema);
    e.object_name = item_qualified(item, schema, RelationGetRelationName(rel));
    relation_close(rel, AccessShareLock);

    if (granted) {
        e.level = AuditLevel::kInfo;
        e.result = 1;
        e.message[0] = '\0';
    } else {
        e.level = AuditLevel::kError;
        e.result = 2;
        char *msg = psprintf("permission denied for \"%s\"", e.object_name);
        set_event_message(&e, msg);
        pfree(msg);
    }
    audit_emit_event(&e);
}

void audit_ExecCheckOneRelPerms_hook(RangeTblEntry *rte, RTEPermissionInfo *perminfo,
                                     bool granted) {
    AuditStackItem *item = stack_top();
    if (perminfo->requiredPerms == 0 || !item || capture.suppress_perm_records)
        return;
    if (capture.in_executor_start) {
        record_relation_access(item, rte, perminfo, granted);
        return;
    }
    // A check made while an execution or a COPY runs, by code that writes
    // rows without a plan of its own (a trigger routing them into the
    // partition of a table): a record of its own, with the statement's
    // text.  The check of the relation a COPY names, and the checks under
    // other utility statements (a new foreign key), are that statement's,
    // which records them itself.
    bool routed_by_copy = OidIsValid(item->copy_relid) && perminfo->relid != item->copy_relid;
    if (!item->executor && !routed_by_copy)
        return;
    const char *statement = item->event.statement;
    AuditStackItem *own = stack_push();
    own->event.statement = statement;
    uint64_t id = own->stack_id;
    record_relation_access(own, rte, perminfo, granted);
    stack_pop(id);
}

// A relation emptied by a TRUNCATE that no statement of ours records: a
// hook that runs before ours carried it out (a foreign table whose wrapper
// truncates it itself).  Relations the server truncates along with those
// named (partitions, foreign ones too, before the statement may still fail;
// CASCADE) are the statement's, and not recorded here.
void record_truncate_outside(Oid relid) {
    if (get_rel_relkind(relid) != RELKIND_FOREIGN_TABLE || crv::host::utility_truncate_names(relid))
        return;
    AuditStackItem *top = stack_top();
    const char *statement = top ? top->event.statement : nullptr;
    AuditStackItem *item = stack_push();
    AuditEvent &e = item->event;
    Oid nsp = get_rel_namespace(relid);
    e.object_name = item_qualified(item, get_namespace_name(nsp), get_rel_name(relid));
    e.groups = kAllMod | kAllDml | (isAnyTempNamespace(nsp) ? 0 : kAllDmlNonTemp);
    e.event_type = "TRUNCATE TABLE";
    e.object_type = relation_object_type(RELKIND_FOREIGN_TABLE, nsp);
    e.statement = statement;
    uint64_t id = item->stack_id;
    audit_emit_event(&e);
    stack_pop(id);
}

void l_exec_func(ObjectAccessType access, Oid classId, Oid objectId, int subId, void *arg) {
    if (access == OAT_TRUNCATE && !IsAbortedTransactionBlockState())
        record_truncate_outside(objectId);
    if (access == OAT_FUNCTION_EXECUTE && stack_top() && !IsAbortedTransactionBlockState() &&
        !capture.in_create_extension) {
        HeapTuple tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(objectId));
        if (!HeapTupleIsValid(tup))
            elog(ERROR, "cache lookup failed for function %u", objectId);
        auto *proc = reinterpret_cast<Form_pg_proc>(GETSTRUCT(tup));
        Oid nsp = proc->pronamespace;
        bool catalog = in_catalog_schema(nsp);
        if (audit_log_catalog_access || !catalog) {
            const char *statement = stack_top()->event.statement;
            AuditStackItem *item = stack_push();
            AuditEvent &e = item->event;
            char *schema = get_namespace_name(nsp);
            e.schema = item_strdup(item, schema);
            e.object_name = item_qualified(item, schema, NameStr(proc->proname));
            e.groups = kAllDml | (isAnyTempNamespace(nsp) ? 0 : kAllDmlNonTemp);
            e.event_type = "EXECUTE";
            e.object_type = catalog                              ? "CATALOG FUNCTION"
                            : proc->prokind == PROKIND_PROCEDURE ? "PROCEDURE"
                                                                 : "FUNCTION";
            e.statement = statement;
            ReleaseSysCache(tup);
            uint64_t id = item->stack_id;
            audit_emit_event(&e);
            stack_pop(id);
        } else {
            ReleaseSysCache(tup);
        }
    }
    if (prev_object_access)
        prev_object_access(access, classId, objectId, subId, arg);
}

}  // namespace

void install_exec_capture() {
    crv::host::ExecCheckOneRelPerms_hook = audit_ExecCheckOneRelPerms_hook;
    prev_ExecutorStart = ExecutorStart_hook;
    ExecutorStart_hook = audit_ExecutorStart_hook;
    prev_object_access = object_access_hook;
    object_access_hook = l_exec_func;
}

}  // namespace crvaudit
