// Futex words, mutexes, condition variables, completions, the MPSC queue and
// the log queue, on one thread and across threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "coroutines/wd_completion.hpp"
#include "coroutines/wd_condvar.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_mpsc_queue.hpp"
#include "coroutines/wd_mutex.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "services/wd_services_link.hpp"
#include "utils/wd_time.hpp"
#include "wd_test_support.hpp"

namespace {

// Runs `body` on `threads` pooler threads with `per_thread` coroutines each
// and waits for all of them.
void run_everywhere(int threads, int per_thread, void (*body)(void *), void *arg) {
    // Lives in this frame and is read by reference from the started threads, so the frame has to
    // stay until they have run; the join loop below holds it.
    struct ctx {
        int per_thread;
        void (*body)(void *);
        void *arg;
    } c = {per_thread, body, arg};
    std::vector<wd_thread *> started;
    for (int t = 0; t < threads; ++t) {
        started.push_back(wd_test_thread_start(
            [&c] {
                for (int i = 0; i < c.per_thread; ++i)
                    wd_test_spawn(c.body, c.arg);
            },
            "stress"));
        // ASSERT_* returns from the enclosing function, which is why this helper returns void.
        ASSERT_NE(started.back(), nullptr);
    }
    for (wd_thread *t : started)
        ASSERT_EQ(wd_thread_join(t), 0);
}

}  // namespace

TEST(Futex, MismatchAndPastDeadlineReturnWithoutParking) {
    wd_test_run([] {
        wd_futex_val_t word{5};
        // Under the full mask 5 differs from 4, so the call returns before the missing deadline
        // (0) could matter.
        EXPECT_EQ(wd_futex_wait(&word, ~0ULL, 4, 0, 0), WDFR_DOESNT_MATCH);
        // The mask narrows the comparison to the low four bits: 5 & 0x0f is 5, still not 4.
        EXPECT_EQ(wd_futex_wait(&word, 0x0f, 0x04, 0, 0), WDFR_DOESNT_MATCH);
        // Here the value does match, so the result comes from the deadline alone, one second in
        // the past. The next call uses one 20 ms ahead that nothing cuts short.
        EXPECT_EQ(wd_futex_wait(&word, ~0ULL, 5, 0, wd_time_now() - 1), WDFR_TIMEDOUT);
        EXPECT_EQ(wd_futex_wait(&word, ~0ULL, 5, 0, wd_time_deadline(0.02)), WDFR_TIMEDOUT);
        // The running coroutine marks itself, so the wait below starts with the flag already set.
        // It has no deadline and nobody wakes the word: only the cancel can end it.
        wd_coroutine_mark_canceled(wd_coroutine_current());
        EXPECT_EQ(wd_futex_wait(&word, ~0ULL, 5, WDSW_CANCELLABLE, 0), WDFR_CANCELLED);
    });
}

TEST(Futex, WaitersOfAWordWakeOldestFirstAndByMask) {
    wd_test_run([] {
        // The spawned lambdas capture nothing, as they are passed as plain function pointers, so
        // what they share with the test is static. Statics outlive a run, hence the reset before
        // use when the test is repeated in one process.
        static wd_futex_val_t word{0};
        static std::vector<int> order;
        word = 0;
        order.clear();
        struct waiter {
            int id;
            uint64_t mask;
        };
        // Masks 1, 2, 1, 1 in spawn order. The first wake with mask 1 takes waiter 1, the second
        // passes over 2 and takes 3, and the full mask then takes 2 and 4, which gives the order
        // 1, 3, 2, 4.
        static waiter waiters[4] = {{1, 1}, {2, 2}, {3, 1}, {4, 1}};
        for (auto &w : waiters)
            wd_test_spawn(
                [](void *arg) {
                    auto *w = static_cast<waiter *>(arg);
                    // Each wait expects 0, which the word holds under any mask, so all four park.
                    // The same mask later decides which wakes reach the waiter.
                    EXPECT_EQ(wd_futex_wait(&word, w->mask, 0, 0, 0), WDFR_WAKED);
                    order.push_back(w->id);
                },
                &w);
        // Lets the four park, in spawn order, before the first wake; a wake sent earlier would
        // find fewer waiters and the order would mean nothing.
        wd_test_settle();
        EXPECT_EQ(wd_futex_wake(&word, 1, 1, 0), 1u);
        wd_test_settle();
        EXPECT_EQ(wd_futex_wake(&word, 1, 1, 10), 1u);  // skips waiter 2 (mask 2)
        wd_test_settle();
        // The last argument of the wake has changed the word from 0 to 10. Waiters 2 and 4 stay
        // parked although 10 & 2 is no longer 0: the value is compared on the way into the wait,
        // and a change alone wakes nobody.
        EXPECT_EQ(word.load(), 10u);
        EXPECT_EQ(wd_futex_wake(&word, ~0ULL, WD_FUTEX_WAKE_ALL, 0), 2u);
        wd_test_settle();
        EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 4}));
        EXPECT_EQ(wd_futex_wake(&word, ~0ULL, WD_FUTEX_WAKE_ALL, 0), 0u);
    });
}

