// Scheduler: wake-ups with sequence numbers, sleep, cancellation, signals.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "utils/wd_time.hpp"
#include "wd_test_support.hpp"

namespace {

// A child that raises its wake-up floor, waits INACTIVE once and records
// that it was woken.
struct floor_waiter {
    uint64_t floor;
    std::atomic<bool> waiting{false};
    std::atomic<bool> woken{false};
};

void floor_waiter_main(void *argument) {
    auto *w = static_cast<floor_waiter *>(argument);
    wd_coroutine_raise_request_seqn(w->floor);
    w->waiting = true;
    wd_scheduler_set_current_state(WD_COROUTINE_INACTIVE);
    wd_coroutine_yield();
    w->woken = true;
}

}  // namespace

TEST(Wakeup, SequenceNumbersAtOrBelowTheFloorAreStale) {
    wd_test_run([] {
        floor_waiter w;
        w.floor = 5;
        wd_coroutine *child = wd_test_spawn(floor_waiter_main, &w);
        ASSERT_TRUE(wd_test_yield_until([&] { return w.waiting.load(); }));
        wd_test_settle();
        wd_coroutine_wakeup_with_seqn(child, 5);
        wd_test_settle();
        EXPECT_FALSE(w.woken);
        wd_coroutine_wakeup_with_seqn(child, 6);
        EXPECT_TRUE(wd_test_yield_until([&] { return w.woken.load(); }));
    });
}

TEST(Wakeup, FromAnotherThreadGoesThroughTheRequestQueue) {
    static floor_waiter w;
    w.waiting = w.woken = false;
    w.floor = 10;
    std::atomic<wd_coroutine *> child{nullptr};
    std::atomic<bool> finish{false};
    wd_thread *owner = wd_test_thread_start([&] {
        child = wd_test_spawn(floor_waiter_main, &w);
        wd_test_yield_until([&] { return finish.load(); }, 60);
    });
    ASSERT_NE(owner, nullptr);
    while (!w.waiting)
        usleep(1000);
    wd_test_run([&] {
        wd_coroutine_wakeup_with_seqn(child, 3);  // stale: dropped by the owner
        wd_coroutine_wakeup_with_seqn(child, 10);
    });
    usleep(20000);
    EXPECT_FALSE(w.woken);
    wd_test_run([&] { wd_coroutine_wakeup_with_seqn(child, wd_wakeup_next_seqn() + 100); });
    for (int i = 0; i < 5000 && !w.woken; ++i)
        usleep(1000);
    EXPECT_TRUE(w.woken);
    finish = true;
    ASSERT_EQ(wd_thread_join(owner), 0);
}

TEST(Wakeup, WokenTwiceBeforeRunningIsActivatedOnce) {
    wd_test_run([] {
        floor_waiter w;
        w.floor = 0;
        wd_coroutine *child = wd_test_spawn(floor_waiter_main, &w);
        ASSERT_TRUE(wd_test_yield_until([&] { return w.waiting.load(); }));
        wd_test_settle();
        wd_scheduler *s = wd_scheduler_current();
        size_t active = s->active_coroutines_count;
        wd_coroutine_wakeup(child);
        wd_coroutine_wakeup(child);
        EXPECT_EQ(s->active_coroutines_count, active + 1);
        EXPECT_TRUE(wd_test_yield_until([&] { return w.woken.load(); }));
    });
}

