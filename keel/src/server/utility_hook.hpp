// keel's one ProcessUtility hook, and the ALTER SYSTEM check for the
// replication settings keel manages.
#pragma once

namespace keel {

// Postmaster, from _PG_init: installs PreAlterSystem_hook and the
// ProcessUtility hook that serves ALTER SYSTEM and the write fence.
void keel_install_utility_hooks();

}  // namespace keel
