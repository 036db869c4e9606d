// The worker's side of the request slots and of the events other processes
// post in the shared state.
#pragma once

namespace keel {

struct NodeController;

// One pass over every waiting request and event.
void check_external_events(NodeController *nc);

}  // namespace keel
