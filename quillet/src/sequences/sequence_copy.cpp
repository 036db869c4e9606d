// COPY FROM fills column defaults without planning them, out of reach of the
// rewrite that sends nextval of a global sequence through its blocks: such a
// default would hand out plain local values, the same on every group.  The
// statement is refused instead, before any row is read; so is DDL whose
// expressions the server evaluates the same way.
#include "quillet.hpp"
#include "sequences/sequence_runtime.hpp"

// Refuses statements that would make the server evaluate nextval of a global sequence outside the
// planner. Expressions still in raw parse form go through find_raw_global_nextval; stored
// defaults, EXECUTE parameters and parsed function bodies are analyzed trees and go through
// find_global_nextval, with nextval_named_at_run for calls whose sequence cannot be told
// beforehand. Both searches end at sequence_init_hook, whose answer decides whether an oid counts
// as global. The raw search crosses into the analyzed one when it meets a SQL function with a
// parsed body. The entry points either return silently or raise an error, so they have to run
// before the server executes the statement.
CRV_PG_BEGIN
#include "access/table.h"
#include "catalog/namespace.h"
#include "catalog/pg_language.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "executor/executor.h"
#include "optimizer/optimizer.h"
#include "nodes/miscnodes.h"
#include "nodes/nodeFuncs.h"
#include "nodes/parsenodes.h"
#include "parser/parse_expr.h"
#include "parser/parse_node.h"
#include "parser/parser.h"
#include "parser/parse_type.h"
#include "rewrite/rewriteHandler.h"
#include "rewrite/rewriteManip.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/builtins.h"
#include "utils/rel.h"
#include "utils/syscache.h"
#include "utils/regproc.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// The sequence nextval's argument names: a constant, or an expression
// without side effects (an old-style text default cast when it runs).
Oid named_sequence(Node *argument) {
    // A null constant names no sequence. Otherwise the regclass datum is already the oid, and
    // nothing needs to run.
    if (IsA(argument, Const))
        return reinterpret_cast<Const *>(argument)->constisnull
                   ? InvalidOid
                   : DatumGetObjectId(reinterpret_cast<Const *>(argument)->constvalue);
    // The argument is about to be evaluated here, ahead of the statement, so it must have no side
    // effects, need no row to read columns from and hold no subquery, which would need planning
    // first.
    if (contain_volatile_functions(argument) || contain_var_clause(argument) ||
        checkExprHasSubLink(argument))
        return InvalidOid;
    // Evaluation uses a throwaway executor state. The oid is a by-value datum copied into seqid,
    // so it outlives FreeExecutorState.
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
        // Needed only as the hook's out argument; the value is not read in this file.
        int64 limit;
        if (call->funcid == F_NEXTVAL && first != nullptr) {
            Oid seqid = named_sequence(first);
            if (OidIsValid(seqid) && sequence_init_hook(seqid, &limit)) {
                *static_cast<Oid *>(arg) = seqid;
                return true;
            }
        }
    }
    // Not a match at this node, so the search goes on into the arguments: in nextval('a') +
    // nextval('b') both calls are tried, and the first global one ends the walk.
    return expression_tree_walker(node, find_global_nextval, arg);
}

// Finds a Param anywhere in the expression. In a SQL function's parsed body the function's own
// arguments appear as Params, so nextval($1) has no known sequence yet.
bool contains_param(Node *node, void *) {
    if (node == nullptr)
        return false;
    if (IsA(node, Param))
        return true;
    return expression_tree_walker(node, contains_param, nullptr);
}

