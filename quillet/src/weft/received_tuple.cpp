// Walks a received minimal tuple as the host's deforming does, with every
// step bounded by the tuple's own length (see received_tuple.hpp).
#include "received_tuple.hpp"

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/tupdesc.h"
#include "access/tupmacs.h"
#include "varatt.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// The length of the varlena at data + off, or -1 when it cannot be read
// safely from the len bytes of data.
long varlena_size(const char *data, uint32 off, uint32 len, const char **why) {
    const char *p = data + off;
    if (VARATT_IS_EXTERNAL(p)) {
        // A pointer to storage or memory of the sender, meaningless here.
        *why = "an external value pointer";
        return -1;
    }
    if (VARATT_IS_1B(p))
        return VARSIZE_1B(p);
    if (len - off < VARHDRSZ) {
        *why = "a length word past its end";
        return -1;
    }
    long size = VARSIZE_4B(p);
    long least = VARATT_IS_4B_C(p) ? VARHDRSZ_COMPRESSED : VARHDRSZ;
    if (size < least) {
        *why = "a length word shorter than its header";
        return -1;
    }
    return size;
}

}  // namespace

const char *ReceivedTupleFault(const MinimalTupleData *tuple, const TupleDescData *desc) {
    uint32 hoff = tuple->t_hoff;
    int natts = HeapTupleHeaderGetNatts(tuple);
    bool hasnulls = (tuple->t_infomask & HEAP_HASNULL) != 0;
    size_t header = SizeofHeapTupleHeader + (hasnulls ? BITMAPLEN(natts) : 0);
    if (hoff < header || hoff != MAXALIGN(hoff) ||
        hoff - MINIMAL_TUPLE_OFFSET > tuple->t_len)
        return psprintf("Its data offset %u does not fit %d columns%s in its %u bytes.", hoff,
                        natts, hasnulls ? " with nulls" : "", tuple->t_len);
    const char *data = reinterpret_cast<const char *>(tuple) + hoff - MINIMAL_TUPLE_OFFSET;
    uint32 len = tuple->t_len - (hoff - MINIMAL_TUPLE_OFFSET);
    const bits8 *bits = tuple->t_bits;
    uint32 off = 0;
    for (int i = 0; i < Min(natts, desc->natts); i++) {
        if (hasnulls && att_isnull(i, bits))
            continue;
        Form_pg_attribute att = TupleDescAttr(const_cast<TupleDescData *>(desc), i);
        const char *why = "a value past its end";
        long size;
        if (att->attlen > 0) {
            off = att_align_nominal(off, att->attalign);
            size = att->attlen;
        } else if (att->attlen == -1) {
            // A short header is never aligned: the first byte tells which.
            if (off >= len)
                return psprintf("Column %d starts past its %u bytes of data.", i + 1, len);
            off = att_align_pointer(off, att->attalign, -1, data + off);
            size = off < len ? varlena_size(data, off, len, &why) : -1;
        } else {
            off = att_align_nominal(off, att->attalign);
            size = off < len && memchr(data + off, '\0', len - off) != nullptr
                       ? static_cast<long>(strlen(data + off)) + 1
                       : -1;
            why = "a string without its end";
        }
        if (size < 0 || off > len || static_cast<unsigned long>(size) > len - off)
            return psprintf("Column %d holds %s (%u bytes of data).", i + 1, why, len);
        off += static_cast<uint32>(size);
    }
    return nullptr;
}

}  // namespace quillet
