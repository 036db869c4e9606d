// The unit tests' latch and queue platform and shared helpers.
#include "test_platform.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillet::testing {

TestState test_state;

namespace {

// Keeps no state of its own: answers come from test_state and counts go back to it, so resetting
// that one object resets the platform too.
class TestPlatform final : public WeftPlatform {
public:
    bool is_router() override { return test_state.router; }
    bool router_timing() override { return test_state.router_timing; }
    bool backend_timing() override { return test_state.backend_timing; }
    void add_backend_wait_time(uint64_t ns) override {
        test_state.backend_wait_ns += ns;
        test_state.backend_wait_calls++;
    }
    // Start and end move the same counter, so it is back at 0 when the calls are paired. The last
    // event stays readable after the wait has ended.
    void wait_event_start(uint32_t event) override {
        test_state.last_wait_event = event;
        test_state.open_wait_events++;
    }
    void wait_event_end() override { test_state.open_wait_events--; }
    uint32_t queue_wait_event(QueueWait wait) override {
        switch (wait) {
        case QueueWait::Internal: return 0x08000021;
        case QueueWait::Receive: return 0x08000023;
        case QueueWait::Send: return 0x08000024;
        }
        return 0;
    }
    void check_interrupts() override { test_state.interrupt_checks++; }
    // Returns at once without looking at the descriptor, so no test waits here.
    bool wait_descriptor(int, uint32_t) override { return true; }

    void latch_write_failed(int err) override {
        test_state.write_failures++;
        test_state.last_errno = err;
    }
    void latch_read_failed(int err, uint64_t) override {
        test_state.read_failures++;
        test_state.last_errno = err;
    }
    void debug5(const char *) override { test_state.debug5_lines++; }

    // Throwing takes control out of the code under test, as a server error would, and lets a test
    // expect the failure with EXPECT_THROW.
    void internal_check_failed(const char *condition, const char *explanation, const char *,
                               int) override {
        throw WeftError(std::string("Failed \"") + condition + "\": " + explanation);
    }
    void latch_create_failed(int err) override {
        throw WeftError(std::string("cannot initialize efd latch: ") + strerror(err));
    }
    void queue_size_failed(bool receiving, size_t size) override {
        throw WeftError((receiving ? "invalid message size " : "cannot send a message of size ") +
                        std::to_string(size));
    }

    void spin_init(void *lock) override { lock_word(lock).store(0); }
    // The word is 0 when free and 1 when held. The acquiring exchange pairs with the store in
    // spin_release, so the next holder sees the writes made under the lock. Yielding lets a holder
    // on the same processor finish.
    void spin_acquire(void *lock) override {
        while (lock_word(lock).exchange(1, std::memory_order_acquire) != 0)
            sched_yield();
    }
    void spin_release(void *lock) override { lock_word(lock).store(0, std::memory_order_release); }
    PGPROC *my_proc() override { return test_state.proc; }

    // Only a non-null token: alloc ignores the context it is given.
    void *current_context() override { return &test_state; }
    void *alloc(void *, size_t size) override {
        void *p = malloc(size);
        if (p == nullptr)
            throw std::bad_alloc();
        // Counted only once the memory exists, so a failed allocation does not look like a leak.
        test_state.live_allocations++;
        return p;
    }
    void release(void *ptr) override {
        test_state.live_allocations--;
        free(ptr);
    }

    void watch_segment_detach(dsm_segment *, shm_mqe *) override { test_state.watched_segments++; }
    void unwatch_segment_detach(dsm_segment *, shm_mqe *) override {
        test_state.watched_segments--;
    }
    bool worker_gone(BackgroundWorkerHandle *) override { return false; }

private:
    // Treats the caller's raw lock memory as an atomic, so it must be at least 4 bytes and aligned
    // for a uint32_t.
    static std::atomic_ref<uint32_t> lock_word(void *lock) {
        return std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(lock));
    }
};

}  // namespace

// n must be 0 to 7. Each value gives a distinct address that stays the same in forked children; it
// points at one char and must not be read as a PGPROC.
PGPROC *fake_proc(int n) {
    static char procs[8];
    return reinterpret_cast<PGPROC *>(&procs[n]);
}

// Also forgets allocations still alive, so free buffers first or the count goes negative later.
void reset_test_state() { test_state = TestState{}; }

SharedArea::SharedArea(size_t size) : size_(size) {
    int fd = memfd_create("weft-test", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw std::runtime_error("memfd");
    // MAP_SHARED is what makes writes visible across fork; a private mapping would give each
    // process its own copy.
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the memory alive without the descriptor.
    close(fd);
    if (p == MAP_FAILED)
        throw std::runtime_error("mmap");
    base_ = static_cast<char *>(p);
}

SharedArea::~SharedArea() { munmap(base_, size_); }

void make_latch(efd_latch *latch, int32_t initial, int32_t mode) {
    bool was = test_state.router;
    // is_router() answers from this flag, so the latch is initialised as by the router; the
    // caller's process kind is put back afterwards.
    test_state.router = true;
    efd_latch_init(latch, initial, mode);
    test_state.router = was;
    latch->fd_owner = latch->fd_router;
}

// Both fields hold the same descriptor number, so it is closed once. Setting them to -1 makes a
// second call harmless.
void close_latch(efd_latch *latch) {
    if (latch->fd_router >= 0)
        close(latch->fd_router);
    latch->fd_router = latch->fd_owner = -1;
}

uint64_t drain_counter(const efd_latch *latch) {
    // A blocking eventfd read would hang on a zero counter, so a poll with no timeout goes first.
    pollfd pfd = {latch->fd_router, POLLIN, 0};
    if (poll(&pfd, 1, 0) != 1)
        return 0;
    eventfd_t value = 0;
    eventfd_read(latch->fd_router, &value);
    return value;
}

// A process has one alarm and a forked child does not inherit it, so spawn sets its own.
ParentWatchdog::ParentWatchdog() { alarm(300); }
ParentWatchdog::~ParentWatchdog() { alarm(0); }

void child_failed(const char *file, int line, const std::string &what) {
    fprintf(stderr, "[child %d] %s:%d: check failed: %s\n", getpid(), file, line, what.c_str());
    fflush(stderr);
    _exit(1);
}

pid_t spawn(const std::function<void()> &fn, unsigned watchdog_seconds) {
    // Output still buffered at the fork would otherwise be printed by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid > 0)
        return pid;
    // A lost wake-up would block forever: the alarm ends the child instead.
    alarm(watchdog_seconds);
    // An exception leaving fn would unwind into the child's copy of the test runner, which would
    // carry on with the parent's tests.
    try {
        fn();
    } catch (const std::exception &e) {
        child_failed(__FILE__, __LINE__, std::string("exception: ") + e.what());
    }
    // _exit skips the parent's exit handlers but also the stdio flush, so that is done by hand.
    fflush(nullptr);
    _exit(0);
}

std::string reap(pid_t pid) {
    int status;
    // A signal can interrupt the wait without the child having ended, so only EINTR is retried.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return "waitpid failed";
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? "" : "exit " + std::to_string(WEXITSTATUS(status));
    // A child ended by its watchdog is reported here, as the signal text for SIGALRM.
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "stopped";
}

}  // namespace quillet::testing

namespace quillet {
WeftPlatform &weft_platform() {
    // Built on first use, so it does not depend on the order in which static objects are set up.
    static testing::TestPlatform platform;
    return platform;
}
}  // namespace quillet
