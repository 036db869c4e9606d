// The condition tree of a scan turned into key ranges: per key field a
// sorted list of disjoint ranges in key order, and the boxes read from the
// B-tree in key order.  AND intersects field by field; OR joins field by
// field, which may cover more than the OR itself (such conditions are also
// checked as filters).
#include "fdw_plan.hpp"

CRV_PG_BEGIN
#include "access/stratnum.h"
#include "parser/parse_coerce.h"
#include "utils/array.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace ramtab {

namespace {

// Where a bound stands in key order: an exclusive lower bound just above its
// value, an exclusive upper bound just below it.
int bound_offset(const KeyValue &v) {
    if (v.flags & (KeyEqual | KeyInfinite))
        return 0;
    return (v.flags & KeyLower) ? 1 : -1;
}

int bound_cmp(const IndexField &f, const KeyValue &a, const KeyValue &b) {
    int c = compare_key_values(f, a, b);
    if (c != 0)
        return c;
    return bound_offset(a) - bound_offset(b);
}

KeyValue infinity(bool lower) {
    return KeyValue{0, InvalidOid, uint16(KeyInfinite | (lower ? KeyLower : KeyUpper)), true};
}

KeyValue bound(const IndexField &f, Datum d, Oid type, uint16 flags) {
    bool own = type == f.opcintype || type == f.type || IsBinaryCoercible(type, f.opcintype);
    return KeyValue{d, type, flags, own};
}

bool is_single(const IndexField &f, const KeyRange &r) {
    return (r.lo.flags & KeyEqual) && (r.hi.flags & KeyEqual) &&
           compare_key_values(f, r.lo, r.hi) == 0;
}

RangeSet *empty_set(int nfields) {
    auto *rs = static_cast<RangeSet *>(palloc0(sizeof(RangeSet)));
    rs->nfields = nfields;
    rs->empty = true;
    return rs;
}

RangeSet *unbounded_set(int nfields) {
    RangeSet *rs = empty_set(nfields);
    rs->empty = false;
    for (int i = 0; i < nfields; i++) {
        rs->f[i].n = 1;
        rs->f[i].r = static_cast<KeyRange *>(palloc(sizeof(KeyRange)));
        rs->f[i].r[0] = KeyRange{infinity(true), infinity(false)};
    }
    return rs;
}

// The range of one comparison of field f with a non-null value.
KeyRange comparison_range(const IndexField &f, int strategy, Datum d, Oid type) {
    if (strategy == BTEqualStrategyNumber)
        return KeyRange{bound(f, d, type, KeyLower | KeyEqual),
                        bound(f, d, type, KeyUpper | KeyEqual)};
    KeyRange r{infinity(true), infinity(false)};
    bool upper = strategy == BTLessStrategyNumber || strategy == BTLessEqualStrategyNumber;
    if (!f.ascending)
        upper = !upper;  // key order runs backwards on a descending field
    bool inclusive =
        strategy == BTLessEqualStrategyNumber || strategy == BTGreaterEqualStrategyNumber;
    uint16 flags = uint16((upper ? KeyUpper : KeyLower) | (inclusive ? KeyEqual : 0));
    (upper ? r.hi : r.lo) = bound(f, d, type, flags);
    return r;
}

struct SortArg {
    const IndexField *f;
};

int range_order(const void *a, const void *b, void *arg) {
    const IndexField &f = *static_cast<SortArg *>(arg)->f;
    return bound_cmp(f, static_cast<const KeyRange *>(a)->lo, static_cast<const KeyRange *>(b)->lo);
}

// Sorts ranges by their low bound and merges those that overlap.
FieldRanges normalise(const IndexField &f, KeyRange *r, int n) {
    if (n == 0)
        return FieldRanges{0, r};
    SortArg arg{&f};
    qsort_arg(r, size_t(n), sizeof(KeyRange), range_order, &arg);
    int out = 0;
    for (int i = 1; i < n; i++) {
        if (bound_cmp(f, r[i].lo, r[out].hi) <= 0) {
            if (bound_cmp(f, r[i].hi, r[out].hi) > 0)
                r[out].hi = r[i].hi;
        } else {
            r[++out] = r[i];
        }
    }
    return FieldRanges{out + 1, r};
}

// Both lists sorted and disjoint: one pass, the result sorted and disjoint.
FieldRanges intersect(const IndexField &f, const FieldRanges &a, const FieldRanges &b) {
    auto *r = static_cast<KeyRange *>(palloc(sizeof(KeyRange) * size_t(a.n + b.n + 1)));
    int n = 0;
    for (int i = 0, j = 0; i < a.n && j < b.n;) {
        KeyRange k;
        k.lo = bound_cmp(f, a.r[i].lo, b.r[j].lo) >= 0 ? a.r[i].lo : b.r[j].lo;
        bool a_first = bound_cmp(f, a.r[i].hi, b.r[j].hi) <= 0;
        k.hi = a_first ? a.r[i].hi : b.r[j].hi;
        if (bound_cmp(f, k.lo, k.hi) <= 0)
            r[n++] = k;
        // The range that ends first meets nothing further in the other list.
        if (a_first)
            i++;
        else
            j++;
    }
    return FieldRanges{n, r};
}

RangeSet *intersect_sets(const IndexDescr &ix, RangeSet *a, RangeSet *b) {
    if (a->empty || b->empty)
        return empty_set(ix.nfields);
    for (int i = 0; i < ix.nfields; i++) {
        a->f[i] = intersect(ix.fields[i], a->f[i], b->f[i]);
        if (a->f[i].n == 0)
            return empty_set(ix.nfields);
    }
    return a;
}

// The union of sets field by field; empty sets add nothing.
RangeSet *join_sets(const IndexDescr &ix, RangeSet **sets, int n) {
    RangeSet *out = empty_set(ix.nfields);
    for (int i = 0; i < ix.nfields; i++) {
        int total = 0;
        for (int s = 0; s < n; s++)
            total += sets[s]->empty ? 0 : sets[s]->f[i].n;
        auto *r = static_cast<KeyRange *>(palloc(sizeof(KeyRange) * size_t(total + 1)));
        int k = 0;
        for (int s = 0; s < n; s++)
            if (!sets[s]->empty) {
                memcpy(r + k, sets[s]->f[i].r, sizeof(KeyRange) * size_t(sets[s]->f[i].n));
                k += sets[s]->f[i].n;
            }
        if (total == 0)
            return out;
        out->f[i] = normalise(ix.fields[i], r, total);
    }
    out->empty = false;
    return out;
}

void value_of(Node *vn, const CondValues &vals, Datum *d, bool *isnull, Oid *type) {
    if (IsA(vn, Const)) {
        Const *k = reinterpret_cast<Const *>(vn);
        *d = k->constvalue;
        *isnull = k->constisnull;
        *type = k->consttype;
    } else if (IsA(vn, Integer)) {
        *d = vals.values[intVal(vn)];
        *isnull = vals.nulls[intVal(vn)];
        *type = vals.types[intVal(vn)];
    } else {
        elog(ERROR, "rmxFetchDatum Invalid node tag - neither T_Const, nor T_Integer");
    }
    *type = getBaseType(*type);
}

RangeSet *array_set(const IndexDescr &ix, int field, int code, Datum d) {
    const IndexField &f = ix.fields[field];
    bool any = code & kCondAny;
    ArrayType *arr = DatumGetArrayTypeP(d);
    Oid elemtype = ARR_ELEMTYPE(arr);
    int16 len;
    bool byval;
    char align;
    get_typlenbyvalalign(elemtype, &len, &byval, &align);
    Datum *elems;
    bool *enulls;
    int n;
    deconstruct_array(arr, elemtype, len, byval, align, &elems, &enulls, &n);
    Oid type = getBaseType(elemtype);
    RangeSet *rs = unbounded_set(ix.nfields);
    auto *r = static_cast<KeyRange *>(palloc(sizeof(KeyRange) * size_t(n + 1)));
    int count = 0;
    for (int i = 0; i < n; i++) {
        if (enulls[i]) {
            if (!any)
                return empty_set(ix.nfields);  // ALL is never true with a null element
            continue;
        }
        KeyRange e = comparison_range(f, code & 7, elems[i], type);
        if (any || count == 0) {
            r[count++] = e;
            continue;
        }
        FieldRanges one = intersect(f, FieldRanges{1, r}, FieldRanges{1, &e});
        if (one.n == 0)
            return empty_set(ix.nfields);
        r[0] = one.r[0];
    }
    // ANY of nothing holds for no row, ALL of nothing for every row.
    if (count == 0)
        return any ? empty_set(ix.nfields) : rs;
    rs->f[field] = any ? normalise(f, r, count) : FieldRanges{1, r};
    return rs;
}

RangeSet *node_set(const IndexDescr &ix, List *node, const CondValues &vals) {
    int code = intVal(linitial(node));
    if (code == kCondTrue)
        return unbounded_set(ix.nfields);
    if (code == kCondAnd) {
        RangeSet *acc = unbounded_set(ix.nfields);
        ListCell *lc;
        foreach (lc, static_cast<List *>(lsecond(node))) {
            acc = intersect_sets(ix, acc, node_set(ix, static_cast<List *>(lfirst(lc)), vals));
            if (acc->empty)
                break;
        }
        return acc;
    }
    if (code == kCondOr) {
        List *children = static_cast<List *>(lsecond(node));
        auto *sets = static_cast<RangeSet **>(
            palloc(sizeof(RangeSet *) * size_t(list_length(children) + 1)));
        int n = 0;
        ListCell *lc;
        foreach (lc, children)
            sets[n++] = node_set(ix, static_cast<List *>(lfirst(lc)), vals);
        return join_sets(ix, sets, n);
    }
    int field = intVal(lsecond(node));
    Datum d;
    bool isnull;
    Oid type;
    value_of(static_cast<Node *>(lthird(node)), vals, &d, &isnull, &type);
    if (isnull)
        return empty_set(ix.nfields);  // a comparison with null holds for no row
    if (code & kCondArray)
        return array_set(ix, field, code, d);
    RangeSet *rs = unbounded_set(ix.nfields);
    rs->f[field].r[0] = comparison_range(ix.fields[field], code & 7, d, type);
    return rs;
}

}  // namespace

