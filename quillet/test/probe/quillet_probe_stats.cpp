// Probe entry points into the host's statistics stand-ins: relation
// statistics extraction, and byte counts too large to send in a test.
#include "host/quillet_stats.hpp"

CRV_PG_BEGIN
#include "datatype/timestamp.h"
#include "nodes/pg_list.h"

PGDLLEXPORT Datum extract_relation_statistics(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum add_net_bytes(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(extract_relation_statistics);
PG_FUNCTION_INFO_V1(add_net_bytes);
CRV_PG_END

// How many statistics rows the extraction gives for the relation.
Datum extract_relation_statistics(PG_FUNCTION_ARGS) {
    List *stats = crv::host::ExtractRelationStatistics(PG_GETARG_OID(0), PG_GETARG_BOOL(1),
                                                       PG_GETARG_TIMESTAMPTZ(2));
    int n = list_length(stats);
    list_free_deep(stats);
    PG_RETURN_INT32(n);
}

Datum add_net_bytes(PG_FUNCTION_ARGS) {
    crv::host::pgstat_netusage_add(static_cast<uint64>(PG_GETARG_INT64(0)),
                                   static_cast<uint64>(PG_GETARG_INT64(1)));
    PG_RETURN_VOID();
}
