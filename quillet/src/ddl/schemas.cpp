// Schemas that hold sharded or global tables.  The extension's own schema is
// neither dropped nor renamed.  DROP SCHEMA ... CASCADE drops each
// distributed table first through a DROP TABLE of its own, so that every
// group and the catalog lose it; a renamed schema is written into the
// catalog of every table and global sequence recorded under it.
#include "quillet.hpp"
#include "ddl/create_table.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "sql_runner/sql.hpp"
#include "seams.hpp"
#include "ddl/statement_handlers.hpp"

CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "nodes/makefuncs.h"
#include "utils/builtins.h"
CRV_PG_END

namespace quillet {

namespace {

bool schema_exists(const char *name) { return OidIsValid(get_namespace_oid(name, true)); }

// The distributed tables named in the catalog under `nspname`, global ones
// first.
List *distributed_tables(const char *nspname) {
    List *tables = NIL;
    ListCell *cell;
    foreach (cell, GetGlobalTables(nspname)) {
        auto *table = static_cast<GlobalTableInfo *>(lfirst(cell));
        tables = lappend(tables, makeRangeVar(table->nspname, table->relname, -1));
    }
    foreach (cell, GetShardedTables(nspname)) {
        auto *table = static_cast<ShardedTableInfo *>(lfirst(cell));
        tables = lappend(tables, makeRangeVar(table->nspname, table->relname, -1));
    }
    return tables;
}

// Each table recorded under `nspname` in catalog `table` (with its relid
// column), given to script function `function` with `extra` arguments.
void for_recorded_tables(const char *function, const char *table, const char *relid_column,
                         const char *nspname, const char *extra) {
    RunUtilityScriptCommand(psprintf("SELECT quillet.%s(%s%s) FROM quillet.%s WHERE nspname = %s",
                                     function, relid_column, extra, table,
                                     quote_literal_cstr(nspname)));
}

}  // namespace

void Qlet_drop_schema_pre_exec(DropStmt *stmt) {
    List *tables = NIL;
    ListCell *cell;
    foreach (cell, stmt->objects) {
        const char *name = strVal(lfirst(cell));
        if (IsQuilletSchemaName(name))
            RefuseStatement("cannot drop quillet service schema");
        tables = list_concat(tables, distributed_tables(name));
    }
    if (stmt->behavior != DROP_CASCADE)
        return;
    // A coordinator whose DROP SCHEMA stays local sends each DROP TABLE to
    // the groups.  When the DROP SCHEMA itself goes to every group (under
    // quillet.broadcast_ddl, which runs it there in manual-execution mode)
    // each group drops the tables on its own, unchecked.
    int flags = IsCoordinator() && !IsBroadcastInProgress() ? 0 : BCST_NO_SYNC_SCHEMA;
    foreach (cell, tables) {
        auto *table = static_cast<RangeVar *>(lfirst(cell));
        Oid relid = RangeVarGetRelid(table, NoLock, true);
        EnterUtilityScript();
        Ex(nullptr, MyRgid,
           psprintf("DROP TABLE %s CASCADE",
                    quote_qualified_identifier(table->schemaname, table->relname)),
           flags);
        LeaveUtilityScript();
        // While the schema's own drop is being broadcast that DROP TABLE was
        // not routed: its catalog records go here.
        if (OidIsValid(relid)) {
            DropShardedTable(relid);
            DropGlobalTable(relid);
        }
    }
}

void Qlet_rename_schema_check_supported(RenameStmt *stmt) {
    if (IsQuilletSchemaName(stmt->subname))
        RefuseStatement("cannot rename quillet service schema");
}

bool Qlet_rename_schema_bcst_needed(RenameStmt *stmt) {
    const char *old = stmt->subname;
    return GetShardedTables(old) != NIL || GetGlobalTables(old) != NIL ||
           GetGlobalSequences(old) != NIL;
}

void Qlet_rename_schema_pre_exec(RenameStmt *stmt) {
    if (schema_exists(stmt->subname))
        for_recorded_tables("drop_global_table_objects", "global_tables", "relid", stmt->subname,
                            "");
}

void Qlet_rename_schema_post_exec(RenameStmt *stmt) {
    if (!schema_exists(stmt->newname))
        return;
    const char *old = stmt->subname;
    char *to_new = psprintf(", %s", quote_literal_cstr(stmt->newname));
    ListCell *cell;
    foreach (cell, GetShardedTables(old))
        PointForeignPartitionsAtSchema(static_cast<ShardedTableInfo *>(lfirst(cell))->relid,
                                       stmt->newname);
    for_recorded_tables("update_sharded_table_schema", "sharded_tables", "rel", old, to_new);
    for_recorded_tables("update_global_table_schema", "global_tables", "relid", old, to_new);
    RunUtilityScriptCommand(psprintf("SELECT quillet.update_sequences_schema(%s, %s)",
                                     quote_literal_cstr(old), quote_literal_cstr(stmt->newname)));
    for_recorded_tables("recreate_global_table_objects", "global_tables", "relid", stmt->newname,
                        "");
}

}  // namespace quillet
