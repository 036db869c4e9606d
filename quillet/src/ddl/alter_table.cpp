// ALTER TABLE (and ALTER INDEX, ALTER FOREIGN TABLE, ALTER TYPE ... ATTRIBUTE)
// of sharded and global tables.  Only a fixed set of sub-commands keeps the
// groups alike; those run here, go to every group as the statement's text,
// and then each group brings its own partitions (owner, tablespace) or its
// global-table machinery up to date.  Plain tables are only checked where a
// distributed table leans on them (row types, foreign keys, publications).
#include "quillet.hpp"
#include "ddl/create_table.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "sql_runner/sql.hpp"
#include "seams.hpp"
#include "sequences/sequence_ddl.hpp"
#include "ddl/statement_handlers.hpp"

// Hooks that take one ALTER TABLE statement through analysis, support checks, the broadcast
// decision, and the work before and after the host executes it. Analysis records the table's name
// and whether the statement turns a global table local in alter_table_state, and the
// post-execution hook relies on that record. Each hook looks the relation up again and branches on
// its kind: sharded, global, plain, or an index of one of these. Statements on global sequences
// are handed to the sequence versions of the hooks.
CRV_PG_BEGIN
#include "access/relation.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/partition.h"
#include "catalog/pg_constraint.h"
#include "catalog/pg_inherits.h"
#include "commands/defrem.h"
#include "commands/tablecmds.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/syscache.h"
CRV_PG_END

