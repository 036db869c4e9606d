// SQL functions of the transport for tests and benchmarks.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/procnumber.h"

PGDLLEXPORT Datum get_backend_id(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(get_backend_id);
CRV_PG_END

// The slot index and transport id of this process.
Datum get_backend_id(PG_FUNCTION_ARGS) { PG_RETURN_INT32(MyProcNumber); }
