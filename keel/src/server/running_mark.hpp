// The mark of a data directory that a keel node runs in (running_mark.cpp).
#pragma once

namespace keel {

// At the postmaster's start: refuses a base backup taken while keel ran in
// its source, then marks this data directory as running until the
// postmaster ends.
void keel_check_and_mark_running();

}  // namespace keel
