// The control segment between the launcher and one retry worker.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "port/atomics.h"
CRV_PG_END

namespace crv::queue {

enum WorkerState : uint32 {
    kWorkerCreated = 0,
    kWorkerRunning = 1,
    kWorkerFinished = 2,  // finishing or finished: start a new one for more work
    kWorkerMoreWork = 3,  // the launcher announced work to a running worker
};

enum WorkerMode : uint32 {
    kModeRecovery = 0,  // recover the waiting rows of the named database
    kModeRetry = 1,     // apply the shared entries of the database with the oid
};

struct RetryWorkerControl {
    char database_name[64];
    pg_atomic_uint32 worker_state;
    Oid database_oid;
    uint32 mode;
};
static_assert(sizeof(RetryWorkerControl) == 76);

}  // namespace crv::queue
