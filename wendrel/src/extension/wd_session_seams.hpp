// What the client ports need from the session layer, which is not built
// yet: until it is, a connection is accepted and then refused (closed).
#pragma once

struct wd_io;

struct wd_local_frontend_params {
    int mode;
    int algorithm_index;
};

// Creates the client's session and starts it on the current worker thread;
// false when it cannot (the caller closes the connection).
bool wd_local_frontend_start(wd_io *connection, const wd_local_frontend_params *params);

// Index of the load balancer's algorithm for new sessions.
int wd_load_balancer_algorithm_index();
