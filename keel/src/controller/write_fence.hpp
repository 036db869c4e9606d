// A leader whose own loop stood still longer than the heartbeat loss time
// (the process was stopped, the machine froze) may have been replaced
// meanwhile.  It takes no write from then on until its followers are heard
// again still following it; what it decides on hearing them (step down,
// stay) is the node controller's usual work.  The backends' refusal is in
// server/write_fence.
#pragma once

#include "controller/node_controller.hpp"

namespace keel {

// Worker, first thing after each wait: notices a stall and fences.
void nc_fence_after_stall(NodeController *nc);
// Worker, after the node controller's step: lifts the fence once the node
// still leads and enough followers were heard since.  One that stepped down
// keeps it until its restart as a standby.
void nc_lift_fence(NodeController *nc);

}  // namespace keel
