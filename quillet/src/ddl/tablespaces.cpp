// Global tablespaces: while the cluster keeps its schema in step, a
// tablespace exists on every replication group under one name, each group
// placing it at the location template with "{rgid}" replaced by its own
// group id.  The user's text (template and "global" option) is what goes to
// the other groups, so each substitutes its own id there.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "foreign_servers/foreign.hpp"
#include "ddl/routing.hpp"
#include "ddl/statement_handlers.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "commands/defrem.h"
#include "commands/tablespace.h"
#include "lib/stringinfo.h"
#include "utils/builtins.h"
#include "utils/inval.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

constexpr const char *kRgidWord = "{rgid}";

// Set at parse analysis of a CREATE TABLESPACE that makes a global
// tablespace; cleared after its routed execution.
char *pending_name = nullptr;
char *pending_template = nullptr;

bool has_line_break(const char *text) { return strpbrk(text, "\r\n") != nullptr; }

// A ".." component would let a template climb out of the directory it
// names; the substituted group id is digits only, so this is the one way.
bool has_parent_component(const char *path) {
    const char *p = path;
    while ((p = strstr(p, "..")) != nullptr) {
        bool starts = p == path || p[-1] == '/';
        bool ends = p[2] == '\0' || p[2] == '/';
        if (starts && ends)
            return true;
        p += 2;
    }
    return false;
}

// Puts the group's own directory into the statement and remembers the
// template for the catalog.
void processTablespaceTemplate(CreateTableSpaceStmt *stmt) {
    if (has_line_break(stmt->tablespacename))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_NAME), errmsg("tablespace name cannot contain new line")));
    if (strstr(stmt->location, kRgidWord) == nullptr)
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                        errmsg("tablespace location template does not specify all necessary "
                               "substitutions"),
                        errhint("Expected to see rgid word in location template.")));
    if (has_parent_component(stmt->location))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("tablespace location template cannot contain \"..\"")));
    StringInfoData location;
    initStringInfo(&location);
    appendStringInfoString(&location, stmt->location);
    StringInfoReplaceAll(&location, kRgidWord, psprintf("%d", MyRgid));
    if (has_line_break(location.data))
        ereport(ERROR, (errcode(ERRCODE_INVALID_NAME),
                        errmsg("tablespace location cannot contain new line")));
    pending_name = MemoryContextStrdup(CurTransactionContext, stmt->tablespacename);
    pending_template = MemoryContextStrdup(CurTransactionContext, stmt->location);
    stmt->location = location.data;
}

// Removes the first option named "global" and returns its value.
bool take_global_option(CreateTableSpaceStmt *stmt) {
    ListCell *cell;
    foreach (cell, stmt->options) {
        auto *option = lfirst_node(DefElem, cell);
        if (strcmp(option->defname, "global") == 0) {
            bool global = defGetBoolean(option);
            stmt->options = foreach_delete_current(stmt->options, cell);
            return global;
        }
    }
    return false;
}

bool global_tablespace_owner(Node *node) {
    auto *stmt = castNode(AlterOwnerStmt, node);
    return stmt->objectType == OBJECT_TABLESPACE &&
           IsGlobalTablespace(strVal(castNode(String, stmt->object)));
}

// Creates and drops of one name take turns across the cluster: the lock is
// taken on every group before anything reads or changes the name, so a
// second session waits for the first to finish everywhere and then sees
// its outcome, as on one server.  Only the session the user runs it in
// takes it: the groups running the sent statement would wait for the lock
// the sender holds.
void lock_tablespace_name(const char *name) {
    if (!IsCoordinator())
        return;
    LockClusterName("tablespace", "", name);
    // The wait may have outlived the other session's change of the name.
    AcceptInvalidationMessages();
    InvalidateCatalogSnapshot();
}

void run_quoted_pair(const char *format, const char *first, const char *second) {
    RunUtilityScriptCommand(
        psprintf(format, quote_literal_cstr(first), quote_literal_cstr(second)));
}

}  // namespace

