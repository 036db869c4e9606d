// Test-only: the steps every probe function shares around its pooler
// thread.  Include after the server headers (fmgr, array, builtins).
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "backend/wd_local_backend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_thread.hpp"
#include "extension/wd_pooler_secret.hpp"

// This module's own copy of the runtime, made once per session process,
// and the server's socket and secret for the local backends it opens.
inline void probe_prepare_local_backends() {
    static bool runtime_ready = false;
    if (!runtime_ready) {
        if (!wd_coroutines_init() || !wd_futex_buckets_init())
            ereport(ERROR, errmsg("wendrel_probe: runtime init failed"));
        runtime_ready = true;
    }
    wd_local_backend_target target;
    if (!wd_pooler_secret_attach() || !wd_pooler_secret_fill_target(&target))
        ereport(ERROR, errmsg("wendrel_probe: no pooler secret or UNIX socket"));
    wd_local_backend_set_target(&target);
    explicit_bzero(&target, sizeof target);
}

// A pooler thread whose main coroutine runs `main`; NULL when it cannot start.
inline wd_thread *probe_start_pooler_thread(const char *name, void (*main)(void *),
                                            void *argument) {
    wd_thread_params params;
    wd_thread_params_init(&params);
    params.name = name;
    params.main_coroutine.main = main;
    params.main_coroutine.argument = argument;
    wd_thread *thread = wd_thread_new(&params);
    wd_thread_params_deinit(&params);
    return thread;
}

// The same, waited for: the thread's exit status (-1 when it could not start).
inline int probe_run_pooler_thread(void (*main)(void *), void *argument) {
    wd_thread *thread = probe_start_pooler_thread("probe", main, argument);
    return thread ? wd_thread_join(thread) : -1;
}

inline Datum probe_report_array(const std::vector<std::string> &report) {
    std::vector<Datum> lines;
    for (const std::string &line : report)
        lines.push_back(CStringGetTextDatum(line.c_str()));
    PG_RETURN_ARRAYTYPE_P(
        construct_array_builtin(lines.data(), static_cast<int>(lines.size()), TEXTOID));
}
