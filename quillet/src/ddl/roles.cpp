// Role statements: CREATE, ALTER and DROP ROLE and GRANT/REVOKE of role
// membership.  A statement that touches a global user (a role registered in
// quillet.users, the same on every group) goes to every group; one that
// mixes global and local roles is refused, since it could not be kept
// consistent.  CREATE ROLE ... IN ROLE global makes a global user.
//
// A global user's plain-text password feeds the user mappings of every
// group, so it has to reach them; it never travels in statement text.  The
// text sent to the other groups carries PASSWORD NULL in its place, and the
// password follows as COPY data (never logged, never shown in
// pg_stat_activity) to a view whose trigger sets it without any SQL text.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "ddl/roles.hpp"
#include "ddl/routing.hpp"
#include "ddl/statement_handlers.hpp"
#include "seams.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "libpq/crypt.h"
#include "catalog/namespace.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type_d.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "nodes/value.h"
#include "parser/parse_func.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

char *pending_alter_password = nullptr;  // "" stands for PASSWORD NULL
char *pending_global_user = nullptr;
char *pending_create_password = nullptr;

char *keep(const char *text) { return MemoryContextStrdup(CurTransactionContext, text); }

void clear(char **value) {
    if (*value != nullptr)
        pfree(*value);
    *value = nullptr;
}

bool is_special(const RoleSpec *role) { return role->roletype != ROLESPEC_CSTRING; }

[[noreturn]] void refuse_mixed(const char *message) {
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("%s", message),
                    errhint("You can issue each command separately.")));
    pg_unreachable();
}

bool is_plain_text(const char *password) {
    return get_password_type(password) == PASSWORD_TYPE_PLAINTEXT;
}

// Calls quillet.<function>(text arguments; NULL for a null one) as an
// extension-script call, with no SQL text at all: a statement text holding
// a password would be shown by plan logging, statement statistics and error
// contexts.  The function is found in quillet's schema without its USAGE
// right, which a global user that is no superuser lacks; EXECUTE is still
// checked.
void call_script_function(const char *function, int nargs, const char *const *args) {
    Oid argtypes[2] = {TEXTOID, TEXTOID};
    Assert(nargs <= 2);
    Oid fn = GetSysCacheOid3(PROCNAMEARGSNSP, Anum_pg_proc_oid, CStringGetDatum(function),
                             PointerGetDatum(buildoidvector(argtypes, nargs)),
                             ObjectIdGetDatum(get_namespace_oid("quillet", false)));
    if (!OidIsValid(fn))
        elog(ERROR, "function quillet.%s does not exist", function);
    if (object_aclcheck(ProcedureRelationId, fn, GetUserId(), ACL_EXECUTE) != ACLCHECK_OK)
        aclcheck_error(ACLCHECK_NO_PRIV, OBJECT_FUNCTION, function);
    FmgrInfo flinfo;
    fmgr_info(fn, &flinfo);
    LOCAL_FCINFO(fcinfo, 2);
    InitFunctionCallInfoData(*fcinfo, &flinfo, nargs, InvalidOid, nullptr, nullptr);
    for (int i = 0; i < nargs; i++) {
        fcinfo->args[i].value = args[i] != nullptr ? CStringGetTextDatum(args[i]) : 0;
        fcinfo->args[i].isnull = args[i] == nullptr;
    }
    // As for any script call: nothing it runs is routed to other groups.
    int nest = NewGUCNestLevel();
    (void)set_config_option("quillet.broadcast_ddl", "false", PGC_USERSET, PGC_S_SESSION,
                            GUC_ACTION_SAVE, true, 0, false);
    (void)set_config_option("quillet.sync_schema", "false", PGC_USERSET, PGC_S_SESSION,
                            GUC_ACTION_SAVE, true, 0, false);
    EnterUtilityScript();
    (void)FunctionCallInvoke(fcinfo);
    LeaveUtilityScript();
    AtEOXact_GUC(true, nest);
}

void call_password_function(const char *function, const char *name, const char *password) {
    const char *args[2] = {name, password};
    call_script_function(function, 2, args);
}

}  // namespace

bool global_role_involved(List *roles, bool check, const char *verb) {
    bool global = false;
    bool local = false;
    ListCell *cell;
    foreach (cell, roles) {
        auto *role = lfirst_node(RoleSpec, cell);
        if (role->roletype == ROLESPEC_PUBLIC)
            continue;
        if (IsGlobalUser(get_rolespec_name(role)))
            global = true;
        else
            local = true;
    }
    if (check && global) {
        quillet_restrict_remote_execution();
        if (local)
            refuse_mixed(psprintf("cannot %s to local and global roles at the same time", verb));
    }
    return global;
}