const char *Qlet_create_tablespace_short_name(Node *) { return "CREATE TABLESPACE"; }
const char *Qlet_drop_tablespace_short_name(Node *) { return "DROP TABLESPACE"; }
const char *Qlet_alter_tablespace_options_short_name(Node *) { return "ALTER TABLESPACE"; }
const char *Qlet_alter_table_moveall_short_name(Node *) { return "ALTER ALL IN TABLESPACE"; }
const char *Qlet_alter_owner_short_name(Node *) { return "ALTER OWNER"; }

void Qlet_create_tablespace_post_analyze(Node *node) {
    auto *stmt = castNode(CreateTableSpaceStmt, node);
    bool global = take_global_option(stmt);
    if (stmt->location == nullptr || stmt->location[0] == '\0') {
        if (allow_in_place_tablespaces)
            return;
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("tablespace location cannot be empty")));
    }
    if (!global && sync_schema)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("local tablespaces are not supported"),
                        errhint("Use \"global\" option to create global tablespace.")));
    processTablespaceTemplate(stmt);
}

void Qlet_create_tablespace_check_supported(Node *node) {
    (void)castNode(CreateTableSpaceStmt, node);
    if (pending_name == nullptr)
        return;
    quillet_restrict_remote_execution();
    lock_tablespace_name(pending_name);
}

bool Qlet_create_tablespace_bcst_needed(Node *node) {
    (void)castNode(CreateTableSpaceStmt, node);
    return pending_name != nullptr;
}

List *Qlet_create_tablespace_undo_commands(Node *node) {
    auto *stmt = castNode(CreateTableSpaceStmt, node);
    return pending_name != nullptr
               ? list_make1(psprintf("DROP TABLESPACE %s", quote_identifier(stmt->tablespacename)))
               : NIL;
}

void Qlet_create_tablespace_post_exec(Node *node) {
    (void)castNode(CreateTableSpaceStmt, node);
    if (sync_schema && pending_name != nullptr)
        run_quoted_pair("SELECT quillet.register_global_tablespace(%s, %s)", pending_name,
                        pending_template);
}

void Qlet_create_tablespace_reset_state() {
    if (pending_name != nullptr)
        pfree(pending_name);
    if (pending_template != nullptr)
        pfree(pending_template);
    pending_name = nullptr;
    pending_template = nullptr;
}

// Any name: whether it is global is only known once the lock is held.
void Qlet_drop_tablespace_check_supported(Node *node) {
    lock_tablespace_name(castNode(DropTableSpaceStmt, node)->tablespacename);
}

bool Qlet_drop_tablespace_bcst_needed(Node *node) {
    return IsGlobalTablespace(castNode(DropTableSpaceStmt, node)->tablespacename);
}

void Qlet_drop_tablespace_post_exec(Node *node) {
    DropGlobalTableSpace(castNode(DropTableSpaceStmt, node)->tablespacename);
}

void Qlet_alter_tablespace_options_check_supported(Node *node) {
    if (IsGlobalTablespace(castNode(AlterTableSpaceOptionsStmt, node)->tablespacename))
        quillet_restrict_remote_execution();
}

bool Qlet_alter_tablespace_options_bcst_needed(Node *node) {
    return IsGlobalTablespace(castNode(AlterTableSpaceOptionsStmt, node)->tablespacename);
}

// ALTER ... OWNER TO: a global tablespace's owner is the same on every group.
void Qlet_alter_owner_check_supported(Node *node) {
    if (global_tablespace_owner(node))
        quillet_restrict_remote_execution();
}

bool Qlet_alter_owner_bcst_needed(Node *node) { return global_tablespace_owner(node); }

void Qlet_alter_table_moveall_check_supported(Node *node) {
    (void)castNode(AlterTableMoveAllStmt, node);
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("ALL IN TABLESPACE is not supported with quillet extension")));
}

void Qlet_rename_tablespace_check_supported(RenameStmt *stmt) {
    if (!IsGlobalTablespace(stmt->subname))
        return;
    quillet_restrict_remote_execution();
    if (has_line_break(stmt->newname))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_NAME), errmsg("tablespace name cannot contain new line")));
}

void Qlet_rename_tablespace_post_exec(RenameStmt *stmt) {
    Assert(stmt->renameType == OBJECT_TABLESPACE);
    if (IsGlobalTablespace(stmt->subname))
        run_quoted_pair("SELECT quillet.rename_global_tablespace(%s,%s)", stmt->subname,
                        stmt->newname);
}

}  // namespace quillet