namespace quillet {

namespace {

// Filled at analysis and again before execution, for a sharded or global
// table only.  Strings live in CurTransactionContext.
struct AlterTableState {
    // Null unless the last prepared statement was on a sharded or global table; post_exec passes
    // it to CreateSerialSequences.
    char *relname = nullptr;
    char *schemaname = nullptr;
    // Has to be remembered, since pre_exec strips the `global` option from the statement and
    // post_exec could no longer find it there.
    bool unset_global = false;
};

// One instance for the whole process, so a nested ALTER TABLE overwrites what the outer statement
// stored.
AlterTableState alter_table_state;

// Asks for the lock level that the subcommands themselves need, so the lookup does not start with
// a weaker lock that must be raised later. A missing table is tolerated here, and callers test the
// result.
Oid alter_table_relid(AlterTableStmt *stmt) {
    return LookupOwnedRelation(stmt->relation, AlterTableGetLockLevel(stmt->cmds), true);
}

// An option qualified with a namespace, such as toast.global, does not match; the name itself is
// compared without regard to case.
bool is_global_option(const DefElem *def) {
    return def->defnamespace == nullptr && pg_strcasecmp(def->defname, "global") == 0;
}

bool has_subcommand(List *cmds, AlterTableType type) {
    ListCell *cell;
    foreach (cell, cmds)
        if (lfirst_node(AlterTableCmd, cell)->subtype == type)
            return true;
    return false;
}

// Whether a table is a foreign table or has one among its inheritors.
bool has_foreign_member(Oid relid) {
    // The list includes relid itself, which covers a foreign table that has no inheritors.
    List *members = find_all_inheritors(relid, AccessShareLock, nullptr);
    ListCell *cell;
    foreach (cell, members)
        if (get_rel_relkind(lfirst_oid(cell)) == RELKIND_FOREIGN_TABLE)
            return true;
    return false;
}

// Covers the ways in which a plain table can gain a constraint, inline on a new column or as a
// separate one, plus the attaching of partitions. Other subcommands pass unchecked here.
void check_plain_table_subcommands(AlterTableStmt *stmt, Oid relid) {
    ListCell *cell;
    foreach (cell, stmt->cmds) {
        auto *cmd = lfirst_node(AlterTableCmd, cell);
        if (cmd->subtype == AT_AddColumn) {
            ListCell *c;
            foreach (c, castNode(ColumnDef, cmd->def)->constraints)
                CheckLocalTableColumnConstraint(lfirst_node(Constraint, c));
        } else if (cmd->subtype == AT_AddConstraint) {
            CheckLocalTableColumnConstraint(castNode(Constraint, cmd->def));
        } else if (cmd->subtype == AT_AttachPartition) {
            // A partition name that does not resolve is skipped here. The publication check on the
            // parent runs only if the attached table is foreign or has a foreign table somewhere
            // below it.
            Oid part = RangeVarGetRelid(castNode(PartitionCmd, cmd->def)->name, NoLock, true);
            if (OidIsValid(part) && has_foreign_member(part))
                CheckPartitionRootPublications(relid);
        }
    }
}

// Whether `name` is the primary-key constraint of the table.
bool is_primary_key_constraint(Oid relid, const char *name) {
    // A name that matches no constraint of the table yields false, so the caller does not refuse
    // the statement on that account.
    Oid conid = get_relation_constraint_oid(relid, name, true);
    if (!OidIsValid(conid))
        return false;
    HeapTuple tuple = SearchSysCache1(CONSTROID, ObjectIdGetDatum(conid));
    if (!HeapTupleIsValid(tuple))
        return false;
    // The contype is read before the cache entry is released, because the tuple must not be used
    // afterwards.
    bool primary =
        reinterpret_cast<Form_pg_constraint>(GETSTRUCT(tuple))->contype == CONSTRAINT_PRIMARY;
    ReleaseSysCache(tuple);
    return primary;
}

bool has_primary_key(Oid relid) {
    // Opening with NoLock relies on the caller already holding a lock on the table.
    Relation rel = relation_open(relid, NoLock);
    bool found = OidIsValid(RelationGetPrimaryKeyIndex(rel));
    relation_close(rel, NoLock);
    return found;
}

// A global table's rows are shipped by key: the key must stay.
void protect_global_primary_key(AlterTableStmt *stmt, Oid relid) {
    ListCell *cell;
    foreach (cell, stmt->cmds) {
        auto *cmd = lfirst_node(AlterTableCmd, cell);
        if (cmd->subtype == AT_DropColumn) {
            // Without a key there would be no column list to compare against, so this is an error
            // instead of a silent pass. With a key on (a, b), DROP COLUMN b is refused below while
            // DROP COLUMN c goes through.
            if (!has_primary_key(relid))
                ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                                errmsg("cannot get primary key attributes for global table \"%s\"",
                                       get_rel_name(relid))));
            ListCell *c;
            foreach (c, get_primary_key_colnames(relid))
                if (strcmp(static_cast<char *>(lfirst(c)), cmd->name) == 0)
                    ereport(ERROR,
                            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                             errmsg("cannot drop column \"%s\", because it is a part of global "
                                    "table primary key",
                                    cmd->name)));
        } else if (cmd->subtype == AT_DropConstraint) {
            if (cmd->name == nullptr)
                QLET_FAILED("cmd->name", "DROP CONSTRAINT without a name");
            if (is_primary_key_constraint(relid, cmd->name))
                RefuseStatement("cannot drop global table primary key");
        }
    }
}

// Rewrites the statement in place. The subcommand stays in the list even when its options become
// empty, and post_exec depends on finding it there to start the conversion.
void strip_global_option(AlterTableStmt *stmt) {
    ListCell *cell;
    foreach (cell, stmt->cmds) {
        auto *cmd = lfirst_node(AlterTableCmd, cell);
        if (cmd->subtype != AT_SetRelOptions)
            continue;
        List *options = castNode(List, cmd->def);
        ListCell *c;
        // foreach_delete_current keeps the loop position right while deleting. The list may become
        // empty, so the result is stored back into the subcommand afterwards.
        foreach (c, options)
            if (is_global_option(lfirst_node(DefElem, c)))
                options = foreach_delete_current(options, c);
        cmd->def = reinterpret_cast<Node *>(options);
    }
}

void move_partitions_to_tablespace(Oid relid, const char *tablespace) {
    ListCell *cell;
    foreach (cell, GetLocalPartitions(relid)) {
        auto *part = static_cast<LocalPartitionInfo *>(lfirst(cell));
        // A foreign partition has no local storage to move; its data belongs to another server.
        if (part->is_foreign)
            continue;
        RunUtilityScriptCommand(psprintf("ALTER TABLE %s SET TABLESPACE %s",
                                         quote_qualified_identifier(part->nspname, part->relname),
                                         quote_identifier(tablespace)));
    }
}

