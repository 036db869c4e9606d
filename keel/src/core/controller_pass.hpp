// One pass of the node controller, apart from the server: the order in which
// a node sends its heartbeat, looks who is online, takes over a higher term,
// answers a vote request, runs its state's step and checks its write fence.
// The host (core/controller_host.hpp) carries each step out over its own
// records.
#pragma once

#include "core/controller_host.hpp"

namespace keel {

// One pass.  A node in error takes its state's step alone: it neither
// adopts terms nor answers votes here, its own step decides.
void nc_run_pass(NcHost &host);

}  // namespace keel
