// The served queue and its thread: a stop while items wait hands them on, a
// stop item ends the serving after what came before it, a stop from another
// thread, a stop before the start, and a start again after a stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_queue_thread.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "wd_test_support.hpp"

namespace {

constexpr uint64_t k_stop = 0;
constexpr uint64_t k_hold = 1;  // served only once released or cancelled

// The values are written by the serving coroutine only and read after the
// join.
struct recorder {
    wd_queue_thread served{};
    std::vector<uint64_t> served_values;
    std::vector<uint64_t> leftover_values;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<int> handed_on{0};
};

void serve_main(void *argument) {
    auto *r = static_cast<recorder *>(argument);
    wd_queue_serve(
        &r->served.queue,
        [r](const wd_mpsc_item &item) {
            if (item.value == k_stop)
                return false;
            if (item.value == k_hold) {
                r->holding = true;
                while (!r->release && !wd_coroutine_is_canceled())
                    wd_coroutine_sleep(0.001);
            }
            r->served_values.push_back(item.value);
            return true;
        },
        [r](const wd_mpsc_item &item) {
            r->leftover_values.push_back(item.value);
            ++r->handed_on;
        });
}

int push(recorder &r, uint64_t value) {
    return wd_mpsc_queue_push(&r.served.queue, value, nullptr);
}

void start_holding(recorder &r) {
    ASSERT_TRUE(wd_queue_thread_start(&r.served, "served", serve_main, &r));
    ASSERT_EQ(push(r, k_hold), WD_MPSC_OK);
    for (int i = 0; i < 10000 && !r.holding; ++i)
        usleep(1000);
    ASSERT_TRUE(r.holding);
}

using values = std::vector<uint64_t>;

}  // namespace

TEST(QueueThread, AStopWhileItemsWaitClosesTheQueueAndHandsThemOn) {
    recorder r;
    ASSERT_TRUE(wd_queue_thread_init(&r.served));
    start_holding(r);
    ASSERT_EQ(push(r, 2), WD_MPSC_OK);
    ASSERT_EQ(push(r, 3), WD_MPSC_OK);
    // The stop cancels the serving coroutine: its pop fails, the items
    // behind go to the leftover in order, and later pushes are refused.
    ASSERT_TRUE(wd_queue_thread_stop(&r.served));
    EXPECT_EQ(r.served.thread, nullptr);
    EXPECT_EQ(r.served_values, values({k_hold}));
    EXPECT_EQ(r.leftover_values, values({2, 3}));
    EXPECT_EQ(push(r, 4), WD_MPSC_CLOSED);
    wd_queue_thread_deinit(&r.served);
}

TEST(QueueThread, AStopItemEndsTheServingAfterWhatCameBefore) {
    recorder r;
    ASSERT_TRUE(wd_queue_thread_init(&r.served));
    start_holding(r);
    for (uint64_t value : {uint64_t(2), k_stop, uint64_t(3)})
        ASSERT_EQ(push(r, value), WD_MPSC_OK);
    r.release = true;
    // The thread ends by itself; the stop only collects it (a stop that came
    // before the item would cancel the serving and hand 2 on as well).
    for (int i = 0; i < 10000 && r.handed_on < 1; ++i)
        usleep(1000);
    ASSERT_TRUE(wd_queue_thread_stop(&r.served));
    EXPECT_EQ(r.served_values, values({k_hold, 2}));
    EXPECT_EQ(r.leftover_values, values({3}));
    EXPECT_EQ(push(r, 4), WD_MPSC_CLOSED);
    wd_queue_thread_deinit(&r.served);
}

TEST(QueueThread, StopBeforeStartFromAnotherThreadAndStartAgain) {
    recorder r;
    ASSERT_TRUE(wd_queue_thread_init(&r.served));
    EXPECT_TRUE(wd_queue_thread_stop(&r.served));  // never started
    EXPECT_TRUE(wd_queue_thread_stop(&r.served));
    ASSERT_EQ(push(r, 5), WD_MPSC_OK);  // taken before the start
    ASSERT_TRUE(wd_queue_thread_start(&r.served, "served", serve_main, &r));
    ASSERT_TRUE(wd_queue_thread_start(&r.served, "served", serve_main, &r));  // runs already
    ASSERT_EQ(push(r, 6), WD_MPSC_OK);
    // Stopped by a stop item from a coroutine of another pooler thread:
    // everything queued before it is served, nothing is left over.
    const wd_mpsc_item stop = {k_stop, nullptr};
    wd_test_run([&r, &stop] { EXPECT_TRUE(wd_queue_thread_stop(&r.served, &stop)); }, "stopper");
    EXPECT_EQ(r.served.thread, nullptr);
    EXPECT_EQ(r.served_values, values({5, 6}));
    EXPECT_TRUE(r.leftover_values.empty());
    EXPECT_EQ(push(r, 7), WD_MPSC_CLOSED);
    // A new run takes pushes again.
    ASSERT_TRUE(wd_queue_thread_start(&r.served, "served", serve_main, &r));
    ASSERT_EQ(push(r, 8), WD_MPSC_OK);
    ASSERT_TRUE(wd_queue_thread_stop(&r.served, &stop));
    EXPECT_EQ(r.served_values, values({5, 6, 8}));
    wd_queue_thread_deinit(&r.served);
}

TEST(QueueThread, CallsLeftAtTheStopStillRun) {
    static std::atomic<bool> holding;
    static std::atomic<int> ran;
    holding = false;
    ran = 0;
    wd_queue_thread served{};
    ASSERT_TRUE(wd_queue_thread_init(&served));
    ASSERT_TRUE(wd_queue_thread_start(
        &served, "calls", [](void *q) { wd_queue_serve_calls(static_cast<wd_mpsc_queue *>(q)); },
        &served.queue));
    ASSERT_EQ(wd_queue_push_call(
                  &served.queue,
                  [](void *) {
                      holding = true;
                      while (!wd_coroutine_is_canceled())
                          wd_coroutine_sleep(0.001);
                  },
                  nullptr),
              WD_MPSC_OK);
    for (int i = 0; i < 10000 && !holding; ++i)
        usleep(1000);
    ASSERT_TRUE(holding);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(wd_queue_push_call(&served.queue, [](void *) { ++ran; }, nullptr), WD_MPSC_OK);
    ASSERT_TRUE(wd_queue_thread_stop(&served));
    EXPECT_EQ(ran, 2);
    wd_queue_thread_deinit(&served);
}
