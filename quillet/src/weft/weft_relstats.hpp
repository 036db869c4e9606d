// Relation statistics over the transport: fetching a relation's planner
// statistics from the node of a foreign server, and storing statistics on
// a relation of another node.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/tupdesc.h"
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
CRV_PG_END

namespace quillet {

// The row form statistics travel in: the host's relation-statistics row
// (here the form of pg_statistic's rows).
TupleDesc MakeRelStatAttrTupleDesc();

// Heap tuple copies in the caller's context, possibly none.
List *WeftGetRelationStats(Oid server, const char *nspname, const char *relname, int64 option);
// Stores the tuples on the relation of the group's node; retries while that
// node finds the relation locked, a bounded number of times.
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

// How many times a set request is tried while the remote relation is locked.
inline constexpr int SET_RELATION_STATS_TRIES = 10;

}  // namespace quillet
