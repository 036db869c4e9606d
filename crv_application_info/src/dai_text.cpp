// Fixed-size text fields: the cut at kTextMax bytes and the read back.
#include "dai_text.hpp"

CRV_PG_BEGIN
#include "mb/pg_wchar.h"
#include "utils/builtins.h"
#include "varatt.h"
CRV_PG_END

namespace dai {

namespace {

// Data length held by a field; a field never written (all zero) holds none.
// A copy torn by a racing writer is never used, but stay inside the field.
int field_length(const dai_text &field) {
    int len = static_cast<int>(VARSIZE(&field)) - VARHDRSZ;
    return len < 0 ? 0 : (len > kTextMax ? kTextMax : len);
}

}  // namespace

void dai_text_set(dai_text *field, const char *data, int len) {
    // Cutting at a byte could split a multibyte character and store text
    // that is invalid in the server encoding: cut before the character that
    // would cross the limit instead.
    if (len > kTextMax)
        len = pg_mbcliplen(data, len, kTextMax);
    memcpy(field->data, data, len);
    SET_VARSIZE(field, len + VARHDRSZ);
}

void dai_text_set_text(dai_text *field, const text *value) {
    if (value == nullptr)
        dai_text_set(field, "", 0);
    else
        dai_text_set(field, VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value));
}

text *dai_text_get(const dai_text &field) {
    int len = field_length(field);
    return len == 0 ? nullptr : cstring_to_text_with_len(field.data, len);
}

Datum dai_text_datum(const dai_text &field, bool *isnull) {
    text *value = dai_text_get(field);
    *isnull = value == nullptr;
    return PointerGetDatum(value);
}

char *dai_text_cstring(const dai_text &field) {
    return pnstrdup(field.data, field_length(field));
}

}  // namespace dai
