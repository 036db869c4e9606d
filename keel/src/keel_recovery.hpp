// Start as a replica: the signal file that keeps a keel node in recovery
// until keel promotes it.
#pragma once

namespace keel {

void pg_create_signal_file();
void pg_start_pg_as_replica();

}  // namespace keel