TEST(Futex, CancelEndsOnlyCancellableWaits) {
    wd_test_run([] {
        static wd_futex_val_t word{0};
        // -1 stands for "has not returned"; the wait results are 0 or above.
        static std::atomic<int> plain{-1}, cancellable{-1};
        word = 0;
        plain = cancellable = -1;
        // Parks without WDSW_CANCELLABLE, unlike b below. Both wait on the same word with no
        // deadline, so the flag is the one difference between them.
        wd_coroutine *a =
            wd_test_spawn([](void *) { plain = wd_futex_wait(&word, ~0ULL, 0, 0, 0); }, nullptr);
        wd_coroutine *b = wd_test_spawn(
            [](void *) { cancellable = wd_futex_wait(&word, ~0ULL, 0, WDSW_CANCELLABLE, 0); },
            nullptr);
        wd_test_settle();
        wd_coroutine_cancel(a);
        wd_coroutine_cancel(b);
        ASSERT_TRUE(wd_test_yield_until([] { return cancellable.load() != -1; }));
        EXPECT_EQ(cancellable, WDFR_CANCELLED);
        // Gives the plain waiter a chance to run, so that a wait wrongly ended by the cancel would
        // show in the next check.
        wd_test_settle();
        EXPECT_EQ(plain, -1);  // still parked, its flag set
        // A count of 1 also proves that the cancelled waiter has left the word's queue; had its
        // record stayed, the wake would find two.
        EXPECT_EQ(wd_futex_wake(&word, ~0ULL, WD_FUTEX_WAKE_ALL, 0), 1u);
        ASSERT_TRUE(wd_test_yield_until([] { return plain.load() != -1; }));
        EXPECT_EQ(plain, WDFR_WAKED);
    });
}

namespace {

// Overwrites the stack just below the caller's frame, where a finished
// wait kept its waiter record.
__attribute__((noinline)) void scribble_stack() {
    // volatile keeps the compiler from dropping stores that nobody reads, and noinline gives the
    // array a frame of its own below the caller's.
    volatile char junk[2048];
    for (size_t i = 0; i < sizeof junk; ++i)
        junk[i] = (char)0xa5;
}

}  // namespace

