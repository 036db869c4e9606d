// Watches on idle connections: what they answer, and that a watch never
// outlives its owner's loop nor runs on a thread that does not own it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "coroutines/wd_idle_watch.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "wd_test_support.hpp"

namespace {

struct socket_pair {
    int idle = -1;  // the watched end
    int peer = -1;  // the server's end
    socket_pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        idle = fds[0];
        peer = fds[1];
    }
    ~socket_pair() {
        close(idle);
        if (peer >= 0)
            close(peer);
    }
};

enum class idle_event { none, bytes, hang_up };

}  // namespace

// Quiet only when the loop gathered events after the watch began and none
// came; bytes or a hang-up, waiting at the start or come since, are known;
// a watch taken back in the pass it began in knows nothing yet.
TEST(IdleWatch, QuietOnlyWhenTheLoopGatheredSinceItBeganAndNothingCame) {
    struct row {
        idle_event event;
        bool before_begin;
        bool quiet;
    };
    const row rows[] = {
        {idle_event::none, false, true},     {idle_event::bytes, false, false},
        {idle_event::hang_up, false, false}, {idle_event::bytes, true, false},
        {idle_event::hang_up, true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(r.event) << " " << r.before_begin);
        wd_test_run([&r] {
            socket_pair pair;
            wd_idle_watch watch;
            wd_idle_watch_init(&watch);
            wd_idle_watch_begin(&watch, pair.idle);
            EXPECT_FALSE(wd_idle_watch_end_quiet(&watch));
            auto happen = [&] {
                if (r.event == idle_event::bytes) {
                    EXPECT_EQ(write(pair.peer, "E", 1), 1);
                }
                if (r.event == idle_event::hang_up) {
                    close(pair.peer);
                    pair.peer = -1;
                }
            };
            if (r.before_begin)
                happen();
            wd_idle_watch_begin(&watch, pair.idle);
            wd_coroutine_sleep(0.001);
            if (!r.before_begin) {
                happen();
                wd_coroutine_sleep(0.001);
            }
            EXPECT_EQ(wd_idle_watch_end_quiet(&watch), r.quiet);
            EXPECT_EQ(watch.owner.load(), nullptr);
            wd_idle_watch_release(&watch);
        });
    }
}

// Bytes that nobody reads must not keep a level-triggered loop turning:
// the watch ends itself at the first report.
TEST(IdleWatch, UnreadBytesEndTheWatchInsteadOfSpinningTheLoop) {
    wd_test_run([] {
        socket_pair pair;
        wd_idle_watch watch;
        wd_idle_watch_init(&watch);
        wd_idle_watch_begin(&watch, pair.idle);
        ASSERT_EQ(write(pair.peer, "E", 1), 1);
        wd_coroutine_sleep(0.005);
        EXPECT_EQ(watch.owner.load(), nullptr);
        struct ev_loop *loop = wd_scheduler_current()->loop;
        unsigned before = ev_iteration(loop);
        wd_coroutine_sleep(0.05);
        // One timer wake, and at most a pass or two as the loop lets the
        // descriptor go; a spinning loop turns thousands of times.
        EXPECT_LT(ev_iteration(loop) - before, 20u);
        EXPECT_FALSE(wd_idle_watch_end_quiet(&watch));
    });
}

// A watch another thread owns: not answered here and left running there;
// freeing it has the owner stop it first; its owner ending stops it too.
TEST(IdleWatch, OnlyItsOwnerStopsAWatchAndAnEndingOwnerStopsAll) {
    static std::atomic<wd_scheduler *> owner_scheduler{nullptr};
    static std::atomic<int> step{0};
    static socket_pair *pairs;
    static wd_idle_watch watches[2];
    socket_pair local_pairs[2];
    pairs = local_pairs;
    owner_scheduler = nullptr;
    step = 0;
    wd_thread *owner = wd_test_thread_start(
        [] {
            owner_scheduler = wd_scheduler_current();
            for (wd_idle_watch &watch : watches) {
                wd_idle_watch_init(&watch);
                wd_idle_watch_begin(&watch, pairs[&watch - watches].idle);
            }
            step = 1;
            wd_test_yield_until([] { return step.load() == 2; }, 60);
        },
        "owner");
    ASSERT_NE(owner, nullptr);
    while (step.load() != 1)
        usleep(1000);
    wd_test_run([] {
        // Keeps this thread open while its main coroutine visits the owner.
        static std::atomic<bool> back_home{false};
        back_home = false;
        wd_test_spawn([](void *) { wd_test_yield_until([] { return back_home.load(); }, 60); },
                      nullptr);
        wd_scheduler *other = owner_scheduler.load();
        EXPECT_FALSE(wd_idle_watch_end_quiet(&watches[0]));
        EXPECT_EQ(watches[0].owner.load(), other);
        // A watch begun here while another thread's runs is not taken over.
        wd_idle_watch_begin(&watches[0], pairs[0].idle);
        EXPECT_EQ(watches[0].owner.load(), other);
        wd_scheduler *home = wd_scheduler_current();
        wd_idle_watch_release(&watches[0]);
        EXPECT_EQ(watches[0].owner.load(), nullptr);
        EXPECT_EQ(wd_scheduler_current(), home);
        back_home = true;
        // The owner still runs its loop with the other watch in it.
        EXPECT_EQ(watches[1].owner.load(), other);
        ASSERT_EQ(write(pairs[0].peer, "E", 1), 1);
        wd_coroutine_sleep(0.01);
        // The owner ends with a watch still running: it stops it as it
        // closes, and a release after that touches nothing.
        step = 2;
    });
    wd_scheduler_notify(owner_scheduler.load());
    ASSERT_EQ(wd_thread_join(owner), 0);
    EXPECT_EQ(watches[1].owner.load(), nullptr);
    wd_idle_watch_release(&watches[1]);
}