RangeSet *ranges_from_tree(const IndexDescr &ix, List *tree, const CondValues &vals) {
    return node_set(ix, tree, vals);
}

void box_cursor_start(BoxCursor &c, const RangeSet *rs) {
    memset(c.pos, 0, sizeof c.pos);
    c.depth = -1;
    c.done = rs->empty;
}

// The fields before the first one whose range is not a single value are
// fixed in the box; that field gives the box's bounds and the later ones are
// unbounded.  Only fields up to that one are advanced, so no box repeats.
bool next_box(const IndexDescr &ix, const RangeSet *rs, BoxCursor &c, Box *box) {
    if (c.done)
        return false;
    if (c.depth >= 0) {
        int i = c.depth;
        for (int j = i + 1; j < ix.nfields; j++)
            c.pos[j] = 0;
        while (i >= 0 && ++c.pos[i] >= rs->f[i].n) {
            c.pos[i] = 0;
            i--;
        }
        if (i < 0) {
            c.done = true;
            return false;
        }
    }
    box->low.count = box->high.count = ix.nfields;
    int depth = ix.nfields - 1;
    bool all_single = true;
    for (int i = 0; i < ix.nfields; i++) {
        const KeyRange &r = rs->f[i].r[c.pos[i]];
        if (all_single && is_single(ix.fields[i], r)) {
            box->low.values[i] = r.lo;
            box->low.values[i].flags = KeyEqual;
            box->high.values[i] = box->low.values[i];
            continue;
        }
        if (all_single) {
            depth = i;
            all_single = false;
            box->low.values[i] = r.lo;
            box->high.values[i] = r.hi;
            continue;
        }
        box->low.values[i] = infinity(true);
        box->high.values[i] = infinity(false);
    }
    c.depth = depth;
    box->point = all_single;
    box->high_unbounded = box->high.values[0].flags & KeyInfinite;
    return true;
}

}  // namespace ramtab
