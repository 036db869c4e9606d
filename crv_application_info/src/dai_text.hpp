// Reading and writing the fixed-size text fields of the shared records.
#pragma once

#include "dai_shmem.hpp"

namespace dai {

// Stores len bytes of data (server encoding) into field, cut to kTextMax
// bytes at a character boundary.  Makes no server call that can fail, so it
// may run inside a critical section or under a record lock.
void dai_text_set(dai_text *field, const char *data, int len);

// The same for a text argument; NULL stores an empty text.
void dai_text_set_text(dai_text *field, const text *value);

// The field as a text value (palloc'd), or NULL when it is empty or was never
// written.
text *dai_text_get(const dai_text &field);

// The same as a column value: *isnull is set when the field is empty.
Datum dai_text_datum(const dai_text &field, bool *isnull);

// The field as a C string (palloc'd), "" when empty.
char *dai_text_cstring(const dai_text &field);

}  // namespace dai
