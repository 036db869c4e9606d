// One remote snapshot per server and user for the local transaction.  Over
// libpq, postgres_fdw reads each server in one remote repeatable-read (or
// serializable) transaction that lasts as long as the local one, so every
// scan of that server in the local transaction sees one snapshot.  A scan
// over weft that is not its transaction's only access to the server reads
// with that same snapshot: it is exported once from postgres_fdw's remote
// transaction and the serving worker imports it, while postgres_fdw keeps
// the exporting transaction open and ends it with the local one.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/execnodes.h"
#include "nodes/plannodes.h"
CRV_PG_END

namespace quillet {

// The exported snapshot the transport's requests to server for user carry
// in this transaction; null when none was taken.
const char *WeftScanSnapshotOf(Oid server, Oid user);

// Whether a scan that is the only one of its server in its statement and is
// never scanned again (alone_in_plan) is also its transaction's only access
// to the server: then it may read with a snapshot of its own.  Only a
// statement of a simple Query can know that; over the extended protocol
// every statement of an implicit transaction shares the snapshot.
bool WeftScanReadsAlone(bool alone_in_plan);

// Why the scan kept (postgres_fdw's plan) for user cannot share
// postgres_fdw's snapshot (null when it can).  With take, the snapshot is
// exported when not yet taken, through a state of the kept scan begun in
// estate (which opens postgres_fdw's connection and remote transaction).
const char *WeftScanShareSnapshot(ForeignScan *kept, Oid user, EState *estate, bool take);

// A statement or utility command starts in this transaction; EXPLAIN and
// EXECUTE are not counted apart from the statement they run (false), but
// an EXECUTE that computes parameters is.
bool WeftScanCountStatement(const Node *utility);
// A counted utility command starts running (runs) or ends, normally or not.
void WeftScanUtilityRuns(bool runs);
// The transaction ended: its snapshots and statements are forgotten.
void WeftScanForgetSnapshots();

}  // namespace quillet
