// Fixed-size text fields: conversion to and from UTF-8, the cut at kTextMax
// bytes and the read back.
#include "dai_text.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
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

// Length of the valid UTF-8 character at s (at most len bytes), 0 if none.
int utf8_char_length(const char *s, int len) {
    auto *u = reinterpret_cast<const unsigned char *>(s);
    int charlen = pg_utf_mblen(u);
    return charlen <= len && pg_utf8_islegal(u, charlen) ? charlen : 0;
}

// A SQL_ASCII database gives no encoding to convert from: its bytes are kept
// where they form UTF-8 and replaced by '?' where they do not.
char *utf8_or_question_marks(const char *data, int len) {
    StringInfoData out;
    initStringInfo(&out);
    for (int i = 0; i < len;) {
        int charlen = utf8_char_length(data + i, len - i);
        if (charlen == 0) {
            appendStringInfoChar(&out, '?');
            i++;
        } else {
            appendBinaryStringInfo(&out, data + i, charlen);
            i += charlen;
        }
    }
    return out.data;
}

// UTF-8 text in the database encoding; characters without an equivalent
// become '?' rather than failing the reader over another session's text.
char *utf8_to_database(const char *data, int len) {
    int encoding = GetDatabaseEncoding();
    if (encoding == PG_UTF8 || encoding == PG_SQL_ASCII)
        return pnstrdup(data, len);
    StringInfoData out;
    initStringInfo(&out);
    for (int i = 0; i < len;) {
        int charlen = utf8_char_length(data + i, len - i);
        unsigned char converted[MAX_MULTIBYTE_CHAR_LEN + 1];
        if (charlen == 0) {
            appendStringInfoChar(&out, '?');
            i++;
            continue;
        }
        pg_wchar code = utf8_to_unicode(reinterpret_cast<const unsigned char *>(data + i));
        if (pg_unicode_to_server_noerror(code, converted))
            appendStringInfoString(&out, reinterpret_cast<char *>(converted));
        else
            appendStringInfoChar(&out, '?');
        i += charlen;
    }
    return out.data;
}

}  // namespace

StoredText dai_text_prepare(const char *data, int len) {
    char *utf8 = GetDatabaseEncoding() == PG_SQL_ASCII ? utf8_or_question_marks(data, len)
                                                       : pg_server_to_any(data, len, PG_UTF8);
    if (utf8 != data)
        len = static_cast<int>(strlen(utf8));
    // Cutting at a byte could split a multibyte character and store invalid
    // text: cut before the character that would cross the limit instead.
    if (len > kTextMax)
        len = pg_encoding_mbcliplen(PG_UTF8, utf8, len, kTextMax);
    return StoredText{utf8, len};
}

StoredText dai_text_prepare_text(const text *value) {
    if (value == nullptr)
        return StoredText{"", 0};
    return dai_text_prepare(VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value));
}

StoredText dai_text_prepare_cstring(const char *value) {
    if (value == nullptr)
        return StoredText{"", 0};
    return dai_text_prepare(value, static_cast<int>(strlen(value)));
}

void dai_text_set(dai_text *field, StoredText value) {
    memcpy(field->data, value.data, value.len);
    SET_VARSIZE(field, value.len + VARHDRSZ);
}

text *dai_text_get(const dai_text &field) {
    int len = field_length(field);
    return len == 0 ? nullptr : cstring_to_text(utf8_to_database(field.data, len));
}

Datum dai_text_datum(const dai_text &field, bool *isnull) {
    text *value = dai_text_get(field);
    *isnull = value == nullptr;
    return PointerGetDatum(value);
}

char *dai_text_cstring(const dai_text &field) {
    return utf8_to_database(field.data, field_length(field));
}

}  // namespace dai
