// The session's variables that do not hold their built-in default, found
// without sorting every variable of the server.
#pragma once

struct config_generic;

namespace wd_host {

// Calls `visit` for every variable whose source is not the built-in default,
// in no particular order; the visits come after the walk, so `visit` may
// change settings.  Runs in the current memory context.
void for_each_non_default_setting(void (*visit)(config_generic *variable));

}  // namespace wd_host
