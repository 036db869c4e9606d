// Recognises the stock server's log messages that stand for the host's
// divergence and WAL-missing signals.  Plain C++: no server headers.
#pragma once

#include <cstdint>

namespace crv::host {

enum class KeelLogEvent {
    kNone,
    kTimelineForked,          // start-up: a new timeline forked before our replay point
    kTimelineNotChild,        // start-up: the requested timeline is not a child of ours
    kPrimaryBehind,           // WAL receiver: the primary's timeline is behind ours
    kStartPointNotInHistory,  // WAL receiver: our start point is not in the primary's history
    kWalMissing,              // WAL receiver: the WAL it needs was removed on the primary
};

struct KeelLogMatch {
    KeelLogEvent event;
    uint32_t tli_a;  // our timeline
    uint32_t tli_b;  // the other timeline
    uint64_t lsn_a;  // our position
    uint64_t lsn_b;  // the fork point, when the message gives it
};

// detail may be null.  False (event kNone) for every other message.
bool keel_match_log_message(const char *message, const char *detail, KeelLogMatch *out);

}  // namespace crv::host
