// Log capture for the unit tests.
#include "wd_test_support.hpp"

// Captures log lines and runs test code on pooler threads and coroutines. The log sink is a plain
// function without an object argument, so captured lines live in these globals, guarded by the
// mutex. Linking this code also registers a gtest environment that sets up coroutines and futexes
// before the first test. The flusher helpers build on the thread helpers.
static std::mutex g_mutex;
static std::vector<std::string> g_lines;

// Captures share one buffer, so a new one discards the lines of the one before.
wd_captured_log::wd_captured_log() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    wd_host_sink_set(wd_host_sink{sink, nullptr});
}

// Installs an empty sink, not the one that was set before the capture.
wd_captured_log::~wd_captured_log() { wd_host_sink_set(wd_host_sink{nullptr, nullptr}); }

void wd_captured_log::sink(const char *line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(line);
}

std::vector<std::string> wd_captured_log::lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

bool wd_captured_log::contains(const std::string &needle) {
    // lines() returns a copy, so the mutex is not held during the search.
    for (const auto &line : lines())
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

#include <gtest/gtest.h>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "utils/wd_time.hpp"

namespace {

// Process-wide set-up the pooler worker does once before any thread starts.
class wd_runtime_environment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(wd_coroutines_init());
        ASSERT_TRUE(wd_futex_buckets_init());
    }
};

const auto *g_environment = ::testing::AddGlobalTestEnvironment(new wd_runtime_environment);

// Frees the heap copy made by wd_test_thread_start, once it has run.
void internal__run_function(void *argument) {
    auto *fn = static_cast<std::function<void()> *>(argument);
    (*fn)();
    delete fn;
}

}  // namespace

wd_thread *wd_test_thread_start(std::function<void()> fn, const char *name) {
    wd_thread_params params;
    wd_thread_params_init(&params);
    params.name = name;
    params.main_coroutine.main = internal__run_function;
    // On the heap because the thread may run the function after this call has returned.
    params.main_coroutine.argument = new std::function<void()>(std::move(fn));
    wd_thread *thread = wd_thread_new(&params);
    wd_thread_params_deinit(&params);
    return thread;
}

// A failed ASSERT here returns from this helper alone; the calling test goes on.
void wd_test_run(std::function<void()> fn, const char *name) {
    wd_thread *thread = wd_test_thread_start(std::move(fn), name);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(wd_thread_join(thread), 0);
}

bool wd_test_yield_until(const std::function<bool()> &pred, double timeout) {
    double deadline = wd_time_deadline(timeout);
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of zero.
    while (!pred()) {
        if (wd_time_now() > deadline)
            return false;
        wd_coroutine_yield_notified();
    }
    return true;
}

wd_coroutine *wd_test_spawn(void (*fn)(void *), void *arg) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.main = fn;
    params.argument = arg;
    return wd_coroutine_new(&params);
}

void wd_test_settle() {
    for (int i = 0; i < 20; ++i)
        wd_coroutine_yield_notified();
}

#include "logger/wd_log.hpp"
#include "services/wd_services_link.hpp"
#include "utils/wd_string.hpp"

#include <atomic>
#include <unistd.h>

static std::atomic<wd_coroutine *> g_flusher{nullptr};

wd_test_flusher wd_test_flusher_start() {
    // Clears the pointer of an earlier run, which would end the wait below too soon.
    g_flusher = nullptr;
    wd_thread *thread = wd_test_thread_start(
        [] {
            g_flusher = wd_test_spawn([](void *) { wd_log_flusher(); }, nullptr);
            wd_crons().logger_started = true;
        },
        "wendrel");
    // The flusher is spawned on the new thread: wait for it, or a quick test
    // could try to cancel it before it exists.
    for (int i = 0; thread && !g_flusher.load() && i < 60000; ++i)
        usleep(1000);
    if (thread && !g_flusher.load())
        ADD_FAILURE() << "the log flusher did not start";
    return wd_test_flusher{thread, g_flusher.load()};
}

void wd_test_flusher_stop(wd_test_flusher flusher) {
    // Set before the cancel, so the flusher can see it when it wakes.
    wd_crons().logger_stopping = true;
    // Cancels through the global, not flusher.coroutine, so one flusher may run at a time.
    wd_test_run([] { wd_coroutine_cancel(g_flusher); });
    ASSERT_EQ(wd_thread_join(flusher.thread), 0);
}

char *wd_strdup_for_test(const char *text) { return wd_strdup(text); }
