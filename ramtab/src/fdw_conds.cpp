// Which restriction clauses of an in-memory table narrow its key range:
// comparisons of a key column with a value that is fixed during the scan,
// array comparisons, and AND/OR trees of them.  A clause that restricts only
// the first key field is turned into ranges exactly and needs no filter;
// every other clause stays a filter as well.
#include "fdw_plan.hpp"

// Works in two stages joined by one tree format. Classification walks each clause recursively and
// builds nested lists led by an integer code: a comparison is (strategy plus array flags, key
// field, value), an AND or OR is (code, children). Splitting the clauses into key conditions and
// filters rests on the bit mask of fields each tree restricts. The second stage rebuilds those
// nodes with constants kept in place and other values swapped for positions in a shared expression
// list, so it needs nodes in the shape classification gives. Printing reads the rebuilt form.
CRV_PG_BEGIN
#include "access/stratnum.h"
#include "catalog/pg_type.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/clauses.h"
#include "optimizer/optimizer.h"
#include "optimizer/restrictinfo.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace ramtab {

namespace {

// Outcome for one clause. All zeroes means not usable, which is also how a skipped entry of a
// zeroed array reads.
struct Classified {
    bool usable;
    // True when the node decides the clause by itself, so that rows need no recheck.
    bool exact;
    uint32 fields;  // bit per key field restricted
    // NIL unless usable. Its values still point at the clause's own expressions; plan_node
    // replaces them later.
    List *node;
};

// Returns the position of the column within the key, or -1. Relabelings are stripped first because
// they change only the type label and not the stored value, as when a varchar column is compared
// as text.
int key_field_of(Node *n, Index relid, const IndexDescr &ix) {
    while (n && IsA(n, RelabelType))
        n = reinterpret_cast<Node *>(reinterpret_cast<RelabelType *>(n)->arg);
    if (!n || !IsA(n, Var))
        return -1;
    Var *v = reinterpret_cast<Var *>(n);
    // A Var with varlevelsup above zero belongs to an outer query, even if its varno happens to
    // equal relid.
    if (v->varno != int(relid) || v->varlevelsup != 0)
        return -1;
    for (int i = 0; i < ix.nfields; i++)
        if (v->varattno == ix.fields[i].attnum)
            return i;
    return -1;
}

// Fixed during one scan: nothing of this table, nothing volatile, no subplan.
// Columns of other tables and outer levels arrive as parameters.
bool fixed_value(PlannerInfo *root, Node *n, Index relid) {
    return !contain_volatile_functions(n) && !contain_subplans(n) &&
           !bms_is_member(int(relid), pull_varnos(root, n));
}

// The key order only answers for comparisons made in the field's collation;
// equality is the same in every deterministic collation.
bool collation_matches(const IndexField &f, Oid inputcollid, int strategy) {
    // A field without a collation, such as an integer, has only one order.
    if (!OidIsValid(f.collation) || f.collation == inputcollid)
        return true;
    // Deterministic collations call two strings equal only if their bytes match, so they agree on
    // equality while they may still sort differently.
    return strategy == BTEqualStrategyNumber && OidIsValid(inputcollid) &&
           get_collation_isdeterministic(f.collation) && get_collation_isdeterministic(inputcollid);
}

// A comparison of key field `field` with `value`: usable when its operator
// orders the field and compares in the field's collation.
Classified key_comparison(const IndexDescr &ix, int field, Oid opno, Oid inputcollid, bool mirrored,
                          int array_bits, Node *value) {
    const IndexField &f = ix.fields[field];
    // Yields 0 for an operator outside the family. A btree family has no <>, so such a clause
    // stays a filter.
    int strategy = get_op_opfamily_strategy(opno, f.opfamily);
    if (strategy < 1 || strategy > 5 || !collation_matches(f, inputcollid, strategy))
        return Classified{false, false, 0, NIL};
    // Turns the operator round: 5 < a has strategy 1 and becomes 5, a > 5, while equality stays at
    // 3.
    if (mirrored)
        strategy = 6 - strategy;  // the key column on the right
    return Classified{true, field == 0, 1u << field,
                      list_make3(makeInteger(strategy + array_bits), makeInteger(field), value)};
}

// Recurses through AND and OR. Any clause kind not handled here, such as NOT or IS NULL, comes
// back as not usable.
Classified classify(PlannerInfo *root, Index relid, const IndexDescr &ix, Node *clause) {
    Classified c{false, false, 0, NIL};
    if (IsA(clause, RestrictInfo))
        clause = reinterpret_cast<Node *>(reinterpret_cast<RestrictInfo *>(clause)->clause);
    if (IsA(clause, OpExpr)) {
        OpExpr *op = reinterpret_cast<OpExpr *>(clause);
        if (list_length(op->args) != 2)
            return c;
        Node *l = static_cast<Node *>(linitial(op->args));
        Node *r = static_cast<Node *>(lsecond(op->args));
        int field = key_field_of(l, relid, ix);
        bool mirrored = false;
        Node *value = r;
        // The column is tried on the left first, then on the right. A comparison of two columns of
        // this table fails both ways, since neither side is fixed during the scan.
        if (field < 0 || !fixed_value(root, r, relid)) {
            field = key_field_of(r, relid, ix);
            mirrored = true;
            value = l;
            if (field < 0 || !fixed_value(root, l, relid))
                return c;
        }
        return key_comparison(ix, field, op->opno, op->inputcollid, mirrored, 0, value);
    }
    if (IsA(clause, ScalarArrayOpExpr)) {
        ScalarArrayOpExpr *sa = reinterpret_cast<ScalarArrayOpExpr *>(clause);
        Node *l = static_cast<Node *>(linitial(sa->args));
        Node *r = static_cast<Node *>(lsecond(sa->args));
        int field = key_field_of(l, relid, ix);
        if (field < 0 || !fixed_value(root, r, relid))
            return c;
        // The array is the right operand by definition, so this is never mirrored. The whole array
        // expression is kept as the value.
        return key_comparison(ix, field, sa->opno, sa->inputcollid, false,
                              kCondArray + (sa->useOr ? kCondAny : 0), r);
    }
    if (is_andclause(clause) || is_orclause(clause)) {
        bool is_and = is_andclause(clause);
        List *children = NIL;
        bool all_usable = true, all_exact = true;
        uint32 fields = 0;
        ListCell *lc;
        foreach (lc, reinterpret_cast<BoolExpr *>(clause)->args) {
            Classified k = classify(root, relid, ix, static_cast<Node *>(lfirst(lc)));
            if (!k.usable) {
                all_usable = false;
                if (!is_and)
                    return c;  // an OR narrows nothing unless every branch does
                continue;      // an AND without this child is only wider
            }
            // A dropped AND child clears all_usable instead: a > 5 AND f(c) gives a node for a > 5
            // alone, which is usable but not exact.
            all_exact &= k.exact;
            fields |= k.fields;
            children = lappend(children, k.node);
        }
        // Reached when no child of an AND was usable.
        if (children == NIL)
            return c;
        return Classified{true, all_usable && all_exact, fields,
                          list_make2(makeInteger(is_and ? kCondAnd : kCondOr), children)};
    }
    return c;
}

}  // namespace

