// Relation statistics over the transport: fetching a relation's planner
// statistics from the node of a foreign server, and storing statistics on
// a relation of another node.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/tupdesc.h"
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
#include "utils/relcache.h"
CRV_PG_END

namespace quillet {

// The row form statistics travel in: the host's relation-statistics row
// (here the form of pg_statistic's rows).
TupleDesc MakeRelStatAttrTupleDesc();

// Heap tuple copies in the caller's context, possibly none.
List *WeftGetRelationStats(Oid server, const char *nspname, const char *relname, int64 option);
// Stores the tuples (rows of pg_statistic of a local relation) on the
// relation of the group's node; retries while that node finds the relation
// locked, a bounded number of times.  The two relations have the same live
// columns in the same order, but dropped columns may leave different gaps in
// their attribute numbers: the rows travel with the column's position among
// the live columns in staattnum (the tuples are renumbered in place).  Rows
// that name a type, operator or collation created on this node (whose object
// id means something else there) are not sent.
void WeftSetRelationStats(Oid server, const char *nspname, const char *relname,
                          const char *attrs_definition, List *tuples);

struct SetRelationStatsRequest {
    char *nspname;
    char *relname;
    char *attrs_definition;
    char *username;
    List *tuples;
};
// The executor worker's reader of a set request: the body's strings, then
// the announced number of tuples from the request's own stream.
SetRelationStatsRequest *WeftReadSetRelationStatsRequest(StringInfo body, uint32 channel);

// The attribute number of the live column at `position` (from 1) of the
// relation; InvalidAttrNumber when it has fewer live columns.
AttrNumber AttnumOfLivePosition(Relation rel, int position);

// How many times a set request is tried while the remote relation is locked.
inline constexpr int SET_RELATION_STATS_TRIES = 10;

}  // namespace quillet