TEST(Sleep, ResultsForTimeoutWakeupAndCancel) {
    wd_test_run([] {
        EXPECT_TRUE(wd_coroutine_sleep(0.02));
        EXPECT_EQ(wd_coroutine_wait_result(), WD_WAIT_EVENT);

        static std::atomic<int> result{-1};
        static std::atomic<int> wait_result{-1};
        result = wait_result = -1;
        auto sleeper = [](void *) {
            result = wd_coroutine_sleep(60.0);
            wait_result = wd_coroutine_wait_result();
        };
        wd_coroutine *child = wd_test_spawn(sleeper, nullptr);
        wd_test_settle();
        wd_coroutine_wakeup(child);
        ASSERT_TRUE(wd_test_yield_until([] { return result.load() != -1; }));
        EXPECT_EQ(result, 1);
        EXPECT_EQ(wait_result, WD_WAIT_WOKEN_EARLY);

        result = -1;
        child = wd_test_spawn(sleeper, nullptr);
        wd_test_settle();
        wd_coroutine_cancel(child);
        ASSERT_TRUE(wd_test_yield_until([] { return result.load() != -1; }));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(wait_result, WD_WAIT_CANCELLED);

        // Once cancelled, every later wait returns at once.
        wd_coroutine_cancel(wd_coroutine_current());
        EXPECT_FALSE(wd_coroutine_sleep(60.0));
    });
}

TEST(Signals, DeliveriesAreCountedPerCoroutine) {
    wd_test_run([] {
        EXPECT_EQ(wd_signal_wait(SIGUSR1), 1);  // not subscribed
        int signal = -1;
        EXPECT_EQ(wd_signal_wait_any(&signal), 1);
        ASSERT_EQ(wd_signal_subscribe(SIGUSR1), 0);
        ASSERT_EQ(wd_signal_subscribe(SIGUSR1), 0);  // harmless twice
        EXPECT_EQ(wd_coroutine_current()->signal_subscriptions, 1u);

        wd_coroutine *self = wd_coroutine_current();
        for (uint32_t n = 1; n <= 2; ++n) {
            pthread_kill(pthread_self(), SIGUSR1);
            ASSERT_TRUE(wd_test_yield_until([&] { return self->pending_signals[SIGUSR1] == n; }));
        }
        EXPECT_EQ(wd_signal_wait(SIGUSR1), 0);
        EXPECT_EQ(wd_signal_wait_any(&signal), 0);
        EXPECT_EQ(signal, SIGUSR1);

        // Woken without a signal, then cancelled.
        static wd_coroutine *waiter;
        static std::atomic<int> result{-1};
        result = -1;
        waiter = nullptr;
        wd_coroutine *child = wd_test_spawn(
            [](void *) {
                wd_signal_subscribe(SIGUSR2);
                waiter = wd_coroutine_current();
                result = wd_signal_wait(SIGUSR2);
                int again = wd_signal_wait(SIGUSR2);
                result = result * 10 + again;
                wd_signal_unsubscribe(SIGUSR2);
            },
            nullptr);
        ASSERT_TRUE(wd_test_yield_until([] { return waiter != nullptr; }));
        wd_test_settle();
        wd_coroutine_wakeup(child);
        wd_test_settle();
        wd_coroutine_cancel(child);
        ASSERT_TRUE(wd_test_yield_until([] { return result.load() >= 10; }));
        EXPECT_EQ(result, 23);
        wd_signal_unsubscribe(SIGUSR1);
        EXPECT_EQ(wd_coroutine_current()->signal_subscriptions, 0u);
    });
}

