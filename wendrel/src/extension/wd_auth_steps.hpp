// The server's side of client authentication: HBA rules, roles and their
// passwords, looked up on the system thread for wd_auth.
#pragma once

struct wd_scheduler;

// Installs the steps with the system thread's scheduler; reads the server's
// mock authentication nonce and authentication_timeout.  On the host thread.
bool wd_auth_steps_install(wd_scheduler *system);
void wd_auth_steps_uninstall();
