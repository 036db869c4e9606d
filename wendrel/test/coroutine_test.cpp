// Coroutines: stacks, the cache of finished coroutines, parameters, errno,
// threads and migration between them.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "auth/wd_auth_deadline.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_mpsc_queue.hpp"
#include "coroutines/wd_mutex.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "memory/wd_allocator.hpp"
#include "wd_test_support.hpp"

namespace {

void noop(void *) {}

wd_coroutine *spawn(void (*fn)(void *), void *arg, size_t stack = WD_COROUTINE_DEFAULT_STACK) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = "child";
    params.main = fn;
    params.argument = arg;
    params.stack_size = stack;
    return wd_coroutine_new(&params);
}

}  // namespace

TEST(CoroutineStack, SizesRoundUpToPages) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    struct {
        size_t units;
        size_t bytes;
    } cases[] = {{0, 2097152}, {8192, 65536}, {1000, (8000 + page - 1) / page * page}, {1, page}};
    for (auto &c : cases) {
        wd_coro_stack stack = {};
        ASSERT_TRUE(wd_coro_stack_alloc(&stack, c.units));
        EXPECT_EQ(stack.size, c.bytes);
        memset(stack.base, 0xab, stack.size);  // the whole stack is writable
        wd_coro_stack_free(&stack);
        EXPECT_EQ(stack.base, nullptr);
    }
}

TEST(CoroutineStackDeathTest, WritingIntoTheGuardPagesFaults) {
    wd_coro_stack stack = {};
    ASSERT_TRUE(wd_coro_stack_alloc(&stack, 8192));
    EXPECT_DEATH(
        {
            volatile char *below = static_cast<char *>(stack.base) - 1;
            *below = 1;
        },
        "");
    wd_coro_stack_free(&stack);
}

namespace {

// A frame far larger than a coroutine stack and its guard pages.
constexpr size_t k_large_frame = 1 << 20;

__attribute__((noinline)) char large_frame() {
    volatile char frame[k_large_frame];
    frame[0] = 1;  // the lowest address: past the guard unless the frame was probed
    frame[k_large_frame - 1] = 1;
    return frame[0];
}

wd_coro_context g_caller, g_callee;

void run_large_frame(void *) {
    large_frame();
    wd_coro_switch(&g_callee, &g_caller, nullptr, true);
}

}  // namespace

