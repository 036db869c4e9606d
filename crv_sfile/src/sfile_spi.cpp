/*
 * Runs parameterised statements through SPI and turns columns of the result into C values. The
 * readers take rows from the global SPI_tuptable, so a result must be read before the next
 * statement replaces it.
 */
#include "sfile_spi.hpp"

CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace crv::sfile {

uint64 spi_run(const char *sql, int nargs, const Oid *types, const Datum *values, bool read_only,
               long limit) {
    // Without a null array each parameter counts as non-null. A limit of 0 means no limit.
    int rc = SPI_execute_with_args(sql, nargs, const_cast<Oid *>(types),
                                   const_cast<Datum *>(values), nullptr, read_only, limit);
    if (rc < 0)
        elog(ERROR, "SPI failed (%s) for: %s", SPI_result_code_string(rc), sql);
    return SPI_processed;
}

Datum spi_value(uint64 row, int col, bool *isnull) {
    return SPI_getbinval(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, col, isnull);
}

// Null reads as 0. The column may be int2, int4 or int8; other types would be misread as int8.
int64 spi_int64(uint64 row, int col) {
    bool isnull;
    Datum d = spi_value(row, col, &isnull);
    if (isnull)
        return 0;
    Oid type = SPI_gettypeid(SPI_tuptable->tupdesc, col);
    if (type == INT2OID)
        return DatumGetInt16(d);
    if (type == INT4OID)
        return DatumGetInt32(d);
    return DatumGetInt64(d);
}

char *spi_text_copy(uint64 row, int col) {
    bool isnull;
    Datum d = spi_value(row, col, &isnull);
    if (isnull)
        return nullptr;
    char *s = TextDatumGetCString(d);
    // SPI_palloc puts the copy where it survives SPI_finish, unlike s.
    char *out = static_cast<char *>(SPI_palloc(strlen(s) + 1));
    strcpy(out, s);
    return out;
}

Oid storage_relid(const char *name) {
    Oid nsp = get_namespace_oid(kSchema, false);
    Oid relid = get_relname_relid(name, nsp);
    if (!OidIsValid(relid))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("relation \"%s.%s\" does not exist", kSchema, name)));
    return relid;
}

}  // namespace crv::sfile
