// COPY FROM's and TRUNCATE's writes through postgres_fdw, followed for the
// distributed commit (stock_parts.cpp): neither runs an executor hook that
// would find them.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/parsenodes.h"
CRV_PG_END

namespace quillet::pgfdw {

// Before COPY FROM into `stmt`'s table: the foreign partitions of
// postgres_fdw whose inserts are now followed, held open, to hand to
// CheckCopyWritesFollowed once the COPY has run, or to
// ForgetCopyWritesFollowed when it failed.
List *FollowCopyWrites(const CopyStmt *stmt);
// Closes them; raises when one of them may have written without being noted.
void CheckCopyWritesFollowed(List *followed);
void ForgetCopyWritesFollowed(List *followed);
// Relcache callback: a rebuild of a held partition's entry (InvalidOid:
// of every entry) dropped the followed routine; it is put back.
void KeepCopyWritesFollowed(Oid relid);

// After TRUNCATE ran: the remote transactions postgres_fdw emptied foreign
// partitions in count as written parts.
void FollowTruncateWrites(const TruncateStmt *stmt);

}  // namespace quillet::pgfdw