// A nextval whose sequence is known only when it runs: its argument reads
// columns, parameters or subqueries, or calls volatile functions.
bool nextval_named_at_run(Node *node, void *arg) {
    if (node == nullptr)
        return false;
    // expression_tree_walker does not descend into a Query, so subqueries need query_tree_walker
    // to be searched at all.
    if (IsA(node, Query))
        return query_tree_walker(reinterpret_cast<Query *>(node), nextval_named_at_run, arg, 0);
    if (IsA(node, FuncExpr)) {
        auto *call = reinterpret_cast<FuncExpr *>(node);
        auto *first = call->args != NIL ? static_cast<Node *>(linitial(call->args)) : nullptr;
        // A Const is left to find_global_nextval, which can resolve it. So is a stable cast of a
        // constant text, as it passes all four tests: nextval('s'::text::regclass) is not reported
        // here, while nextval($1) is.
        if (call->funcid == F_NEXTVAL && first != nullptr && !IsA(first, Const) &&
            (contain_volatile_functions(first) || contain_var_clause(first) ||
             checkExprHasSubLink(first) || contains_param(first, nullptr)))
            return true;
    }
    return expression_tree_walker(node, nextval_named_at_run, arg);
}

// Exact comparison is enough: the parser has already folded unquoted names to the case the catalog
// stores.
bool listed(List *attnames, const char *name) {
    ListCell *cell;
    foreach (cell, attnames)
        if (strcmp(strVal(lfirst(cell)), name) == 0)
            return true;
    return false;
}

}  // namespace

