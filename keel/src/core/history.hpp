// Whether a follower may stream from its replication source: its timeline
// history (newest first) is compared with the one the source reports in its
// heartbeats.  A follower that went past the point where the source left a
// common timeline holds WAL the source never had and must be rewound first.
#pragma once

#include <cstdint>

#include "core/protocol_codec.hpp"

namespace keel {

enum class NcHistoryVerdict {
    kStream,
    kEmpty,           // a history is missing: nothing to compare
    kSourceOlder,     // the source's newest timeline is older than the own
    kAheadOnSameTli,  // same timeline, but the own LSN is past the source's
    kNoCommonTli,     // the own newest timeline is not in the source's history
    kPastForkPoint,   // the source left the own timeline before the own LSN
    kEntriesDiffer,   // a shared timeline begins or ends elsewhere
};

struct NcHistoryCheck {
    NcHistoryVerdict verdict;
    uint32_t own_tli;  // newest timelines compared
    uint32_t source_tli;
    uint32_t diverged_tli;  // the timeline where they part (kAheadOnSameTli, kPastForkPoint)
    uint64_t source_lsn;    // kAheadOnSameTli: source's current LSN; kPastForkPoint: its fork point
    int own_index;          // kEntriesDiffer: the entries that differ
    int source_index;
};

// own_lsn and source_lsn are the current positions the two nodes report;
// own_position_tli is the timeline the own position lies on (0: unknown).  A
// follower may already hold the history file of a newer timeline that its
// own WAL went past the start of: that is divergence too.
NcHistoryCheck nc_can_start_replication(const KcpTimelineEntry *own, int nown, uint64_t own_lsn,
                                        uint32_t own_position_tli, const KcpTimelineEntry *source,
                                        int nsource, uint64_t source_lsn);

// The entries of a full history (newest first) that a comparison from lsn
// needs: from the newest down to one entry before the timeline holding lsn.
int nc_history_entries_for(const KcpTimelineEntry *history, int n, uint64_t lsn);

}  // namespace keel
