// Key conditions of in-memory table scans: which restriction clauses narrow
// the B-tree range, the condition tree kept in the plan, and the key ranges
// and boxes it turns into at run time.
#pragma once

#include "table.hpp"

CRV_PG_BEGIN
#include "nodes/pathnodes.h"
#include "utils/rel.h"
CRV_PG_END

namespace ramtab {

// Node codes of the condition tree.  A comparison node is
// (strategy [+ kCondArray [+ kCondAny]], field, value) where value is a
// Const or the Integer position of a run-time expression.
inline constexpr int kCondTrue = 48;
inline constexpr int kCondAnd = 32;
inline constexpr int kCondOr = 16;
inline constexpr int kCondArray = 8;
inline constexpr int kCondAny = 16;

// Restriction clauses sorted for one scan of the primary key.
struct KeyConds {
    List *key_clauses;  // RestrictInfos that narrow the key range
    List *nodes;        // their condition nodes, values still expressions
    List *filters;      // RestrictInfos the executor must still check
    int prefix;         // leading key fields restricted by some clause
};

// Sorts `rinfos` (RestrictInfos) of relation `relid` against the key.
void classify_key_conds(PlannerInfo *root, Index relid, const IndexDescr &ix, List *rinfos,
                        KeyConds *out);
// Whether one clause can narrow the key range at all.
bool usable_key_clause(PlannerInfo *root, Index relid, const IndexDescr &ix, Node *clause);

// The condition tree of the plan: an AND of the nodes (TRUE without any);
// values that are not constants go to *exprs and are replaced by their position.
List *build_cond_tree(List *nodes, List **exprs);
// The tree as EXPLAIN shows it; empty for an unrestricted scan.
void print_cond_tree(StringInfo out, List *tree, Relation rel, const IndexDescr &ix);

// A range of one key field in key order; lo carries KeyLower, hi KeyUpper,
// each with KeyEqual when inclusive or KeyInfinite when open.
struct KeyRange {
    KeyValue lo;
    KeyValue hi;
};
struct FieldRanges {
    int n;
    KeyRange *r;  // sorted, disjoint
};
struct RangeSet {
    bool empty;
    int nfields;
    FieldRanges f[kMaxIndexFields];
};

// Run-time values of the tree's expressions.
struct CondValues {
    Datum *values;
    bool *nulls;
    Oid *types;
};

RangeSet *ranges_from_tree(const IndexDescr &ix, List *tree, const CondValues &vals);

// One box of a scan: a point to fetch, or a key range to iterate.
struct Box {
    KeyValues low;
    KeyValues high;
    bool point;
    bool high_unbounded;
};

// Boxes are taken in key order like an odometer over the fields' ranges.
struct BoxCursor {
    int pos[kMaxIndexFields];
    int depth;  // field advanced next; -1 before the first box
    bool done;
};
void box_cursor_start(BoxCursor &c, const RangeSet *rs);
bool next_box(const IndexDescr &ix, const RangeSet *rs, BoxCursor &c, Box *box);

}  // namespace ramtab
