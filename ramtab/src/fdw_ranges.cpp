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
    return (r.lo.flags & KeyEqual) && (r.hi.flags & KeyEqual) && compare_key_values(f, r.lo, r.hi) == 0;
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

// One comparison of field `field` with a non-null value.
RangeSet *comparison_set(const IndexDescr &ix, int field, int strategy, Datum d, Oid type) {
    const IndexField &f = ix.fields[field];
    RangeSet *rs = unbounded_set(ix.nfields);
    KeyRange &r = rs->f[field].r[0];
    if (strategy == BTEqualStrategyNumber) {
        r.lo = bound(f, d, type, KeyLower | KeyEqual);
        r.hi = bound(f, d, type, KeyUpper | KeyEqual);
        return rs;
    }
    bool upper = strategy == BTLessStrategyNumber || strategy == BTLessEqualStrategyNumber;
    if (!f.ascending)
        upper = !upper;   // key order runs backwards on a descending field
    bool inclusive = strategy == BTLessEqualStrategyNumber || strategy == BTGreaterEqualStrategyNumber;
    uint16 flags = uint16((upper ? KeyUpper : KeyLower) | (inclusive ? KeyEqual : 0));
    (upper ? r.hi : r.lo) = bound(f, d, type, flags);
    return rs;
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

FieldRanges join(const IndexField &f, const FieldRanges &a, const FieldRanges &b) {
    auto *r = static_cast<KeyRange *>(palloc(sizeof(KeyRange) * size_t(a.n + b.n + 1)));
    memcpy(r, a.r, sizeof(KeyRange) * size_t(a.n));
    memcpy(r + a.n, b.r, sizeof(KeyRange) * size_t(b.n));
    return normalise(f, r, a.n + b.n);
}

FieldRanges intersect(const IndexField &f, const FieldRanges &a, const FieldRanges &b) {
    auto *r = static_cast<KeyRange *>(palloc(sizeof(KeyRange) * size_t(a.n * b.n + 1)));
    int n = 0;
    for (int i = 0; i < a.n; i++)
        for (int j = 0; j < b.n; j++) {
            KeyRange k;
            k.lo = bound_cmp(f, a.r[i].lo, b.r[j].lo) >= 0 ? a.r[i].lo : b.r[j].lo;
            k.hi = bound_cmp(f, a.r[i].hi, b.r[j].hi) <= 0 ? a.r[i].hi : b.r[j].hi;
            if (bound_cmp(f, k.lo, k.hi) <= 0)
                r[n++] = k;
        }
    return normalise(f, r, n);
}

// Combines `b` into `acc` (which may be null: nothing yet).
RangeSet *combine(const IndexDescr &ix, RangeSet *acc, RangeSet *b, bool is_and) {
    if (!acc)
        return b;
    if (is_and) {
        if (acc->empty || b->empty)
            return empty_set(ix.nfields);
        for (int i = 0; i < ix.nfields; i++) {
            acc->f[i] = intersect(ix.fields[i], acc->f[i], b->f[i]);
            if (acc->f[i].n == 0)
                return empty_set(ix.nfields);
        }
        return acc;
    }
    if (acc->empty)
        return b;
    if (b->empty)
        return acc;
    for (int i = 0; i < ix.nfields; i++)
        acc->f[i] = join(ix.fields[i], acc->f[i], b->f[i]);
    return acc;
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
    // ANY of nothing holds for no row, ALL of nothing for every row.
    RangeSet *acc = any ? empty_set(ix.nfields) : unbounded_set(ix.nfields);
    for (int i = 0; i < n; i++) {
        if (enulls[i]) {
            if (!any)
                return empty_set(ix.nfields);   // never true with a null element
            continue;
        }
        acc = combine(ix, acc, comparison_set(ix, field, code & 7, elems[i], getBaseType(elemtype)), !any);
        if (acc->empty && !any)
            return acc;
    }
    return acc;
}

RangeSet *node_set(const IndexDescr &ix, List *node, const CondValues &vals) {
    int code = intVal(linitial(node));
    if (code == kCondTrue)
        return unbounded_set(ix.nfields);
    if (code == kCondAnd || code == kCondOr) {
        bool is_and = code == kCondAnd;
        RangeSet *acc = nullptr;
        ListCell *lc;
        foreach (lc, static_cast<List *>(lsecond(node))) {
            acc = combine(ix, acc, node_set(ix, static_cast<List *>(lfirst(lc)), vals), is_and);
            if (is_and && acc->empty)
                return acc;
        }
        if (!acc)
            return is_and ? unbounded_set(ix.nfields) : empty_set(ix.nfields);
        return acc;
    }
    int field = intVal(lsecond(node));
    Datum d;
    bool isnull;
    Oid type;
    value_of(static_cast<Node *>(lthird(node)), vals, &d, &isnull, &type);
    if (isnull)
        return empty_set(ix.nfields);   // a comparison with null holds for no row
    if (code & kCondArray)
        return array_set(ix, field, code, d);
    return comparison_set(ix, field, code & 7, d, type);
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
