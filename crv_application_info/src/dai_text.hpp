// Reading and writing the fixed-size text fields of the shared records.
//
// The records are read from every database, and databases may have different
// encodings, so texts are kept in one encoding, UTF-8: converted from the
// writer's database encoding when stored, and into the reader's when read.
#pragma once

#include "dai_shmem.hpp"

namespace dai {

// A text ready to be stored: UTF-8, at most kTextMax bytes, cut before the
// character that would cross the limit.
struct StoredText {
    const char *data;
    int len;
};

// Converts len bytes in the database encoding (palloc'd result).  Raises an
// error when a character cannot be converted, so it is called before any
// critical section or record lock.
StoredText dai_text_prepare(const char *data, int len);

// The same for a text argument or a C string; NULL stores an empty text.
StoredText dai_text_prepare_text(const text *value);
StoredText dai_text_prepare_cstring(const char *value);

// Stores a prepared text into field.  Makes no server call, so it may run
// inside a critical section or under a record lock.
void dai_text_set(dai_text *field, StoredText value);

// The field as a text value in the database encoding (palloc'd), or NULL when
// it is empty or was never written.  Characters the database encoding has no
// equivalent for read as '?'.
text *dai_text_get(const dai_text &field);

// The same as a column value: *isnull is set when the field is empty.
Datum dai_text_datum(const dai_text &field, bool *isnull);

// The field as a C string in the database encoding (palloc'd), "" when empty.
char *dai_text_cstring(const dai_text &field);

}  // namespace dai
