// A leader whose own loop stood still longer than the heartbeat loss time
// (the process was stopped, the machine froze), or that has not heard a
// quorum of its peers for that long (a network cut), may have been replaced
// meanwhile.  It takes no write from then on until its followers are heard
// again still following it; what it decides on hearing them (step down,
// stay) is the node controller's usual work.  The backends' refusal is in
// server/write_fence.
#pragma once

#include "controller/node_controller.hpp"

namespace keel {

// Worker, first thing after each wait: notices a stall and fences.
void nc_fence_after_stall(NodeController *nc);
// The pass, after the state's step (core/controller_pass): a read-write leader that has
// not heard nquorum nodes (itself included) within the heartbeat loss time
// fences; a fresh leader counts its voters for their vote wait and a vote
// window, until they follow it.  Its followers cannot elect another before: they wait the loss
// time, then three heartbeat periods and a random spread, then the
// candidate's whole window, while this node looks at least once a period.
void nc_fence_without_quorum(NodeController *nc);
// Whether this worker started on a writable server whose shared memory the
// postmaster had just reinitialized (the server's own crash restart).
bool nc_started_after_crash_restart();
// Any step out of LEADER_RW (a higher term, a vote given, a lost quorum, an
// offering): no write from that moment, not only from the server's restart
// as a standby, which comes later and may not come at all.
void nc_fence_on_leaving_rw(NodeController *nc);
// The pass, after the quorum check: lifts the fence once the node
// still leads and enough followers were heard since.  One that stepped down
// keeps it until its restart as a standby.
void nc_lift_fence(NodeController *nc);

}  // namespace keel