TEST(FutexStress, CancelsRacingWakesFromOtherThreads) {
    // 4 * 16 makes 64 coroutines: 8 wakers, 8 cancellers and 48 waiters spread over three words,
    // so wakes and cancels often meet on the same waiter.
    constexpr int threads = 4, per_thread = 16, words_count = 3;
    static wd_futex_val_t words[words_count];
    // One slot for each coroutine index, non-null while its owner is in or around a wait. The
    // waiters clear their slots after each wait, so the array is empty again when the test ends.
    static std::atomic<wd_coroutine *> waiting[threads * per_thread];
    static std::atomic<int> next_index{0}, cancellers_left{0};
    static std::atomic<bool> stop{false};
    // Indexed by the result of wd_futex_wait, which the waiters check to be 0 to 3 before they
    // count it.
    static std::atomic<uint64_t> results[4];
    next_index = 0;
    stop = false;
    for (auto &r : results)
        r = 0;
    // Every eighth coroutine wakes, the next one cancels, the rest wait.
    cancellers_left = threads * per_thread / 8;
    // At least 2 s of racing; on a loaded machine longer, until both a wake
    // and a cancel were seen (at most 60 s).
    static double until, hard_until;
    // Plain doubles are enough here: both are written before the threads start and only read
    // afterwards.
    until = wd_time_deadline(2.0);
    hard_until = wd_time_deadline(60.0);
    run_everywhere(
        threads, per_thread,
        [](void *) {
            // The atomic increment gives each coroutine its own index from 0 to 63 whichever
            // thread it runs on, and the index picks both its role and its slot.
            int index = next_index++;
            // The generator state is local and seeded from the index, so the coroutines draw
            // different sequences without sharing anything that would order them.
            uint64_t r = (uint64_t)index * 0x9e3779b97f4a7c15ULL;
            auto next = [&r] {
                // The shift drops the low bits, which repeat soonest in a generator that wraps at
                // a power of two; the small moduli below would otherwise read just those.
                return (r = r * 6364136223846793005ULL + 1442695040888963407ULL) >> 33;
            };
            if (index % 8 == 0) {
                auto racing = [] {
                    double now = wd_time_now();
                    // Past the 2 s mark the race goes on while either counter is still 0. At 60 s
                    // it ends anyway, and the expectations at the end of the test report the
                    // missing outcome.
                    bool both_seen =
                        results[WDFR_WAKED].load() > 0 && results[WDFR_CANCELLED].load() > 0;
                    return now < until || (!both_seen && now < hard_until);
                };
                while (racing()) {
                    wd_futex_wake(&words[next() % words_count], ~0ULL, WD_FUTEX_WAKE_ALL, 0);
                    // One draw in four yields on average, so that the other coroutines of this
                    // thread get to run and park between bursts of wakes.
                    if (next() % 4 == 0)
                        wd_coroutine_yield_notified();
                }
                // The first waker to finish stops the waiters and cancellers; the other wakers end
                // by their own racing() test. Waiters still parked by then leave through their 50
                // ms deadline.
                stop = true;
            } else if (index % 8 == 1) {
                while (!stop) {
                    // The slot may be cleared between this load and the cancel, so the cancel can
                    // also hit a coroutine between two waits. The pointer stays valid because
                    // waiters do not end before cancellers_left is 0.
                    wd_coroutine *co = waiting[next() % (threads * per_thread)].load();
                    if (co)
                        wd_coroutine_cancel(co);
                    if (next() % 2 == 0)
                        wd_coroutine_yield_notified();
                }
                // Comes after the last use of a loaded pointer: at 0 no canceller can touch a
                // waiter any more.
                --cancellers_left;
            } else {
                wd_coroutine *self = wd_coroutine_current();
                while (!stop) {
                    // Published before the wait starts, so a cancel may arrive ahead of the
                    // parking as well as during it.
                    waiting[index] = self;
                    int result = wd_futex_wait(&words[next() % words_count], ~0ULL, 0,
                                               WDSW_CANCELLABLE, wd_time_deadline(0.05));
                    waiting[index] = nullptr;
                    // Resets the flag for the next round, or one cancel would end every later
                    // wait. A cancel that lands after this line simply ends the next wait.
                    self->canceled = false;
                    ASSERT_TRUE(result >= 0 && result < 4);
                    ++results[result];
                    // A waker or canceller that still used the record of the finished wait would
                    // now meet 0xa5 bytes instead of old contents that look plausible.
                    scribble_stack();
                }
                // A canceller may still hold this record: end after they have.
                wd_test_yield_until([] { return cancellers_left.load() == 0; }, 60);
            }
        },
        nullptr);
    // Without at least one of each outcome the two sides did not race, and the run would prove
    // nothing.
    EXPECT_GT(results[WDFR_WAKED].load(), 0u);
    EXPECT_GT(results[WDFR_CANCELLED].load(), 0u);
}

