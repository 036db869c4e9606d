// COPY FROM's writes through postgres_fdw, followed for the distributed
// commit (stock_parts.cpp): COPY runs no executor hook that would find them.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/parsenodes.h"
CRV_PG_END

namespace quillet::pgfdw {

// Before COPY FROM into `stmt`'s table: the foreign partitions of
// postgres_fdw whose inserts are now followed, to hand to
// CheckCopyWritesFollowed once the COPY has run.
List *FollowCopyWrites(const CopyStmt *stmt);
// Raises when one of them may have written without being noted.
void CheckCopyWritesFollowed(List *followed);

}  // namespace quillet::pgfdw
