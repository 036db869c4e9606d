// Transaction callbacks and autonomous-transaction counters as the in-memory
// table extension expects them of its host, built on stock callbacks.
//
// The host numbers transaction events with a start event first: 0 start,
// 1 commit, 2 parallel commit, 3 abort, 4 parallel abort, 5 prepare,
// 6 pre-commit, 7 parallel pre-commit, 8 pre-prepare.  Stock PostgreSQL has
// the same events from commit on, numbered from 0, and no start event.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
CRV_PG_END

namespace crv::host {

enum CrvXactEvent {
    CRV_XACT_EVENT_START = 0,
    CRV_XACT_EVENT_COMMIT = 1,
    CRV_XACT_EVENT_PARALLEL_COMMIT = 2,
    CRV_XACT_EVENT_ABORT = 3,
    CRV_XACT_EVENT_PARALLEL_ABORT = 4,
    CRV_XACT_EVENT_PREPARE = 5,
    CRV_XACT_EVENT_PRE_COMMIT = 6,
    CRV_XACT_EVENT_PARALLEL_PRE_COMMIT = 7,
    CRV_XACT_EVENT_PRE_PREPARE = 8,
};

using CrvXactCallback = void (*)(int event, void *arg);

// The host event number of a stock event.
constexpr int crv_xact_event_from_stock(XactEvent event) { return int(event) + 1; }

// Registers a callback that receives host event numbers.  `level` 3 asks the
// host to report transaction starts as well; stock servers have no start
// callback, and starts matter only around autonomous transactions, which
// stock servers do not have, so no start is ever reported here.
void CrvRegisterXactCallback(CrvXactCallback callback, void *arg, int level);

// Autonomous transactions: stock servers have none, so their maximum number
// and the current nesting depth stay 0.
inline constexpr int MaxATX = 0;
int suspendedXactNum();

}  // namespace crv::host