// Unlike the tablespace move, this includes foreign partitions; the last argument tells the SQL
// function which sort it is handling.
void give_partitions_to(Oid relid, const char *owner) {
    ListCell *cell;
    foreach (cell, GetLocalPartitions(relid)) {
        auto *part = static_cast<LocalPartitionInfo *>(lfirst(cell));
        RunUtilityScriptCommand(
            psprintf("SELECT quillet.change_table_owner(%s, %s, %s, %s)",
                     quote_literal_cstr(part->nspname), quote_literal_cstr(part->relname),
                     quote_literal_cstr(owner), part->is_foreign ? "TRUE" : "FALSE"));
    }
}

// ALTER INDEX of a sharded table's partitioned index SET TABLESPACE: the
// host moves only the parent index.
void move_partition_indexes(Oid indexid, const char *tablespace) {
    // The result holds the whole index tree, the parent included. No locks are taken here; each
    // ALTER INDEX below takes its own.
    List *members = find_all_inheritors(indexid, NoLock, nullptr);
    ListCell *cell;
    foreach (cell, members) {
        Oid member = lfirst_oid(cell);
        // The parent index was already moved by the statement itself, so only its descendants are
        // left.
        if (member == indexid)
            continue;
        RunUtilityScriptCommand(
            psprintf("ALTER INDEX %s SET TABLESPACE %s",
                     quote_qualified_identifier(get_namespace_name(get_rel_namespace(member)),
                                                get_rel_name(member)),
                     quote_identifier(tablespace)));
    }
}

// Column changes after which post_exec runs recreate_global_table_objects. The script runs once
// per matching subcommand, so two ADD COLUMN clauses run it twice.
bool recreates_global_objects(AlterTableType type) {
    switch (type) {
    case AT_AddColumn:
    case AT_DropNotNull:
    case AT_SetNotNull:
    case AT_SetStorage:
    case AT_SetCompression:
    case AT_AlterColumnType: return true;
    default: return false;
    }
}

}  // namespace

// True when the options turn `global` off. SET (global = false) gives true, while a bare `global`
// reads as true and gives false. SET (global = false, fillfactor = 70) counts two options and is
// refused, as is any second subcommand beside it. The conversion therefore stands alone in its
// statement, which the later hooks rely on.
bool IsAlterUnsetGlobal(List *cmds) {
    bool unset = false;
    int options = 0;
    ListCell *cell;
    foreach (cell, cmds) {
        auto *cmd = lfirst_node(AlterTableCmd, cell);
        if (cmd->subtype != AT_SetRelOptions)
            continue;
        ListCell *c;
        foreach (c, castNode(List, cmd->def)) {
            auto *def = lfirst_node(DefElem, c);
            options++;
            if (is_global_option(def) && !defGetBoolean(def))
                unset = true;
        }
    }
    if (unset && (list_length(cmds) > 1 || options > 1))
        RefuseStatement(
            "cannot convert table to local and change storage options at the same "
            "time");
    return unset;
}

