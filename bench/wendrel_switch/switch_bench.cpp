// Micro-benchmark of the coroutine runtime: a same-thread switch (yield and
// resume) and a cross-thread wake-up round trip, printed as ns per operation.
#include <stdio.h>

#include <atomic>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "utils/wd_time.hpp"

namespace {

constexpr long k_switches = 2000000;
constexpr long k_round_trips = 100000;

std::atomic<long> g_ping{0};
std::atomic<wd_coroutine *> g_pong_coroutine{nullptr};
std::atomic<wd_coroutine *> g_ping_coroutine{nullptr};

wd_thread *start(void (*main)(void *), const char *name) {
    wd_thread_params params;
    wd_thread_params_init(&params);
    params.name = name;
    params.main_coroutine.main = main;
    return wd_thread_new(&params);
}

void yielder(void *) {
    for (long i = 0; i < k_switches; ++i)
        wd_coroutine_yield();
}

void switches_main(void *) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.main = yielder;
    wd_coroutine_new(&params);
    double start = wd_time_now();
    for (long i = 0; i < k_switches; ++i)
        wd_coroutine_yield();
    double elapsed = wd_time_now() - start;
    // Each loop pass switches into and out of both coroutines.
    printf("coroutine switch: %.1f ns\n", elapsed * 1e9 / (4.0 * k_switches));
}

// Waits INACTIVE until woken, k_round_trips times, waking the peer each time.
void bouncer(std::atomic<wd_coroutine *> &self, std::atomic<wd_coroutine *> &peer, bool first) {
    self = wd_coroutine_current();
    while (!peer.load())
        wd_coroutine_yield_notified();
    for (long i = 0; i < k_round_trips; ++i) {
        if (!first || i > 0) {
            wd_scheduler_set_current_state(WD_COROUTINE_INACTIVE);
            wd_coroutine_yield();
        }
        wd_coroutine_wakeup(peer);
    }
}

void ping_main(void *) {
    double start = wd_time_now();
    bouncer(g_ping_coroutine, g_pong_coroutine, true);
    double elapsed = wd_time_now() - start;
    printf("cross-thread wake-up: %.1f ns\n", elapsed * 1e9 / (2.0 * k_round_trips));
}

void pong_main(void *) {
    bouncer(g_pong_coroutine, g_ping_coroutine, false);
}

}  // namespace

int main() {
    if (!wd_coroutines_init() || !wd_futex_buckets_init())
        return 1;
    wd_thread *t = start(switches_main, "bench-switch");
    wd_thread_join(t);
    wd_thread *pong = start(pong_main, "bench-pong");
    wd_thread *ping = start(ping_main, "bench-ping");
    wd_thread_join(ping);
    wd_thread_join(pong);
    return 0;
}
