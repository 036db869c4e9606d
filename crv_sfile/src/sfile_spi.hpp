// Small helpers around SPI for the storage tables.  Every statement is
// parameterised; table names come only from the library's own identities.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "executor/spi.h"
CRV_PG_END

namespace crv::sfile {

inline constexpr const char *kSchema = "crv_sfile_data";

// Runs `sql` with parameters; raises on failure.  Returns SPI_processed.
uint64 spi_run(const char *sql, int nargs, const Oid *types, const Datum *values, bool read_only,
               long limit = 0);

// Column `col` (1-based) of row `row` of the last result; `isnull` set.
Datum spi_value(uint64 row, int col, bool *isnull);
int64 spi_int64(uint64 row, int col);
// Text of a column copied into the caller's (upper) memory context, or nullptr.
char *spi_text_copy(uint64 row, int col);

// Relation id of a storage table or index of the library's schema.
Oid storage_relid(const char *name);

}  // namespace crv::sfile
