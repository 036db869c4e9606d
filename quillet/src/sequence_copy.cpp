// COPY FROM fills column defaults without planning them, out of reach of the
// rewrite that sends nextval of a global sequence through its blocks: such a
// default would hand out plain local values, the same on every group.  The
// statement is refused instead, before any row is read.
#include "quillet.hpp"
#include "sequence_runtime.hpp"

CRV_PG_BEGIN
#include "access/table.h"
#include "catalog/namespace.h"
#include "commands/defrem.h"
#include "executor/executor.h"
#include "optimizer/optimizer.h"
#include "nodes/nodeFuncs.h"
#include "nodes/parsenodes.h"
#include "parser/parse_expr.h"
#include "parser/parse_node.h"
#include "rewrite/rewriteHandler.h"
#include "rewrite/rewriteManip.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// The sequence nextval's argument names: a constant, or an expression
// without side effects (an old-style text default cast when it runs).
Oid named_sequence(Node *argument) {
    if (IsA(argument, Const))
        return reinterpret_cast<Const *>(argument)->constisnull
                   ? InvalidOid
                   : DatumGetObjectId(reinterpret_cast<Const *>(argument)->constvalue);
    if (contain_volatile_functions(argument) || contain_var_clause(argument) ||
        checkExprHasSubLink(argument))
        return InvalidOid;
    EState *estate = CreateExecutorState();
    ExprState *state = ExecPrepareExpr(reinterpret_cast<Expr *>(argument), estate);
    bool isnull;
    Datum value = ExecEvalExprSwitchContext(state, GetPerTupleExprContext(estate), &isnull);
    Oid seqid = isnull ? InvalidOid : DatumGetObjectId(value);
    FreeExecutorState(estate);
    return seqid;
}

// The global sequence a default's nextval names, or InvalidOid.
bool find_global_nextval(Node *node, void *arg) {
    if (node == nullptr)
        return false;
    if (IsA(node, FuncExpr)) {
        auto *call = reinterpret_cast<FuncExpr *>(node);
        Node *first = call->args != NIL ? static_cast<Node *>(linitial(call->args)) : nullptr;
        int64 limit;
        if (call->funcid == F_NEXTVAL && first != nullptr) {
            Oid seqid = named_sequence(first);
            if (OidIsValid(seqid) && sequence_init_hook(seqid, &limit)) {
                *static_cast<Oid *>(arg) = seqid;
                return true;
            }
        }
    }
    return expression_tree_walker(node, find_global_nextval, arg);
}

bool listed(List *attnames, const char *name) {
    ListCell *cell;
    foreach (cell, attnames)
        if (strcmp(strVal(lfirst(cell)), name) == 0)
            return true;
    return false;
}

}  // namespace

void RefuseCopyDrawingGlobalSequences(const CopyStmt *stmt) {
    if (!stmt->is_from || stmt->relation == nullptr)
        return;
    // Defaults fill the columns left out of the list, and with the DEFAULT
    // option any column.
    bool default_option = false;
    ListCell *cell;
    foreach (cell, stmt->options)
        default_option |= strcmp(static_cast<DefElem *>(lfirst(cell))->defname, "default") == 0;
    if (stmt->attlist == NIL && !default_option)
        return;
    Oid relid = RangeVarGetRelid(stmt->relation, AccessShareLock, true);
    if (!OidIsValid(relid))
        return;  // stock reports it
    Relation rel = table_open(relid, NoLock);
    TupleDesc desc = RelationGetDescr(rel);
    for (int i = 0; i < desc->natts; i++) {
        Form_pg_attribute att = TupleDescAttr(desc, i);
        // No default of its own: its domain's default may still fill it.
        if (att->attisdropped || (!default_option && listed(stmt->attlist, NameStr(att->attname))))
            continue;
        Node *expr = build_column_default(rel, att->attnum);
        Oid seqid = InvalidOid;
        if (expr != nullptr && find_global_nextval(expr, &seqid))
            ereport(ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("COPY FROM cannot fill column \"%s\" from global sequence \"%s\"",
                            NameStr(att->attname), get_rel_name(seqid)),
                     errdetail("COPY fills defaults without planning them, so the value "
                               "would not come from the group's block."),
                     errhint("Give the column's values in the data, or load the rows with "
                             "INSERT.")));
    }
    table_close(rel, NoLock);
}

void RefuseExecuteDrawingGlobalSequences(const ExecuteStmt *stmt) {
    if (stmt->params == NIL)
        return;
    // The parameters as stock reads them; what fails here fails there too.
    ParseState *pstate = make_parsestate(nullptr);
    ListCell *cell;
    foreach (cell, stmt->params) {
        Node *expr = transformExpr(pstate, static_cast<Node *>(copyObjectImpl(lfirst(cell))),
                                   EXPR_KIND_EXECUTE_PARAMETER);
        Oid seqid = InvalidOid;
        if (find_global_nextval(expr, &seqid))
            ereport(ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("EXECUTE cannot take a parameter from global sequence \"%s\"",
                            get_rel_name(seqid)),
                     errdetail("EXECUTE evaluates its parameters without planning them, so the "
                               "value would not come from the group's block."),
                     errhint("Call nextval inside the prepared statement, or pass the value "
                             "from a query.")));
    }
    free_parsestate(pstate);
}

}  // namespace quillet
