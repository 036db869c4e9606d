// What the eventfd latches and the shared-memory queues need from the process
// they run in: its kind, its clock switches, wait-event reports, log lines,
// errors, interrupts, the shared-memory spinlock, memory and segment
// callbacks.  The server's answers live in weft_platform_server.cpp; the unit
// tests link their own, so the same latch and queue code runs in forked test
// processes.  Exactly one definition of weft_platform() is linked into a
// program.
//
// The error calls never return: the server raises (longjmp), the tests throw.
// The latch and queue code therefore holds nothing that needs cleaning up
// across them.
#pragma once

#include <cstddef>
#include <cstdint>

struct PGPROC;
struct dsm_segment;
struct BackgroundWorkerHandle;

namespace quillet {

struct shm_mqe;

// The three waits of a queue, reported as the host's message-queue events.
enum class QueueWait { Internal, Receive, Send };

class WeftPlatform {
public:
    // -- the process and its switches ------------------------------------
    virtual bool is_router() = 0;       // weft_worker_type == SW_MP
    virtual bool router_timing() = 0;   // quillet.weft_track_time
    virtual bool backend_timing() = 0;  // the host's fdw wait timing, with a process number
    virtual void add_backend_wait_time(uint64_t nanoseconds) = 0;
    virtual void wait_event_start(uint32_t event) = 0;
    virtual void wait_event_end() = 0;
    virtual uint32_t queue_wait_event(QueueWait wait) = 0;
    virtual void check_interrupts() = 0;
    // Blocks until the latch descriptor is readable (true) or, in a process
    // that takes interrupts, until its own process latch is set (false): a
    // cancel or terminate signal sets that latch, also when it arrived before
    // the wait began, which a plain blocking read would never notice.
    virtual bool wait_descriptor(int fd, uint32_t wait_event) = 0;

    // -- log lines of failed latch calls (with interrupts held off) ---------
    virtual void latch_write_failed(int err) = 0;
    virtual void latch_read_failed(int err, uint64_t value) = 0;
    virtual void debug5(const char *text) = 0;

    // -- errors: never return ------------------------------------------------
    virtual void internal_check_failed(const char *condition, const char *explanation,
                                       const char *file, int line) = 0;
    virtual void latch_create_failed(int err) = 0;
    virtual void queue_size_failed(bool receiving, size_t size) = 0;

    // -- shared memory and process identity ----------------------------------
    virtual void spin_init(void *lock) = 0;
    virtual void spin_acquire(void *lock) = 0;
    virtual void spin_release(void *lock) = 0;
    virtual PGPROC *my_proc() = 0;

    // -- process-local memory ------------------------------------------------
    virtual void *current_context() = 0;
    virtual void *alloc(void *context, size_t size) = 0;  // never null
    virtual void release(void *ptr) = 0;

    // -- dynamic shared memory segments and background workers --------------
    virtual void watch_segment_detach(dsm_segment *segment, shm_mqe *queue) = 0;
    virtual void unwatch_segment_detach(dsm_segment *segment, shm_mqe *queue) = 0;
    virtual bool worker_gone(BackgroundWorkerHandle *handle) = 0;

protected:
    ~WeftPlatform() = default;
};

WeftPlatform &weft_platform();

// The Overview's internal-check form; the calling file and line go with it.
#define WEFT_CHECK_FAILED(condition, explanation) \
    ::quillet::weft_platform().internal_check_failed(condition, explanation, __FILE__, __LINE__)

}  // namespace quillet