TEST(Mutex, SharedHoldersAdmitReadersWhileAWriterWaits) {
    wd_test_run([] {
        static wd_mutex mutex;
        static std::atomic<bool> writer_in{false};
        writer_in = false;
        wd_mutex_lock_sh(&mutex);
        // Two shared holds by the same coroutine; the writer has to wait for both to go.
        wd_mutex_lock_sh(&mutex);
        wd_test_spawn(
            [](void *) {
                wd_mutex_lock_ex(&mutex);
                writer_in = true;
                wd_mutex_unlock_ex(&mutex);
            },
            nullptr);
        wd_test_settle();
        EXPECT_FALSE(writer_in);
        EXPECT_NE(mutex.wdmx_futex.load() >> 32, 0u);  // one exclusive waiter counted
        // If a waiting writer held new readers back, this coroutine would block itself: it would
        // wait for a writer that waits for its own two holds. The holds go 2, 3, 2, 1 and then 0
        // at the last unlock.
        wd_mutex_lock_sh(&mutex);                      // a third reader still gets in
        wd_mutex_unlock_sh(&mutex);
        wd_mutex_unlock_sh(&mutex);
        wd_test_settle();
        EXPECT_FALSE(writer_in);
        wd_mutex_unlock_sh(&mutex);  // the last reader wakes the writer
        ASSERT_TRUE(wd_test_yield_until([] { return writer_in.load(); }));
        // Holders and waiters share this one word, so 0 means that nothing of either was left
        // behind.
        EXPECT_EQ(mutex.wdmx_futex.load(), 0u);
    });
}

TEST(MutexStress, ExclusiveAndSharedAcrossThreads) {
    static wd_mutex mutex;
    // Neither counter is atomic: the mutex is their only protection, so a failure to exclude shows
    // up as a lost increment or an unequal pair.
    static uint64_t counter = 0;
    static uint64_t mirror = 0;
    counter = mirror = 0;
    run_everywhere(
        4, 8,
        [](void *) {
            for (int i = 0; i < 300; ++i) {
                if (i % 3 == 0) {
                    wd_mutex_lock_sh(&mutex);
                    // The two differ only between the increments of an exclusive section, so a
                    // reader that sees them unequal got in beside a writer.
                    EXPECT_EQ(counter, mirror);
                    wd_mutex_unlock_sh(&mutex);
                } else {
                    wd_mutex_lock_ex(&mutex);
                    ++counter;
                    // At i = 7, for example, the holder switches away with counter one ahead of
                    // mirror, so other coroutines of its own thread run into the held lock too.
                    if (i % 7 == 0)
                        wd_coroutine_yield_notified();  // hold it across a switch
                    ++mirror;
                    wd_mutex_unlock_ex(&mutex);
                }
            }
        },
        nullptr);
    // Of the 300 rounds, 100 have i divisible by 3 and only read; the other 200 increment, which
    // gives 4 * 8 * 200 = 6400.
    EXPECT_EQ(counter, 4u * 8u * 200u);
    EXPECT_EQ(mutex.wdmx_futex.load(), 0u);
}

TEST(Condvar, NotifyOneWakesOneAndTheCountReturnsToZero) {
    wd_test_run([] {
        static wd_mutex mutex;
        static wd_condvar cv;
        static std::atomic<int> woken{0};
        woken = 0;
        for (int i = 0; i < 3; ++i)
            wd_test_spawn(
                [](void *) {
                    wd_mutex_lock_ex(&mutex);
                    // The wait gives up the mutex while parked, so all three can be waiting at
                    // once, and holds it again on return, which is why an unlock follows. 0 means
                    // notified.
                    EXPECT_EQ(wd_condvar_wait_mutex(&cv, &mutex, true, 0), 0);
                    ++woken;
                    wd_mutex_unlock_ex(&mutex);
                },
                nullptr);
        wd_test_settle();
        // The mask picks the waiter count out of the word. Checking for 3 ensures that the single
        // notify below has more than one candidate.
        EXPECT_EQ(cv.word.load() & WD_CONDVAR_WAITERS, 3u);
        wd_condvar_notify(&cv, 1);
        wd_test_settle();
        EXPECT_EQ(woken, 1);
        wd_condvar_notify(&cv, WD_FUTEX_WAKE_ALL);
        ASSERT_TRUE(wd_test_yield_until([] { return woken.load() == 3; }));
        wd_test_settle();
        // Waiters take themselves off the count, and the settle above lets the last one finish
        // doing so.
        EXPECT_EQ(cv.word.load() & WD_CONDVAR_WAITERS, 0u);

        wd_mutex_lock_ex(&mutex);
        // Nobody notifies, so the wait returns 1 for the timeout. The mutex is held again in this
        // case as well and must be unlocked.
        EXPECT_EQ(wd_condvar_wait_mutex(&cv, &mutex, true, wd_time_deadline(0.01)), 1);
        wd_mutex_unlock_ex(&mutex);
    });
}

