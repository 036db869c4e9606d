// Shared helpers of the runtime's unit tests: a log sink that captures lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utils/wd_host_sink.hpp"

class wd_captured_log {
public:
    wd_captured_log();
    ~wd_captured_log();
    std::vector<std::string> lines();
    bool contains(const std::string &needle);

private:
    static void sink(const char *line);
};

#include <functional>

struct wd_thread;

// Starts a pooler thread whose main coroutine runs fn.
wd_thread *wd_test_thread_start(std::function<void()> fn, const char *name = "test");
// Runs fn as the main coroutine of a fresh pooler thread and waits for the
// thread to end.
void wd_test_run(std::function<void()> fn, const char *name = "test");
// Yields the current coroutine until pred holds or the timeout passes.
bool wd_test_yield_until(const std::function<bool()> &pred, double timeout = 10.0);

struct wd_coroutine;

// Starts a child coroutine with default parameters on the current thread.
wd_coroutine *wd_test_spawn(void (*fn)(void *), void *arg);
// Lets the current thread run a few passes.
void wd_test_settle();

// The log flusher on a thread "wendrel" of its own, as in the worker: start
// opens nothing (call wd_log_init first); stop cancels it and joins.
struct wd_test_flusher {
    wd_thread *thread;
    wd_coroutine *coroutine;
};
wd_test_flusher wd_test_flusher_start();
void wd_test_flusher_stop(wd_test_flusher flusher);

// A copy made with the pooler allocator (for parameters the runtime owns).
char *wd_strdup_for_test(const char *text);

// A text the netid may own (allocated with the pooler allocator).
inline char *strdup_for_netid(const char *text) { return wd_strdup_for_test(text); }
