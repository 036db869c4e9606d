// A watch on an idle connection, kept by the thread that let it go idle.
//
// An idle server session says nothing until asked: bytes that come while it
// is idle are its last words (a FATAL) or a hang-up.  The releasing
// thread's loop watches its descriptor meanwhile; the first bytes or hang-up
// end the watch from its callback (the watcher stops itself, so a
// level-triggered loop cannot spin on bytes nobody reads).  A user on the
// same thread then asks the watch instead of the kernel whether the
// connection stayed quiet.  The watcher staying started between the reply's
// read and the next query's also keeps the loop from telling the kernel
// about the descriptor again at every transaction.
//
// libev is not thread-safe: only the owning thread starts or stops the
// watcher.  A user on another thread leaves it (it ends by itself at the
// first byte its new user receives); whoever frees the connection first has
// the owner stop it (wd_idle_watch_release); and a thread stops all of its
// watches before its scheduler closes (wd_idle_watch_end_all), so a watch
// never outlives the loop that runs it.
#pragma once

#include <atomic>
#include <ev.h>

#include "collections/wd_list.hpp"

struct wd_scheduler;

struct wd_idle_watch {
    ev_io watcher;   // owner's thread only
    wd_list link{};  // in the owner's idle_watches; owner's thread only
    // The scheduler whose loop runs the watcher, NULL when none does.  Set
    // by the thread that starts it, cleared only by the owner.
    std::atomic<wd_scheduler *> owner{nullptr};
    unsigned since = 0;  // the owner loop's iteration at the last begin
};

void wd_idle_watch_init(wd_idle_watch *watch);

// The connection goes idle on the calling thread: its watch starts here
// (or starts over, when this thread's watch still runs).  Nothing when
// another thread's watch still runs (it ends at the next byte, and the next
// user asks the kernel) or when the caller is no pooler thread.
void wd_idle_watch_begin(wd_idle_watch *watch, int descriptor);

// The connection is taken for use on the calling thread.  True when this
// thread's loop watched it since the last begin, gathered its events at
// least once meanwhile and saw neither bytes nor a hang-up: a close that
// reached the loop before its last gathering is then known.  False when
// nothing is known (the caller asks the kernel).  Ends this thread's watch;
// another thread's stays.
bool wd_idle_watch_end_quiet(wd_idle_watch *watch);

// Before the descriptor closes and the watch's memory goes: the owner
// stops the watcher (the caller moves to the owner's thread for it, so it
// must run in a coroutine when another thread may own the watch).
void wd_idle_watch_release(wd_idle_watch *watch);

// Stops every watch `scheduler` owns; called on its thread as it closes.
void wd_idle_watch_end_all(wd_scheduler *scheduler);