// Looks at the clause alone. A clause on the second key field passes here, yet classify_key_conds
// makes it only a filter when nothing restricts the first field.
bool usable_key_clause(PlannerInfo *root, Index relid, const IndexDescr &ix, Node *clause) {
    return classify(root, relid, ix, clause).usable;
}

// Needs two passes, because whether a clause can serve as a key condition depends on the fields
// all the others restrict. With key (a, b, c) and clauses a = 1 and c > 5, restricted is binary
// 101, so the prefix stops at 1: a = 1 becomes a key condition without a filter, and c > 5 a
// filter only.
void classify_key_conds(PlannerInfo *root, Index relid, const IndexDescr &ix, List *rinfos,
                        KeyConds *out) {
    *out = KeyConds{NIL, NIL, NIL, 0};
    int n = list_length(rinfos);
    // Zeroed so that pseudoconstant entries, which the loop skips, stay unusable.
    auto *cls = static_cast<Classified *>(palloc0(sizeof(Classified) * size_t(std::max(n, 1))));
    uint32 restricted = 0;
    for (int i = 0; i < n; i++) {
        RestrictInfo *ri = static_cast<RestrictInfo *>(list_nth(rinfos, i));
        if (ri->pseudoconstant)
            continue;
        cls[i] = classify(root, relid, ix, reinterpret_cast<Node *>(ri->clause));
        if (cls[i].usable)
            restricted |= cls[i].fields;
    }
    // Counts leading key fields without a gap; a field after an unrestricted one does not extend
    // the prefix.
    while (out->prefix < ix.nfields && (restricted & (1u << out->prefix)))
        out->prefix++;
    uint32 prefix_mask = (1u << out->prefix) - 1;
    for (int i = 0; i < n; i++) {
        RestrictInfo *ri = static_cast<RestrictInfo *>(list_nth(rinfos, i));
        if (ri->pseudoconstant)
            continue;  // the planner checks these before the scan
        // One field inside the prefix is enough. A tree may also mention later fields, but it is
        // then not exact and is kept as a filter too.
        bool key = cls[i].usable && (cls[i].fields & prefix_mask);
        if (key) {
            // Appended together, so key_clauses and nodes match position by position.
            out->key_clauses = lappend(out->key_clauses, ri);
            out->nodes = lappend(out->nodes, cls[i].node);
        }
        if (!key || !cls[i].exact)
            out->filters = lappend(out->filters, ri);
    }
    pfree(cls);
}

