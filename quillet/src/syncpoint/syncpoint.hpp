// Syncpoints as a server in recovery finds them in its WAL.
#pragma once

#include "quillet.hpp"

CRV_PG_BEGIN
#include "access/xlogdefs.h"
#include "datatype/timestamp.h"
CRV_PG_END

namespace quillet {

struct RgidLsn {
    int32 rgid;
    uint64 lsn;
};

struct Syncpoint {
    uint64 csn;
    TimestampTz timestamp;
    int32 num_repgroups;
    RgidLsn *repgroups;  // num_repgroups entries
};

// The latest syncpoint ahead of the replay position for this group (palloc'd),
// or null.  Waits while the next WAL segment is missing and nothing is found.
Syncpoint *GetSyncpoint();

}  // namespace quillet
