// A leader whose own loop stood still longer than the heartbeat loss time
// (the process was stopped, the machine froze) may have been replaced
// meanwhile.  It takes no write from then on until its followers are heard
// again still following it; what it decides on hearing them (step down,
// stay) is the node controller's usual work.
#pragma once

#include "controller/node_controller.hpp"

namespace keel {

// Postmaster: every backend refuses to commit a write while the node is
// fenced, or while its worker has not run for longer than the loss time.
void keel_install_write_fence();
// COMMIT PREPARED commits another transaction's writes from a transaction
// that has none of its own, which the commit check never sees: keel's
// utility hook asks this for it.
void keel_refuse_commit_prepared_if_fenced();
// Worker, first thing after each wait: notices a stall and fences.
void nc_fence_after_stall(NodeController *nc);
// Worker, after the node controller's step: lifts the fence once the node
// still leads and enough followers were heard since.  One that stepped down
// keeps it until its restart as a standby.
void nc_lift_fence(NodeController *nc);

}  // namespace keel
