// The server's side of a pooled login's start (frontend/wd_login_start.hpp).
#pragma once

struct wd_scheduler;

void wd_login_start_steps_install(wd_scheduler *system);
void wd_login_start_steps_uninstall();