bool global_role_involved_in_drop(List *roles, bool check) {
    if (roles == nullptr || is_special(linitial_node(RoleSpec, roles)))
        return false;
    bool global = false;
    bool local = false;
    ListCell *cell;
    foreach (cell, roles) {
        auto *role = lfirst_node(RoleSpec, cell);
        if (is_special(role))
            return global;
        if (IsGlobalUser(role->rolename))
            global = true;
        else if (RoleExists(role->rolename))
            local = true;
    }
    if (check && global) {
        quillet_restrict_remote_execution();
        if (local)
            refuse_mixed("cannot drop local and global roles at the same time");
    }
    return global;
}

bool global_role_involved_in_alter(RoleSpec *role, bool check) {
    if (role == nullptr)
        return false;
    bool global = IsGlobalUser(get_rolespec_name(role));
    if (check && global)
        quillet_restrict_remote_execution();
    return global;
}

// -- CREATE ROLE ----------------------------------------------------------------------

const char *Qlet_create_role_short_name(Node *node) {
    switch (castNode(CreateRoleStmt, node)->stmt_type) {
    case ROLESTMT_USER: return "CREATE USER";
    case ROLESTMT_GROUP: return "CREATE GROUP";
    default: return "CREATE ROLE";
    }
}

// At execution, on the router's own copy of the tree: a statement kept
// analysed by a function runs again without being analysed, and must still
// find "global" among its roles.
void Qlet_create_role_prepare_state(Node *node) {
    auto *stmt = castNode(CreateRoleStmt, node);
    clear(&pending_global_user);
    clear(&pending_create_password);
    if (pg_strcasecmp(stmt->role, "global") == 0)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("role name \"%s\" is reserved", stmt->role)));
    ListCell *cell;
    foreach (cell, stmt->options) {
        auto *option = lfirst_node(DefElem, cell);
        if (strcmp(option->defname, "addroleto") == 0) {
            auto *roles = reinterpret_cast<List *>(option->arg);
            ListCell *member;
            foreach (member, roles) {
                auto *role = lfirst_node(RoleSpec, member);
                if (role->roletype == ROLESPEC_CSTRING &&
                    pg_strcasecmp(role->rolename, "global") == 0) {
                    roles = foreach_delete_current(roles, member);
                    if (pending_global_user == nullptr)
                        pending_global_user = keep(stmt->role);
                }
            }
            option->arg = reinterpret_cast<Node *>(roles);
        } else if (strcmp(option->defname, "password") == 0 && option->arg != nullptr) {
            clear(&pending_create_password);
            pending_create_password = keep(strVal(option->arg));
        }
    }
    if (pending_global_user == nullptr)
        return;
    if (!sync_schema)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot create global users when \"quillet.sync_schema\" is "
                               "\"off\""),
                        errhint("Set \"quillet.sync_schema\" to \"on\" before issuing this "
                                "command.")));
    StartRemoteDDLProcessing();
}

void Qlet_create_role_check_supported(Node *node) {
    (void)castNode(CreateRoleStmt, node);
    if (pending_global_user == nullptr)
        return;
    quillet_restrict_remote_execution();
    if (!IsGlobalUser(GetUserNameFromId(GetUserId(), false)))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot CREATE global role by non-global user")));
    if (pending_create_password != nullptr && !is_plain_text(pending_create_password))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot create global user with encrypted password"),
                        errhint("Specify plain-text password in PASSWORD clause.")));
}

bool Qlet_create_role_bcst_needed(Node *node) {
    (void)castNode(CreateRoleStmt, node);
    if (pending_global_user == nullptr)
        return false;
    RedactBroadcastPassword(node);
    return true;
}

void Qlet_create_role_post_exec(Node *node) {
    (void)castNode(CreateRoleStmt, node);
    if (pending_global_user == nullptr)
        return;
    // Each group ends its own processing: a call sent from here would name
    // quillet's schema, which a global user that is no superuser cannot use.
    if (IsCoordinator()) {
        call_password_function("register_global_user", pending_global_user,
                               pending_create_password);
        SendGlobalUserPassword(pending_global_user, pending_create_password);
    }
    ClearRemoteDDLProcessing();
}