// Works as a list of what is permitted: a subcommand not named in the switch ends in the default
// error, so a new kind stays refused until it gets a case. Calling it for a plain table is itself
// an error; check_supported tests the kind first.
void ProtectQletRel(AlterTableStmt *stmt, Oid relid) {
    int relkind = QletRelKindOf(relid);
    if (relkind == RELKIND_PLAIN)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("quillet relation protection tool is fired on non-quillet relation "
                               "with oid %d",
                               relid)));
    quillet_restrict_remote_execution();
    if (relkind == RELKIND_GLOBAL)
        RefuseMutableGlobalTableFill(stmt, relid);
    const char *relname = get_rel_name(relid);
    const char *schemaname = get_namespace_name(get_rel_namespace(relid));
    Oid colocated = InvalidOid;
    if (relkind == RELKIND_SHARDED) {
        // If no catalog entry is found, the colocation stays InvalidOid and the column and
        // constraint checks receive that.
        ShardedTableInfo *info = GetShardedTable(relid);
        if (info != nullptr)
            colocated = info->colocated_with;
    }
    ListCell *cell;
    foreach (cell, stmt->cmds) {
        auto *cmd = lfirst_node(AlterTableCmd, cell);
        switch (cmd->subtype) {
        case AT_AddColumn:
            QletCheckColumnDef(castNode(ColumnDef, cmd->def), schemaname, relname, relkind,
                               colocated, nullptr);
            break;
        case AT_AddConstraint:
            QletCheckTableConstraint(castNode(Constraint, cmd->def), schemaname, relname, relkind,
                                     colocated, nullptr);
            break;
        case AT_ColumnDefault:
        case AT_DropNotNull:
        case AT_SetNotNull:
        case AT_SetStatistics:
        case AT_DropColumn:
        case AT_ValidateConstraint:
        case AT_DropConstraint: break;
        case AT_AlterColumnType:
            // For ALTER COLUMN TYPE the parser keeps the USING expression in raw_default, so a
            // non-null value means the clause was written. Global tables are not restricted here.
            if (relkind == RELKIND_SHARDED && cmd->def != nullptr &&
                castNode(ColumnDef, cmd->def)->raw_default != nullptr)
                RefuseStatement(
                    "unsupported USING clause for sharded relation's ALTER COLUMN "
                    "TYPE");
            break;
        case AT_ChangeOwner: {
            const char *owner = get_rolespec_name(cmd->newowner);
            // The statement is repeated on the other groups, so the new owner has to be a global
            // user.
            if (!IsGlobalUser(owner))
                ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                                errmsg("cannot pass ownership rights of sharded or global "
                                       "relation to non-global user \"%s\"",
                                       owner)));
            break;
        }
        case AT_SetTableSpace:
            // pg_default is exempt from the lookup because every PostgreSQL cluster has it.
            if (strcmp(cmd->name, "pg_default") != 0 && !IsGlobalTablespace(cmd->name))
                ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                                errmsg("can move sharded or global relation only to global "
                                       "tablespace \"%s\"",
                                       cmd->name)));
            break;
        case AT_SetRelOptions:
        case AT_ResetRelOptions:
            // Only global tables get past this point with storage options, and turning `global`
            // off arrives as one of them.
            if (relkind == RELKIND_SHARDED)
                ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                                errmsg("unsupported command for ALTER TABLE of sharded "
                                       "relation \"%s\"",
                                       relname)));
            break;
        default:
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("unsupported command for ALTER TABLE of sharded or global "
                                   "relation \"%s\"",
                                   relname)));
        }
    }
}

const char *Qlet_alter_table_short_name(Node *) { return "ALTER TABLE"; }

void Qlet_alter_table_reset_state() {
    // The strings live in CurTransactionContext, which may be gone already.
    alter_table_state = AlterTableState{};
}

// Clears the previous statement's state first, so a plain table leaves everything empty. The names
// are copied into CurTransactionContext to outlive the memory the lookups return them in. For a
// global table this can also raise the error for a conversion mixed with other changes.
void Qlet_alter_table_prepare_state(Node *node) {
    auto *stmt = castNode(AlterTableStmt, node);
    Qlet_alter_table_reset_state();
    Oid relid = alter_table_relid(stmt);
    int relkind = QletRelKindOf(relid);
    if (relkind == RELKIND_PLAIN)
        return;
    AlterTableState &state = alter_table_state;
    state.relname = MemoryContextStrdup(CurTransactionContext, get_rel_name(relid));
    state.schemaname =
        MemoryContextStrdup(CurTransactionContext, get_namespace_name(get_rel_namespace(relid)));
    if (relkind == RELKIND_GLOBAL)
        state.unset_global = IsAlterUnsetGlobal(stmt->cmds);
}

