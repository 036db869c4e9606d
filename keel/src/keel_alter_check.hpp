// The ALTER SYSTEM check for the replication settings keel manages.
#pragma once

namespace keel {

void keel_install_alter_system_check();

}  // namespace keel
