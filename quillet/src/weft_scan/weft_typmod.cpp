// Type modifiers of the local columns on values read over the transport
// (see weft_typmod.hpp).
#include "weft_scan/weft_typmod.hpp"

CRV_PG_BEGIN
#include "parser/parse_coerce.h"
#include "utils/memutils.h"
CRV_PG_END

namespace quillet {

namespace {

// The cast function that applies typmod to a value of type, or InvalidOid.
Oid length_cast(Oid type, int32 typmod, CoercionPathType *path) {
    *path = COERCION_PATH_NONE;
    if (typmod < 0)
        return InvalidOid;
    Oid func = InvalidOid;
    *path = find_typmod_coercion_function(type, &func);
    return *path == COERCION_PATH_FUNC ? func : InvalidOid;
}

}  // namespace

FmgrInfo *WeftTypmodCasts(TupleDesc desc) {
    auto *casts = static_cast<FmgrInfo *>(palloc0(sizeof(FmgrInfo) * (desc->natts + 1)));
    for (int i = 0; i < desc->natts; i++) {
        Form_pg_attribute att = TupleDescAttr(desc, i);
        CoercionPathType path;
        Oid func = length_cast(att->atttypid, att->atttypmod, &path);
        casts[i].fn_oid = InvalidOid;
        if (OidIsValid(func))
            fmgr_info_cxt(func, &casts[i], CurrentMemoryContext);
    }
    return casts;
}

bool WeftTypmodNeedsLibpq(Oid type, int32 typmod) {
    CoercionPathType path;
    length_cast(type, typmod, &path);
    // Without a modifier nothing is applied; a type with a modifier but no
    // length coercion is read by libpq's input function alone.
    return typmod >= 0 && path != COERCION_PATH_FUNC;
}

Datum WeftApplyTypmod(const FmgrInfo *cast, Datum value, int32 typmod) {
    // As an assignment: the third argument (explicit) is false, so a value
    // too long is refused rather than cut, as by the input function.
    return FunctionCall3(const_cast<FmgrInfo *>(cast), value, Int32GetDatum(typmod),
                         BoolGetDatum(false));
}

}  // namespace quillet
