// Limit pushdown below appends of foreign partitions (see limit_pushdown.cpp).
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/pathnodes.h"
#include "optimizer/planner.h"
CRV_PG_END

namespace quillet {

// The final-stage hook: rebuilds Limit paths over appends of postgres_fdw
// partitions so that each such partition carries the limit to its server.
void QletCreateUpperPathsHook(PlannerInfo *root, UpperRelationKind stage, RelOptInfo *input_rel,
                              RelOptInfo *output_rel, void *extra);

// True when every postgres_fdw child's path keys contain the append's (and
// equal the sort path keys, when given), and there is at least one such
// child; false at once for a child that is an upper relation.
bool CanPushLimitThroughAppend(List **append_pathkeys, List *subpaths, List *sort_pathkeys);

// The children, with each postgres_fdw child replaced by its wrapper's
// final-stage path when the wrapper makes exactly one.
List *create_limited_subpaths(PlannerInfo *root, List *subpaths, void *extra);

// The Limit path rebuilt over the new append (and Sort, IncrementalSort,
// LockRows as they were).
Path *create_modified_limited_append(PlannerInfo *root, RelOptInfo *output_rel, LimitPath *limit,
                                     void *extra);

}  // namespace quillet
