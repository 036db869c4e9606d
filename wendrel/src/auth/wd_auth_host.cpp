/*
 * Keeps the installed table of host steps and the scheduler they run on, and sends each lookup or
 * password check through one helper. The helper wraps the step and its context in a small struct,
 * then hands it to the system scheduler or, without one, calls it directly. A host has to be
 * installed before a step function is called, because each reads its step from that table.
 */
#include "auth/wd_auth_host.hpp"

#include <atomic>

#include "auth/wd_auth.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "logger/wd_log.hpp"

namespace {
std::atomic<const wd_auth_host *> g_host{nullptr};
std::atomic<wd_scheduler *> g_system{nullptr};

struct internal__step {
    void (*function)(wd_auth_context *);
    wd_auth_context *context;
};

void internal__run_step(void *argument) {
    auto *step = static_cast<internal__step *>(argument);
    step->function(step->context);
}

// Each host step runs on the system thread; the coroutine comes back after.
void internal__on_system_thread(void (*function)(wd_auth_context *), wd_auth_context *context) {
    // Cleared first, so a verdict left by an earlier step cannot pass for the result of this one.
    context->done = 0;
    // The step lives in this stack frame and is passed by address, so it must have run before this
    // function returns.
    internal__step step{function, context};
    wd_scheduler *system = g_system.load();
    if (system)
        wd_scheduler_invoke(system, internal__run_step, &step);
    else
        internal__run_step(&step);
}

}  // namespace

void wd_auth_host_install(const wd_auth_host *host, wd_scheduler *system) {
    // On install the scheduler goes in first: a step that loads the new host, then loads the
    // scheduler, also finds the new scheduler.
    g_system.store(system);
    g_host.store(host);
}

const wd_auth_host *wd_auth_host_get() { return g_host.load(); }

void wd_auth_lookup_method(wd_auth_context *context) {
    internal__on_system_thread(g_host.load()->lookup_method, context);
}

void wd_auth_lookup_role_password(wd_auth_context *context) {
    internal__on_system_thread(g_host.load()->lookup_role_password, context);
}

void wd_auth_verify_clear_password(wd_auth_context *context) {
    internal__on_system_thread(g_host.load()->verify_clear_password, context);
}

void wd_auth_verify_md5_password(wd_auth_context *context) {
    internal__on_system_thread(g_host.load()->verify_md5_password, context);
}
