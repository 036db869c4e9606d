// A bound on the hand-shake of an interconnect connection (start-up
// message, authentication, synchronisation): a peer that goes silent in the
// middle would otherwise hold the link's read coroutine for ever.  When the
// time runs out the socket is shut down, so the read it waits in fails and
// the connection is dropped like any lost one.
#pragma once

#include <ev.h>

struct wd_io;
struct wd_scheduler;

struct wd_conn_deadline {
    ev_timer timer;
    wd_scheduler *scheduler;
    int descriptor;
    bool armed;
    bool expired;
};

// Interconnect hand-shakes are bounded by this many seconds (tests shorten it).
double wd_conn_deadline_seconds();
void wd_conn_deadline_set_seconds(double seconds);

// Arms the deadline for the socket on the calling thread's loop.
void wd_conn_deadline_start(wd_conn_deadline *deadline, wd_io *socket);
// The same with a bound of its own, never longer than the hand-shake's.
void wd_conn_deadline_start_within(wd_conn_deadline *deadline, wd_io *socket, double seconds);
void wd_conn_deadline_stop(wd_conn_deadline *deadline);
