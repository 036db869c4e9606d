// ALTER TABLE of a global table that fills the stored rows from an
// expression: ADD COLUMN with a default (the column's own or its domain's),
// ALTER COLUMN TYPE with USING or the type's own coercion (an identity
// column is refused with the other column checks).  Every group runs the
// statement and evaluates the expression over its own copy of the rows, so
// an expression that is not immutable (now(), random(), gen_random_uuid(),
// a timestamp-to-text coercion that reads the session's settings) leaves
// the groups with different values.  Such a statement is refused before it
// runs anywhere; the hints say how to reach the same rows through shipped
// UPDATEs.
#include "quillet.hpp"
#include "ddl/statement_handlers.hpp"

CRV_PG_BEGIN
#include "access/relation.h"
#include "catalog/heap.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/optimizer.h"
#include "parser/parse_coerce.h"
#include "parser/parse_expr.h"
#include "parser/parse_relation.h"
#include "parser/parse_type.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
CRV_PG_END

namespace quillet {

namespace {

constexpr const char *kAddColumnHint =
    "Add the column without it, set the default with ALTER COLUMN ... SET DEFAULT, then fill "
    "the stored rows with UPDATE.";
constexpr const char *kTypeHint =
    "Add a column of the new type, fill it with UPDATE, then drop the old column.";

void refuse_mutable(Node *expr, Oid relid, const char *column, const char *what, const char *hint) {
    if (expr == nullptr || !contain_mutable_functions(expr))
        return;
    ereport(ERROR,
            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
             errmsg("cannot fill column \"%s\" of global table \"%s\" with %s that is not "
                    "immutable",
                    column, get_rel_name(relid), what),
             errdetail("Every group evaluates it over its own rows, and each would keep other "
                       "values."),
             errhint("%s", hint)));
}

void check_added_column(Oid relid, ColumnDef *column) {
    Oid type;
    int32 typmod;
    typenameTypeIdAndMod(nullptr, column->typeName, &type, &typmod);
    Node *raw = column->raw_default;
    ListCell *cell;
    foreach (cell, column->constraints) {
        auto *constraint = lfirst_node(Constraint, cell);
        if (constraint->contype == CONSTR_DEFAULT)
            raw = constraint->raw_expr;
    }
    if (raw == nullptr) {
        refuse_mutable(get_typdefault(type), relid, column->colname, "its domain's default",
                       kAddColumnHint);
        return;
    }
    ParseState *pstate = make_parsestate(nullptr);
    Node *cooked = cookDefault(pstate, static_cast<Node *>(copyObjectImpl(raw)), type, typmod,
                               column->colname, '\0');
    refuse_mutable(cooked, relid, column->colname, "a default", kAddColumnHint);
}

// The expression ALTER COLUMN TYPE stores: USING, else the column itself,
// coerced to the new type as the server coerces it.
void check_type_change(Relation rel, const char *column, ColumnDef *def) {
    AttrNumber attnum = get_attnum(RelationGetRelid(rel), column);
    if (attnum <= 0)
        return;  // the server's own error says it
    Oid type;
    int32 typmod;
    typenameTypeIdAndMod(nullptr, def->typeName, &type, &typmod);
    ParseState *pstate = make_parsestate(nullptr);
    ParseNamespaceItem *item =
        addRangeTableEntryForRelation(pstate, rel, AccessExclusiveLock, nullptr, false, true);
    addNSItemToQuery(pstate, item, false, true, true);
    Node *expr;
    if (def->raw_default != nullptr) {
        expr = transformExpr(pstate, static_cast<Node *>(copyObjectImpl(def->raw_default)),
                             EXPR_KIND_ALTER_COL_TRANSFORM);
    } else {
        Form_pg_attribute att = TupleDescAttr(RelationGetDescr(rel), attnum - 1);
        expr = reinterpret_cast<Node *>(
            makeVar(1, attnum, att->atttypid, att->atttypmod, att->attcollation, 0));
    }
    Node *coerced = coerce_to_target_type(pstate, expr, exprType(expr), type, typmod,
                                          COERCION_ASSIGNMENT, COERCE_IMPLICIT_CAST, -1);
    refuse_mutable(coerced, RelationGetRelid(rel), column,
                   def->raw_default != nullptr ? "a USING expression" : "its type's coercion",
                   kTypeHint);
}

}  // namespace

void RefuseMutableGlobalTableFill(AlterTableStmt *stmt, Oid relid) {
    ListCell *cell;
    foreach (cell, stmt->cmds) {
        auto *cmd = lfirst_node(AlterTableCmd, cell);
        if (cmd->subtype == AT_AddColumn && IsA(cmd->def, ColumnDef)) {
            check_added_column(relid, castNode(ColumnDef, cmd->def));
        } else if (cmd->subtype == AT_AlterColumnType && IsA(cmd->def, ColumnDef)) {
            // The lock the statement takes next: no weaker one to upgrade.
            Relation rel = relation_open(relid, AccessExclusiveLock);
            check_type_change(rel, cmd->name, castNode(ColumnDef, cmd->def));
            relation_close(rel, NoLock);
        }
    }
}

}  // namespace quillet