TEST(Completion, SetOnceWakesEveryWaiter) {
    wd_test_run([] {
        static wd_completion done;
        static std::atomic<int> finished{0};
        done.word = 0;
        finished = 0;
        for (int i = 0; i < 2; ++i)
            wd_test_spawn(
                [](void *) {
                    EXPECT_EQ(wd_completion_wait(&done, WDSW_CANCELLABLE, 0), 0);
                    ++finished;
                },
                nullptr);
        wd_test_settle();
        // A wait that times out returns 1 and must leave the completion usable for the two
        // coroutines still waiting on it.
        EXPECT_EQ(wd_completion_wait(&done, 0, wd_time_deadline(0.01)), 1);
        // Setting has two halves: the first caller of start_set gets true and goes on to
        // finish_set, while a second caller gets false and has nothing to finish. The waiters wake
        // once, however many try to set.
        EXPECT_TRUE(wd_completion_start_set(&done));
        EXPECT_FALSE(wd_completion_start_set(&done));
        wd_completion_finish_set(&done);
        ASSERT_TRUE(wd_test_yield_until([] { return finished.load() == 2; }));
        // Once set, the completion stays set: a late waiter returns 0 at once, even without a
        // deadline.
        EXPECT_EQ(wd_completion_wait(&done, 0, 0), 0);

        wd_completion quiet;  // set while nobody waits: no futex traffic
        EXPECT_TRUE(wd_completion_start_set(&quiet));
        wd_completion_finish_set(&quiet);
        // Just the two setting bits remain, so no trace of a waiter was ever put in the word.
        EXPECT_EQ(quiet.word.load(), WDC_LOCK | WDC_SET);
    });
}

// A completion on a coroutine's stack is often followed by another at the
// same address (the next request's).  The setter of the first wakes its
// word after setting it; late, that wake finds the second's waiter: it must
// not end a wait that nothing completed.
TEST(Completion, ALateWakeForAnEarlierCompletionDoesNotEndTheWait) {
    wd_test_run([] {
        static wd_completion done;
        static std::atomic<int> result{-1};
        done.word = 0;
        result = -1;
        wd_test_spawn([](void *) { result = wd_completion_wait(&done, 0, 0); }, nullptr);
        wd_test_settle();
        // The return value of 1 shows that the waiter really was woken at the futex level. It has
        // to look at the word again, find it unset and park once more.
        EXPECT_EQ(wd_futex_wake(&done.word, ~0ULL, WD_FUTEX_WAKE_ALL, 0), 1u);
        wd_test_settle();
        EXPECT_EQ(result.load(), -1);  // still waiting
        // A proper set still gets through after the stray wake, so the waiter did park again on
        // the same word.
        EXPECT_TRUE(wd_completion_start_set(&done));
        wd_completion_finish_set(&done);
        ASSERT_TRUE(wd_test_yield_until([] { return result.load() != -1; }));
        EXPECT_EQ(result.load(), 0);
    });
}

TEST(SimpleCondvar, RendezvousOnOneThread) {
    wd_test_run([] {
        static wd_simple_condvar rendezvous = {nullptr};
        static std::atomic<int> result{-1};
        rendezvous.wdr_coro = nullptr;
        result = -1;
        wd_coroutine *child =
            wd_test_spawn([](void *) { result = wd_simple_condvar_wait(&rendezvous); }, nullptr);
        // The child must have entered its wait and stored itself in wdr_coro before the notify,
        // which finds its target there.
        wd_test_settle();
        EXPECT_EQ(rendezvous.wdr_coro, child);
        wd_simple_condvar_notify(&rendezvous);
        // The notifier empties the slot itself: the child has not been given a turn since the
        // notify.
        EXPECT_EQ(rendezvous.wdr_coro, nullptr);
        ASSERT_TRUE(wd_test_yield_until([] { return result.load() == 0; }));
    });
}