TEST(CoroutineStackDeathTest, ALargeFrameFaultsInsteadOfJumpingTheGuard) {
    // A 64 KiB stack above its guard pages, and below them writable memory
    // (as another coroutine's stack could be): an unprobed frame writes into
    // that memory and carries on.
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t guard = 4 * page, stack_size = 65536, below = 2 * k_large_frame;
    char *region =
        static_cast<char *>(mmap(nullptr, below + guard + stack_size, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    ASSERT_EQ(mprotect(region + below, guard, PROT_NONE), 0);
    wd_coro_stack stack = {region + below + guard, stack_size, 0};
    EXPECT_DEATH(
        {
            wd_coro_create(&g_callee, run_large_frame, nullptr, stack.base, stack.size);
            wd_coro_switch(&g_caller, &g_callee, &stack);
        },
        "");
    munmap(region, below + guard + stack_size);
}

TEST(CoroutineParams, CopyDuplicatesCopiesAndMovesOwnedItems) {
    // A copy-flagged item belongs to its holder, which frees it on deinit.
    auto *argument = static_cast<char *>(wd_malloc(16));
    memcpy(argument, "0123456789abcde", 16);
    wd_coroutine_params source, destination;
    wd_coroutine_params_init(&source);
    wd_coroutine_params_init(&destination);
    source.argument = argument;
    source.argument_size = 16;
    source.argument_ownership = WD_OWNERSHIP_COPY;
    source.name = wd_strdup_for_test("owned-name");
    source.name_ownership = WD_OWNERSHIP_OWNED;

    ASSERT_TRUE(wd_coroutine_params_copy(&destination, &source));
    EXPECT_NE(destination.argument, argument);
    EXPECT_EQ(destination.argument_ownership, WD_OWNERSHIP_OWNED);
    EXPECT_EQ(destination.argument_size, 16u);
    EXPECT_EQ(memcmp(destination.argument, argument, 16), 0);
    EXPECT_EQ(source.argument_ownership, WD_OWNERSHIP_COPY);  // the source keeps its own
    EXPECT_EQ(destination.name, source.name);                 // the owned name moved
    EXPECT_EQ(destination.name_ownership, WD_OWNERSHIP_OWNED);
    EXPECT_EQ(source.name_ownership, WD_OWNERSHIP_NONE);

    wd_coroutine_params_deinit(&source);  // frees its own argument, not the moved name
    EXPECT_STREQ(destination.name, "owned-name");
    wd_coroutine_params_deinit(&destination);
    EXPECT_STREQ(destination.name, "");
    EXPECT_EQ(destination.argument, nullptr);
}

TEST(Coroutine, ErrnoOutsideACoroutineIsTheThreadsErrno) {
    errno = EPIPE;
    EXPECT_EQ(wd_coroutine_errno(), EPIPE);
    wd_coroutine_set_errno(ENOENT);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(wd_coroutine_current(), nullptr);
}

TEST(Coroutine, FinishedCoroutineIsReusedWithFreshState) {
    wd_test_run([] {
        wd_coroutine *first = spawn(noop, nullptr);
        ASSERT_NE(first, nullptr);
        uint64_t first_id = first->id;
        first->error_code = 7;
        wd_coroutine_mark_canceled(first);
        void *first_stack = first->stack.base;
        ASSERT_TRUE(
            wd_test_yield_until([&] { return first->state.load() == WD_COROUTINE_DETACHED; }));

        wd_coroutine *second = spawn(noop, nullptr);
        EXPECT_EQ(second, first);
        EXPECT_EQ(second->stack.base, first_stack);
        EXPECT_GT(second->id, first_id);
        EXPECT_FALSE(second->canceled.load());
        EXPECT_EQ(second->error_code, 0);
        EXPECT_EQ(second->wait_result, WD_WAIT_EVENT);

        // A different stack size gets a new stack on reuse.
        ASSERT_TRUE(
            wd_test_yield_until([&] { return second->state.load() == WD_COROUTINE_DETACHED; }));
        wd_coroutine *third = spawn(noop, nullptr, 16384);
        EXPECT_EQ(third, first);
        EXPECT_EQ(third->stack.size, 131072u);
    });
}

TEST(Coroutine, CoroutineLocalErrnoAndIds) {
    wd_test_run([] {
        wd_coroutine *self = wd_coroutine_current();
        ASSERT_NE(self, nullptr);
        EXPECT_GT(self->id, 0u);
        wd_coroutine_set_errno(ENOMEM);
        errno = 0;
        EXPECT_EQ(wd_coroutine_errno(), ENOMEM);
        EXPECT_EQ(self->error_code, ENOMEM);
        EXPECT_STREQ(self->params.name, "main");
    });
}

TEST(Thread, NameIsCutForTheOsButKeptWhole) {
    wd_test_run(
        [] {
            char os_name[32] = {};
            pthread_getname_np(pthread_self(), os_name, sizeof os_name);
            EXPECT_STREQ(os_name, "twenty-characte");
            EXPECT_STREQ(wd_thread_current()->params.name, "twenty-characters-xyz");
        },
        "twenty-characters-xyz");
}

TEST(Thread, StopCancelsAndRefusesNewCoroutines) {
    std::atomic<bool> sleeping{false}, saw_refusal{false};
    wd_thread *thread = wd_test_thread_start([&] {
        sleeping = true;
        EXPECT_FALSE(wd_coroutine_sleep(60.0));  // the stop cancels it
        EXPECT_EQ(wd_coroutine_wait_result(), WD_WAIT_CANCELLED);
        saw_refusal = spawn(noop, nullptr) == nullptr;
    });
    ASSERT_NE(thread, nullptr);
    while (!sleeping)
        usleep(1000);
    wd_thread_stop(thread);
    ASSERT_EQ(wd_thread_join(thread), 0);
    EXPECT_TRUE(saw_refusal);
}

TEST(Thread, CancelEndsTheMainSleepEarlyButLeavesItRunning) {
    std::atomic<int> phase{0};
    std::atomic<bool> child_cancelled{false};
    wd_thread *thread = wd_test_thread_start([&] {
        static std::atomic<bool> *flag;
        flag = &child_cancelled;
        spawn([](void *) { *flag = !wd_coroutine_sleep(60.0); }, nullptr);
        phase = 1;
        EXPECT_TRUE(wd_coroutine_sleep(60.0));
        EXPECT_EQ(wd_coroutine_wait_result(), WD_WAIT_WOKEN_EARLY);
        EXPECT_FALSE(wd_coroutine_is_canceled());
        EXPECT_TRUE(wd_coroutine_sleep(0.01));  // a second sleep blocks normally
        EXPECT_EQ(wd_coroutine_wait_result(), WD_WAIT_EVENT);
        phase = 2;
    });
    ASSERT_NE(thread, nullptr);
    // Cancel only once the main coroutine is asleep.
    while (phase != 1 || thread->main_coroutine.load()->state.load() != WD_COROUTINE_WAITING_TIMER)
        usleep(1000);
    wd_thread_cancel(thread);
    ASSERT_EQ(wd_thread_join(thread), 0);
    EXPECT_EQ(phase, 2);
    EXPECT_TRUE(child_cancelled);
}

TEST(Thread, CancelAfterTheMainEndedLeavesItsReusedRecordCancelled) {
    static std::atomic<wd_coroutine *> main_record{nullptr}, reuser{nullptr};
    static std::atomic<int> slept{-1};
    main_record = reuser = nullptr;
    slept = -1;
    wd_thread *thread = wd_test_thread_start([] {
        main_record = wd_coroutine_current();
        // Outlives the main coroutine, then starts one that takes its record.
        spawn(
            [](void *) {
                wd_test_yield_until(
                    [] { return main_record.load()->state.load() == WD_COROUTINE_DETACHED; });
                reuser = spawn([](void *) { slept = wd_coroutine_sleep(30.0) ? 1 : 0; }, nullptr);
            },
            nullptr);
    });
    ASSERT_NE(thread, nullptr);
    for (int i = 0;
         i < 10000 && !(reuser && reuser.load()->state.load() == WD_COROUTINE_WAITING_TIMER); ++i)
        usleep(1000);
    ASSERT_EQ(reuser.load(), main_record.load());  // the cache gave the record back
    wd_thread_cancel(thread);
    ASSERT_EQ(wd_thread_join(thread), 0);
    EXPECT_EQ(slept, 0);  // cancelled, not merely woken
}

// A worker waits for commands on its queue.  When a command wakes it in the
// same pass as its thread's stop (the pooler turned off while a connection
// is handed over), the stop must still cancel it: missed, it serves the
// command, waits again and the thread never ends.
TEST(Thread, StopCancelsAMainCoroutineWokenInTheSamePass) {
    static wd_mpsc_queue queue;
    static std::atomic<int> served{0};
    served = 0;
    ASSERT_EQ(wd_mpsc_queue_init(&queue), WD_MPSC_OK);
    wd_thread *thread = wd_test_thread_start([] {
        wd_test_spawn(
            [](void *) {
                wd_mpsc_queue_push(&queue, 1, nullptr);
                wd_thread_stop(wd_thread_current());
            },
            nullptr);
        wd_mpsc_item item;
        while (wd_mpsc_queue_pop(&queue, &item) == WD_MPSC_OK)
            ++served;
    });
    ASSERT_NE(thread, nullptr);
    for (int i = 0; i < 10000 && !thread->ended.load(); ++i)
        usleep(1000);
    ASSERT_TRUE(thread->ended.load()) << "the stop missed the woken main coroutine";
    ASSERT_EQ(wd_thread_join(thread), 0);
    EXPECT_EQ(served, 1);
    wd_mpsc_queue_close(&queue);
    wd_mpsc_item left;
    while (wd_mpsc_queue_try_pop(&queue, &left)) {
    }
    wd_mpsc_queue_deinit(&queue);
}

// A thread that joins another from a coroutine (the pooler's system thread
// stopping its workers) keeps running its other coroutines meanwhile: here
// the joined thread can end only once a coroutine of the joining thread has
// let a lock go, as a worker's session gives a backend back under the
// pool lock that the system thread's purge holds across a wait.
TEST(Thread, JoinFromACoroutineLetsTheJoiningThreadRunOn) {
    static wd_recursive_mutex mutex;
    static std::atomic<bool> held{false}, joined{false};
    wd_recursive_mutex_init(&mutex);
    held = joined = false;
    wd_thread *joiner = wd_test_thread_start(
        [] {
            wd_test_spawn(
                [](void *) {
                    wd_recursive_mutex_lock(&mutex);
                    held = true;
                    wd_coroutine_sleep(0.05);
                    wd_recursive_mutex_unlock(&mutex);
                },
                nullptr);
            ASSERT_TRUE(wd_test_yield_until([] { return held.load(); }));
            wd_thread *worker = wd_test_thread_start([] {
                wd_recursive_mutex_lock(&mutex);
                wd_recursive_mutex_unlock(&mutex);
            });
            ASSERT_NE(worker, nullptr);
            EXPECT_EQ(wd_thread_join(worker), 0);
            joined = true;
        },
        "joiner");
    ASSERT_NE(joiner, nullptr);
    // A join that blocks its whole thread never returns: give up after a
    // bound far above the lock's 50 ms rather than hang the suite.
    for (int i = 0; i < 30000 && !joined; ++i)
        usleep(1000);
    ASSERT_TRUE(joined) << "the join waited for ever on its own thread's lock holder";
    ASSERT_EQ(wd_thread_join(joiner), 0);
}

TEST(Migration, TransferAndInvokeMoveBetweenThreads) {
    std::atomic<wd_scheduler *> other{nullptr};
    std::atomic<bool> done{false};
    wd_thread *peer = wd_test_thread_start(
        [&] {
            other = wd_scheduler_current();
            // Keep the thread alive until the test is over.
            wd_test_yield_until([&] { return done.load(); }, 60);
        },
        "peer");
    ASSERT_NE(peer, nullptr);
    while (!other)
        usleep(1000);

    wd_test_run([&] {
        // A thread ends when no coroutine is left on it: keep one at home
        // while the main coroutine travels.
        static std::atomic<bool> back_home;
        back_home = false;
        spawn([](void *) { wd_test_yield_until([] { return back_home.load(); }, 60); }, nullptr);
        wd_scheduler *home = wd_scheduler_current();
        uint32_t home_number = wd_thread_current_number();
        EXPECT_TRUE(wd_scheduler_transfer(home, wd_coroutine_current()));

        static uint32_t seen;
        wd_scheduler_invoke(other, [](void *) { seen = wd_thread_current_number(); }, nullptr);
        EXPECT_NE(seen, home_number);
        EXPECT_EQ(wd_thread_current_number(), home_number);
        EXPECT_EQ(wd_scheduler_current(), home);

        ASSERT_TRUE(wd_scheduler_transfer(other, wd_coroutine_current()));
        EXPECT_EQ(wd_scheduler_current(), other.load());
        EXPECT_EQ(wd_thread_current_number(), seen);
        ASSERT_TRUE(wd_scheduler_transfer(home, wd_coroutine_current()));
        EXPECT_EQ(wd_scheduler_current(), home);

        // A coroutine attached to a scheduler cannot be moved by others.
        wd_coroutine *child = spawn([](void *) { wd_coroutine_sleep(0.01); }, nullptr);
        EXPECT_FALSE(wd_scheduler_transfer(other, child));

        // A detached one starts on the scheduler it is sent to.
        static std::atomic<uint32_t> ran_on{0};
        ran_on = 0;
        wd_coroutine_params params;
        wd_coroutine_params_init(&params);
        params.main = [](void *) { ran_on = wd_thread_current_number(); };
        params.detached = true;
        wd_coroutine *detached = wd_coroutine_new(&params);
        ASSERT_NE(detached, nullptr);
        EXPECT_TRUE(wd_scheduler_transfer(other, detached));
        EXPECT_TRUE(wd_test_yield_until([&] { return ran_on.load() == seen; }));
        back_home = true;
    });
    done = true;
    wd_scheduler_notify(other);
    ASSERT_EQ(wd_thread_join(peer), 0);
}

// A thread whose loop has ended takes nothing more: a coroutine sent there
// would wait in its queue for ever, and whoever wakes it (a channel closing
// at the pooler's stop) would spin waiting for the move to finish.
TEST(Migration, AThreadThatEndedRefusesCoroutinesSentToIt) {
    std::atomic<wd_scheduler *> other{nullptr};
    wd_thread *ended = wd_test_thread_start([&] { other = wd_scheduler_current(); }, "ended");
    ASSERT_NE(ended, nullptr);
    while (!ended->ended.load())
        usleep(1000);

    wd_test_run([&] {
        wd_coroutine_params params;
        wd_coroutine_params_init(&params);
        params.main = noop;
        params.detached = true;
        wd_coroutine *detached = wd_coroutine_new(&params);
        ASSERT_NE(detached, nullptr);
        ASSERT_FALSE(wd_scheduler_transfer(other, detached));
        EXPECT_EQ(detached->state.load(), WD_COROUTINE_DETACHED);
        wd_coroutine_wakeup(detached);  // returns: nothing is on its way
        wd_coroutine_delete(detached);

        wd_scheduler *home = wd_scheduler_current();
        EXPECT_FALSE(wd_scheduler_transfer(other, wd_coroutine_current()));
        EXPECT_EQ(wd_scheduler_current(), home);
        static bool ran;
        ran = false;
        EXPECT_FALSE(wd_scheduler_invoke(other, [](void *) { ran = true; }, nullptr));
        EXPECT_FALSE(ran);
        EXPECT_EQ(wd_scheduler_current(), home);
    });
    ASSERT_EQ(wd_thread_join(ended), 0);
}

// A worker's session makes a call on the system thread, and the worker ends
// meanwhile (the pooler turned off): the session cannot go home, and the
// stop that ended its home never reached it there, so it must come back
// cancelled rather than run on under a stopping system thread.
TEST(Migration, ACoroutineWhoseHomeEndedDuringAnInvokeComesBackCancelled) {
    static std::atomic<wd_scheduler *> target{nullptr};
    static std::atomic<wd_thread *> home{nullptr};
    static std::atomic<int> outcome{-1};  // 1: cancelled after the invoke
    target = nullptr;
    home = nullptr;
    outcome = -1;
    wd_thread *serving = wd_test_thread_start([] {
        target = wd_scheduler_current();
        wd_test_yield_until([] { return outcome.load() >= 0; }, 60.0);
    });
    ASSERT_NE(serving, nullptr);
    while (!target.load())
        usleep(1000);
    home = wd_test_thread_start([] {
        wd_test_spawn(
            [](void *) {
                bool invoked = wd_scheduler_invoke(
                    target.load(),
                    [](void *) {
                        // Away from home until home has ended: nothing is left there.
                        while (!home.load() || !home.load()->ended.load())
                            wd_coroutine_sleep(0.001);
                    },
                    nullptr);
                outcome = invoked && wd_coroutine_is_canceled() ? 1 : 0;
            },
            nullptr);
    });
    ASSERT_NE(home.load(), nullptr);
    ASSERT_EQ(wd_thread_join(serving), 0);
    ASSERT_EQ(wd_thread_join(home.load()), 0);
    EXPECT_EQ(outcome, 1);
}

// The same, but the system thread joins the ended home before the call
// returns (the pooler's stop joins its workers there): the way back must
// not reach into the joined thread's record, and a client's login clock,
// paused for the call, must not be armed again on the loop that is gone.
TEST(Migration, ACoroutineAwayWhileItsHomeIsJoinedComesBackCancelledAndUntimed) {
    static std::atomic<wd_scheduler *> target{nullptr};
    static std::atomic<bool> home_joined{false};
    static std::atomic<int> outcome{-1};  // 1: cancelled, its clock left off
    target = nullptr;
    home_joined = false;
    outcome = -1;
    wd_thread *serving = wd_test_thread_start([] {
        target = wd_scheduler_current();
        wd_test_yield_until([] { return outcome.load() >= 0; }, 60.0);
    });
    ASSERT_NE(serving, nullptr);
    while (!target.load())
        usleep(1000);
    wd_thread *home = wd_test_thread_start([] {
        wd_test_spawn(
            [](void *) {
                wd_auth_deadline deadline;
                wd_auth_deadline_start(&deadline, 60);
                wd_auth_deadline_pause(&deadline);
                bool invoked = wd_scheduler_invoke(
                    target.load(),
                    [](void *) {
                        while (!home_joined.load())
                            wd_coroutine_sleep(0.001);
                    },
                    nullptr);
                wd_auth_deadline_resume(&deadline);
                outcome = invoked && wd_coroutine_is_canceled() && !deadline.armed ? 1 : 0;
                wd_auth_deadline_stop(&deadline);
            },
            nullptr);
    });
    ASSERT_NE(home, nullptr);
    ASSERT_EQ(wd_thread_join(home), 0);  // it ends once its coroutine has left
    home_joined = true;
    ASSERT_EQ(wd_thread_join(serving), 0);
    EXPECT_EQ(outcome, 1);
}

TEST(Coroutine, DetachedCoroutineThatNeverRanCanBeDeleted) {
    wd_test_run([] {
        wd_coroutine_params params;
        wd_coroutine_params_init(&params);
        params.main = noop;
        params.detached = true;
        params.name = wd_strdup_for_test("detached");
        params.name_ownership = WD_OWNERSHIP_OWNED;
        wd_coroutine *co = wd_coroutine_new(&params);
        ASSERT_NE(co, nullptr);
        EXPECT_EQ(co->state.load(), WD_COROUTINE_DETACHED);
        wd_coroutine_delete(co);  // frees the moved name too
    });
}
