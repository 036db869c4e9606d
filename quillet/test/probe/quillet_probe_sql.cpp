// Test-only entry points into the SQL runner and the connection layer.
#include "quillet.hpp"
#include "host/quillet_host.hpp"
#include "catalog/meta.hpp"
#include "compress/compress.hpp"
#include "subparts/fn_expr.hpp"
#include "pgfdw/pgfdw.hpp"
#include "sql_runner/sql.hpp"

// Lets SQL call C++ internals directly: statement execution, broadcast, COPY, coordinator lookup,
// settings, two-phase identifiers and compression. The macro declares and registers a symbol here,
// and the definition further down unpacks the arguments, calls the library and turns the outcome
// into a Datum. Nothing is kept between calls in this code, so the probes need no particular order
// among themselves.
CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/reloptions.h"
#include "access/xact.h"
#include "catalog/pg_type.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"

#define PROBE(name)                           \
    PGDLLEXPORT Datum name(PG_FUNCTION_ARGS); \
    PG_FUNCTION_INFO_V1(name)

PROBE(ex);
PROBE(ex_rows);
PROBE(bcst);
PROBE(bcst_rows);
PROBE(ex_wait_async);
PROBE(ex_copy);
PROBE(ex_server_opts);
PROBE(is_coordinator);
PROBE(coordinator_rgid);
PROBE(alter_system);
PROBE(repgroup_connections);
PROBE(parse_gid);
PROBE(twophase_gid);
PROBE(get_compressor);
PROBE(compress_roundtrip);
PROBE(arg_typmod);
CRV_PG_END

#include <cstring>

using namespace quillet;

namespace {

// Gives a NUL-terminated palloc'd copy. The argument must not be SQL NULL, so callers that accept
// NULL test PG_ARGISNULL first.
char *arg_text(FunctionCallInfo fcinfo, int n) { return text_to_cstring(PG_GETARG_TEXT_PP(n)); }

// "name=value" texts, as the catalog keeps options.
List *option_list(FunctionCallInfo fcinfo, int n) {
    // Each text is split at its first equals sign into a DefElem; one without the sign gets a null
    // value.
    return untransformRelOptions(PG_GETARG_DATUM(n));
}

}  // namespace

// Passes no call info, so the callee has no route for returning rows; ex_rows makes the same call
// with it.
Datum ex(PG_FUNCTION_ARGS) {
    Ex(nullptr, PG_GETARG_INT32(0), arg_text(fcinfo, 1), PG_GETARG_INT32(2));
    PG_RETURN_VOID();
}

Datum ex_rows(PG_FUNCTION_ARGS) {
    Ex(fcinfo, PG_GETARG_INT32(0), arg_text(fcinfo, 1), PG_GETARG_INT32(2));
    return static_cast<Datum>(0);
}

Datum bcst(PG_FUNCTION_ARGS) {
    Bcst(nullptr, arg_text(fcinfo, 0), PG_GETARG_INT32(1));
    PG_RETURN_VOID();
}

Datum bcst_rows(PG_FUNCTION_ARGS) {
    Bcst(fcinfo, arg_text(fcinfo, 0), PG_GETARG_INT32(1));
    return static_cast<Datum>(0);
}

Datum ex_wait_async(PG_FUNCTION_ARGS) {
    ExWaitAsync(PG_GETARG_INT32(0));
    PG_RETURN_VOID();
}

Datum ex_copy(PG_FUNCTION_ARGS) {
    text *data = PG_GETARG_TEXT_PP(2);
    // The argument may carry a one-byte varlena header and has no terminator, so the ANY macros
    // find the bytes and the length travels separately.
    ExCopyCommand(PG_GETARG_INT32(0), arg_text(fcinfo, 1), VARDATA_ANY(data),
                  static_cast<int>(VARSIZE_ANY_EXHDR(data)));
    PG_RETURN_VOID();
}

Datum ex_server_opts(PG_FUNCTION_ARGS) {
    ExPgServerOpts(fcinfo, option_list(fcinfo, 0), option_list(fcinfo, 1), arg_text(fcinfo, 2),
                   BCST_RETURN_ROWS | BCST_NON_TRANSACTIONAL);
    return static_cast<Datum>(0);
}

Datum is_coordinator(PG_FUNCTION_ARGS) { PG_RETURN_BOOL(IsCoordinator()); }