TEST(RecursiveMutex, NestsForItsOwner) {
    wd_test_run([] {
        static wd_recursive_mutex mutex;
        wd_recursive_mutex_init(&mutex);
        wd_recursive_mutex_lock(&mutex);
        wd_recursive_mutex_lock(&mutex);
        // The second lock by the owner raises the depth instead of blocking; it takes as many
        // unlocks to free the mutex.
        EXPECT_EQ(mutex.depth, 2u);
        static std::atomic<bool> other_in{false};
        other_in = false;
        wd_test_spawn(
            [](void *) {
                wd_recursive_mutex_lock(&mutex);
                other_in = true;
                wd_recursive_mutex_unlock(&mutex);
            },
            nullptr);
        wd_test_settle();
        // Takes the depth from 2 to 1, so the mutex is still owned and the other coroutine stays
        // out until the second unlock.
        wd_recursive_mutex_unlock(&mutex);
        wd_test_settle();
        EXPECT_FALSE(other_in);
        wd_recursive_mutex_unlock(&mutex);
        ASSERT_TRUE(wd_test_yield_until([] { return other_in.load(); }));
    });
}

TEST(RecursiveMutexDeathTest, UnlockByAnotherOwnerPanics) {
    // The statement runs in a child process, and the text is matched against what that process
    // writes to stderr. Two different addresses serve as owners, so no running coroutine is
    // needed.
    EXPECT_DEATH(
        {
            wd_recursive_mutex mutex;
            wd_recursive_mutex_init(&mutex);
            int a = 0;
            int b = 0;
            wd_recursive_mutex_lock_with_owner(&mutex, reinterpret_cast<wd_coroutine *>(&a));
            wd_recursive_mutex_unlock_with_owner(&mutex, reinterpret_cast<wd_coroutine *>(&b));
        },
        "PANIC: recursive mutex owned by another coroutine");
}

TEST(MpscQueue, ClosedQueueRefusesAndEmptyTryPopFails) {
    wd_test_run([] {
        wd_mpsc_queue queue;
        ASSERT_EQ(wd_mpsc_queue_init(&queue), WD_MPSC_OK);
        wd_mpsc_item item;
        EXPECT_FALSE(wd_mpsc_queue_try_pop(&queue, &item));
        EXPECT_EQ(wd_mpsc_queue_push(&queue, 1, nullptr), WD_MPSC_OK);
        wd_mpsc_queue_close(&queue);
        // Closing stops new pushes but keeps what is already queued: the item 1 pushed before the
        // close can still be popped below.
        EXPECT_EQ(wd_mpsc_queue_push(&queue, 2, nullptr), WD_MPSC_CLOSED);
        ASSERT_TRUE(wd_mpsc_queue_try_pop(&queue, &item));
        EXPECT_EQ(item.value, 1u);
        EXPECT_FALSE(wd_mpsc_queue_try_pop(&queue, &item));
        wd_mpsc_queue_deinit(&queue);
    });
}

TEST(MpscQueue, SevenNodesUseTwoBlocksFreedByTheirLastRelease) {
    wd_test_run([] {
        wd_mpsc_node *nodes[7];
        for (auto &n : nodes)
            n = wd_mpsc_node_alloc();
        // A fresh node carries its position within its block in mpsc_next, here 0 to 5, which is
        // how the test sees where a block ends.
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(nodes[i]->mpsc_next.load(), (uint64_t)i);
        EXPECT_EQ(nodes[6]->mpsc_next.load(), 0u);  // a new block
        // Nodes are 24 bytes apart, so a seventh node in the same block would sit 6 * 24 = 144
        // bytes after the first.
        EXPECT_NE(reinterpret_cast<char *>(nodes[6]) - reinterpret_cast<char *>(nodes[0]), 6 * 24);
        // Release them through a closed queue (a refused push releases its node).
        wd_mpsc_queue queue;
        ASSERT_EQ(wd_mpsc_queue_init(&queue), WD_MPSC_OK);  // takes node 1 of block 2
        wd_mpsc_queue_close(&queue);
        // The seven refusals give back all six nodes of the first block and the first node of the
        // second.
        for (auto *n : nodes)
            EXPECT_EQ(wd_mpsc_queue_push_with_node(&queue, 0, nullptr, n), WD_MPSC_CLOSED);
        wd_mpsc_queue_deinit(&queue);
        // Under AddressSanitizer a block that was not freed would show as a leak.
    });
}