void Qlet_create_role_reset_state() {
    clear(&pending_global_user);
    clear(&pending_create_password);
}

// -- ALTER ROLE -------------------------------------------------------------------------

const char *Qlet_alter_role_short_name(Node *) { return "ALTER ROLE"; }

static RoleSpec *altered_role(Node *node) {
    switch (nodeTag(node)) {
    case T_AlterRoleStmt: return castNode(AlterRoleStmt, node)->role;
    case T_AlterRoleSetStmt: return castNode(AlterRoleSetStmt, node)->role;
    default: elog(ERROR, "unexpected node type %d", static_cast<int>(nodeTag(node)));
    }
    return nullptr;
}

// At execution, not at parse analysis: a statement kept analysed by a
// function or a prepared statement runs again without being analysed.
void Qlet_alter_role_prepare_state(Node *node) {
    auto *stmt = castNode(AlterRoleStmt, node);
    clear(&pending_alter_password);
    if (!IsGlobalUser(get_rolespec_name(stmt->role)))
        return;
    DefElem *password = nullptr;
    ListCell *cell;
    foreach (cell, stmt->options) {
        auto *option = lfirst_node(DefElem, cell);
        if (strcmp(option->defname, "password") != 0)
            continue;
        if (password != nullptr)
            ereport(ERROR,
                    (errcode(ERRCODE_SYNTAX_ERROR), errmsg("conflicting or redundant options")));
        password = option;
    }
    if (password == nullptr)
        return;
    if (password->arg == nullptr) {
        pending_alter_password = keep("");
        return;
    }
    if (!is_plain_text(strVal(password->arg)))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot change global user password to encrypted one"),
                        errhint("Specify plain-text password in PASSWORD clause.")));
    pending_alter_password = keep(strVal(password->arg));
}

void Qlet_alter_role_check_supported(Node *node) {
    (void)global_role_involved_in_alter(altered_role(node), true);
}

bool Qlet_alter_role_bcst_needed(Node *node) {
    bool global = global_role_involved_in_alter(altered_role(node), false);
    if (global && pending_alter_password != nullptr)
        RedactBroadcastPassword(node);
    return global;
}

void Qlet_alter_role_post_exec(Node *node) {
    auto *stmt = castNode(AlterRoleStmt, node);
    if (pending_alter_password == nullptr)
        return;
    const char *name = get_rolespec_name(stmt->role);
    if (!IsGlobalUser(name))
        return;
    const char *password = pending_alter_password[0] != '\0' ? pending_alter_password : nullptr;
    call_password_function("update_mappings_for_global_user_local", name, password);
    if (IsCoordinator() && IsBroadcastInProgress())
        SendGlobalUserPassword(name, password);
}

void Qlet_alter_role_reset_state() { clear(&pending_alter_password); }

// -- DROP ROLE ----------------------------------------------------------------------------

const char *Qlet_drop_role_short_name(Node *) { return "DROP ROLE"; }

void Qlet_drop_role_check_supported(Node *node) {
    (void)global_role_involved_in_drop(castNode(DropRoleStmt, node)->roles, true);
}

bool Qlet_drop_role_bcst_needed(Node *node) {
    return global_role_involved_in_drop(castNode(DropRoleStmt, node)->roles, false);
}

void Qlet_drop_role_pre_exec(Node *node) {
    ListCell *cell;
    foreach (cell, castNode(DropRoleStmt, node)->roles) {
        auto *role = lfirst_node(RoleSpec, cell);
        if (role->roletype == ROLESPEC_CSTRING && IsGlobalUser(role->rolename)) {
            const char *args[1] = {role->rolename};
            call_script_function("deregister_global_user_local", 1, args);
        }
    }
}

// -- GRANT / REVOKE ROLE ---------------------------------------------------------------------

const char *Qlet_grant_role_short_name(Node *node) {
    return castNode(GrantRoleStmt, node)->is_grant ? "GRANT ROLE" : "REVOKE ROLE";
}

void Qlet_grant_role_check_supported(Node *node) {
    auto *stmt = castNode(GrantRoleStmt, node);
    (void)global_role_involved(stmt->grantee_roles, true, Qlet_grant_role_short_name(node));
}

bool Qlet_grant_role_bcst_needed(Node *node) {
    auto *stmt = castNode(GrantRoleStmt, node);
    return global_role_involved(stmt->grantee_roles, false, Qlet_grant_role_short_name(node));
}

}  // namespace quillet
