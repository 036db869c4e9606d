// Remote scans of foreign partitions over weft.  postgres_fdw plans the
// scans of quillet partitions as usual; a planner hook puts a WeftScan in
// place of each such ForeignScan, keeping the ForeignScan inside it.  At
// executor start the WeftScan either runs postgres_fdw's remote SQL through
// the transport or, when the transport cannot give the same answer (see
// weft_scan_transport.cpp), runs the kept ForeignScan over libpq.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/execnodes.h"
#include "nodes/plannodes.h"
CRV_PG_END

namespace quillet {

extern const CustomScanMethods weft_scan_plan_methods;

// Planner side: the ForeignScan kept inside a WeftScan plan.
ForeignScan *WeftScanForeignPlan(const CustomScan *plan);
// The WeftScan is its server's only scan in the statement and runs once.
bool WeftScanAloneInPlan(const CustomScan *plan);
void InstallWeftScanPlanner();

// Executor side.
Node *CreateWeftScanState(CustomScan *plan);
// The kept ForeignScan's state when node is a WeftScan running over libpq;
// null otherwise.  It is no child the plan tree shows, so walkers of the
// plan ask for it here.
PlanState *WeftScanLibpqState(CustomScanState *node);

// Why a scan of server by user reading rows of stream_desc with parameters
// param_exprs must stay on libpq in the current transaction; null when the
// transport may serve it.
const char *WeftScanLibpqReason(Oid server, Oid user, TupleDesc stream_desc,
                                const List *param_exprs);
// Tracks writes that went through libpq connections in this transaction.
void InstallWeftScanWriteTracking();

}  // namespace quillet
