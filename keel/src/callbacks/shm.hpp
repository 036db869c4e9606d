// What the keel worker hands to the callbacks manager, and the manager to
// each executor, through dynamic shared memory.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "postmaster/bgworker.h"
#include "storage/dsm.h"
CRV_PG_END

#include "callbacks/callbacks.hpp"

namespace keel {

inline constexpr int kKcbNameSize = 256;

struct KcbManagerSegment {
    uint64 count;
    KeelEvent events[FLEXIBLE_ARRAY_MEMBER];
};

inline Size kcb_manager_segment_size(int count) {
    return offsetof(KcbManagerSegment, events) + sizeof(KeelEvent) * static_cast<Size>(count);
}

// One registration as the manager read it.
struct KcbRow {
    int32 event;
    char func[kKcbNameSize];  // the function's qualified name, as registered
    char db[NAMEDATALEN];
    char executor[NAMEDATALEN];
    int32 priority;
};

struct KcbExecutorSegment {
    KcbRow row;
    KeelEvent event;
};

// A dynamic worker of keel's library that connects to a database once the
// server is consistent, never restarts and reports to this process; name
// and type are the caller's.
void kcb_describe_worker(BackgroundWorker *worker, const char *function, dsm_handle handle);

}  // namespace keel
