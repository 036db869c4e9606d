// The accept loops of the client ports: one coroutine per listener on the
// system thread hands each connection to the worker pool, whose worker
// thread runs the port's handler.
#pragma once

#include <atomic>

struct wd_io;
struct wd_coroutine;

enum wd_accept_port : int {
    WD_ACCEPT_P2L = 0,    // proxy to leader
    WD_ACCEPT_P2F = 1,    // proxy to follower
    WD_ACCEPT_REDIS = 2,  // CacheDB clients
};

// Starts the loop's coroutine, stores it and sets the running flag.
bool wd_accept_start(wd_io *listener, wd_accept_port port, wd_coroutine **coroutine,
                     std::atomic<bool> *running);
// Cancels the coroutine and waits until its loop has ended.
void wd_accept_stop(wd_coroutine **coroutine, std::atomic<bool> *running);