// Raises for the first column that the COPY would fill from a global sequence. For COPY t (a)
// FROM, where b defaults to nextval of one, a is skipped as listed and b raises the error.
void RefuseCopyDrawingGlobalSequences(const CopyStmt *stmt) {
    if (!stmt->is_from || stmt->relation == nullptr)
        return;
    // Defaults fill the columns left out of the list, and with the DEFAULT
    // option any column.
    bool default_option = false;
    ListCell *cell;
    foreach (cell, stmt->options)
        default_option |= strcmp(static_cast<DefElem *>(lfirst(cell))->defname, "default") == 0;
    // With no column list and no DEFAULT option each value comes from the data, so the table need
    // not even be opened.
    if (stmt->attlist == NIL && !default_option)
        return;
    // The lock is taken with the name lookup, which is why table_open and table_close pass NoLock.
    // It stays held until the transaction ends, so the defaults checked here cannot be altered
    // before the rows are loaded. A missing table gives InvalidOid instead of an error.
    Oid relid = RangeVarGetRelid(stmt->relation, AccessShareLock, true);
    if (!OidIsValid(relid))
        return;  // stock reports it
    Relation rel = table_open(relid, NoLock);
    TupleDesc desc = RelationGetDescr(rel);
    // natts also counts dropped columns, which keep their slot in the descriptor; the loop has to
    // skip them itself.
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

// Covers a bare EXECUTE, and also one wrapped in EXPLAIN or CREATE TABLE AS, which
// RefuseDdlDrawingGlobalSequences unwraps and passes here.
void RefuseExecuteDrawingGlobalSequences(const ExecuteStmt *stmt) {
    if (stmt->params == NIL)
        return;
    // The parameters as stock reads them; what fails here fails there too.
    ParseState *pstate = make_parsestate(nullptr);
    ListCell *cell;
    foreach (cell, stmt->params) {
        // transformExpr may scribble on its input, so it gets a copy; the statement must stay raw
        // for the server's own transformation later.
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

namespace {

// Works on the name as written, before any catalog lookup: nextval and pg_catalog.nextval match
// with exactly one argument, while myschema.nextval does not and is treated like another function.
bool is_raw_nextval(FuncCall *call) {
    int parts = list_length(call->funcname);
    return strcmp(strVal(llast(call->funcname)), "nextval") == 0 &&
           (parts == 1 ||
            (parts == 2 && strcmp(strVal(linitial(call->funcname)), "pg_catalog") == 0)) &&
           list_length(call->args) == 1;
}

// The sequence a raw nextval call names by a constant.  `*named_at_run`:
// the argument is no constant, so the sequence is known only when it runs
// and a global one cannot be ruled out.
Oid raw_nextval_sequence(FuncCall *call, bool *named_at_run) {
    *named_at_run = false;
    // InvalidOid together with a false named_at_run means there is nothing to refuse at this call;
    // the caller then looks into the function's body and its arguments.
    if (!is_raw_nextval(call))
        return InvalidOid;
    Node *argument = static_cast<Node *>(linitial(call->args));
    // Casts are peeled in a loop, so 's'::text::regclass comes down to the constant 's'.
    while (IsA(argument, TypeCast))
        argument = reinterpret_cast<TypeCast *>(argument)->arg;
    if (!IsA(argument, A_Const)) {
        *named_at_run = true;
        return InvalidOid;
    }
    auto *constant = reinterpret_cast<A_Const *>(argument);
    int64 limit;
    // A number is the sequence's oid (nextval(16384) casts it to regclass).
    if (!constant->isnull && IsA(&constant->val, Integer)) {
        // The hook is asked about the number as it stands, with no check that a relation of that
        // oid exists.
        Oid seqid = static_cast<Oid>(intVal(&constant->val));
        return sequence_init_hook(seqid, &limit) ? seqid : InvalidOid;
    }
    // Read as the cast to regclass reads it: a name, or digits that are an
    // oid ('16384', or a number past the integers).
    if (constant->isnull || (!IsA(&constant->val, String) && !IsA(&constant->val, Float)))
        return InvalidOid;
    // The lexer hands over an integer too large for int4 as a Float holding its digits, so
    // nextval(3000000000) arrives as the text "3000000000", which regclassin reads as an oid.
    char *text = IsA(&constant->val, String) ? strVal(&constant->val)
                                             : castNode(Float, &constant->val)->fval;
    // With this context an unknown or malformed name makes the input function return false instead
    // of raising. The check then finds nothing, and the statement goes on to the server's own
    // handling of the name.
    ErrorSaveContext escontext = {T_ErrorSaveContext, false, false, nullptr};
    Datum relid;
    if (!DirectInputFunctionCallSafe(regclassin, text, InvalidOid, -1,
                                     reinterpret_cast<Node *>(&escontext), &relid))
        return InvalidOid;
    Oid seqid = DatumGetObjectId(relid);
    return OidIsValid(seqid) && sequence_init_hook(seqid, &limit) ? seqid : InvalidOid;
}

// State carried through one raw search. When the search returns true, either named_at_run is set
// or seqid holds the global sequence found; readers must test named_at_run first, as seqid may
// then be InvalidOid.
struct RawSearch {
    Oid seqid;
    bool named_at_run;  // a nextval whose sequence is known only when it runs
    int depth;          // SQL function bodies entered
};

// Declared ahead because it and sql_function_draws call each other.
bool find_raw_global_nextval(Node *node, void *arg);

// The planner inlines a SQL function into the expression it prepares, so
// a nextval in its body is evaluated in place: every function of the
// called name is looked into.
bool sql_function_draws(FuncCall *call, RawSearch *search) {
    // Stops functions that call themselves or each other from recursing without end. A call met at
    // depth 7 still has its body entered, at depth 8; a nextval written there is found, but
    // functions called from there are not opened.
    if (search->depth >= 8)
        return false;
    // Passing -1 accepts any number of arguments, since overloads are not resolved at this stage:
    // one overload that draws is enough to refuse the call. The last argument makes an unknown
    // schema yield an empty list instead of an error.
    FuncCandidateList candidates =
        FuncnameGetCandidates(call->funcname, -1, NIL, false, false, false, true);
    for (; candidates != nullptr; candidates = candidates->next) {
        HeapTuple tuple = SearchSysCache1(PROCOID, ObjectIdGetDatum(candidates->oid));
        if (!HeapTupleIsValid(tuple))
            continue;
        bool draws = false;
        // Only SQL functions can be inlined; bodies in other languages are not looked at.
        if (reinterpret_cast<Form_pg_proc>(GETSTRUCT(tuple))->prolang == SQLlanguageId) {
            bool isnull;
            // A body written with RETURN or BEGIN ATOMIC is stored as an analyzed tree; one given
            // as a string leaves this column null and keeps its text in prosrc.
            Datum body = SysCacheGetAttr(PROCOID, tuple, Anum_pg_proc_prosqlbody, &isnull);
            if (!isnull) {
                // RETURN gives one query, BEGIN ATOMIC a list of them.
                auto *tree = static_cast<Node *>(stringToNode(TextDatumGetCString(body)));
                // BEGIN ATOMIC is stored as a list whose single member is the list of queries,
                // hence the extra linitial.
                List *queries =
                    IsA(tree, List) ? linitial_node(List, castNode(List, tree)) : list_make1(tree);
                ListCell *cell;
                foreach (cell, queries) {
                    Query *query = lfirst_node(Query, cell);
                    // This test comes before find_global_nextval, which would evaluate the
                    // argument to learn the sequence. named_sequence does not look for Params, so
                    // a call such as nextval($1) has to be caught here.
                    if (!draws && query_tree_walker(query, nextval_named_at_run, nullptr, 0)) {
                        search->named_at_run = true;
                        draws = true;
                    }
                    draws =
                        draws || query_tree_walker(query, find_global_nextval, &search->seqid, 0);
                }
            } else {
                Datum source = SysCacheGetAttrNotNull(PROCOID, tuple, Anum_pg_proc_prosrc);
                // A string body is only parsed, not analyzed, so it goes back through the raw
                // search. The depth is raised just around that walk, so that sibling calls in the
                // outer expression start from the same level.
                List *statements = raw_parser(TextDatumGetCString(source), RAW_PARSE_DEFAULT);
                search->depth++;
                ListCell *cell;
                foreach (cell, statements)
                    draws =
                        draws || find_raw_global_nextval(lfirst_node(RawStmt, cell)->stmt, search);
                search->depth--;
            }
        }
        // Released before the early return as well, so the cache reference is dropped whichever
        // way the loop ends.
        ReleaseSysCache(tuple);
        if (draws)
            return true;
    }
    return false;
}

bool find_raw_global_nextval(Node *node, void *arg) {
    if (node == nullptr)
        return false;
    auto *search = static_cast<RawSearch *>(arg);
    if (IsA(node, FuncCall)) {
        // This overwrites named_at_run on each function call. Nothing is lost, because a true
        // value ends the search at once.
        Oid seqid = raw_nextval_sequence(reinterpret_cast<FuncCall *>(node), &search->named_at_run);
        if (OidIsValid(seqid) || search->named_at_run) {
            search->seqid = seqid;
            return true;
        }
        if (sql_function_draws(reinterpret_cast<FuncCall *>(node), search))
            return true;
    }
    // Reached also for functions that draw nothing themselves, so the nextval in abs(nextval('s'))
    // is found among the arguments.
    return raw_expression_tree_walker(node, find_raw_global_nextval, arg);
}

// The EXECUTE an EXPLAIN or CREATE TABLE AS runs, through any nesting.
const ExecuteStmt *execute_within(Node *stmt) {
    // The inner statement may be raw, or already analyzed into a utility Query that wraps it; both
    // forms are unwrapped. EXPLAIN CREATE TABLE t AS EXECUTE p(1) takes two rounds: the CREATE
    // TABLE AS is reached first, then the EXECUTE.
    Node *inner = nullptr;
    if (IsA(stmt, ExplainStmt))
        inner = reinterpret_cast<ExplainStmt *>(stmt)->query;
    else if (IsA(stmt, CreateTableAsStmt))
        inner = reinterpret_cast<CreateTableAsStmt *>(stmt)->query;
    if (inner != nullptr && IsA(inner, Query) &&
        reinterpret_cast<Query *>(inner)->commandType == CMD_UTILITY)
        inner = reinterpret_cast<Query *>(inner)->utilityStmt;
    if (inner == nullptr)
        return nullptr;
    if (IsA(inner, ExecuteStmt))
        return reinterpret_cast<ExecuteStmt *>(inner);
    return IsA(inner, ExplainStmt) || IsA(inner, CreateTableAsStmt) ? execute_within(inner)
                                                                    : nullptr;
}

// Raises if the raw expression draws, naming the construct by `what`. A null expression passes, so
// callers hand over optional clauses and empty lists unchecked; `hint` may be null, and then no
// hint is given.
void refuse_drawing(Node *expr, const char *what, const char *hint) {
    RawSearch search = {InvalidOid, false, 0};
    if (expr == nullptr || !find_raw_global_nextval(expr, &search))
        return;
    // Tested first because no sequence is known in this case and get_rel_name below would have
    // nothing to look up.
    if (search.named_at_run)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("%s cannot call nextval of a sequence named only when it runs", what),
                 errdetail("The server evaluates it without planning it: should it name a "
                           "global sequence, the value would not come from the group's "
                           "block."),
                 errhint("Name the sequence with a constant, as in nextval('name').")));
    Oid seqid = search.seqid;
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("%s cannot draw from global sequence \"%s\"", what, get_rel_name(seqid)),
                    errdetail("The server evaluates it without planning it, so the value would "
                              "not come from the group's block."),
                    hint != nullptr ? errhint("%s", hint) : 0));
}

