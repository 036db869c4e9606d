// CREATE TABLE of sharded and global tables: the per-statement state that
// the handler fills from the WITH options, and the checks and the LIKE
// deparser that work on it.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "nodes/parsenodes.h"
CRV_PG_END

namespace quillet {

enum QletRelKind { RELKIND_PLAIN = 0, RELKIND_GLOBAL = 1, RELKIND_SHARDED = 2 };

// Filled at parse analysis and again before execution; cleared after every
// routed statement.  Strings live in CurTransactionContext.
struct CreateTableState {
    char *relname = nullptr;  // set only for a sharded or global table
    char *schemaname = nullptr;
    char *distributed_by = nullptr;
    int32 num_parts = -1;
    char *colocate_with = nullptr;
    int relkind = RELKIND_PLAIN;
    char *other_options = nullptr;  // "name=value,...": the table's own WITH options
    char *partition_by = nullptr;   // quoted as an identifier once checked
    char *partition_bounds = nullptr;
    bool is_like_local = false;
    bool skip = false;
};

extern CreateTableState create_table_state;

// Routing callbacks of CREATE TABLE, CREATE TABLE AS and CREATE FOREIGN TABLE.
const char *Qlet_create_table_short_name(Node *stmt);
void Qlet_create_table_post_analyze(Node *stmt);
void Qlet_create_table_check_supported(Node *stmt);
bool Qlet_create_table_bcst_needed(Node *stmt);
bool Qlet_create_table_bcst_allowed(Node *stmt);
void Qlet_create_table_pre_exec(Node *stmt);
void Qlet_create_table_post_exec(Node *stmt);
void Qlet_create_table_prepare_state(Node *stmt);
void Qlet_create_table_reset_state();
bool Qlet_create_table_skip_exec(Node *stmt);
void Qlet_create_table_as_select_pre_exec(Node *stmt);
void Qlet_create_foreign_table_post_analyze(Node *stmt);

// Whether `name` is one of the six table options of the library.
bool IsQuilletTableOption(const char *name);

// The relation named by `name` (regclass input); 42P01 when unknown.
Oid get_relation_oid(const char *name);

// ", name<assignment>'value'" for each sharding option of the state that is
// set; `assignment` is a format with the name and the quoted value.
void AppendShardingOptions(StringInfo buf, const char *assignment, bool with_options);

// The CREATE TABLE text that re-issues the current LIKE-local statement with
// an explicit column list.
char *DeparseCreateStmt(CreateStmt *stmt);

// -- column, constraint and foreign-key checks -----------------------------------
void QletCheckColumnDef(ColumnDef *column, const char *schemaname, const char *relname, int relkind,
                        Oid colocated, const char *distributed_by);
void QletCheckTableConstraint(Constraint *constraint, const char *schemaname, const char *relname,
                              int relkind, Oid colocated, const char *distributed_by);
void CheckForeignKeyConstraint(Constraint *constraint, const char *schemaname, const char *relname,
                               int relkind, Oid colocated, const char *distributed_by,
                               const char *colname);
void CheckLocalTableColumnConstraint(Constraint *constraint);
List *get_distributed_colnames(const char *distributed_by, Oid relid);
List *get_partition_colnames(Oid relid);
List *get_primary_key_colnames(Oid relid);

// Refuses a foreign partition under a table published through its root.
void CheckPartitionRootPublications(Oid relid);

}  // namespace quillet

// A broken invariant of the handlers: ordinary input never gets here.
#define QLET_FAILED(cond, explanation)                                                             \
    elog(ERROR, "Failed \"%s\": %s; File: \"%s\", Line: %d, PID: %d", cond, explanation, __FILE__, \
         __LINE__, MyProcPid)
