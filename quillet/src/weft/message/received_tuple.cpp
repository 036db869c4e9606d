// Walks a received minimal tuple as the host's deforming does, with every
// step bounded by the tuple's own length (see received_tuple.hpp).
#include "weft/message/received_tuple.hpp"

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/detoast.h"
#include "access/htup_details.h"
#include "access/tupdesc.h"
#include "access/tupmacs.h"
#include "catalog/pg_type.h"
#include "miscadmin.h"
#include "nodes/miscnodes.h"
#include "utils/array.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rangetypes.h"
#include "utils/typcache.h"
#include "varatt.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// The size of the value of typlen at data + off (already aligned), or -1
// with why set when it does not lie whole inside the len bytes of data.
long value_size(const char *data, uint32 off, uint32 len, int16 typlen, const char **why) {
    *why = "a value past its end";
    if (off > len)
        return -1;
    if (typlen > 0)
        return typlen <= static_cast<long>(len - off) ? typlen : -1;
    const char *p = data + off;
    if (typlen == -2) {
        *why = "a string without its end";
        return memchr(p, '\0', len - off) != nullptr ? static_cast<long>(strlen(p)) + 1 : -1;
    }
    if (off >= len)
        return -1;
    if (VARATT_IS_EXTERNAL(p)) {
        // A pointer to storage or memory of the sender, meaningless here.
        *why = "an external value pointer";
        return -1;
    }
    long size;
    if (VARATT_IS_1B(p)) {
        size = VARSIZE_1B(p);
    } else {
        if (len - off < VARHDRSZ) {
            *why = "a length word past its end";
            return -1;
        }
        size = VARSIZE_4B(p);
        if (size < static_cast<long>(VARATT_IS_4B_C(p) ? VARHDRSZ_COMPRESSED : VARHDRSZ)) {
            *why = "a length word shorter than its header";
            return -1;
        }
    }
    return size <= static_cast<long>(len - off) ? size : -1;
}

const char *value_fault(Oid type, const char *value);

// The columns of a row whose header (a heap tuple's, or a minimal tuple's
// seen from 8 bytes before it) starts at base and holds total bytes.
const char *row_fault(const char *base, uint32 total, const TupleDescData *desc) {
    const auto *h = reinterpret_cast<const HeapTupleHeaderData *>(base);
    uint32 hoff = h->t_hoff;
    int natts = HeapTupleHeaderGetNatts(h);
    bool hasnulls = (h->t_infomask & HEAP_HASNULL) != 0;
    size_t header = SizeofHeapTupleHeader + (hasnulls ? BITMAPLEN(natts) : 0);
    if (hoff < header || hoff != MAXALIGN(hoff) || hoff > total)
        return psprintf("a data offset %u that does not fit %d columns%s in %u bytes", hoff, natts,
                        hasnulls ? " with nulls" : "", total);
    const char *data = base + hoff;
    uint32 len = total - hoff;
    uint32 off = 0;
    for (int i = 0; i < Min(natts, desc->natts); i++) {
        if (hasnulls && att_isnull(i, h->t_bits))
            continue;
        Form_pg_attribute att = TupleDescAttr(const_cast<TupleDescData *>(desc), i);
        // A short varlena header is never aligned: its first byte tells.
        if (att->attlen == -1 && off < len)
            off = att_align_pointer(off, att->attalign, -1, data + off);
        else
            off = att_align_nominal(off, att->attalign);
        const char *why;
        long size = value_size(data, off, len, att->attlen, &why);
        if (size < 0)
            return psprintf("column %d with %s (%u bytes of data)", i + 1, why, len);
        if ((att->attlen == -1 || att->attlen == NAMEDATALEN) && !att->attisdropped) {
            const char *fault = value_fault(att->atttypid, data + off);
            if (fault != nullptr)
                return psprintf("column %d with %s", i + 1, fault);
        }
        off += static_cast<uint32>(size);
    }
    return nullptr;
}

// An array's readers trust its dimensions, offsets and element lengths as
// the tuple's readers trust the column lengths.
const char *array_fault(const varlena *plain, Oid element_type) {
    auto *a = reinterpret_cast<const ArrayType *>(plain);
    uint32 size = VARSIZE(plain);
    int ndim = size >= sizeof(ArrayType) ? ARR_NDIM(a) : -1;
    if (ndim < 0 || ndim > MAXDIM || size < ARR_OVERHEAD_NONULLS(ndim))
        return "an array whose header does not fit";
    ErrorSaveContext escontext{};
    escontext.type = T_ErrorSaveContext;
    int nitems = ArrayGetNItemsSafe(ndim, ARR_DIMS(a), reinterpret_cast<Node *>(&escontext));
    if (nitems < 0 || !ArrayCheckBoundsSafe(ndim, ARR_DIMS(a), ARR_LBOUND(a),
                                            reinterpret_cast<Node *>(&escontext)))
        return "an array with impossible dimensions";
    uint32 data_at =
        ARR_HASNULL(a) ? ARR_OVERHEAD_WITHNULLS(ndim, nitems) : ARR_OVERHEAD_NONULLS(ndim);
    if ((ARR_HASNULL(a) && static_cast<uint32>(a->dataoffset) != data_at) || data_at > size)
        return "an array whose data offset does not fit";
    Oid elem = ARR_ELEMTYPE(a);
    if (element_type != InvalidOid ? elem != element_type : get_typtype(elem) == '\0')
        return "an array of another element type";
    TypeCacheEntry *tc = lookup_type_cache(elem, 0);
    const char *data = reinterpret_cast<const char *>(a) + data_at;
    const bits8 *nulls = ARR_NULLBITMAP(a);
    uint32 len = size - data_at;
    uint32 off = 0;
    for (int i = 0; i < nitems; i++) {
        if (nulls != nullptr && att_isnull(i, nulls))
            continue;
        const char *why;
        off = att_align_nominal(off, tc->typalign);
        long n = value_size(data, off, len, tc->typlen, &why);
        if (n < 0)
            return psprintf("an array element with %s", why);
        if (tc->typlen == -1 || tc->typlen == NAMEDATALEN) {
            const char *fault = value_fault(elem, data + off);
            if (fault != nullptr)
                return psprintf("an array element with %s", fault);
        }
        off += static_cast<uint32>(n);
    }
    return nullptr;
}

