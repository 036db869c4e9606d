// The names and descriptions of the node-error kinds, as keel.error_details()
// and the worker's log show them.
#include "core/node_states.hpp"

namespace keel {

// The kind indexes the table directly, so the entries must keep the order of KeelNodeErrorKind. A
// kind added after WAL_IS_MISSING needs an entry here and in nc_node_error_description, and a
// higher bound in both.
const char *nc_node_error_name(int32_t kind) {
    static const char *const names[] = {"NO_ERROR", "TIMELINE_ERROR", "WALRCV_TIMELINE_ERROR",
                                        "KEEL_CHECKS_ERROR", "WAL_IS_MISSING"};
    return kind >= 0 && kind <= WAL_IS_MISSING ? names[kind] : "UNKNOWN_ERROR";
}

const char *nc_node_error_description(int32_t kind) {
    static const char *const texts[] = {
        "Node is healthy",
        "Timeline divergence detected: current timeline ended before replayLSN, rewind needed",
        "Walreceiver timeline divergence detected",
        "Node was diverged and not ready: rewind was not performed or had failed. Check "
        "rewind_state.",
        "Walreceiver can't get the WAL because it has been deleted"};
    // The range test guards the lookup: 4 gives the last text, -1 and 5 the fallback.
    return kind >= 0 && kind <= WAL_IS_MISSING ? texts[kind] : "Unknown error";
}

}  // namespace keel
