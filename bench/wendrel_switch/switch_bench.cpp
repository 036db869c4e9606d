// The pooler runtime's coroutine switches and cross-thread hand-overs, each
// beside a pthread condition-variable ping-pong measured in the same run:
//   - a switch between two coroutines of one thread, against two threads
//     pinned to one processor handing a turn to each other (a kernel switch);
//   - a hand-over between coroutines of two pooler threads, against two
//     unpinned threads doing the same.
// A hand-over passes a turn through a word that the waiter re-checks, so a
// wake-up sent before the peer parks is never lost; every wait has a
// deadline, so the program ends even if a hand-over goes wrong.
// Prints one line per figure: name, ns, baseline name, baseline ns (tabs).
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "bench_timing.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "utils/wd_time.hpp"

namespace {

constexpr long k_switches = 1000000;
constexpr long k_hand_overs = 50000;
constexpr int k_runs = 5;
constexpr double k_wait_limit = 30.0;  // seconds for one hand-over

using bench::median;
using bench::now;

[[noreturn]] void give_up(const char *what) { bench::give_up("wendrel_switch", what); }

void run_on_pooler_thread(void (*main)(void *), void *argument, const char *name, wd_thread **out) {
    wd_thread_params params;
    wd_thread_params_init(&params);
    params.name = name;
    params.main_coroutine.main = main;
    params.main_coroutine.argument = argument;
    *out = wd_thread_new(&params);
    if (*out == nullptr)
        give_up("cannot start a pooler thread");
}

// --- coroutines --------------------------------------------------------------

double g_switch_ns;

void yielder(void *) {
    for (long i = 0; i < k_switches; ++i)
        wd_coroutine_yield();
}

void switches_main(void *) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.main = yielder;
    if (wd_coroutine_new(&params) == nullptr)
        give_up("cannot start a coroutine");
    double start = now();
    for (long i = 0; i < k_switches; ++i)
        wd_coroutine_yield();
    // Each pass switches into and out of both coroutines.
    g_switch_ns = (now() - start) * 1e9 / (4.0 * k_switches);
}

// The turn: 0 or 1, the player whose move it is.
wd_futex_val_t g_turn{0};

struct player {
    uint64_t me;
    double ns;
};

void player_main(void *argument) {
    auto *p = static_cast<player *>(argument);
    uint64_t other = 1 - p->me;
    double start = now();
    for (long i = 0; i < k_hand_overs; ++i) {
        while (g_turn.load() != p->me) {
            int result = wd_futex_wait(&g_turn, ~0ULL, other, 0, wd_time_deadline(k_wait_limit));
            if (!WD_FUTEX_OK(result))
                give_up("a coroutine hand-over timed out");
        }
        g_turn.store(other);
        wd_futex_wake(&g_turn, ~0ULL, 1, 0);
    }
    // Two hand-overs per pass: there and back.
    p->ns = (now() - start) * 1e9 / (2.0 * k_hand_overs);
}

double coroutine_switch() {
    wd_thread *t;
    run_on_pooler_thread(switches_main, nullptr, "bench-switch", &t);
    wd_thread_join(t);
    return g_switch_ns;
}

double coroutine_hand_over() {
    g_turn.store(0);
    player players[2] = {{0, 0}, {1, 0}};
    wd_thread *threads[2];
    run_on_pooler_thread(player_main, &players[1], "bench-pong", &threads[1]);
    run_on_pooler_thread(player_main, &players[0], "bench-ping", &threads[0]);
    wd_thread_join(threads[0]);
    wd_thread_join(threads[1]);
    return players[0].ns;
}

// --- pthread baseline ---------------------------------------------------------

struct ping_pong {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    int turn = 0;
    int cpu = -1;  // both threads on this processor, or -1 for anywhere
};

struct pp_player {
    ping_pong *game;
    int me;
    double ns;
};

void *pp_main(void *argument) {
    auto *p = static_cast<pp_player *>(argument);
    ping_pong *g = p->game;
    if (g->cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(g->cpu, &set);
        if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
            give_up("cannot pin a thread");
    }
    double start = now();
    pthread_mutex_lock(&g->mutex);
    for (long i = 0; i < k_hand_overs; ++i) {
        while (g->turn != p->me) {
            timespec limit;
            clock_gettime(CLOCK_REALTIME, &limit);
            limit.tv_sec += static_cast<time_t>(k_wait_limit);
            if (pthread_cond_timedwait(&g->changed, &g->mutex, &limit) != 0 && g->turn != p->me)
                give_up("a pthread hand-over timed out");
        }
        g->turn = 1 - p->me;
        pthread_cond_signal(&g->changed);
    }
    pthread_mutex_unlock(&g->mutex);
    p->ns = (now() - start) * 1e9 / (2.0 * k_hand_overs);
    return nullptr;
}

double pthread_ping_pong(int cpu) {
    ping_pong game;
    game.cpu = cpu;
    pp_player players[2] = {{&game, 0, 0}, {&game, 1, 0}};
    pthread_t threads[2];
    for (int i = 1; i >= 0; --i)
        if (pthread_create(&threads[i], nullptr, pp_main, &players[i]) != 0)
            give_up("cannot start a thread");
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    return players[0].ns;
}

int first_allowed_cpu() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        give_up("cannot read the processor mask");
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    give_up("no processor allowed");
}

}  // namespace

int main() {
    if (!wd_coroutines_init() || !wd_futex_buckets_init())
        give_up("cannot initialise the runtime");
    int cpu = first_allowed_cpu();
    std::vector<double> switches, same_cpu, hand_overs, threads;
    // Interleaved, so that a change of load touches figure and baseline alike.
    for (int run = 0; run < k_runs; ++run) {
        switches.push_back(coroutine_switch());
        same_cpu.push_back(pthread_ping_pong(cpu));
        hand_overs.push_back(coroutine_hand_over());
        threads.push_back(pthread_ping_pong(-1));
    }
    printf("coroutine switch, one thread\t%.2f\tpthread cv ping-pong, one processor\t%.2f\n",
           median(switches), median(same_cpu));
    printf("coroutine hand-over, two threads\t%.2f\tpthread cv ping-pong, two threads\t%.2f\n",
           median(hand_overs), median(threads));
    return 0;
}
