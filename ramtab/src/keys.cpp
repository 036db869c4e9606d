// Keys of in-memory tables: rows and stored keys are minimal tuples, and a
// key value array holds one value per key field with bound flags.  Every
// comparison turns both sides into arrays and compares field by field with
// the operator family's ordering function.
#include "table.hpp"

// Supplies the callbacks a Btree needs to measure, form and order its entries, each finding the
// index description through the tree's owner pointer. Comparison expands rows and stored keys into
// arrays, then picks for each field the sort-support comparator, the field's own function or a
// cross-type function. Looked-up functions are cached per backend in a hash table under
// TopMemoryContext, so returned pointers outlive the query that first asked for them.
CRV_PG_BEGIN
#include "access/nbtree.h"
#include "catalog/pg_opfamily.h"
#include "utils/builtins.h"
#include "utils/syscache.h"
#include "catalog/pg_type.h"
#include "lib/stringinfo.h"
#include "utils/hsearch.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
CRV_PG_END

namespace ramtab {

namespace {

// Hashed and compared as raw bytes, so it must stay free of padding; four Oids pack without any.
struct ComparatorKey {
    Oid opfamily;
    Oid left;
    Oid right;
    Oid collation;
};
struct ComparatorEntry {
    ComparatorKey key;
    FmgrInfo *fn;      // null: the family has no such function
    SortSupport ssup;  // same-type entries: the sort-support comparator, if any
};

HTAB *comparators = nullptr;

const char *opfamily_name(Oid opfamily) {
    HeapTuple ht = SearchSysCache1(OPFAMILYOID, ObjectIdGetDatum(opfamily));
    if (!HeapTupleIsValid(ht))
        return psprintf("%u", opfamily);
    // The name lies inside the cached catalog tuple, so it is copied before the tuple is released.
    char *name = pstrdup(NameStr(reinterpret_cast<Form_pg_opfamily>(GETSTRUCT(ht))->opfname));
    ReleaseSysCache(ht);
    return name;
}
// Entry returned by the latest lookup, tried before the hash table. The pointer stays good because
// entries are never removed and dynahash does not move them.
ComparatorEntry *last_used = nullptr;

const IndexDescr *index_of(const Btree *t) { return static_cast<const IndexDescr *>(t->owner); }

uint32_t mt_len(const char *p) { return reinterpret_cast<const MinimalTupleData *>(p)->t_len; }

// A minimal tuple lacks the leading part of a heap header, so t_data is set back by
// MINIMAL_TUPLE_OFFSET to make the remaining fields line up. The bytes before the tuple are not
// its own, hence only user columns (attnum above 0) may be asked for. A by-reference result
// normally points into the tuple and lives no longer than it does.
Datum minimal_attr(TupleDesc desc, const char *tuple, AttrNumber attnum, bool *isnull) {
    HeapTupleData ht;
    ht.t_len = mt_len(tuple) + MINIMAL_TUPLE_OFFSET;
    ht.t_data = reinterpret_cast<HeapTupleHeader>(const_cast<char *>(tuple) - MINIMAL_TUPLE_OFFSET);
    ItemPointerSetInvalid(&ht.t_self);
    ht.t_tableOid = InvalidOid;
    return heap_getattr(&ht, attnum, desc, isnull);
}

uint32_t tuple_len(const Btree *, const char *tuple) { return mt_len(tuple); }

uint32_t key_len(const Btree *, const char *key) { return mt_len(key); }

// Builds the whole key just to measure it, because the length depends on the values and nulls of
// this row.
uint32_t key_len_of_tuple(const Btree *t, const char *tuple) {
    MinimalTuple k = form_key_tuple(index_of(t), tuple);
    uint32_t len = k->t_len;
    pfree(k);
    return len;
}

// The caller provides room in `out` for the full key, as measured by key_len_of_tuple and capped
// at kMaxTupleLength.
void form_key(const Btree *t, const char *tuple, char *out) {
    MinimalTuple k = form_key_tuple(index_of(t), tuple);
    memcpy(out, k, k->t_len);
    pfree(k);
}

}  // namespace

// Order of two values of one field, in the field's key order.
int compare_key_values(const IndexField &f, const KeyValue &a, const KeyValue &b) {
    auto infinity = [](const KeyValue &v) {
        if (!(v.flags & KeyInfinite))
            return 0;
        return (v.flags & KeyLower) ? -1 : 1;
    };
    // Infinities are settled before anything else, since such a value need not hold a usable
    // datum. Two lower infinities are equal; a lower one against 7 gives -1, an upper one gives 1.
    int ia = infinity(a), ib = infinity(b);
    if (ia || ib)
        return ia == ib ? 0 : ia < ib ? -1 : 1;
    bool na = a.flags & KeyNull, nb = b.flags & KeyNull;
    if (na || nb) {
        if (na && nb)
            return 0;
        // Null placement follows nulls_first alone and is not flipped for a descending field.
        int null_side = f.nulls_first ? -1 : 1;
        return na ? null_side : -null_side;
    }
    if (a.own_type && b.own_type && f.ssup) {
        // The comparator is called directly, not through ApplySortComparator, because nulls and
        // direction are already handled here.
        int r = f.ssup->comparator(a.value, b.value, f.ssup);
        r = r < 0 ? -1 : r > 0 ? 1 : 0;
        return f.ascending ? r : -r;
    }
    FmgrInfo *fn = f.cmp;
    // An operand of a foreign type needs the family's cross-type function, with the operand types
    // in left, right order; a missing one raises an error.
    if (!(a.own_type && b.own_type))
        fn = get_comparator(f.opfamily, a.own_type ? f.opcintype : a.type,
                            b.own_type ? f.opcintype : b.type, f.collation, false);
    int r = DatumGetInt32(FunctionCall2Coll(fn, f.collation, a.value, b.value));
    // Reduced to -1, 0 or 1 before the sign flip: a comparison function may return any integer,
    // and negating INT_MIN would overflow.
    r = r < 0 ? -1 : r > 0 ? 1 : 0;
    return f.ascending ? r : -r;
}

namespace {

// Where an exclusive bound stands against values equal to it: just above a
// lower bound's value, just below an upper bound's.
int bound_side(const KeyValue &v) {
    if (v.flags & (KeyNull | KeyEqual | KeyInfinite))
        return 0;
    if (v.flags & KeyLower)
        return 1;
    if (v.flags & KeyUpper)
        return -1;
    return 0;
}

}  // namespace

Datum tuple_attr(const TableDescr *table, const char *tuple, AttrNumber attnum, bool *isnull) {
    return minimal_attr(table->tupdesc, tuple, attnum, isnull);
}

// The result is palloc'd in the current memory context and belongs to the caller. Key columns are
// stored in index order, so field i becomes attribute i + 1 of keydesc.
MinimalTuple form_key_tuple(const IndexDescr *index, const char *tuple) {
    Datum values[kMaxIndexFields] = {};
    bool nulls[kMaxIndexFields] = {};
    for (int i = 0; i < index->nfields; i++)
        values[i] = tuple_attr(index->table, tuple, index->fields[i].attnum, &nulls[i]);
    MinimalTuple k = heap_form_minimal_tuple(index->keydesc, values, nulls);
    if (k->t_len > kMaxTupleLength)
        ereport(ERROR,
                (errcode(ERRCODE_FDW_ERROR), errmsg("key of in-memory table row is too large"),
                 errdetail("Key length %u exceeds the maximum allowed %u value.", k->t_len,
                           kMaxTupleLength)));
    return k;
}

// A KeyTuple is read by table column numbers; any other kind is read as a stored key, by position.
// KeyArray must not be passed here. By-reference values are not copied, so the source tuple must
// outlive the array.
void rmx_fdw_form_key_array(const IndexDescr *index, const void *key, int kind, KeyValues *out) {
    out->count = index->nfields;
    const char *p = static_cast<const char *>(key);
    for (int i = 0; i < index->nfields; i++) {
        bool isnull;
        KeyValue &v = out->values[i];
        v.value = kind == KeyTuple ? tuple_attr(index->table, p, index->fields[i].attnum, &isnull)
                                   : minimal_attr(index->keydesc, p, AttrNumber(i + 1), &isnull);
        v.type = index->fields[i].type;
        v.own_type = true;
        v.flags = isnull ? KeyNull : KeyEqual;
    }
}

int rmx_fdw_cmp(const Btree *t, const void *a, int kind_a, const void *b, int kind_b) {
    const IndexDescr *index = index_of(t);
    KeyValues ka, kb;
    const KeyValues *pa = static_cast<const KeyValues *>(a);
    const KeyValues *pb = static_cast<const KeyValues *>(b);
    if (kind_a != KeyArray) {
        rmx_fdw_form_key_array(index, a, kind_a, &ka);
        pa = &ka;
    }
    if (kind_b != KeyArray) {
        rmx_fdw_form_key_array(index, b, kind_b, &kb);
        pb = &kb;
    }
    if (pa->count != pb->count)
        elog(ERROR, "keys length should match (got %d and %d)", pa->count, pb->count);
    for (int i = 0; i < pa->count; i++) {
        int r = compare_key_values(index->fields[i], pa->values[i], pb->values[i]);
        // The first differing field decides, and later fields are not looked at.
        if (r != 0)
            return r;
        // Applies only when an array meets a row or stored key. For an exclusive lower bound of 5,
        // the stored value 5 compares equal, then bound_side returns 1 and the bound sorts after
        // every entry with 5 there, whatever their later fields. With the sides swapped the result
        // is -1, which keeps the comparison antisymmetric.
        if (kind_a == KeyArray && kind_b != KeyArray && bound_side(pa->values[i]))
            return bound_side(pa->values[i]);
        if (kind_b == KeyArray && kind_a != KeyArray && bound_side(pb->values[i]))
            return -bound_side(pb->values[i]);
    }
    return 0;
}

void set_tree_functions(Btree *tree) {
    tree->tuple_len = tuple_len;
    tree->key_len_of_tuple = key_len_of_tuple;
    tree->key_len = key_len;
    tree->form_key = form_key;
    tree->compare = rmx_fdw_cmp;
}

namespace {

// Finds or creates the entry for one combination of family, types and collation. A missing
// function is remembered too, as a null fn, so the catalog is not searched again.
ComparatorEntry *comparator_entry(Oid opfamily, Oid left, Oid right, Oid collation) {
    ComparatorKey key{opfamily, left, right, collation};
    if (last_used && memcmp(&last_used->key, &key, sizeof key) == 0)
        return last_used;
    if (!comparators) {
        HASHCTL ctl;
        ctl.keysize = sizeof(ComparatorKey);
        ctl.entrysize = sizeof(ComparatorEntry);
        ctl.hcxt = TopMemoryContext;
        comparators =
            hash_create("ramtab_fdw comparators", 64, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
    }
    auto *e = static_cast<ComparatorEntry *>(hash_search(comparators, &key, HASH_FIND, nullptr));
    if (!e) {
        // Everything is looked up before the entry exists: an error on the
        // way leaves no half-made entry behind.
        FmgrInfo *fn = nullptr;
        Oid proc = get_opfamily_proc(opfamily, left, right, BTORDER_PROC);
        if (OidIsValid(proc)) {
            fn =
                static_cast<FmgrInfo *>(MemoryContextAllocZero(TopMemoryContext, sizeof(FmgrInfo)));
            fmgr_info_cxt(proc, fn, TopMemoryContext);
        }
        SortSupport ssup = nullptr;
        // Sort support exists only for two operands of the same type, so a cross-type entry keeps
        // a null ssup.
        Oid support = left == right ? get_opfamily_proc(opfamily, left, right, BTSORTSUPPORT_PROC)
                                    : InvalidOid;
        if (OidIsValid(support)) {
            // Zeroed memory leaves the abbreviate flag false, so the support function sets up a
            // comparator for full values rather than abbreviated keys.
            ssup = static_cast<SortSupport>(
                MemoryContextAllocZero(TopMemoryContext, sizeof(SortSupportData)));
            ssup->ssup_cxt = TopMemoryContext;
            ssup->ssup_collation = collation;
            OidFunctionCall1(support, PointerGetDatum(ssup));
            if (!ssup->comparator)
                ssup = nullptr;
        }
        e = static_cast<ComparatorEntry *>(hash_search(comparators, &key, HASH_ENTER, nullptr));
        // On insertion the hash table fills in only the key; the other fields start undefined and
        // must both be set.
        e->fn = fn;
        e->ssup = ssup;
    }
    last_used = e;
    return e;
}

}  // namespace

// With missing_ok the caller must be ready for null; otherwise a missing function raises an error.
// The result belongs to the cache and must not be freed.
FmgrInfo *get_comparator(Oid opfamily, Oid left, Oid right, Oid collation, bool missing_ok) {
    ComparatorEntry *e = comparator_entry(opfamily, left, right, collation);
    if (!e->fn && !missing_ok)
        ereport(ERROR,
                (errcode(ERRCODE_DATATYPE_MISMATCH),
                 errmsg("no comparison support function found for op_family %s, types %s and %s",
                        opfamily_name(opfamily), format_type_be(left), format_type_be(right))));
    return e->fn;
}

// Null means the type has no usable sort-support comparator, and compare_key_values then falls
// back to the ordinary function.
SortSupport get_sort_support(Oid opfamily, Oid type, Oid collation) {
    return comparator_entry(opfamily, type, type, collation)->ssup;
}

// A null `cols` prints all columns of the descriptor and ignores ncols; otherwise `cols` holds
// 1-based column numbers.
void print_tuple_values(StringInfo out, TupleDesc desc, const char *tuple, const AttrNumber *cols,
                        int ncols) {
    appendStringInfoChar(out, '(');
    bool first = true;
    for (int i = 0; i < (cols ? ncols : desc->natts); i++) {
        AttrNumber att = cols ? cols[i] : AttrNumber(i + 1);
        Form_pg_attribute a = TupleDescAttr(desc, att - 1);
        if (a->attisdropped)
            continue;
        // Tracked by a flag rather than by i, because dropped columns are skipped: a dropped first
        // column followed by 5 and a null prints ('5', null).
        if (!first)
            appendStringInfoString(out, ", ");
        first = false;
        bool isnull;
        Datum v = minimal_attr(desc, tuple, att, &isnull);
        if (isnull) {
            appendStringInfoString(out, "null");
            continue;
        }
        Oid output;
        bool varlena;
        getTypeOutputInfo(a->atttypid, &output, &varlena);
        appendStringInfo(out, "'%s'", OidOutputFunctionCall(output, v));
    }
    appendStringInfoChar(out, ')');
}

}  // namespace ramtab
