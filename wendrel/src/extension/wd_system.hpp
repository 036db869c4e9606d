// The system thread "wendrel": its states and its main coroutine's body.
#pragma once

enum wd_system_states : int {
    WD_SYSTEM_STARTING = 0,     // the steps are to be run
    WD_SYSTEM_RUNNING = 1,      // all steps done
    WD_SYSTEM_STOPPING = 2,     // wendrel.enabled was turned off
    WD_SYSTEM_DISABLED = 3,     // steps undone, waiting to be enabled
    WD_SYSTEM_FAILED = 4,       // start-up of the thread or of the steps failed
    WD_SYSTEM_INTERRUPTED = 5,  // SIGINT, SIGQUIT or SIGTERM
    WD_SYSTEM_POSTMASTER_DEAD = 6,
};

void wd_system_main(void *argument);
int wd_system_state();
// The signal that stopped the pooler, -1 before one arrived.
int wd_system_stop_signal();
