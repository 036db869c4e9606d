// Routing callbacks of the statements that change existing objects: ALTER
// TABLE and SET SCHEMA, DROP, index statements, RENAME, and the small rows
// (LOCK, TRUNCATE, transaction control, user mappings, VACUUM, ALTER SYSTEM,
// SET CONSTRAINTS); and the helpers they share.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "nodes/parsenodes.h"
#include "storage/lockdefs.h"
CRV_PG_END

namespace quillet {

// -- shared helpers (ddl/handler_support.cpp) ----------------------------------------
// RELKIND_SHARDED, RELKIND_GLOBAL or RELKIND_PLAIN (create_table.hpp) of a
// relation; plain for InvalidOid.
int QletRelKindOf(Oid relid);
// Runs an extension-script command on this group with quillet.sync_schema
// off, so that nothing it runs is broadcast again.
void RunUtilityScriptCommand(const char *command);
// "SELECT quillet.<function>(<relid>)" through RunUtilityScriptCommand.
void RunScriptForRelid(const char *function, Oid relid);
// The receiving groups of a statement whose extension-script calls the
// coordinator sends afterwards: the flag lets those calls pass there until
// the coordinator ends it on every group.
void StartRemoteDDLProcessing();
void EndRemoteDDLProcessing();
// A table (not a composite type) whose row type a sharded or global table
// uses as a column type.
bool RowTypeUsedByQletTable(Oid relid);
// Two nodes changing the same distributed table would each hold it on their
// own group and wait for the other's.  The coordinator therefore takes the
// table's cluster-wide name lock (the one CREATE TABLE takes) on every group
// in group order before it locks the table itself, so the second waits at
// the first group, holding nothing.  An index stands for its table; plain
// relations and other nodes take nothing.
void LockDistributedTableAcrossGroups(Oid relid);
// RangeVarGetRelidExtended, with the callback's checks and the lock above
// made before the relation is locked.
Oid LookupRelationForDDL(const RangeVar *rv, LOCKMODE lockmode, int flags,
                         RangeVarGetRelidCallback callback, void *arg);
// Resolves a RangeVar with `lockmode`; the current user must own the
// relation, checked before the lock is taken.  InvalidOid when missing and
// `missing_ok`.
Oid LookupOwnedRelation(const RangeVar *rv, LOCKMODE lockmode, bool missing_ok);
// Lookup callback of DROP: the owner of the relation or of its schema.
void RangeVarCallbackOwnsRelationOrSchema(const RangeVar *rv, Oid relid, Oid oldrelid, void *arg);
// The table of an index; InvalidOid when the index is gone.
Oid IndexTableOid(Oid indexid);
[[noreturn]] void RefuseStatement(const char *message, const char *hint = nullptr);

// -- ALTER TABLE (ddl/alter_table.cpp) ---------------------------------------------
bool IsAlterUnsetGlobal(List *cmds);
void ProtectQletRel(AlterTableStmt *stmt, Oid relid);
// Refuses ALTER TABLE of a global table that would fill its stored rows
// from an expression that is not immutable (ddl/global_table_fill.cpp).
void RefuseMutableGlobalTableFill(AlterTableStmt *stmt, Oid relid);
const char *Qlet_alter_table_short_name(Node *stmt);
void Qlet_alter_table_post_analyze(Node *stmt);
void Qlet_alter_table_check_supported(Node *stmt);
bool Qlet_alter_table_bcst_needed(Node *stmt);
bool Qlet_alter_table_bcst_allowed(Node *stmt);
void Qlet_alter_table_pre_exec(Node *stmt);
void Qlet_alter_table_post_exec(Node *stmt);
void Qlet_alter_table_prepare_state(Node *stmt);
void Qlet_alter_table_reset_state();

// -- ALTER ... SET SCHEMA (ddl/alter_object_schema.cpp) -----------------------------
// Foreign partitions of a sharded table now read the remote partition from
// `schema`.
void PointForeignPartitionsAtSchema(Oid relid, const char *schema);
void Qlet_alterns_post_analyze(Node *stmt);
void Qlet_alterns_prepare_state(Node *stmt);
void Qlet_alterns_check_supported(Node *stmt);
bool Qlet_table_alterns_bcst_needed(Node *stmt);
void Qlet_alterns_pre_exec(Node *stmt);
void Qlet_alterns_post_exec(Node *stmt);

// -- DROP (ddl/drop.cpp and the files of each object kind) ----------------------------
const char *Qlet_drop_short_name(Node *stmt);
void Qlet_drop_check_supported(Node *stmt);
bool Qlet_drop_is_transactional(Node *stmt);
bool Qlet_drop_bcst_needed(Node *stmt);
bool Qlet_drop_bcst_allowed(Node *stmt);
void Qlet_drop_pre_exec(Node *stmt);
// CREATE OR REPLACE TRIGGER or ALTER TRIGGER ... RENAME of a global table's
// shipping trigger is refused while schema sync is on.
void RefuseShippingTriggerChange(Node *stmt);
// TRUNCATE and COPY FROM of a global table under session_replication_role =
// replica are refused (global_tables/replica_role_writes.cpp).
void RefuseReplicaRoleWrites(Node *stmt);
void Qlet_drop_reset_state();
bool Qlet_drop_table_global_table_involved(DropStmt *stmt, bool check);
void Qlet_drop_table_catalog_work(DropStmt *stmt);
bool Qlet_drop_index_global_index_involved(DropStmt *stmt, bool check);
void Qlet_drop_schema_pre_exec(DropStmt *stmt);
void Qlet_drop_type_check_supported(DropStmt *stmt);
void Qlet_drop_foreign_server_check_supported(DropStmt *stmt);

// -- index statements (ddl/index.cpp) --------------------------------------------------
const char *Qlet_create_index_short_name(Node *stmt);
void Qlet_create_index_check_supported(Node *stmt);
bool Qlet_create_index_is_transactional(Node *stmt);
bool Qlet_create_index_bcst_needed(Node *stmt);
const char *Qlet_reindex_short_name(Node *stmt);
bool Qlet_reindex_is_transactional(Node *stmt);
bool Qlet_reindex_bcst_needed(Node *stmt);
void Qlet_alter_object_depends_check_supported(Node *stmt);

// -- RENAME (ddl/rename.cpp, ddl/tables.cpp, ddl/schemas.cpp) ---------------------------
const char *Qlet_rename_short_name(Node *stmt);
void Qlet_rename_check_supported(Node *stmt);
bool Qlet_rename_bcst_needed(Node *stmt);
void Qlet_rename_pre_exec(Node *stmt);
void Qlet_rename_post_exec(Node *stmt);
// The global-sequence part of a rename of a table, index or sequence.
void Qlet_rename_post_analyze(Node *stmt);
void Qlet_rename_prepare_state(Node *stmt);
Oid GetRenameRelid(RenameStmt *stmt, bool after, char *relkind);
bool Qlet_rename_global_object_involved(RenameStmt *stmt, bool check);
void Qlet_rename_column_check_supported(RenameStmt *stmt);
void Qlet_rename_table_pre_exec(RenameStmt *stmt);
void Qlet_rename_table_post_exec(RenameStmt *stmt);
void Qlet_rename_column_post_exec(RenameStmt *stmt);
void Qlet_rename_schema_check_supported(RenameStmt *stmt);
bool Qlet_rename_schema_bcst_needed(RenameStmt *stmt);
void Qlet_rename_schema_pre_exec(RenameStmt *stmt);
void Qlet_rename_schema_post_exec(RenameStmt *stmt);

// -- type and domain checks (ddl/misc.cpp) -----------------------------------------------
void Qlet_rename_type_attr_check_supported(RenameStmt *stmt);
void Qlet_rename_type_check_supported(RenameStmt *stmt);
void Qlet_type_alterns_check_supported(AlterObjectSchemaStmt *stmt);

// -- LOCK, TRUNCATE, transactions, user mappings, VACUUM, ALTER SYSTEM, SET CONSTRAINTS ----
void Qlet_lock_table_post_analyze(Node *stmt);
void Qlet_lock_table_check_supported(Node *stmt);
bool Qlet_lock_table_bcst_needed(Node *stmt);
const char *Qlet_transaction_stmt_short_name(Node *stmt);
void Qlet_transaction_stmt_pre_exec(Node *stmt);
const char *Qlet_usermapping_short_name(Node *stmt);
void Qlet_usermapping_check_supported(Node *stmt);
const char *Qlet_vacuum_short_name(Node *stmt);
void Qlet_vacuum_check_supported(Node *stmt);
bool Qlet_vacuum_is_transactional(Node *stmt);
bool Qlet_vacuum_bcst_needed(Node *stmt);
bool Qlet_vacuum_bcst_allowed(Node *stmt);
const char *Qlet_alter_system_short_name(Node *stmt);
void Qlet_alter_system_check_supported(Node *stmt);
const char *Qlet_constraints_set_short_name(Node *stmt);
bool Qlet_constraints_set_bcst_needed(Node *stmt);

// -- roles and grants (ddl/roles.cpp, ddl/grant.cpp) -------------------------------------
const char *Qlet_create_role_short_name(Node *stmt);
void Qlet_create_role_prepare_state(Node *stmt);
void Qlet_create_role_check_supported(Node *stmt);
bool Qlet_create_role_bcst_needed(Node *stmt);
void Qlet_create_role_post_exec(Node *stmt);
void Qlet_create_role_reset_state();
const char *Qlet_alter_role_short_name(Node *stmt);
void Qlet_alter_role_prepare_state(Node *stmt);
void Qlet_alter_role_check_supported(Node *stmt);
bool Qlet_alter_role_bcst_needed(Node *stmt);
void Qlet_alter_role_post_exec(Node *stmt);
void Qlet_alter_role_reset_state();
const char *Qlet_drop_role_short_name(Node *stmt);
void Qlet_drop_role_check_supported(Node *stmt);
bool Qlet_drop_role_bcst_needed(Node *stmt);
void Qlet_drop_role_pre_exec(Node *stmt);
const char *Qlet_grant_role_short_name(Node *stmt);
void Qlet_grant_role_check_supported(Node *stmt);
bool Qlet_grant_role_bcst_needed(Node *stmt);
const char *Qlet_grant_short_name(Node *stmt);
void Qlet_grant_post_analyze(Node *stmt);
void Qlet_grant_check_supported(Node *stmt);
bool Qlet_grant_bcst_needed(Node *stmt);
void Qlet_grant_post_exec(Node *stmt);

// -- tablespaces (ddl/tablespaces.cpp) ------------------------------------------------------
const char *Qlet_create_tablespace_short_name(Node *stmt);
void Qlet_create_tablespace_post_analyze(Node *stmt);
void Qlet_create_tablespace_check_supported(Node *stmt);
bool Qlet_create_tablespace_bcst_needed(Node *stmt);
void Qlet_create_tablespace_post_exec(Node *stmt);
List *Qlet_create_tablespace_undo_commands(Node *stmt);
void Qlet_create_tablespace_reset_state();
const char *Qlet_drop_tablespace_short_name(Node *stmt);
void Qlet_drop_tablespace_check_supported(Node *stmt);
bool Qlet_drop_tablespace_bcst_needed(Node *stmt);
void Qlet_drop_tablespace_post_exec(Node *stmt);
List *Qlet_drop_tablespace_undo_commands(Node *stmt);
const char *Qlet_alter_tablespace_options_short_name(Node *stmt);
void Qlet_alter_tablespace_options_check_supported(Node *stmt);
bool Qlet_alter_tablespace_options_bcst_needed(Node *stmt);
const char *Qlet_alter_owner_short_name(Node *stmt);  // ALTER TABLESPACE ... OWNER TO
void Qlet_alter_owner_check_supported(Node *stmt);
bool Qlet_alter_owner_bcst_needed(Node *stmt);
const char *Qlet_alter_table_moveall_short_name(Node *stmt);
void Qlet_alter_table_moveall_check_supported(Node *stmt);
void Qlet_rename_tablespace_check_supported(RenameStmt *stmt);
void Qlet_rename_tablespace_post_exec(RenameStmt *stmt);

}  // namespace quillet
