// Capture of utility statements: an item on the audit stack while the
// statement runs, and after it the records the statement kind gives (also
// for a failed statement, with its error text).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "commands/event_trigger.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "tcop/cmdtag.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
CRV_PG_END

#include <string>
#include <vector>

#include "host/statement_hooks.hpp"
#include "host/utility_chain.hpp"

#include "audit_stack.hpp"
#include "capture.hpp"
#include "object_type.hpp"
#include "redact.hpp"
#include "rule.hpp"

namespace crvaudit {

namespace {

ProcessUtility_hook_type prev_ProcessUtility = nullptr;

bool observed_context(ProcessUtilityContext context) {
    return (context == PROCESS_UTILITY_TOPLEVEL || context == PROCESS_UTILITY_QUERY) &&
           !IsAbortedTransactionBlockState();
}

const char *command_tag_name(Node *stmt) { return GetCommandTagName(CreateCommandTag(stmt)); }

// -- statement text -------------------------------------------------------

void collect_secret_options(List *options, bool all, std::vector<SecretOption> &out) {
    ListCell *lc;
    int index = 0;
    int count = list_length(options);
    foreach (lc, options) {
        auto *opt = lfirst_node(DefElem, lc);
        if (all || strcmp(opt->defname, "password") == 0) {
            int next = index + 1 < count
                           ? static_cast<DefElem *>(list_nth(options, index + 1))->location
                           : -1;
            out.push_back({opt->location, next});
        }
        index++;
    }
}

// Redacts `text` (offset `base` in the query text the positions refer to)
// when the statement carries a secret.  Returns nullptr when there is none.
char *redacted_text(Node *stmt, const char *text, int base) noexcept {
    std::vector<SecretOption> secrets;
    const char *label = "password";
    try {
        switch (nodeTag(stmt)) {
        case T_CreateRoleStmt:
            collect_secret_options(castNode(CreateRoleStmt, stmt)->options, false, secrets);
            if (secrets.empty())
                return nullptr;
            break;
        case T_AlterRoleStmt:
            collect_secret_options(castNode(AlterRoleStmt, stmt)->options, false, secrets);
            if (secrets.empty())
                return nullptr;
            break;
        case T_CreateUserMappingStmt:
            collect_secret_options(castNode(CreateUserMappingStmt, stmt)->options, true, secrets);
            label = "options";
            break;
        case T_AlterUserMappingStmt:
            collect_secret_options(castNode(AlterUserMappingStmt, stmt)->options, true, secrets);
            label = "options";
            break;
        case T_CreateForeignServerStmt:
            collect_secret_options(castNode(CreateForeignServerStmt, stmt)->options, true, secrets);
            label = "options";
            break;
        case T_AlterForeignServerStmt:
            collect_secret_options(castNode(AlterForeignServerStmt, stmt)->options, true, secrets);
            label = "options";
            break;
        case T_CreateSubscriptionStmt:
        case T_AlterSubscriptionStmt: {
            std::string r = redact_from_keyword(text, "connection");
            return strdup(r.c_str());
        }
        default: return nullptr;
        }
        if (secrets.empty())
            return nullptr;
        for (SecretOption &s : secrets) {
            s.start -= base;
            if (s.next >= 0)
                s.next -= base;
        }
        std::string r = redact_options(text, secrets, label, label);
        return strdup(r.c_str());
    } catch (...) {
        return strdup("<REDACTED>");  // never the secret, even out of memory
    }
}

// The text a record of this statement carries, and whether it was
// redacted (its parameters then go unwritten too).
char *statement_text(AuditStackItem *item, PlannedStmt *pstmt, const char *query, bool &redacted) {
    char *own = own_statement_text(query, pstmt->stmt_location, pstmt->stmt_len);
    bool is_whole = own && query && strcmp(own, query) == 0;
    redacted = false;
    if (!own)
        return nullptr;
    int base = is_whole || pstmt->stmt_location < 0 ? 0 : pstmt->stmt_location;
    char *r = redacted_text(pstmt->utilityStmt, own, base);
    if (!r)
        return item_strdup(item, own);
    redacted = true;
    char *out = r ? item_strdup(item, r) : item_strdup(item, "<REDACTED>");
    free(r);
    return out;
}

// -- records by statement kind --------------------------------------------

struct Recorder {
    AuditStackItem *item;

