// The time a client has to finish authenticating.  When it runs out the
// client's coroutine is cancelled, so every read it waits in returns and
// the connection is dropped.  The clock stops while the coroutine is away
// on the system thread: the timer belongs to this thread's loop.
#pragma once

#include <ev.h>

struct wd_coroutine;
struct wd_scheduler;

struct wd_auth_deadline {
    ev_timer timer;
    wd_coroutine *coroutine;
    wd_scheduler *scheduler;
    double left;
    bool armed;
    bool expired;
};

// seconds <= 0: no deadline.
void wd_auth_deadline_start(wd_auth_deadline *deadline, double seconds);
void wd_auth_deadline_pause(wd_auth_deadline *deadline);
void wd_auth_deadline_resume(wd_auth_deadline *deadline);
void wd_auth_deadline_stop(wd_auth_deadline *deadline);