// The list may mix node kinds, such as column definitions among a table's elements; whatever is
// not a CHECK constraint is passed over.
void refuse_checks(List *constraints, const char *what) {
    ListCell *cell;
    foreach (cell, constraints) {
        auto *constraint = static_cast<Node *>(lfirst(cell));
        if (IsA(constraint, Constraint) &&
            reinterpret_cast<Constraint *>(constraint)->contype == CONSTR_CHECK)
            refuse_drawing(reinterpret_cast<Constraint *>(constraint)->raw_expr, what, nullptr);
    }
}

void refuse_bound(PartitionBoundSpec *bound) {
    if (bound == nullptr)
        return;
    // The raw walker accepts a List as a node, so each set of bound values is searched in one
    // call. A list bound fills the first and a range bound the other two; the unused ones are NIL
    // and pass.
    refuse_drawing(reinterpret_cast<Node *>(bound->listdatums), "a partition bound", nullptr);
    refuse_drawing(reinterpret_cast<Node *>(bound->lowerdatums), "a partition bound", nullptr);
    refuse_drawing(reinterpret_cast<Node *>(bound->upperdatums), "a partition bound", nullptr);
}

constexpr const char *kFillHint = "Add the column without it, then set the values with UPDATE.";

// A column added to stored rows takes its own default, else its domain's.
void refuse_added_column(ColumnDef *column) {
    // The grammar leaves a DEFAULT clause among the constraints, while raw_default is set when the
    // definition has been processed already. Either one overrides the domain's default, so
    // own_default records both.
    bool own_default = column->raw_default != nullptr;
    refuse_drawing(column->raw_default, "ADD COLUMN DEFAULT", kFillHint);
    ListCell *cell;
    foreach (cell, column->constraints) {
        auto *constraint = lfirst_node(Constraint, cell);
        if (constraint->contype == CONSTR_DEFAULT) {
            own_default = true;
            refuse_drawing(constraint->raw_expr, "ADD COLUMN DEFAULT", kFillHint);
        }
    }
    refuse_checks(column->constraints, "a CHECK constraint");
    if (own_default || column->typeName == nullptr)
        return;
    // A type that cannot be found gives InvalidOid, and the check ends quietly.
    Oid type = LookupTypeNameOid(nullptr, column->typeName, true);
    Node *domain_default = OidIsValid(type) ? get_typdefault(type) : nullptr;
    // The domain's default comes from the catalog as an analyzed tree, so the analyzed searches
    // apply. This one goes first, since find_global_nextval evaluates the argument of a nextval it
    // meets.
    if (domain_default != nullptr && nextval_named_at_run(domain_default, nullptr))
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("ADD COLUMN cannot fill column \"%s\" from nextval of a sequence named "
                        "only when it runs",
                        column->colname),
                 errdetail("The server fills the stored rows without planning the default: "
                           "should it name a global sequence, the value would not come from the "
                           "group's block."),
                 errhint("%s", kFillHint)));
    Oid seqid = InvalidOid;
    if (domain_default != nullptr && find_global_nextval(domain_default, &seqid))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("ADD COLUMN cannot fill column \"%s\" from global sequence \"%s\"",
                               column->colname, get_rel_name(seqid)),
                        errdetail("The server fills the stored rows without planning the "
                                  "default, so the value would not come from the group's block."),
                        errhint("%s", kFillHint)));
}

}  // namespace