TEST(Signals, EveryThreadThatSubscribesHearsTheSignal) {
    static std::atomic<int> subscribed{0}, received{0};
    subscribed = received = 0;
    auto body = [] {
        ASSERT_EQ(wd_signal_subscribe(SIGUSR2), 0);
        ++subscribed;
        if (wd_signal_wait(SIGUSR2) == 0)
            ++received;
        // Stay subscribed until both have it: the handler goes with the last.
        wd_test_yield_until([] { return received.load() == 2; });
        wd_signal_unsubscribe(SIGUSR2);
    };
    wd_thread *a = wd_test_thread_start(body, "a");
    wd_thread *b = wd_test_thread_start(body, "b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 10000 && subscribed.load() < 2; ++i)
        usleep(1000);
    ASSERT_EQ(subscribed.load(), 2);
    kill(getpid(), SIGUSR2);  // to the process: one thread takes it, both hear it
    for (int i = 0; i < 30000 && received.load() < 2; ++i)
        usleep(1000);
    // Bounded: a thread that never heard it is stopped (its wait is cancelled).
    wd_thread_stop(a);
    wd_thread_stop(b);
    ASSERT_EQ(wd_thread_join(a), 0);
    ASSERT_EQ(wd_thread_join(b), 0);
    EXPECT_EQ(received.load(), 2);
}

// A thread woken from another thread spins a few passes without draining
// its eventfd, then drains it and sleeps.  Every one of many wake-ups must
// arrive (a lost one leaves the waiter parked until the watchdog), and once
// nothing comes the thread must really sleep, not run its loop on a ready
// eventfd: its processor time while idle stays near nothing.
TEST(Wakeup, CrossThreadWakeupsAllArriveAndTheThreadSleepsAfterwards) {
    static std::atomic<int> parked{0};
    static std::atomic<bool> finish{false};
    static std::atomic<wd_coroutine *> waiter{nullptr};
    static std::atomic<clockid_t> clock{0};
    static std::atomic<bool> clock_set{false};
    parked = 0;
    finish = false;
    waiter = nullptr;
    clock_set = false;
    constexpr int rounds = 20000;
    wd_thread *owner = wd_test_thread_start([] {
        clockid_t id;
        if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
            clock = id;
            clock_set = true;
        }
        waiter = wd_coroutine_current();
        while (!finish) {
            ++parked;
            wd_scheduler_set_current_state(WD_COROUTINE_INACTIVE);
            wd_coroutine_yield();
        }
    });
    ASSERT_NE(owner, nullptr);
    wd_test_run([] {
        for (int i = 1; i <= rounds; ++i) {
            ASSERT_TRUE(wd_test_yield_until([i] { return parked.load() >= i; }, 60))
                << "wake-up " << i - 1 << " was lost";
            wd_coroutine_wakeup(waiter);
        }
        ASSERT_TRUE(wd_test_yield_until([] { return parked.load() > rounds; }, 60));
    });
    ASSERT_TRUE(clock_set.load());
    usleep(50000);  // the spin after the last wake-up ends
    struct timespec before, after;
    ASSERT_EQ(clock_gettime(clock, &before), 0);
    usleep(500000);
    ASSERT_EQ(clock_gettime(clock, &after), 0);
    double busy = (double)(after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(busy, 0.025) << "the idle thread kept running its loop";
    finish = true;
    wd_test_run([] { wd_coroutine_wakeup(waiter); });
    ASSERT_EQ(wd_thread_join(owner), 0);
}

// Two coroutines of one thread hand a turn back and forth through futex
// wake-ups while nothing else runs there.  A wake within the thread asks
// it for a pass and writes no eventfd (that would cost a write, a wake of
// the next epoll_wait and a drain); the woken coroutine waits in the woken
// list until that pass, and the loop's limit of passes keeps falling on
// such a wake.  A thread that slept over the pending pass would stop the
// exchange for good.
namespace {

struct turn_exchange {
    wd_futex_val_t turn{0};  // whose turn: 0 or 1
    std::atomic<int> handed{0};
    std::atomic<int> eventfd_written{0};
    std::atomic<bool> done{false};
    int rounds = 0;
};

turn_exchange g_exchange;

void internal__take_turns(int me) {
    turn_exchange *x = &g_exchange;
    int eventfd = wd_scheduler_current()->eventfd;
    while (x->handed.load() < x->rounds) {
        if (x->turn.load() != (uint64_t)me) {
            (void)wd_futex_wait(&x->turn, ~0ULL, (uint64_t)(1 - me), 0, wd_time_deadline(60));
            continue;
        }
        x->turn.store((uint64_t)(1 - me));
        ++x->handed;
        wd_futex_wake(&x->turn, ~0ULL, 1, 0);
        struct pollfd written = {eventfd, POLLIN, 0};
        if (poll(&written, 1, 0) > 0)
            ++x->eventfd_written;
    }
    x->done = true;
    wd_futex_wake(&x->turn, ~0ULL, WD_FUTEX_WAKE_ALL, 0);
}

}  // namespace

TEST(Wakeup, WakeupsWithinOneThreadWriteNoEventfdAndAreNeverSleptOver) {
    g_exchange.turn = 0;
    g_exchange.handed = 0;
    g_exchange.eventfd_written = 0;
    g_exchange.done = false;
    g_exchange.rounds = 100000;
    wd_thread *owner = wd_test_thread_start([] {
        wd_test_spawn([](void *) { internal__take_turns(1); }, nullptr);
        internal__take_turns(0);
    });
    ASSERT_NE(owner, nullptr);
    for (int i = 0; i < 60000 && !g_exchange.done; ++i)
        usleep(1000);
    EXPECT_TRUE(g_exchange.done.load())
        << "the exchange stopped after " << g_exchange.handed.load() << " turns";
    EXPECT_EQ(g_exchange.eventfd_written.load(), 0);
    if (!g_exchange.done) {
        // Stopped over a pending pass: a cross-thread wake lets it finish.
        g_exchange.rounds = 0;
        wd_thread_cancel(owner);
    }
    ASSERT_EQ(wd_thread_join(owner), 0);
}

// Threads that wake each other in a ring while a coroutine hops from thread
// to thread: every wake-up and every arrival meets a thread somewhere
// between its spin and its sleep.  A lost one stops the ring or the hopper
// for good; the stop must then end each sleeping thread.
TEST(Wakeup, ThreadsWakingEachOtherAndACoroutineHoppingLoseNothing) {
    constexpr int threads = 4;
    constexpr int hops = 20000;
    static std::atomic<int> turn{0}, passed{0}, hopped{0}, ready{0};
    static std::atomic<bool> go{false};
    static std::atomic<wd_coroutine *> waiters[threads];
    static std::atomic<wd_scheduler *> schedulers[threads];
    turn = passed = hopped = ready = 0;
    go = false;
    wd_thread *ring[threads];
    for (int i = 0; i < threads; ++i) {
        ring[i] = wd_test_thread_start([i] {
            waiters[i] = wd_coroutine_current();
            schedulers[i] = wd_scheduler_current();
            ++ready;
            while (!wd_coroutine_is_canceled()) {
                // Marked waiting before the turn is read: a wake-up after
                // the read finds it waiting.
                wd_scheduler_set_current_state(WD_COROUTINE_INACTIVE);
                if (!go.load() || turn.load() != i || passed.load() >= hops) {
                    wd_coroutine_yield();
                    continue;
                }
                wd_scheduler_set_current_state(WD_COROUTINE_ACTIVE);
                ++passed;
                turn = (i + 1) % threads;
                wd_coroutine_wakeup(waiters[(i + 1) % threads]);
            }
        });
        ASSERT_NE(ring[i], nullptr);
    }
    for (int i = 0; i < 60000 && ready.load() < threads; ++i)
        usleep(1000);
    ASSERT_EQ(ready.load(), threads);
    wd_thread *start = wd_test_thread_start([] {
        go = true;
        wd_coroutine_wakeup(waiters[0]);
        wd_test_spawn(
            [](void *) {
                for (int k = 0; k < hops; ++k) {
                    EXPECT_TRUE(
                        wd_scheduler_transfer(schedulers[k % threads], wd_coroutine_current()));
                    ++hopped;
                }
            },
            nullptr);
        wd_test_yield_until([] { return hopped.load() >= hops; }, 120);
    });
    ASSERT_NE(start, nullptr);
    // Bounded: a stalled ring or hopper shows as no progress for a long while.
    int last = -1, still = 0;
    while ((passed.load() < hops || hopped.load() < hops) && still < 60000) {
        int now = passed.load() + hopped.load();
        still = now == last ? still + 1 : 0;
        last = now;
        usleep(1000);
    }
    EXPECT_EQ(passed.load(), hops) << "a wake-up in the ring was lost";
    EXPECT_EQ(hopped.load(), hops) << "a coroutine moved to another thread was not run";
    EXPECT_EQ(wd_thread_join(start), 0);
    for (wd_thread *t : ring) {
        wd_thread_stop(t);
        EXPECT_EQ(wd_thread_join(t), 0);
    }
}