    // One record; the failure text goes with the first record only.
    void emit(int32_t groups, const char *object_type, const char *object_name,
              const char *schema = nullptr) {
        AuditEvent &e = item->event;
        e.groups = groups;
        e.object_type = object_type;
        e.object_name = object_name;
        e.schema = schema;
        audit_emit_event(&e);
        e.message[0] = '\0';
        e.error_text_pending = false;
    }
};

constexpr int32_t kDdl = kAllDdl | kAllDdlNonTemp;

bool is_temp_relation(RangeVar *rv) {
    if (rv->relpersistence == RELPERSISTENCE_TEMP)
        return true;
    Oid relid = RangeVarGetRelid(rv, NoLock, true);
    return OidIsValid(relid) && isAnyTempNamespace(get_rel_namespace(relid));
}

char *written_name(AuditStackItem *item, RangeVar *rv) {
    return item_qualified(item, rv->schemaname, rv->relname);
}

const char *named_role(RoleSpec *role) {
    return role && role->roletype == ROLESPEC_CSTRING ? role->rolename : nullptr;
}

// The schema a CREATE TABLE without a written schema creates in: the
// table's own once it exists, else the first schema of the search path;
// unknown when there is none (no error is raised for it here).
Oid creation_namespace(RangeVar *rv) {
    Oid relid = RangeVarGetRelid(rv, NoLock, true);
    if (OidIsValid(relid))
        return get_rel_namespace(relid);
    List *path = fetch_search_path(false);
    Oid nsp = path ? linitial_oid(path) : InvalidOid;
    list_free(path);
    return nsp;
}

void record_create_table(Recorder &r, CreateStmt *stmt) {
    RangeVar *rv = stmt->relation;
    int32_t groups = kDdl;
    const char *schema = rv->schemaname;
    if (schema) {
        if (rv->relpersistence == RELPERSISTENCE_TEMP)
            groups &= ~kAllDdlNonTemp;
    } else if (rv->relpersistence == RELPERSISTENCE_TEMP) {
        schema = "pg_temp";
        groups &= ~kAllDdlNonTemp;
    } else {
        Oid nsp = creation_namespace(rv);
        if (OidIsValid(nsp) && isTempNamespace(nsp)) {
            schema = "pg_temp";
            groups &= ~kAllDdlNonTemp;
        } else if (OidIsValid(nsp)) {
            schema = item_strdup(r.item, get_namespace_name(nsp));
        }
    }
    r.emit(groups, "TABLE", item_qualified(r.item, schema, rv->relname), schema);
}

void record_truncate(Recorder &r, TruncateStmt *stmt) {
    List *seen = NIL;
    ListCell *lc;
    foreach (lc, stmt->relations) {
        auto *rv = lfirst_node(RangeVar, lc);
        Oid relid = RangeVarGetRelid(rv, NoLock, true);
        // A table named twice is emptied once, as the server does it.
        if (list_member_oid(seen, relid))
            continue;
        if (OidIsValid(relid))
            seen = lappend_oid(seen, relid);
        bool temp = OidIsValid(relid) && isAnyTempNamespace(get_rel_namespace(relid));
        const char *name = written_name(r.item, rv);
        if (!rv->schemaname && OidIsValid(relid))
            name =
                item_qualified(r.item, get_namespace_name(get_rel_namespace(relid)), rv->relname);
        r.emit(kAllMod | kAllDml | (temp ? 0 : kAllDmlNonTemp), named_relation_object_type(relid),
               name, rv->schemaname);
    }
    list_free(seen);
}

const char *object_type_word(ObjectType type) {
    switch (type) {
    case OBJECT_DATABASE: return "DATABASE";
    case OBJECT_TABLESPACE: return "TABLESPACE";
    case OBJECT_EVENT_TRIGGER: return "EVENT TRIGGER";
    case OBJECT_ROLE: return "ROLE";
    default: return nullptr;
    }
}

void record_statement(Recorder &r, Node *node) {
    switch (nodeTag(node)) {
    case T_GrantStmt: {
        auto *s = castNode(GrantStmt, node);
        if (s->targtype != ACL_TARGET_OBJECT ||
            (s->objtype != OBJECT_DATABASE && s->objtype != OBJECT_TABLESPACE))
            break;
        ListCell *lc;
        foreach (lc, s->objects)
            r.emit(kAllRole, object_type_word(s->objtype), strVal(lfirst(lc)));
        break;
    }
    case T_GrantRoleStmt: {
        ListCell *lc;
        foreach (lc, castNode(GrantRoleStmt, node)->grantee_roles)
            r.emit(kAllRole, "ROLE", named_role(lfirst_node(RoleSpec, lc)));
        break;
    }
    case T_CopyStmt: {
        auto *s = castNode(CopyStmt, node);
        if (!s->relation)
            break;
        int32_t groups = kAllDdl | kAllMod | kAllDml | kAllDdlNonTemp | kAllDmlNonTemp;
        if (is_temp_relation(s->relation))
            groups &= ~(kAllDdlNonTemp | kAllDmlNonTemp);
        r.emit(groups, named_relation_object_type(RangeVarGetRelid(s->relation, NoLock, true)),
               written_name(r.item, s->relation), s->relation->schemaname);
        break;
    }
    case T_VariableSetStmt: {
        AuditEvent &e = r.item->event;
        if (OidIsValid(capture.saved_user)) {
            e.user_oid = capture.saved_user;
            e.session_user_oid = capture.saved_session_user;
        }
        r.emit(0, nullptr, castNode(VariableSetStmt, node)->name);
        break;
    }
    case T_CreateStmt: record_create_table(r, castNode(CreateStmt, node)); break;
    case T_CreateTableSpaceStmt:
        r.emit(kDdl, "TABLESPACE", castNode(CreateTableSpaceStmt, node)->tablespacename);
        break;
    case T_DropTableSpaceStmt:
        r.emit(kDdl, "TABLESPACE", castNode(DropTableSpaceStmt, node)->tablespacename);
        break;
    case T_AlterTableSpaceOptionsStmt:
        r.emit(kDdl, "TABLESPACE", castNode(AlterTableSpaceOptionsStmt, node)->tablespacename);
        break;
    case T_CreateEventTrigStmt:
        r.emit(kDdl, "EVENT TRIGGER", castNode(CreateEventTrigStmt, node)->trigname);
        break;
    case T_AlterEventTrigStmt:
        r.emit(kDdl, "EVENT TRIGGER", castNode(AlterEventTrigStmt, node)->trigname);
        break;
    case T_CreateRoleStmt: r.emit(kAllRole, "ROLE", castNode(CreateRoleStmt, node)->role); break;
    case T_AlterRoleStmt:
        r.emit(kAllRole, "ROLE", named_role(castNode(AlterRoleStmt, node)->role));
        break;
    case T_AlterRoleSetStmt:
        r.emit(kAllRole, "ROLE", named_role(castNode(AlterRoleSetStmt, node)->role));
        break;
    case T_DropRoleStmt:
    case T_DropOwnedStmt: {
        List *roles = IsA(node, DropRoleStmt) ? castNode(DropRoleStmt, node)->roles
                                              : castNode(DropOwnedStmt, node)->roles;
        ListCell *lc;
        foreach (lc, roles)
            r.emit(kAllRole, "ROLE", named_role(lfirst_node(RoleSpec, lc)));
        break;
    }
    case T_ReassignOwnedStmt: {
        auto *s = castNode(ReassignOwnedStmt, node);
        ListCell *lc;
        foreach (lc, s->roles)
            r.emit(kAllRole, "ROLE", named_role(lfirst_node(RoleSpec, lc)));
        r.emit(kAllRole, "ROLE", named_role(s->newrole));
        break;
    }
    case T_DropStmt: {
        auto *s = castNode(DropStmt, node);
        if (s->removeType != OBJECT_EVENT_TRIGGER)
            break;
        ListCell *lc;
        foreach (lc, s->objects)
            r.emit(kDdl, "EVENT TRIGGER", strVal(lfirst(lc)));
        break;
    }
    case T_TruncateStmt: record_truncate(r, castNode(TruncateStmt, node)); break;
    case T_SecLabelStmt: {
        auto *s = castNode(SecLabelStmt, node);
        const char *type = object_type_word(s->objtype);
        if (type)
            r.emit(0, type, strVal(s->object));
        break;
    }
    case T_DoStmt: r.emit(kAllDml | kAllDmlNonTemp, nullptr, nullptr); break;
    case T_RenameStmt: {
        auto *s = castNode(RenameStmt, node);
        switch (s->renameType) {
        case OBJECT_DATABASE:
        case OBJECT_TABLESPACE: r.emit(kDdl, object_type_word(s->renameType), s->subname); break;
        case OBJECT_EVENT_TRIGGER: r.emit(kDdl, "EVENT TRIGGER", strVal(s->object)); break;
        case OBJECT_ROLE: r.emit(kAllRole, "ROLE", s->subname); break;
        default: break;
        }
        break;
    }
    case T_AlterOwnerStmt: {
        auto *s = castNode(AlterOwnerStmt, node);
        const char *type = object_type_word(s->objectType);
        if (type)
            r.emit(kAllRole, type, strVal(s->object));
        break;
    }
    case T_CreatedbStmt: r.emit(kDdl, "DATABASE", castNode(CreatedbStmt, node)->dbname); break;
    case T_AlterDatabaseStmt:
        r.emit(kDdl, "DATABASE", castNode(AlterDatabaseStmt, node)->dbname);
        break;
    case T_AlterDatabaseSetStmt:
        r.emit(kDdl, "DATABASE", castNode(AlterDatabaseSetStmt, node)->dbname);
        break;
    case T_DropdbStmt: r.emit(kDdl, "DATABASE", castNode(DropdbStmt, node)->dbname); break;
    case T_AlterSystemStmt:
        r.emit(0, nullptr, castNode(AlterSystemStmt, node)->setstmt->name);
        break;
    case T_ClusterStmt: {
        auto *s = castNode(ClusterStmt, node);
        int32_t groups = kDdl;
        if (s->relation && is_temp_relation(s->relation))
            groups &= ~kAllDdlNonTemp;
        if (!s->relation) {
            r.emit(groups, "TABLE", nullptr);
            break;
        }
        r.emit(groups, named_relation_object_type(RangeVarGetRelid(s->relation, NoLock, true)),
               written_name(r.item, s->relation), s->relation->schemaname);
        break;
    }
    case T_ReindexStmt: {
        auto *s = castNode(ReindexStmt, node);
        switch (s->kind) {
        case REINDEX_OBJECT_INDEX:
            r.emit(0, "INDEX", written_name(r.item, s->relation), s->relation->schemaname);
            break;
        case REINDEX_OBJECT_TABLE:
            r.emit(0, named_relation_object_type(RangeVarGetRelid(s->relation, NoLock, true)),
                   written_name(r.item, s->relation), s->relation->schemaname);
            break;
        case REINDEX_OBJECT_SCHEMA: r.emit(0, "SCHEMA", s->name); break;
        case REINDEX_OBJECT_DATABASE: r.emit(0, "DATABASE", s->name); break;
        default: break;
        }
        break;
    }
    case T_PrepareStmt: r.emit(0, "PREPARED STATEMENT", castNode(PrepareStmt, node)->name); break;
    case T_ExecuteStmt: r.emit(0, "PREPARED STATEMENT", castNode(ExecuteStmt, node)->name); break;
    case T_DeallocateStmt:
        r.emit(0, "PREPARED STATEMENT", castNode(DeallocateStmt, node)->name);
        break;
    default: break;
    }
}

// -- the hooks ------------------------------------------------------------

void audit_ProcessUtility_hook(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
                               ProcessUtilityContext context, ParamListInfo params,
                               QueryEnvironment *queryEnv, DestReceiver *dest,
                               QueryCompletion *qc) {
    Node *stmt = pstmt->utilityStmt;
    bool top = context == PROCESS_UTILITY_TOPLEVEL;
    if (observed_context(context)) {
        AuditStackItem *item = stack_push();
        bool redacted;
        item->event.event_type = command_tag_name(stmt);
        item->event.statement = statement_text(item, pstmt, queryString, redacted);
        if (top && !redacted)
            item->event.parameters = params;
        if (IsA(stmt, CopyStmt) && castNode(CopyStmt, stmt)->relation)
            item->copy_relid = RangeVarGetRelid(castNode(CopyStmt, stmt)->relation, NoLock, true);
        if (!capture.in_create_extension) {
            if (IsA(stmt, VariableSetStmt)) {
                const char *name = castNode(VariableSetStmt, stmt)->name;
                if (name &&
                    (strcmp(name, "role") == 0 || strcmp(name, "session_authorization") == 0)) {
                    capture.saved_user = GetUserId();
                    capture.saved_session_user = GetSessionUserId();
                }
            } else if (IsA(stmt, CreateExtensionStmt)) {
                if (top &&
                    pg_strcasecmp(castNode(CreateExtensionStmt, stmt)->extname, "pg_crvaudit") == 0)
                    capture.in_create_extension = true;
            } else {
                capture.saved_user = capture.saved_session_user = InvalidOid;
            }
        }
    }

    crv::host::run_previous_utility(prev_ProcessUtility, pstmt, queryString, readOnlyTree, context,
                                    params, queryEnv, dest, qc);

    if (top)
        capture.in_create_extension = false;
}

void audit_LogUtility_hook(PlannedStmt *pstmt, const char *queryString, bool,
                           ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *,
                           DestReceiver *, QueryCompletion *, const char *errtext, bool success) {
    bool preparing = crv::host::utility_failure_preparing();
    if (observed_context(context)) {
        AuditStackItem *item = stack_push();
        AuditEvent &e = item->event;
        bool redacted;
        if (!success) {
            e.level = AuditLevel::kError;
            e.result = 2;
            if (preparing)
                e.error_text_pending = true;
            else
                set_event_message(&e, errtext);
        }
        e.event_type = command_tag_name(pstmt->utilityStmt);
        e.statement = statement_text(item, pstmt, queryString, redacted);
        if (context == PROCESS_UTILITY_TOPLEVEL && !redacted)
            e.parameters = params;
        Recorder r{item};
        if (preparing) {
            // Kept until the statement is over; this item must not stay on
            // top of the statement's own while it runs.
            uint64_t id = item->stack_id;
            audit_hold_begin();
            PG_TRY();
            {
                record_statement(r, pstmt->utilityStmt);
            }
            PG_CATCH();
            {
                audit_hold_finish(false, nullptr);
                PG_RE_THROW();
            }
            PG_END_TRY();
            audit_hold_pause();
            stack_pop(id);
            return;  // the saved user OIDs serve the call after the statement
        }
        record_statement(r, pstmt->utilityStmt);
    }
    capture.saved_user = capture.saved_session_user = InvalidOid;
}

void audit_UtilityOutcome_hook(bool success, const char *errtext) {
    audit_hold_finish(!success, errtext);
}

}  // namespace

void install_utility_capture() {
    crv::host::LogUtility_hook = audit_LogUtility_hook;
    crv::host::UtilityOutcome_hook = audit_UtilityOutcome_hook;
    prev_ProcessUtility = ProcessUtility_hook;
    ProcessUtility_hook = audit_ProcessUtility_hook;
}

}  // namespace crvaudit
