// The log of interconnect hand-shakes not yet proven.  Anybody who reaches
// the interconnect port can open connections by the thousand, and each one
// refused would write several lines (its start-up, its authentication, the
// reason it was turned away): a stranger in a loop would fill the disk of
// the server log.  So what a hand-shake's coroutine logs before its proof is
// held.  A proven hand-shake writes its lines as they came; refusals are
// written at most once a second: the first after a quiet second in full,
// the others as a count with the last one's reason.  All on the
// interconnector thread.
#pragma once

#include <ev.h>
#include <stddef.h>
#include <stdint.h>

#include "collections/wd_list.hpp"

struct wd_coroutine;

// A hand-shake's lines kept for writing them out (more are counted only:
// a real peer's hand-shake logs a handful) and their length cut.
constexpr uint32_t WD_HANDSHAKE_LOG_KEPT = 8;
constexpr size_t WD_HANDSHAKE_LOG_LINE = 256;

struct wd_handshake_log {
    wd_list node;  // in the thread's list while it holds
    wd_coroutine *coroutine;
    uint32_t held;  // lines taken, kept or not
    int levels[WD_HANDSHAKE_LOG_KEPT];
    char lines[WD_HANDSHAKE_LOG_KEPT][WD_HANDSHAKE_LOG_LINE];
    // The first warning or error: why it was refused.
    char reason[WD_HANDSHAKE_LOG_LINE];
};

struct wd_refusal_log {
    ev_timer timer;
    struct ev_loop *loop;  // non-null while the timer is armed
    double written_at;     // when a refusal was last written (0: never)
    uint64_t counted;      // refusals since, not written yet
    char last[WD_HANDSHAKE_LOG_LINE];
};

// Lines logged by the calling coroutine are held from now on.
void wd_handshake_log_hold(wd_handshake_log *log);
// A proven hand-shake: writes what was held and stops holding.
void wd_handshake_log_release(wd_handshake_log *log);
// Adds a line to a held log from outside its coroutine (why it is dropped).
void wd_handshake_log_add(wd_handshake_log *log, int level, const char *text);
// A refused hand-shake: stops holding, and its lines are written or counted.
void wd_handshake_log_refused(wd_handshake_log *log, wd_refusal_log *refusals);

// A refusal that held no log (a connection turned away at the accept).
void wd_refusal_log_note(wd_refusal_log *refusals, int level, const char *text);
// Writes the count still pending and stops the timer (the server stops).
void wd_refusal_log_flush(wd_refusal_log *refusals);
