// The node states and node-error kinds with their names.  The node
// controller moves between them; other server processes read the number it
// published (the query check, the SQL functions), and the hooks that find a
// diverged timeline post an error kind: so they live below all of them.
#pragma once

#include <cstdint>

namespace keel {

enum NcStateId {
    CSTATE_FORMING = 0,
    LEADER_RO = 1,
    LEADER_RW = 2,
    FOLLOWER = 3,
    FOLLOWER_OFFERED = 4,
    CANDIDATE = 5,
    STARTUP = 6,
    NODE_ERROR = 7,
    REFEREE = 8,
    PRESTARTUP = 9,
};
inline constexpr int32_t kNodeStateNone = 10;  // no heartbeat seen yet
inline constexpr int32_t kNodeStateStartup = STARTUP;

// "UNKNOWN" for a number that names no state.
constexpr const char *node_state_name(int32_t number) {
    constexpr const char *names[] = {"CSTATE_FORMING",   "LEADER_RO", "LEADER_RW", "FOLLOWER",
                                     "FOLLOWER_OFFERED", "CANDIDATE", "STARTUP",   "NODE_ERROR",
                                     "REFEREE",          "PRESTARTUP"};
    return number >= CSTATE_FORMING && number <= PRESTARTUP ? names[number] : "UNKNOWN";
}

// Node errors (kinds of KsNodeError).
enum KeelNodeErrorKind {
    NO_ERROR = 0,
    TIMELINE_ERROR = 1,
    WALRCV_TIMELINE_ERROR = 2,
    KEEL_CHECKS_ERROR = 3,
    WAL_IS_MISSING = 4,
};
const char *nc_node_error_name(int32_t kind);
const char *nc_node_error_description(int32_t kind);

}  // namespace keel
