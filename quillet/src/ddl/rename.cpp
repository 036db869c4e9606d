// ALTER ... RENAME: one statement node for every kind of object renamed, so
// one routing row that dispatches by that kind.  Tables, indexes and columns
// are handled in tables.cpp, schemas in schemas.cpp, types in misc.cpp,
// global sequences in sequences/sequence_ddl.cpp (a sequence may also be renamed through
// ALTER TABLE or ALTER INDEX, which that handler refuses).
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "sequences/sequence_ddl.hpp"
#include "ddl/statement_handlers.hpp"

namespace quillet {

const char *Qlet_rename_short_name(Node *) { return "RENAME"; }

// Every kind of rename goes to the sequence handler, not just OBJECT_SEQUENCE: ALTER TABLE or
// ALTER INDEX can name a sequence, and renameType alone would not show it.
void Qlet_rename_post_analyze(Node *node) { Qlet_sequence_rename_post_analyze(node); }

void Qlet_rename_prepare_state(Node *node) { Qlet_sequence_rename_prepare(node); }

// A refusal is raised as an error, so a plain return lets the rename go on. Kinds not listed pass
// without a check. Where the result of Qlet_rename_global_object_involved is discarded, the call
// is made for the checking that its true argument asks for; Qlet_rename_bcst_needed passes false
// and uses the answer.
void Qlet_rename_check_supported(Node *node) {
    auto *stmt = castNode(RenameStmt, node);
    switch (stmt->renameType) {
    case OBJECT_TABLE:
    case OBJECT_INDEX:
        Qlet_sequence_rename_check_supported(node);
        (void)Qlet_rename_global_object_involved(stmt, true);
        break;
    case OBJECT_FOREIGN_TABLE:
    case OBJECT_TABCONSTRAINT: (void)Qlet_rename_global_object_involved(stmt, true); break;
    case OBJECT_SEQUENCE: Qlet_sequence_rename_check_supported(node); break;
    case OBJECT_COLUMN: Qlet_rename_column_check_supported(stmt); break;
    case OBJECT_SCHEMA: Qlet_rename_schema_check_supported(stmt); break;
    case OBJECT_ATTRIBUTE: Qlet_rename_type_attr_check_supported(stmt); break;
    // A name that resolves to no type passes here, because the lookup tolerates a missing type and
    // an invalid OID never counts as used.
    case OBJECT_TYPE:
    case OBJECT_DOMAIN: Qlet_rename_type_check_supported(stmt); break;
    case OBJECT_FOREIGN_SERVER: QletErrorIfQuilletServer(stmt->object, "RENAME"); break;
    case OBJECT_TABLESPACE: Qlet_rename_tablespace_check_supported(stmt); break;
    case OBJECT_ROLE:
        // For a role, subname is the current name and newname the wanted one; only the current
        // name is tested, so local roles pass.
        if (IsGlobalUser(stmt->subname))
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("cannot RENAME global user %s", stmt->subname),
                            errhint("You can drop and recreate it.")));
        break;
    default: break;
    }
}

// Types, domains and roles fall to the default and stay on this group: the check above has already
// refused types in use by sharded or global tables, and global users.
bool Qlet_rename_bcst_needed(Node *node) {
    auto *stmt = castNode(RenameStmt, node);
    switch (stmt->renameType) {
    case OBJECT_TABLE:
    case OBJECT_INDEX:
    case OBJECT_TABCONSTRAINT:
    case OBJECT_COLUMN: return Qlet_rename_global_object_involved(stmt, false);
    case OBJECT_SEQUENCE: return Qlet_sequence_bcst_needed(node);
    case OBJECT_SCHEMA: return Qlet_rename_schema_bcst_needed(stmt);
    case OBJECT_TABLESPACE: return IsGlobalTablespace(stmt->subname);
    default: return false;
    }
}

// Indexes have no step before execution, though they share the table handler in
// Qlet_rename_post_exec.
void Qlet_rename_pre_exec(Node *node) {
    auto *stmt = castNode(RenameStmt, node);
    if (stmt->renameType == OBJECT_TABLE)
        Qlet_rename_table_pre_exec(stmt);
    else if (stmt->renameType == OBJECT_SEQUENCE)
        Qlet_sequence_rename_pre_exec(node);
    else if (stmt->renameType == OBJECT_SCHEMA)
        Qlet_rename_schema_pre_exec(stmt);
}

// Sequences do their work before execution and have no step here; columns and tablespaces have
// only this one.
void Qlet_rename_post_exec(Node *node) {
    auto *stmt = castNode(RenameStmt, node);
    switch (stmt->renameType) {
    case OBJECT_TABLE:
    case OBJECT_INDEX: Qlet_rename_table_post_exec(stmt); break;
    case OBJECT_COLUMN: Qlet_rename_column_post_exec(stmt); break;
    case OBJECT_SCHEMA: Qlet_rename_schema_post_exec(stmt); break;
    case OBJECT_TABLESPACE: Qlet_rename_tablespace_post_exec(stmt); break;
    default: break;
    }
}

}  // namespace quillet
