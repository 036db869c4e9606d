// The order of one controller pass; what each step does is the host's.
#include "core/controller_pass.hpp"

#include "core/node_states.hpp"

namespace keel {

namespace {

void heartbeat_if_due(NcHost &host) {
    if (host.now() >= host.next_heartbeat())
        host.send_heartbeat();
}

// The records first (own heartbeat out, peers online, the highest term),
// then the votes, then the state's step: every decision sees this pass's
// view of the cluster.
void decide(NcHost &host) {
    int32_t state = host.state();
    if (state != NODE_ERROR) {
        heartbeat_if_due(host);
        host.note_online();
        host.adopt_higher_term();
        if (host.stopped())
            return;
        host.before_votes();
        if (host.vote_request_pending())
            host.answer_vote_request();
        if (host.stopped())
            return;
    }
    host.state_step(state);
}

}  // namespace

void nc_run_pass(NcHost &host) {
    switch (host.begin_pass()) {
    case NcPassMode::kHeld: break;
    case NcPassMode::kKeepInTouch:
        heartbeat_if_due(host);
        host.note_online();
        host.end_pass();
        break;
    case NcPassMode::kDecide:
        decide(host);
        host.end_pass();
        break;
    }
    // The fence follows the step's outcome: a leader that stepped down in
    // this pass is no longer judged as one.
    if (!host.stopped())
        host.fence_checks();
}

}  // namespace keel
