// What a rewind leaves a node as.  The rewind helper writes its verdict for
// the server's next start and the keel worker decides from it whether the
// node is out of service; the simulator under keel/sim takes the same
// decision.
//
// A run that failed before pg_rewind could write anything (the dry run
// failed: its source refused it or could not be reached) left the data
// directory as it was, so the node is what it was before it tried: most
// often a diverged follower, which votes by its WAL like any follower, is
// counted among those that lost the leader, and is rewound by whichever node
// leads next.  Holding it out of service instead would cost the cluster a
// voter exactly when the rewind's source, its leader, is gone.  A run that
// may have written (or left no verdict) holds the node in NODE_ERROR, where
// it neither votes nor stands: its data directory may no longer be usable.
#pragma once

#include <cstdint>

namespace keel {

enum class NcRewindEnd {
    kRewound,          // the node is a copy of its source
    kFailedUnchanged,  // failed before anything in the data directory was written
    kFailedMayHaveWritten,
};

// The verdict file: its first line is "ok" or why the rewind failed; a
// failed run that changed nothing adds this line.
inline constexpr const char *kNcRewindUnchanged = "unchanged";

// The end the verdict file's text tells.  Any other text than those two
// forms, an empty one included, counts as a run that may have written.
NcRewindEnd nc_rewind_end(const char *verdict);

// Whether a node is out of service after a rewind that ended so.
// `in_error`: it was when the rewind began, after an earlier failed run that
// may have changed its data directory; a run that changed nothing leaves
// that as it was.
inline bool nc_out_of_service_after_rewind(NcRewindEnd end, bool in_error) {
    switch (end) {
    case NcRewindEnd::kRewound: return false;
    case NcRewindEnd::kFailedUnchanged: return in_error;
    case NcRewindEnd::kFailedMayHaveWritten: return true;
    }
    return true;
}

// The pause before a failed rewind is tried again, so that a source that
// keeps refusing costs one restart a pause.
inline int64_t nc_rewind_retry_pause(int64_t loss_ms) { return 2 * loss_ms; }

}  // namespace keel