// A wake of the parked consumer that no push made (a late wake meant for an
// earlier use of the node's memory, a spurious one) must send it back to
// wait, not let it take a node that is not linked yet.
TEST(MpscQueue, AWakeWithoutAPushLeavesTheConsumerWaiting) {
    static wd_mpsc_queue queue;
    static std::atomic<wd_coroutine *> consumer{nullptr};
    static std::atomic<uint64_t> popped{0};
    consumer = nullptr;
    popped = 0;
    ASSERT_EQ(wd_mpsc_queue_init(&queue), WD_MPSC_OK);
    wd_thread *consumer_thread = wd_test_thread_start(
        [] {
            consumer = wd_coroutine_current();
            wd_mpsc_item item;
            if (wd_mpsc_queue_pop(&queue, &item) == WD_MPSC_OK)
                popped = item.value;
        },
        "consumer");
    ASSERT_NE(consumer_thread, nullptr);
    // Nothing has been pushed, so the tail is still the node on which the consumer parks, and its
    // mpsc_next shows when that has happened.
    auto *tail = reinterpret_cast<wd_mpsc_node *>(queue.tail.load());
    // Polls for about 10 s at most. A wake sent before the consumer parks would find nobody and
    // test nothing.
    for (int i = 0; i < 10000 && !(tail->mpsc_next.load() & MPSC_PARKED); ++i)
        usleep(1000);
    ASSERT_TRUE(tail->mpsc_next.load() & MPSC_PARKED);
    wd_test_run([] {
        auto *parked = reinterpret_cast<wd_mpsc_node *>(queue.tail.load());
        // Wakes the consumer directly without linking a node, so MPSC_PARKED and the empty queue
        // stay as they were.
        wd_futex_wake(&parked->mpsc_next, ~(uint64_t)0, 1, 0);
    });
    // Time for the consumer to run and, if it took the wake for a push, to return from the pop
    // with something.
    usleep(20000);
    EXPECT_EQ(popped.load(), 0u);
    wd_test_run([] { ASSERT_EQ(wd_mpsc_queue_push(&queue, 7, nullptr), WD_MPSC_OK); });
    // The consumer ends after its one pop, so after the join popped holds its final value.
    ASSERT_EQ(wd_thread_join(consumer_thread), 0);
    EXPECT_EQ(popped.load(), 7u);
    wd_mpsc_queue_close(&queue);
    wd_mpsc_queue_deinit(&queue);
}

TEST(MpscQueueStress, ManyProducersOneBlockingConsumer) {
    static wd_mpsc_queue queue;
    static std::atomic<wd_coroutine *> consumer{nullptr};
    static std::atomic<uint64_t> received{0}, sum{0};
    consumer = nullptr;
    constexpr int producers = 4, per_producer = 8, items = 500;
    received = sum = 0;
    wd_thread *consumer_thread = wd_test_thread_start(
        [] {
            // The queue is set up before consumer is stored, so the main thread, which waits for a
            // non-null consumer, starts the producers on a ready queue.
            ASSERT_EQ(wd_mpsc_queue_init(&queue), WD_MPSC_OK);
            consumer = wd_coroutine_current();
            wd_mpsc_item item;
            // Blocks while the queue is empty; the loop ends when the cancel at the end of the
            // test makes a pop return something other than WD_MPSC_OK.
            while (wd_mpsc_queue_pop(&queue, &item) == WD_MPSC_OK) {
                ++received;
                sum += item.value;
            }
            // Closing comes first so that no push can slip in behind the drain; what try_pop then
            // finds is the final remainder, and the queue can be torn down.
            wd_mpsc_queue_close(&queue);
            while (wd_mpsc_queue_try_pop(&queue, &item)) {
                ++received;
                sum += item.value;
            }
            wd_mpsc_queue_deinit(&queue);
        },
        "consumer");
    ASSERT_NE(consumer_thread, nullptr);
    while (!consumer)
        usleep(1000);
    run_everywhere(
        producers, per_producer,
        [](void *) {
            for (int i = 1; i <= items; ++i) {
                ASSERT_EQ(wd_mpsc_queue_push(&queue, (uint64_t)i, nullptr), WD_MPSC_OK);
                // Ten yields in 500 items, so the eight producers of a thread interleave instead
                // of running one after the other.
                if (i % 50 == 0)
                    wd_coroutine_yield_notified();
            }
        },
        nullptr);
    // 4 * 8 * 500 = 16000 items. Each producer sends 1 to 500, which adds up to 125250, so the sum
    // must be 4008000; it catches a lost item made up for by a duplicate, which the count alone
    // would miss.
    uint64_t expected = (uint64_t)producers * per_producer * items;
    for (int i = 0; i < 10000 && received.load() < expected; ++i)
        usleep(1000);
    EXPECT_EQ(received.load(), expected);
    EXPECT_EQ(sum.load(), (uint64_t)producers * per_producer * items * (items + 1) / 2);
    // Sent after the items have arrived or the polling has run out, since it ends the consumer's
    // blocking loop. It is issued from a coroutine of a thread started for the purpose.
    wd_test_run([] { wd_coroutine_cancel(consumer); });
    ASSERT_EQ(wd_thread_join(consumer_thread), 0);
}