void Qlet_alter_table_post_analyze(Node *node) {
    auto *stmt = castNode(AlterTableStmt, node);
    if (IsGlobalSequence(stmt->relation)) {
        Qlet_sequence_alter_table_post_analyze(node);
        return;
    }
    // Must come before the checks below, which read unset_global and schemaname from the state.
    Qlet_alter_table_prepare_state(node);
    Oid relid = alter_table_relid(stmt);
    if (!OidIsValid(relid))
        return;
    int relkind = QletRelKindOf(relid);
    if (relkind == RELKIND_PLAIN) {
        check_plain_table_subcommands(stmt, relid);
        return;
    }
    if (has_subcommand(stmt->cmds, AT_SetUnLogged))
        RefuseStatement("sharded or global tables cannot be unlogged");
    // The matching EndRemoteDDLProcessing call is in post_exec, after make_table_local has run on
    // the coordinator.
    if (relkind == RELKIND_GLOBAL && alter_table_state.unset_global)
        StartRemoteDDLProcessing();
    ListCell *cell;
    foreach (cell, stmt->cmds) {
        auto *cmd = lfirst_node(AlterTableCmd, cell);
        // Serial columns are noted here, and post_exec creates their sequences once the columns
        // exist.
        if (cmd->subtype == AT_AddColumn)
            DetectSerialColumn(castNode(ColumnDef, cmd->def), alter_table_state.schemaname);
    }
}

// Sharded and global tables go through ProtectQletRel. What follows concerns plain relations that
// a distributed table may depend on: its partitions, composite types, and tables whose row type it
// uses.
void Qlet_alter_table_check_supported(Node *node) {
    auto *stmt = castNode(AlterTableStmt, node);
    Oid relid = alter_table_relid(stmt);
    if (!OidIsValid(relid))
        return;
    if (QletRelKindOf(relid) != RELKIND_PLAIN) {
        ProtectQletRel(stmt, relid);
        return;
    }
    // Tested before the object type is looked at, so it holds however the statement names the
    // partition.
    if (IsShardedRelPart(relid))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot ALTER partition of sharded relation %s directly",
                               stmt->relation->relname),
                        errhint("You can ALTER parent relation instead.")));
    if (stmt->objtype == OBJECT_TYPE) {
        if (IsQuilletTableType(get_rel_type_id(relid)))
            RefuseStatement(
                "cannot ALTER attribute of type used in sharded or global table "
                "definition");
        return;
    }
    // Indexes and other object types need no row type check.
    if (stmt->objtype != OBJECT_TABLE && stmt->objtype != OBJECT_FOREIGN_TABLE)
        return;
    // Only these three alter the row type's columns; a change such as a new owner stays allowed
    // even when the row type is in use.
    bool changes_shape = has_subcommand(stmt->cmds, AT_AddColumn) ||
                         has_subcommand(stmt->cmds, AT_DropColumn) ||
                         has_subcommand(stmt->cmds, AT_AlterColumnType);
    if (changes_shape && RowTypeUsedByQletTable(relid))
        RefuseStatement(
            "cannot ALTER table if its rowtype used in sharded or global table "
            "definition");
}

// An index is itself of plain kind, so the kind of its table decides. Changes to an index of a
// global table go out, as do those to an index of a sharded table except ATTACH PARTITION. Of the
// rest, only global sequences are broadcast.
bool Qlet_alter_table_bcst_needed(Node *node) {
    auto *stmt = castNode(AlterTableStmt, node);
    Oid relid = alter_table_relid(stmt);
    if (QletRelKindOf(relid) != RELKIND_PLAIN)
        return true;
    // A missing relation gets '\0', which matches no index kind and falls through to the sequence
    // test.
    char kind = OidIsValid(relid) ? get_rel_relkind(relid) : '\0';
    if (kind == RELKIND_INDEX || kind == RELKIND_PARTITIONED_INDEX) {
        int table_kind = QletRelKindOf(IndexTableOid(relid));
        if (table_kind == RELKIND_GLOBAL)
            return true;
        if (table_kind == RELKIND_SHARDED)
            return !has_subcommand(stmt->cmds, AT_AttachPartition);
        return false;
    }
    return IsGlobalSequence(stmt->relation);
}

