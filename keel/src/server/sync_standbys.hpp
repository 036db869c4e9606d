// The synchronous standby list that keel manages for the server.
#pragma once

namespace keel {

// Checks the list (the server's grammar, counts, size) and stores it; the
// server reloads it.  Raises an ERROR for a list it refuses.
bool keel_alter_sync_standbys_list(const char *text);

}  // namespace keel