// Sends each expression the statement would have evaluated without planning to the matching check;
// other statement kinds pass untouched. The column defaults of CREATE TABLE are not among them, as
// a new table has no stored rows to fill.
void RefuseDdlDrawingGlobalSequences(Node *stmt) {
    ListCell *cell;
    switch (nodeTag(stmt)) {
    case T_AlterTableStmt:
        foreach (cell, reinterpret_cast<AlterTableStmt *>(stmt)->cmds) {
            auto *cmd = lfirst_node(AlterTableCmd, cell);
            if (cmd->def == nullptr)
                continue;
            // For ALTER COLUMN TYPE the parser stores the USING expression in the column
            // definition's raw_default, so that field is a conversion there and not a default.
            if (cmd->subtype == AT_AddColumn && IsA(cmd->def, ColumnDef))
                refuse_added_column(castNode(ColumnDef, cmd->def));
            else if (cmd->subtype == AT_AlterColumnType && IsA(cmd->def, ColumnDef))
                refuse_drawing(castNode(ColumnDef, cmd->def)->raw_default,
                               "ALTER COLUMN TYPE USING",
                               "Change the type first, then set the values with UPDATE.");
            else if (cmd->subtype == AT_AddConstraint)
                refuse_checks(list_make1(cmd->def), "a CHECK constraint");
            else if (cmd->subtype == AT_AttachPartition && IsA(cmd->def, PartitionCmd))
                refuse_bound(castNode(PartitionCmd, cmd->def)->bound);
        }
        break;
    case T_CreateStmt: {
        auto *create = reinterpret_cast<CreateStmt *>(stmt);
        // CHECK constraints can sit in three places: on a column, among the table elements in raw
        // parser output, or in the separate constraints list once the statement is transformed.
        // All three are searched.
        foreach (cell, create->tableElts) {
            auto *element = static_cast<Node *>(lfirst(cell));
            if (IsA(element, ColumnDef))
                refuse_checks(castNode(ColumnDef, element)->constraints, "a CHECK constraint");
        }
        refuse_checks(create->tableElts, "a CHECK constraint");
        refuse_checks(create->constraints, "a CHECK constraint");
        refuse_bound(create->partbound);
        break;
    }
    case T_CreateTrigStmt:
        refuse_drawing(reinterpret_cast<CreateTrigStmt *>(stmt)->whenClause,
                       "a trigger's WHEN condition", nullptr);
        break;
    case T_CreateDomainStmt:
        refuse_checks(reinterpret_cast<CreateDomainStmt *>(stmt)->constraints,
                      "a domain's CHECK constraint");
        break;
    case T_AlterDomainStmt: {
        auto *alter = reinterpret_cast<AlterDomainStmt *>(stmt);
        // Subtype 'C' is ADD CONSTRAINT, the one form of ALTER DOMAIN handled here.
        if (alter->subtype == 'C' && alter->def != nullptr)
            refuse_checks(list_make1(alter->def), "a domain's CHECK constraint");
        break;
    }
    case T_CopyStmt: {
        auto *copy = reinterpret_cast<CopyStmt *>(stmt);
        // Only the WHERE clause is handled here; the column defaults of the same COPY belong to
        // RefuseCopyDrawingGlobalSequences.
        if (copy->is_from)
            refuse_drawing(copy->whereClause, "COPY FROM ... WHERE",
                           "Load the rows, then delete those the condition leaves out.");
        break;
    }
    case T_ExplainStmt:
    case T_CreateTableAsStmt:
        // EXPLAIN EXECUTE and CREATE TABLE AS EXECUTE evaluate the
        // parameters as EXECUTE does.
        if (const ExecuteStmt *execute = execute_within(stmt))
            RefuseExecuteDrawingGlobalSequences(execute);
        break;
    default: break;
    }
}

}  // namespace quillet
