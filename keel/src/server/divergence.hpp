// Timeline divergence seen by the start-up process or the WAL receiver: kept
// as a node error for the worker, which schedules a rewind.
#pragma once

namespace keel {

void keel_install_divergence_hooks();

}  // namespace keel
