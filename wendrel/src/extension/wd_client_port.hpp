// A client port of the pooler (wendrel.port, wendrel.p2f_port): its
// listener and its accept loop.  A port another process holds when the
// pooler starts is tried again with a growing delay by a coroutine of the
// system thread, so the pooler comes up once the port is free instead of
// staying down until the server restarts.
#pragma once

#include <atomic>

#include "extension/wd_accept.hpp"

struct wd_guc;
struct wd_io;
struct wd_coroutine;

struct wd_client_port {
    const char *name;  // for log lines: "p2l", "p2f"
    wd_guc *const *address;
    wd_guc *const *port;
    wd_accept_port kind;
    wd_io *listener;
    wd_coroutine *accept;
    std::atomic<bool> accept_running;
    // Set while the accept loop should run (the start-up reached its step).
    bool accept_wanted;
    wd_coroutine *retry;
    std::atomic<bool> retry_running;
    int last_error;  // the OS error of the last failed try, logged once
};

// Opens the listener; a busy port starts the retries and is no failure.
// False for an address that can never be used (logged with `failure`).
bool wd_client_port_open(wd_client_port *port, const char *failure);
// Ends the retries and closes the listener; connections it holds that no
// accept took get the pooler's FATAL 57P03 first.
void wd_client_port_close(wd_client_port *port);
// Starts the accept loop now, or once a retry opened the listener.
bool wd_client_port_start_accept(wd_client_port *port, const char *failure);
// Ends the accept loop and closes the port.
void wd_client_port_stop_accept(wd_client_port *port);

// The delay before retry number `attempt` (1 = the first retry), in seconds.
double wd_client_port_retry_delay(int attempt);
