// ALTER TABLE / FOREIGN TABLE / INDEX / TYPE / DOMAIN ... SET SCHEMA.  A
// sharded table moves with its partitions (the host moves only the parent)
// and the catalog learns the new schema; a global table rebuilds the objects
// that ship its changes.  Partitions, indexes of distributed tables and types
// that distributed tables use do not move on their own.
#include "quillet.hpp"
#include "ddl/create_table.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "sequences/sequence_ddl.hpp"
#include "ddl/statement_handlers.hpp"

CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "nodes/makefuncs.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace quillet {

namespace {

bool moves_relation(const AlterObjectSchemaStmt *stmt) {
    return stmt->objectType == OBJECT_TABLE || stmt->objectType == OBJECT_FOREIGN_TABLE ||
           stmt->objectType == OBJECT_INDEX;
}

void move_partitions(Oid relid, const char *new_schema) {
    ListCell *cell;
    foreach (cell, GetLocalPartitions(relid)) {
        auto *part = static_cast<LocalPartitionInfo *>(lfirst(cell));
        RunUtilityScriptCommand(psprintf("ALTER %s TABLE %s SET SCHEMA %s",
                                         part->is_foreign ? "FOREIGN" : "",
                                         quote_qualified_identifier(part->nspname, part->relname),
                                         quote_identifier(new_schema)));
    }
    PointForeignPartitionsAtSchema(relid, new_schema);
}

}  // namespace

// The owner group of a remote partition has moved it as well: a foreign
// partition names the remote schema in its options.  The partitions are in
// `schema` already; the listing (under the statement's snapshot) may still
// show the old one.
void PointForeignPartitionsAtSchema(Oid relid, const char *schema) {
    ListCell *cell;
    foreach (cell, GetLocalPartitions(relid)) {
        auto *part = static_cast<LocalPartitionInfo *>(lfirst(cell));
        if (part->is_foreign)
            RunUtilityScriptCommand(psprintf("ALTER FOREIGN TABLE %s OPTIONS (SET schema_name %s)",
                                             quote_qualified_identifier(schema, part->relname),
                                             quote_literal_cstr(schema)));
    }
}

// A global sequence (named as a sequence or as a table) keeps its catalog
// row in step; sequences/sequence_ddl.cpp records the move.
void Qlet_alterns_post_analyze(Node *node) { Qlet_sequence_alterns_post_analyze(node); }

void Qlet_alterns_prepare_state(Node *node) { Qlet_sequence_alterns_prepare(node); }

void Qlet_alterns_check_supported(Node *node) {
    auto *stmt = castNode(AlterObjectSchemaStmt, node);
    if (stmt->objectType == OBJECT_TYPE || stmt->objectType == OBJECT_DOMAIN)
        Qlet_type_alterns_check_supported(stmt);
}

bool Qlet_table_alterns_bcst_needed(Node *node) {
    auto *stmt = castNode(AlterObjectSchemaStmt, node);
    if (stmt->objectType == OBJECT_SEQUENCE)
        return Qlet_sequence_bcst_needed(node);
    if (!moves_relation(stmt))
        return false;
    if (Qlet_sequence_bcst_needed(node))
        return true;
    Oid relid = LookupOwnedRelation(stmt->relation, AccessShareLock, stmt->missing_ok);
    if (!OidIsValid(relid))
        return false;
    if (QletRelKindOf(relid) != RELKIND_PLAIN)
        return true;
    const char *hint = "You can ALTER SCHEMA of parent relation instead.";
    if (IsShardedRelPart(relid))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot ALTER SCHEMA of partition of sharded relation \"%s\"",
                               stmt->relation->relname),
                        errhint("%s", hint)));
    char kind = get_rel_relkind(relid);
    if (kind == RELKIND_INDEX || kind == RELKIND_PARTITIONED_INDEX) {
        Oid table = IndexTableOid(relid);
        if (QletRelKindOf(table) != RELKIND_PLAIN || (OidIsValid(table) && IsShardedRelPart(table)))
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("cannot ALTER SCHEMA of index \"%s\" for partition of sharded "
                                   "relation or global relation directly",
                                   stmt->relation->relname),
                            errhint("%s", hint)));
        return false;
    }
    if (RowTypeUsedByQletTable(relid))
        RefuseStatement(
            "cannot ALTER SCHEMA of table if its rowtype used in sharded or global "
            "table definition");
    return false;
}

void Qlet_alterns_pre_exec(Node *node) {
    auto *stmt = castNode(AlterObjectSchemaStmt, node);
    if (Qlet_sequence_bcst_needed(node)) {
        Qlet_sequence_alterns_pre_exec(node);
        return;
    }
    if (stmt->objectType != OBJECT_TABLE && stmt->objectType != OBJECT_FOREIGN_TABLE)
        return;
    Oid relid = LookupOwnedRelation(stmt->relation, AccessExclusiveLock, true);
    int relkind = QletRelKindOf(relid);
    if (relkind == RELKIND_PLAIN)
        return;
    if (relkind == RELKIND_GLOBAL)
        RunScriptForRelid("drop_global_table_objects", relid);
    // Global sequences of the table's columns move with it.
    RunUtilityScriptCommand(psprintf("SELECT quillet.update_table_sequences_schema(%u, %s)", relid,
                                     quote_literal_cstr(stmt->newschema)));
}

void Qlet_alterns_post_exec(Node *node) {
    auto *stmt = castNode(AlterObjectSchemaStmt, node);
    if (stmt->objectType != OBJECT_TABLE && stmt->objectType != OBJECT_FOREIGN_TABLE)
        return;
    RangeVar *moved = makeRangeVar(stmt->newschema, stmt->relation->relname, -1);
    Oid relid = RangeVarGetRelid(moved, AccessExclusiveLock, true);
    int relkind = QletRelKindOf(relid);
    const char *schema = quote_literal_cstr(stmt->newschema);
    if (relkind == RELKIND_SHARDED) {
        move_partitions(relid, stmt->newschema);
        RunUtilityScriptCommand(
            psprintf("SELECT quillet.update_sharded_table_schema(%u, %s)", relid, schema));
    } else if (relkind == RELKIND_GLOBAL) {
        RunScriptForRelid("recreate_global_table_objects", relid);
        RunUtilityScriptCommand(
            psprintf("SELECT quillet.update_global_table_schema(%u, %s)", relid, schema));
    }
}

}  // namespace quillet