bool Qlet_alter_table_bcst_allowed(Node *node) {
    auto *stmt = castNode(AlterTableStmt, node);
    if (stmt->objtype == OBJECT_SEQUENCE)
        return false;
    ListCell *cell;
    foreach (cell, stmt->cmds) {
        auto *cmd = lfirst_node(AlterTableCmd, cell);
        // The subtype is tested first because def holds a PartitionCmd only for these two;
        // castNode on another node type would be wrong. DETACH ... CONCURRENTLY cannot run inside
        // a transaction block.
        if ((cmd->subtype == AT_AttachPartition || cmd->subtype == AT_DetachPartition) &&
            castNode(PartitionCmd, cmd->def)->concurrent)
            return false;
    }
    return true;
}

// Last chance to refuse or alter the statement before the host executes it. Only global sequences
// and global tables need anything here.
void Qlet_alter_table_pre_exec(Node *node) {
    auto *stmt = castNode(AlterTableStmt, node);
    if (IsGlobalSequence(stmt->relation)) {
        Qlet_sequence_alter_table_pre_exec(node);
        return;
    }
    Oid relid = alter_table_relid(stmt);
    if (QletRelKindOf(relid) != RELKIND_GLOBAL)
        return;
    protect_global_primary_key(stmt, relid);
    if (!IsAlterUnsetGlobal(stmt->cmds))
        return;
    if (!sync_schema)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("cannot convert global table to local when \"quillet.sync_schema\" is "
                        "\"off\""),
                 errhint("Set \"quillet.sync_schema\" to \"on\" before issuing this command.")));
    // Comes after IsAlterUnsetGlobal, which needs the option still present. Once it is removed,
    // the host no longer sees `global` among the storage options, and unset_global carries the
    // request on to post_exec.
    strip_global_option(stmt);
}

// Brings dependent objects into line after the host has changed the parent: partitions of a
// sharded table, helper objects of a global one, or the member indexes of a partitioned index.
void Qlet_alter_table_post_exec(Node *node) {
    auto *stmt = castNode(AlterTableStmt, node);
    if (IsGlobalSequence(stmt->relation)) {
        Qlet_sequence_alter_table_post_exec(node);
        return;
    }
    Oid relid = alter_table_relid(stmt);
    if (!OidIsValid(relid))
        return;
    // Script commands below run statements of their own, whose routing
    // resets this state: take what is needed first.
    bool unset_global = alter_table_state.unset_global;
    int relkind = QletRelKindOf(relid);
    if (relkind != RELKIND_PLAIN) {
        // Global sequences for the serial columns just added.
        CreateSerialSequences(alter_table_state.relname);
        ListCell *cell;
        foreach (cell, stmt->cmds) {
            auto *cmd = lfirst_node(AlterTableCmd, cell);
            if (relkind == RELKIND_SHARDED && cmd->subtype == AT_ChangeOwner) {
                give_partitions_to(relid, get_rolespec_name(cmd->newowner));
            } else if (relkind == RELKIND_SHARDED && cmd->subtype == AT_SetTableSpace) {
                move_partitions_to_tablespace(relid, cmd->name);
            } else if (relkind == RELKIND_GLOBAL && cmd->subtype == AT_SetRelOptions &&
                       unset_global) {
                // Leaving the loop skips nothing, because a conversion is always the statement's
                // only subcommand.
                if (!IsCoordinator())
                    break;
                RunScriptForRelid("make_table_local", relid);
                // Follows the script so that the conversion is complete before remote DDL
                // processing is ended.
                EndRemoteDDLProcessing();
            } else if (relkind == RELKIND_GLOBAL && recreates_global_objects(cmd->subtype)) {
                RunScriptForRelid("recreate_global_table_objects", relid);
            }
        }
        return;
    }
    char kind = get_rel_relkind(relid);
    // Reached because the index itself counts as plain; only its table shows that it belongs to a
    // sharded relation.
    if (kind == RELKIND_PARTITIONED_INDEX &&
        QletRelKindOf(IndexTableOid(relid)) == RELKIND_SHARDED) {
        ListCell *cell;
        foreach (cell, stmt->cmds) {
            auto *cmd = lfirst_node(AlterTableCmd, cell);
            if (cmd->subtype == AT_SetTableSpace)
                move_partition_indexes(relid, cmd->name);
        }
    }
}

}  // namespace quillet
