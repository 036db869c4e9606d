/*
 * Puts a question about one login to an installed step and reports whether an answer came back.
 * The step and its scheduler are process-wide and loaded afresh for each read, while question and
 * answer share the caller's struct, whose texts the caller later releases with the deinit
 * function.
 */
#include "frontend/wd_login_start.hpp"

#include <atomic>

#include "coroutines/wd_scheduler.hpp"
#include "memory/wd_allocator.hpp"

namespace {

std::atomic<wd_login_start_step> g_step{nullptr};
std::atomic<wd_scheduler *> g_system{nullptr};

struct internal__call {
    wd_login_start_step step;
    wd_login_start *start;
};

void internal__run(void *argument) {
    auto *call = static_cast<internal__call *>(argument);
    call->step(call->start);
}

}  // namespace

void wd_login_start_install(wd_login_start_step step, wd_scheduler *system) {
    g_system.store(system);
    // Stored last, so a read that finds this step also finds the scheduler set along with it.
    g_step.store(step);
}

bool wd_login_start_read(wd_login_start *start) {
    // Cleared first, so a step that fills in nothing counts as no answer.
    start->read = false;
    internal__call call{g_step.load(), start};
    if (call.step == nullptr)
        return true;
    wd_scheduler *system = g_system.load();
    if (system == nullptr)
        internal__run(&call);
    else if (!wd_scheduler_invoke(system, internal__run, &call))
        return false;  // the pooler is stopping
    return start->read;
}

void wd_login_start_deinit(wd_login_start *start) {
    wd_free(start->message);
    wd_free(start->detail);
    wd_free(start->hint);
    wd_free(start->default_application_name);
    start->message = start->detail = start->hint = start->default_application_name = nullptr;
}
