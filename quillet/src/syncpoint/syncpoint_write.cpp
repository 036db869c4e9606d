// The SQL function that writes a syncpoint record, standing in for the
// host's pg_write_syncpoint (see docs/host-stand-ins.md): a superuser gives
// the CSN, the timestamp and one (rgid, lsn) entry per replication group.
#include "quillet.hpp"
#include "ddl/routing.hpp"
#include "host/quillet_syncpoint.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "tcop/utility.h"
#include "utils/array.h"
#include "utils/lsyscache.h"
#include "utils/pg_lsn.h"
#include "utils/timestamp.h"

PGDLLEXPORT Datum pg_write_syncpoint(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(pg_write_syncpoint);
CRV_PG_END

namespace quillet {

namespace {

using crv::host::SyncpointRecordEntry;

// One entry from a quillet.rgidlsn value; both fields must be set.
SyncpointRecordEntry entry_of(HeapTupleHeader row) {
    bool rgid_null, lsn_null;
    Datum rgid = GetAttributeByNum(row, 1, &rgid_null);
    Datum lsn = GetAttributeByNum(row, 2, &lsn_null);
    if (rgid_null || lsn_null)
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("syncpoint entries must have both rgid and lsn")));
    return SyncpointRecordEntry{DatumGetInt32(rgid), 0, DatumGetLSN(lsn)};
}

}  // namespace

}  // namespace quillet

using namespace quillet;

Datum pg_write_syncpoint(PG_FUNCTION_ARGS) {
    for (int i = 0; i < 3; i++)
        sanitize_param(fcinfo, i);
    if (!superuser())
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("must be superuser to write a syncpoint")));
    PreventCommandDuringRecovery("pg_write_syncpoint()");
    int64 csn = PG_GETARG_INT64(0);
    TimestampTz timestamp = PG_GETARG_TIMESTAMPTZ(1);
    ArrayType *array = PG_GETARG_ARRAYTYPE_P(2);
    // A reader prints the CSN unsigned and the timestamp as a finite time.
    if (csn < 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("syncpoint csn must not be negative")));
    if (TIMESTAMP_NOT_FINITE(timestamp))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                        errmsg("syncpoint timestamp must be finite")));
    if (ARR_NDIM(array) > 1)
        ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                        errmsg("syncpoint entries must be a one-dimensional array")));
    Datum *rows;
    bool *nulls;
    int count;
    int16 typlen;
    bool typbyval;
    char typalign;
    get_typlenbyvalalign(ARR_ELEMTYPE(array), &typlen, &typbyval, &typalign);
    deconstruct_array(array, ARR_ELEMTYPE(array), typlen, typbyval, typalign, &rows, &nulls,
                      &count);
    auto *entries = static_cast<SyncpointRecordEntry *>(
        palloc0(sizeof(SyncpointRecordEntry) * static_cast<size_t>(count > 0 ? count : 1)));
    for (int i = 0; i < count; i++) {
        if (nulls[i])
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("syncpoint entries must not be NULL")));
        entries[i] = entry_of(DatumGetHeapTupleHeader(rows[i]));
    }
    XLogRecPtr at =
        crv::host::WriteSyncpointRecord(static_cast<uint64>(csn), timestamp, entries, count);
    PG_RETURN_LSN(at);
}