namespace {

// Constants are copied into the tree. Any other expression is appended to exprs and represented by
// its zero-based position, taken before the append. Equal expressions are not merged, so each use
// gets its own position.
Node *plan_value(Expr *value, List **exprs) {
    if (IsA(value, Const))
        return static_cast<Node *>(copyObjectImpl(value));
    Node *pos = reinterpret_cast<Node *>(makeInteger(list_length(*exprs)));
    *exprs = lappend(*exprs, value);
    return pos;
}

// Builds new lists instead of editing the classified ones. Children are visited in order, which
// fixes the order of exprs.
List *plan_node(List *node, List **exprs) {
    int code = intVal(linitial(node));
    if (code == kCondTrue)
        return node;
    if (code == kCondAnd || code == kCondOr) {
        List *children = NIL;
        ListCell *lc;
        foreach (lc, static_cast<List *>(lsecond(node)))
            children = lappend(children, plan_node(static_cast<List *>(lfirst(lc)), exprs));
        return list_make2(makeInteger(code), children);
    }
    return list_make3(makeInteger(code), makeInteger(intVal(lsecond(node))),
                      plan_value(static_cast<Expr *>(lthird(node)), exprs));
}

// Indexed by btree strategy 1 to 5; the placeholder takes the column name.
const char *const kStrategyText[] = {"", "%s < ", "%s <= ", "%s = ", "%s >= ", "%s > "};

void print_value(StringInfo out, Node *v) {
    if (IsA(v, Integer)) {
        // An Integer node is a position from plan_value, shown counting from one: position 0
        // prints as $1.
        appendStringInfo(out, "$%i", intVal(v) + 1);
        return;
    }
    Const *c = reinterpret_cast<Const *>(v);
    if (c->constisnull) {
        appendStringInfoString(out, "NULL");
    } else if (c->consttype == INT2OID) {
        appendStringInfo(out, "%i", int(DatumGetInt16(c->constvalue)));
    } else if (c->consttype == INT4OID) {
        appendStringInfo(out, "%i", DatumGetInt32(c->constvalue));
    } else if (c->consttype == INT8OID) {
        appendStringInfo(out, "%ld", long(DatumGetInt64(c->constvalue)));
    } else {
        Oid output;
        bool varlena;
        getTypeOutputInfo(c->consttype, &output, &varlena);
        appendStringInfo(out, "'%s'", OidOutputFunctionCall(output, c->constvalue));
    }
}

// in_and tells whether the parent is an AND, where a TRUE adds nothing and is left out.
void print_node(StringInfo out, List *node, Relation rel, const IndexDescr &ix, bool in_and) {
    int code = intVal(linitial(node));
    if (code == kCondTrue) {
        if (!in_and)
            appendStringInfoString(out, "TRUE");
        return;
    }
    if (code == kCondAnd || code == kCondOr) {
        List *children = static_cast<List *>(lsecond(node));
        // An AND of nothing holds and an OR of nothing fails.
        if (children == NIL) {
            appendStringInfoString(out, code == kCondAnd ? "TRUE" : "FALSE");
            return;
        }
        appendStringInfoChar(out, '(');
        bool first = true;
        ListCell *lc;
        foreach (lc, children) {
            List *child = static_cast<List *>(lfirst(lc));
            // Skipped before the separator is written, so no stray AND appears.
            if (code == kCondAnd && intVal(linitial(child)) == kCondTrue)
                continue;
            if (!first)
                appendStringInfoString(out, code == kCondAnd ? " AND " : " OR ");
            first = false;
            print_node(out, child, rel, ix, code == kCondAnd);
        }
        appendStringInfoChar(out, ')');
        return;
    }
    const IndexField &f = ix.fields[intVal(lsecond(node))];
    // The low three bits hold the strategy, the array flags lie above them. Strategy 3 with both
    // flags on column a and position 0 prints a = ANY ($1). Attribute numbers start at 1,
    // descriptor slots at 0.
    appendStringInfo(out, kStrategyText[code & 7],
                     NameStr(TupleDescAttr(RelationGetDescr(rel), f.attnum - 1)->attname));
    if (code & kCondArray)
        appendStringInfo(out, "%s (", (code & kCondAny) ? "ANY" : "ALL");
    print_value(out, static_cast<Node *>(lthird(node)));
    if (code & kCondArray)
        appendStringInfoChar(out, ')');
}

}  // namespace

// Joins the nodes under one top-level AND, even if there is just one. Positions in the tree refer
// to exprs as extended here, so its order must be kept.
List *build_cond_tree(List *nodes, List **exprs) {
    if (nodes == NIL)
        return list_make1(makeInteger(kCondTrue));
    return plan_node(list_make2(makeInteger(kCondAnd), nodes), exprs);
}

// A bare TRUE tree prints nothing at all.
void print_cond_tree(StringInfo out, List *tree, Relation rel, const IndexDescr &ix) {
    if (intVal(linitial(tree)) == kCondTrue)
        return;
    print_node(out, tree, rel, ix, false);
}

}  // namespace ramtab