Datum coordinator_rgid(PG_FUNCTION_ARGS) { PG_RETURN_INT32(GetCoordinatorRgid()); }

// Either argument may be NULL and is passed on as nullptr, which works only if the SQL declaration
// is not STRICT.
Datum alter_system(PG_FUNCTION_ARGS) {
    AlterSystem(PG_ARGISNULL(0) ? nullptr : arg_text(fcinfo, 0),
                PG_ARGISNULL(1) ? nullptr : arg_text(fcinfo, 1));
    PG_RETURN_VOID();
}

// One element per group: whether a connection came back for it.
Datum repgroup_connections(PG_FUNCTION_ARGS) {
    List *conns = GetRepgroupConnections();
    int n = list_length(conns);
    // The spare slot keeps the request above zero bytes for an empty list, which then yields an
    // empty array, not NULL.
    Datum *items = static_cast<Datum *>(palloc(sizeof(Datum) * (n + 1)));
    for (int i = 0; i < n; i++)
        items[i] = BoolGetDatum(list_nth(conns, i) != nullptr);
    PG_RETURN_ARRAYTYPE_P(construct_array(items, n, BOOLOID, 1, true, TYPALIGN_CHAR));
}

// {coordinator rgid, transaction id}, or NULL when the text is no identifier.
Datum parse_gid(PG_FUNCTION_ARGS) {
    int rgid;
    uint64 xid;
    if (!ParseTwophaseGid(arg_text(fcinfo, 0), &rgid, &xid))
        PG_RETURN_NULL();
    // SQL has no unsigned bigint, so an id of 2^63 or more shows as negative: 2^64-1 reads as -1.
    Datum items[2] = {Int64GetDatum(rgid), Int64GetDatum(static_cast<int64>(xid))};
    PG_RETURN_ARRAYTYPE_P(construct_array_builtin(items, 2, INT8OID));
}

Datum twophase_gid(PG_FUNCTION_ARGS) {
    // The WAL position is read before GetTopFullTransactionId, which assigns a transaction id if
    // there is none yet.
    GidOrigin origin = CurrentGidOrigin(GetXLogInsertRecPtr(), false);
    PG_RETURN_TEXT_P(
        cstring_to_text(pgfdw_make_twophase_gid(GetTopFullTransactionId(), origin, 0, 0)));
}

Datum get_compressor(PG_FUNCTION_ARGS) {
    PG_RETURN_INT32(qlet_get_compressor(PG_ARGISNULL(0) ? nullptr : arg_text(fcinfo, 0)));
}

// {compressed size, decompressed size, 1 when the bytes came back}; the
// compressed form gets `room` bytes.
Datum compress_roundtrip(PG_FUNCTION_ARGS) {
    bytea *data = PG_GETARG_BYTEA_PP(0);
    int algorithm = PG_GETARG_INT32(1);
    size_t room = static_cast<size_t>(PG_GETARG_INT32(2));
    size_t len = VARSIZE_ANY_EXHDR(data);
    char *packed = static_cast<char *>(palloc(room + 1));
    char *unpacked = static_cast<char *>(palloc(len + 1));
    int64 packed_size = qlet_compress(packed, room, VARDATA_ANY(data), len, algorithm);
    int64 unpacked_size = -1;
    bool same = false;
    // A size of zero or less skips decompression and is returned as it is, followed by -1 and 0.
    // When 100 bytes pack into 40 and return intact, the result is {40, 100, 1}. Sizes are
    // compared first, so memcmp reads only bytes that decompression reported as written.
    if (packed_size > 0) {
        unpacked_size =
            qlet_decompress(unpacked, len, packed, static_cast<size_t>(packed_size), algorithm);
        same = unpacked_size == static_cast<int64>(len) &&
               memcmp(unpacked, VARDATA_ANY(data), len) == 0;
    }
    Datum items[3] = {Int64GetDatum(packed_size), Int64GetDatum(unpacked_size),
                      Int64GetDatum(same ? 1 : 0)};
    PG_RETURN_ARRAYTYPE_P(construct_array_builtin(items, 3, INT8OID));
}

Datum arg_typmod(PG_FUNCTION_ARGS) {
    // A typmod is not part of the value, so the lookup gets the call's flinfo and the argument
    // number held in the second argument.
    PG_RETURN_INT32(GetFnExprArgTypmod(fcinfo->flinfo, PG_GETARG_INT32(1)));
}
