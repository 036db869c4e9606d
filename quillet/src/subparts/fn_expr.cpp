// Argument typmods of a call, beside the server's get_fn_expr_argtype, which
// gives only the types.
#include "subparts/fn_expr.hpp"

// Finds the argument list of the calling expression by its node type and asks exprTypmod about one
// entry.
CRV_PG_BEGIN
#include "nodes/nodeFuncs.h"
#include "nodes/primnodes.h"
CRV_PG_END

namespace quillet {

int32 GetFnExprArgTypmod(FmgrInfo *flinfo, int argnum) {
    if (flinfo == nullptr || flinfo->fn_expr == nullptr || argnum < 0)
        return -1;
    Node *expr = flinfo->fn_expr;
    List *args;
    // DistinctExpr and NullIfExpr are typedefs of OpExpr, so one cast serves all three.
    if (IsA(expr, FuncExpr))
        args = castNode(FuncExpr, expr)->args;
    else if (IsA(expr, OpExpr) || IsA(expr, DistinctExpr) || IsA(expr, NullIfExpr))
        args = reinterpret_cast<OpExpr *>(expr)->args;
    else if (IsA(expr, WindowFunc))
        args = castNode(WindowFunc, expr)->args;
    else
        return -1;
    if (argnum >= list_length(args))
        return -1;
    // A varchar(10) column gives 14, the length plus 4.
    return exprTypmod(static_cast<Node *>(list_nth(args, argnum)));
}

}  // namespace quillet
