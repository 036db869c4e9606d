// Partition routing for crv_autopart: the host's extended routing call, which
// takes one more flag than the stock one ("a row with no partition is not an
// error").
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "executor/execPartition.h"
CRV_PG_END

namespace crv::host {

// Finds (and sets up on first use) the leaf partition of the row in `slot`.
// With missing_ok false a row that fits no partition raises the server's own
// routing error; crv_autopart always passes false.
ResultRelInfo *ExecFindPartitionExtended(ModifyTableState *mtstate,
                                         ResultRelInfo *rootResultRelInfo,
                                         PartitionTupleRouting *proute, TupleTableSlot *slot,
                                         EState *estate, bool missing_ok);

}  // namespace crv::host