// Many threads take and free watched connections that other threads let go
// idle, while bytes and hang-ups arrive (a run for the sanitizers).  The
// descriptors close at the end: a loop that saw bytes on one may still drop
// it from its kernel set after its watch ended (libev removes lazily), a
// race with a close on another thread that libev recovers from by
// registering its descriptors again, and not what this test is about.
TEST(IdleWatch, StressTakeAndFreeAcrossThreads) {
    constexpr int k_threads = 3;
    constexpr int k_rounds = 300;
    static std::atomic<int> ready{0}, finished{0};
    static std::mutex closing_lock;
    static std::vector<int> to_close;
    to_close.clear();
    struct slot {
        std::atomic<bool> claimed{false};  // one thread at a time
        std::atomic<wd_idle_watch *> watch{nullptr};
        std::atomic<int> fd{-1};
        std::atomic<int> peer{-1};
    };
    static slot slots[8];
    ready = 0;
    finished = 0;
    wd_thread *threads[k_threads];
    for (int t = 0; t < k_threads; ++t) {
        threads[t] = wd_test_thread_start(
            [t] {
                // Keeps the thread open while its main coroutine visits an
                // owner, until every thread is done.
                wd_test_spawn(
                    [](void *) {
                        wd_test_yield_until([] { return finished.load() == k_threads; }, 120);
                    },
                    nullptr);
                ++ready;
                while (ready.load() < k_threads)
                    wd_coroutine_sleep(0.001);
                for (int round = 0; round < k_rounds; ++round) {
                    slot &s = slots[(round * 7 + t * 3) % 8];
                    if (s.claimed.exchange(true))
                        continue;
                    wd_idle_watch *watch = s.watch.exchange(nullptr);
                    if (watch) {
                        // Taken: answered here, or freed with its owner's help.
                        (void)wd_idle_watch_end_quiet(watch);
                        int fd = s.fd.exchange(-1), peer = s.peer.exchange(-1);
                        wd_idle_watch_release(watch);
                        delete watch;
                        std::lock_guard<std::mutex> hold(closing_lock);
                        to_close.push_back(fd);
                        to_close.push_back(peer);
                        s.claimed = false;
                        continue;
                    }
                    int fds[2];
                    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
                    auto *fresh = new wd_idle_watch;
                    wd_idle_watch_init(fresh);
                    wd_idle_watch_begin(fresh, fds[0]);
                    if (round % 3 == 0) {
                        EXPECT_EQ(write(fds[1], "E", 1), 1);
                    }
                    if (round % 5 == 0)
                        shutdown(fds[1], SHUT_WR);
                    s.fd = fds[0];
                    s.peer = fds[1];
                    s.watch = fresh;
                    s.claimed = false;
                    if (round % 2 == 0)
                        wd_coroutine_sleep(0.0005);
                }
                ++finished;
                while (finished.load() < k_threads)
                    wd_coroutine_sleep(0.001);
            },
            "idle");
        ASSERT_NE(threads[t], nullptr);
    }
    for (wd_thread *thread : threads)
        ASSERT_EQ(wd_thread_join(thread), 0);
    // Their owners ended: every watch left is stopped.
    for (slot &s : slots) {
        if (wd_idle_watch *watch = s.watch.exchange(nullptr)) {
            EXPECT_EQ(watch->owner.load(), nullptr);
            wd_idle_watch_release(watch);
            delete watch;
            close(s.fd.exchange(-1));
            close(s.peer.exchange(-1));
        }
    }
    for (int fd : to_close)
        close(fd);
}
