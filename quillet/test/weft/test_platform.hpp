// The latch and queue platform of the unit tests: the process kind and the
// clock switches are plain variables, errors are thrown, memory is malloc,
// and every log line is counted.  Each forked test process has its own copy.
// Also the helpers the multi-process tests share: a memfd-backed shared area
// mapped before fork, and children guarded by a watchdog alarm.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "weft/shm/efd_latch.hpp"
#include "weft/shm/weft_platform.hpp"

namespace quillet::testing {

struct TestState {
    bool router = false;
    bool router_timing = false;
    bool backend_timing = false;
    uint64_t backend_wait_ns = 0;
    int backend_wait_calls = 0;
    uint32_t last_wait_event = 0;
    int open_wait_events = 0;
    int write_failures = 0;
    int read_failures = 0;
    int last_errno = 0;
    int debug5_lines = 0;
    int interrupt_checks = 0;
    PGPROC *proc = nullptr;
    long live_allocations = 0;
    int watched_segments = 0;
};
extern TestState test_state;

// Errors of the platform, with the text the server would raise.
struct WeftError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A stand-in process record: only its address is ever compared.
PGPROC *fake_proc(int n);

// Fresh state for a test (counters zero, backend, no timing).
void reset_test_state();

// Shared memory from a memfd, mapped before fork so every process sees it at
// the same address, as the transport's blocks are.
class SharedArea {
public:
    explicit SharedArea(size_t size);
    ~SharedArea();
    SharedArea(const SharedArea &) = delete;
    SharedArea &operator=(const SharedArea &) = delete;
    char *base() const { return base_; }
    size_t size() const { return size_; }

private:
    char *base_;
    size_t size_;
};

// Creates a latch as the router does, and hands its descriptor to the owner
// side the way a fork hands over descriptors: the same number.
void make_latch(efd_latch *latch, int32_t initial, int32_t mode);
void close_latch(efd_latch *latch);
// The eventfd's counter without blocking (0 when nothing is pending).
uint64_t drain_counter(const efd_latch *latch);

// Runs fn in a child process under a watchdog alarm; a failed CHILD_CHECK,
// an exception or the alarm makes the child exit non-zero.
pid_t spawn(const std::function<void()> &fn, unsigned watchdog_seconds = 120);
// Waits for a child; returns "" when it exited 0, else how it ended.
std::string reap(pid_t pid);

// The test process's own guard for the multi-process tests: a wait that
// never ends (a lost wake-up on the test's side) ends the process with
// SIGALRM instead of blocking CI.  Longer than any child's watchdog.
class ParentWatchdog {
public:
    ParentWatchdog();
    ~ParentWatchdog();
    ParentWatchdog(const ParentWatchdog &) = delete;
    ParentWatchdog &operator=(const ParentWatchdog &) = delete;
};

[[noreturn]] void child_failed(const char *file, int line, const std::string &what);

}  // namespace quillet::testing

#define CHILD_CHECK(cond)                                                \
    do {                                                                 \
        if (!(cond))                                                     \
            ::quillet::testing::child_failed(__FILE__, __LINE__, #cond); \
    } while (0)