TEST(LogQueue, LinesGoThroughTheFlusherInOrderAndTheTailIsDrained) {
    wd_captured_log log;
    wd_log_init();
    // No flusher runs yet, so the line waits in the queue and must come out ahead of the worker's.
    wd_log_info("queued before the flusher");
    wd_test_flusher system = wd_test_flusher_start();
    ASSERT_NE(system.thread, nullptr);
    wd_test_run(
        [] {
            for (int i = 0; i < 20; ++i)
                wd_log_info("line %d", i);
        },
        "worker");
    // 21 lines are due by now, the early one and the worker's 20; gives up after about 5 s.
    for (int i = 0; i < 5000 && log.lines().size() < 21; ++i)
        usleep(1000);
    wd_test_flusher_stop(system);
    EXPECT_FALSE(wd_crons().logger_started);
    // The flusher has stopped but the queue is still set up, so this line is lost. After
    // wd_log_deinit the next one is written directly.
    wd_log_info("after the flusher: dropped");
    wd_log_deinit();
    wd_log_info("after deinit: direct");

    auto lines = log.lines();
    // 1 early line, 20 from the worker and 1 direct; the dropped line would make it 23.
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[0], "[WENDREL:I] <0.0> queued before the flusher");
    for (int i = 0; i < 20; ++i) {
        EXPECT_NE(lines[1 + i].find("> line " + std::to_string(i)), std::string::npos);
        // Thread number 0 marks lines logged outside the pooler threads, as in the first and last
        // line, so the worker's must carry another.
        EXPECT_EQ(lines[1 + i].find("[WENDREL:I] <0."), std::string::npos);  // a pooler thread
    }
    EXPECT_EQ(lines[21], "[WENDREL:I] <0.0> after deinit: direct");
}

// The pooler's stop cancels every coroutine of the system thread before its
// steps run, and those steps log: the flusher goes on until its own stop.
TEST(LogQueue, AFlusherCancelledWithItsWholeThreadWritesOnUntilItsOwnStop) {
    wd_captured_log log;
    wd_log_init();
    wd_test_flusher system = wd_test_flusher_start();
    ASSERT_NE(system.thread, nullptr);
    wd_thread_cancel(system.thread);
    // Once the flusher has taken the cancel: waiting again, or ended.
    for (int i = 0;
         i < 10000 && (system.thread->cancel_requested.load() ||
                       (wd_crons().logger_started.load() &&
                        system.coroutine->state.load() != WD_COROUTINE_WAITING_FUTEX_CANCELLABLE));
         ++i)
        usleep(1000);
    // Logged from another thread after the cancel has been taken, so it reaches the log only if
    // the flusher went back to its work.
    wd_test_run([] { wd_log_info("a step of the stop"); }, "worker");
    for (int i = 0; i < 5000 && !log.contains("a step of the stop"); ++i)
        usleep(1000);
    EXPECT_TRUE(log.contains("a step of the stop"));
    // Still marked as started after the cancel; the flusher's own stop below is what clears it.
    EXPECT_TRUE(wd_crons().logger_started);
    wd_test_flusher_stop(system);
    EXPECT_FALSE(wd_crons().logger_started);
    wd_log_deinit();
}
