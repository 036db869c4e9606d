// A candidate's bookkeeping, apart from the server: its own vote, the
// request to every peer, its window, and each reply counted once.  The
// controller and the simulator under keel/sim both stand and count through
// these; the term asked for comes from nc_candidacy_term (core/vote.hpp).
#pragma once

#include <cstdint>

#include "core/controller_host.hpp"

namespace keel {

// The node stands for election in `term`: its own vote recorded and counted,
// the request sent to every peer, the window of `window_ms` begun.
void nc_stand(NcHost &host, int32_t term, int64_t window_ms);

// A reply to this node's vote request, counted once per voter and election;
// false when it is not counted (another election, or a repeat).
bool nc_count_vote_reply(NcHost &host, int32_t voter, int32_t term, bool granted);

}  // namespace keel
