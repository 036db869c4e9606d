// What the keel worker hands to the callbacks manager, and the manager to
// each executor, through dynamic shared memory.
#pragma once

#include "host/pg.hpp"

#include "keel_callbacks.hpp"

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

}  // namespace keel
