// Held hand-shake lines and the once-a-second writing of refusals.  The
// holding coroutines are found through the logger's filter of this thread:
// a line is taken when the coroutine logging it is one of them.
#include "interconnect/wd_handshake_log.hpp"

#include <stdio.h>
#include <string.h>

#include "coroutines/wd_scheduler.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_current.hpp"
#include "utils/wd_time.hpp"

namespace {

// Refusals are written at most this often.
constexpr double k_period = 1.0;

thread_local wd_list t_holding = {nullptr, nullptr};

// A list head must point at itself, which a constant initialiser cannot express for a
// thread-local; a null `next` marks the thread's first use.
wd_list *internal__holding() {
    if (!t_holding.next)
        wd_list_init(&t_holding);
    return &t_holding;
}

// `held` grows past the array's size on purpose, so that the writer can tell how many lines were
// left out. The reason is saved apart from the lines, so a warning that comes after the eighth
// line is still known.
void internal__keep(wd_handshake_log *log, int level, const char *text) {
    if (level >= WD_LOG_WARNING && log->reason[0] == '\0')
        snprintf(log->reason, sizeof log->reason, "%s", text);
    if (log->held < WD_HANDSHAKE_LOG_KEPT) {
        log->levels[log->held] = level;
        snprintf(log->lines[log->held], sizeof log->lines[0], "%s", text);
    }
    ++log->held;
}

// The logger's filter: true means the line was taken, false lets it go on to the log. Coroutines
// are compared, so other coroutines of the same thread log as usual.
bool internal__take(int level, const char *text) {
    wd_list *holding = internal__holding();
    wd_coroutine *current = wd_coroutine_current();
    for (wd_list *node = holding->next; node != holding; node = node->next) {
        auto *log = wd_container_of(node, wd_handshake_log, node);
        if (log->coroutine != current)
            continue;
        internal__keep(log, level, text);
        return true;
    }
    return false;
}

// Both ways out call this before writing: once the node is off the list, internal__take no longer
// finds this log and cannot take its own lines back while they are written.
void internal__stop_holding(wd_handshake_log *log) {
    if (log->coroutine)
        wd_list_pop(&log->node);
    log->coroutine = nullptr;
}

// With 11 lines held, the first 8 are written and the closing line reports 3 more.
void internal__write_lines(const wd_handshake_log *log) {
    uint32_t kept = log->held < WD_HANDSHAKE_LOG_KEPT ? log->held : WD_HANDSHAKE_LOG_KEPT;
    for (uint32_t i = 0; i < kept; ++i)
        wd_log_impl(log->levels[i], "%s", log->lines[i]);
    if (log->held > kept)
        wd_log_info("[wendrel server] %u more lines of this hand-shake not written",
                    log->held - kept);
}

void internal__write_count(wd_refusal_log *refusals) {
    if (refusals->counted == 0)
        return;
    double now = wd_time_now();
    wd_log_warning(
        "[wendrel server] %llu more connections refused before their proof in the last %.1f s, "
        "the last: %s",
        (unsigned long long)refusals->counted, now - refusals->written_at, refusals->last);
    refusals->counted = 0;
    // The count line starts a new period too, so a refusal within the next second is counted
    // again, not written in full.
    refusals->written_at = now;
}

void internal__count_due(struct ev_loop *, ev_timer *timer, int) {
    // The cast holds only while `timer` is the first member of wd_refusal_log.
    auto *refusals = reinterpret_cast<wd_refusal_log *>(timer);
    // A timer without repeat is already inactive when its callback runs; clearing `loop` lets the
    // next counted refusal arm it again.
    refusals->loop = nullptr;
    internal__write_count(refusals);
}

// True when the refusal is to be written in full now; otherwise it is
// counted for the line due at the end of the second.
bool internal__refusal(wd_refusal_log *refusals, const char *reason) {
    double now = wd_time_now();
    // While a count is pending, later refusals join it even if the second has passed, so the log
    // keeps their order.
    if (refusals->counted == 0 &&
        (refusals->written_at == 0 || now - refusals->written_at >= k_period)) {
        refusals->written_at = now;
        return true;
    }
    ++refusals->counted;
    snprintf(refusals->last, sizeof refusals->last, "%s", reason);
    if (!refusals->loop) {
        // Written at 10.0 and refused again at 10.3: the count is due in 0.7 s. A timer already
        // armed is left alone, so further refusals do not put the line off.
        double due = refusals->written_at + k_period - now;
        refusals->loop = wd_scheduler_current()->loop;
        ev_timer_init(&refusals->timer, internal__count_due, due > 0 ? due : 0, 0.);
        ev_timer_start(refusals->loop, &refusals->timer);
    }
    return false;
}

}  // namespace

void wd_handshake_log_hold(wd_handshake_log *log) {
    if (log->coroutine)
        return;
    // Set once for the thread; it passes every line of other coroutines on.
    wd_log_set_thread_filter(internal__take);
    log->coroutine = wd_coroutine_current();
    wd_list_init(&log->node);
    wd_list_push_back(internal__holding(), &log->node);
}

void wd_handshake_log_release(wd_handshake_log *log) {
    if (!log->coroutine)
        return;
    internal__stop_holding(log);
    internal__write_lines(log);
    log->held = 0;
}

void wd_handshake_log_add(wd_handshake_log *log, int level, const char *text) {
    if (log->coroutine)
        internal__keep(log, level, text);
}

// Does nothing once the log was released, so a proven connection that drops later is not counted
// as a refusal.
void wd_handshake_log_refused(wd_handshake_log *log, wd_refusal_log *refusals) {
    if (!log->coroutine)
        return;
    internal__stop_holding(log);
    // The first warning or error explains best; without one the first line held stands in.
    const char *reason = log->reason[0] ? log->reason
                         : log->held    ? log->lines[0]
                                        : "no reason logged";
    if (internal__refusal(refusals, reason))
        internal__write_lines(log);
    log->held = 0;
}

void wd_refusal_log_note(wd_refusal_log *refusals, int level, const char *text) {
    if (internal__refusal(refusals, text))
        wd_log_impl(level, "%s", text);
}

void wd_refusal_log_flush(wd_refusal_log *refusals) {
    // The timer lives inside `refusals`, so it must be off the loop before that memory goes.
    if (refusals->loop)
        ev_timer_stop(refusals->loop, &refusals->timer);
    refusals->loop = nullptr;
    internal__write_count(refusals);
}
