// The follower and read-only leader switches over the host.
#include "core/state_switches.hpp"

#include "core/node_states.hpp"
#include "core/term_rules.hpp"

namespace keel {

// Both switches drop the election and set the new state before asking for a demotion, which a
// standby with no promotion triggered is spared.
void nc_switch_to_follower(NcHost &host) {
    host.forget_election();
    host.set_state(FOLLOWER);
    if (nc_demotes(host.in_recovery(), host.promotion_triggered()))
        host.request_demotion();
}

void nc_switch_to_leader_ro(NcHost &host) {
    host.forget_election();
    host.mark_leader_alive();
    host.reload_own_history();
    host.stop_streaming();
    host.set_state(LEADER_RO);
    // A primary is demoted here too, although it now leads.
    if (nc_demotes(host.in_recovery(), host.promotion_triggered()))
        host.request_demotion();
}

}  // namespace keel
