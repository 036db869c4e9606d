// The node controller's state switches that take more than the new state:
// a node that turns follower, or leads read-only anew, forgets its election,
// and its server, if it took or may take writes, restarts as a standby
// (nc_demotes).  The controller and the simulator under keel/sim both switch
// through these.
#pragma once

#include "core/controller_host.hpp"

namespace keel {

void nc_switch_to_follower(NcHost &host);
// The node leads and streams from no one; writes wait for the read-only
// leader's step (nc_leader_ro_step).
void nc_switch_to_leader_ro(NcHost &host);

}  // namespace keel
