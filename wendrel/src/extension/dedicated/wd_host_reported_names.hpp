// The variable names this layer has reported as SET in this session, so that
// RESET ALL reports only names a tracking can hold instead of every variable
// of the server.
#pragma once

namespace wd_host {

// Keeps a name reported through after_set_session_command_hook (lower case).
void remember_reported_name(const char *name);

// Calls `visit` for every name kept, in no particular order; the visits come
// after the walk, so `visit` may report settings.  Runs in the current
// memory context.
void for_each_reported_name(void (*visit)(const char *name));

}  // namespace wd_host
