// Installing the hooks that turn what a backend does into audit events.
#pragma once

namespace crvaudit {

// Executor start, per-relation permission records, function execution.
void install_exec_capture();
// Utility statements, before and after they run.
void install_utility_capture();
// Logins and the end of sessions.
void install_session_capture();

}  // namespace crvaudit
