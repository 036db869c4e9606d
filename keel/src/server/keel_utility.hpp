// The ALTER SYSTEM check for the replication settings keel manages, and
// ALTER SYSTEM let run from functions.
#pragma once

namespace keel {

void keel_install_alter_system_check();

}  // namespace keel