// A row inside a value: its readers find its columns by its own header
// and its own type.
const char *composite_fault(const varlena *plain, Oid type) {
    uint32 size = VARSIZE(plain);
    if (size < SizeofHeapTupleHeader)
        return "a row whose header does not fit";
    const auto *h = reinterpret_cast<const HeapTupleHeaderData *>(plain);
    Oid own = HeapTupleHeaderGetTypeId(h);
    if (type != RECORDOID && own != type)
        return "a row of another type";
    TupleDesc desc = lookup_rowtype_tupdesc_noerror(own, HeapTupleHeaderGetTypMod(h), true);
    if (desc == nullptr)
        return "a row of an unknown type";
    const char *fault = row_fault(reinterpret_cast<const char *>(plain), size, desc);
    ReleaseTupleDesc(desc);
    return fault;
}

// A range's readers find its bounds by its flags and its own type.
const char *range_fault(const varlena *plain, Oid type) {
    uint32 size = VARSIZE(plain);
    if (size < sizeof(RangeType) + 1)
        return "a range whose header does not fit";
    if (reinterpret_cast<const RangeType *>(plain)->rangetypid != type)
        return "a range of another type";
    TypeCacheEntry *bound = lookup_type_cache(type, TYPECACHE_RANGE_INFO)->rngelemtype;
    const char *data = reinterpret_cast<const char *>(plain);
    char flags = data[size - 1];
    uint32 len = size - 1;
    uint32 off = sizeof(RangeType);
    bool present[2] = {RANGE_HAS_LBOUND(flags), RANGE_HAS_UBOUND(flags)};
    for (bool has : present) {
        if (!has)
            continue;
        if (bound->typlen == -1 && off < len)
            off = att_align_pointer(off, bound->typalign, -1, data + off);
        else
            off = att_align_nominal(off, bound->typalign);
        const char *why;
        long n = value_size(data, off, len, bound->typlen, &why);
        if (n < 0)
            return psprintf("a range bound with %s", why);
        if (bound->typlen == -1 || bound->typlen == NAMEDATALEN) {
            const char *fault = value_fault(bound->type_id, data + off);
            if (fault != nullptr)
                return psprintf("a range bound with %s", fault);
        }
        off += static_cast<uint32>(n);
    }
    return nullptr;
}

// The inner form of a value of type whose readers trust it: arrays, rows,
// ranges and names (also under a domain); null when it is sound or not of those.
const char *value_fault(Oid type, const char *bytes) {
    check_stack_depth();
    TypeCacheEntry *tc = lookup_type_cache(type, TYPECACHE_DOMAIN_BASE_INFO);
    if (tc->typtype == TYPTYPE_DOMAIN) {
        type = tc->domainBaseType;
        tc = lookup_type_cache(type, 0);
    }
    // A name is read up to its terminator.
    if (type == NAMEOID)
        return memchr(bytes, '\0', NAMEDATALEN) != nullptr ? nullptr : "a name without its end";
    if (tc->typlen != -1)
        return nullptr;
    const auto *value = reinterpret_cast<const varlena *>(bytes);
    bool array = type == ANYARRAYOID || IsTrueArrayType(tc);
    bool row = type == RECORDOID || tc->typtype == TYPTYPE_COMPOSITE;
    bool range = tc->typtype == TYPTYPE_RANGE;
    if (!array && !row && !range)
        return nullptr;
    // Packed or compressed forms are read in their plain form.
    varlena *plain = VARATT_IS_4B_U(value) ? const_cast<varlena *>(value)
                                           : detoast_attr(const_cast<varlena *>(value));
    const char *fault = array ? array_fault(plain, type == ANYARRAYOID ? InvalidOid : tc->typelem)
                        : row ? composite_fault(plain, type)
                              : range_fault(plain, type);
    if (plain != value)
        pfree(plain);
    return fault;
}

}  // namespace

const char *ReceivedTupleFault(const MinimalTupleData *tuple, const TupleDescData *desc) {
    // Seen as a heap tuple, whose first 8 bytes are never read.
    const char *fault = row_fault(reinterpret_cast<const char *>(tuple) - MINIMAL_TUPLE_OFFSET,
                                  tuple->t_len + MINIMAL_TUPLE_OFFSET, desc);
    return fault != nullptr ? psprintf("It holds %s.", fault) : nullptr;
}

}  // namespace quillet
