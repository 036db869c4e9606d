// Eventfd latches across real processes: sticky and pulse sets, the first
// wait of a latch that starts set, a signal during a wait, a peer that has
// exited, and many producers waking one consumer with no wake-up lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "crv_test_names.hpp"
#include "test_platform.hpp"
#include "weft/shm/efd_latch.hpp"

namespace quillet::testing {
namespace {

struct Shared {
    efd_latch latches[2];
    std::atomic<uint64_t> produced;
    std::atomic<uint64_t> acks;
    std::atomic<int> waiting;
    std::atomic<uint64_t> wakeups;
};

class LatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_test_state();
        shared_ = new (area_.base()) Shared;
    }
    void TearDown() override {
        for (auto &l : shared_->latches)
            close_latch(&l);
    }
    ParentWatchdog watchdog_;
    SharedArea area_{4096};
    Shared *shared_ = nullptr;
};

TEST_F(LatchTest, StickySetTwiceWritesOnceAndTheWaitClearsIt) {
    efd_latch *l = &shared_->latches[0];
    make_latch(l, 0, 0);
    set_efd_latch(l);
    set_efd_latch(l);
    EXPECT_TRUE(l->is_set.load());
    EXPECT_EQ(1u, drain_counter(l));
    set_efd_latch(l);  // still marked set: no write
    EXPECT_EQ(0u, drain_counter(l));

    l->is_set.store(false);
    set_efd_latch(l);
    wait_efd_latch(l, 0x0A000001);
    EXPECT_FALSE(l->is_set.load());
    EXPECT_EQ(0x0A000001u, test_state.last_wait_event);
    EXPECT_EQ(0, test_state.open_wait_events);
    EXPECT_EQ(0u, drain_counter(l));
}

TEST_F(LatchTest, PulseSetTwiceWritesTwiceAndKeepsTheMark) {
    efd_latch *l = &shared_->latches[0];
    make_latch(l, 0, EFD_LATCH_PULSE);
    set_efd_latch(l);
    set_efd_latch(l);
    EXPECT_FALSE(l->is_set.load());
    EXPECT_EQ(2u, drain_counter(l));
    make_latch(&shared_->latches[1], 1, EFD_LATCH_PULSE);
    EXPECT_TRUE(shared_->latches[1].is_set.load());
    set_efd_latch(&shared_->latches[1]);
    EXPECT_EQ(2u, drain_counter(&shared_->latches[1]));
    EXPECT_TRUE(shared_->latches[1].is_set.load());
}

TEST_F(LatchTest, ALatchThatStartsSetReturnsAtOnceInTheOwner) {
    efd_latch *l = &shared_->latches[0];
    make_latch(l, 1, 0);
    EXPECT_EQ(-1, [] {
        efd_latch fresh;
        test_state.router = true;
        efd_latch_init(&fresh, 0, 0);
        test_state.router = false;
        int owner = fresh.fd_owner;
        close_latch(&fresh);
        return owner;
    }());
    pid_t child = spawn(
        [&] {
            wait_efd_latch(l, 0);
            CHILD_CHECK(!l->is_set.load());
            CHILD_CHECK(test_state.read_failures == 0);
        },
        30);
    EXPECT_EQ("", reap(child));
}

TEST_F(LatchTest, InitIsTheRoutersAndReportsAFailedEventfd) {
    efd_latch l;
    try {
        efd_latch_init(&l, 0, 0);
        FAIL() << "a backend created a latch";
    } catch (const WeftError &e) {
        EXPECT_STREQ(
            "Failed \"weft_worker_type == SW_MP\": you should not try to init efd "
            "latches outside of MP process",
            e.what());
    }
    pid_t child = spawn([&] {
        test_state.router = true;
        rlimit none = {0, 0};
        CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &none) == 0);
        try {
            efd_latch_init(&l, 0, 0);
        } catch (const WeftError &e) {
            CHILD_CHECK(std::string(e.what()).rfind("cannot initialize efd latch: ", 0) == 0);
            return;
        }
        CHILD_CHECK(!"eventfd succeeded without a free descriptor");
    });
    EXPECT_EQ("", reap(child));
}

void on_signal(int) {}

// A signal without SA_RESTART breaks the read: logged once, the wait
// returns and the caller re-checks its condition.
TEST_F(LatchTest, SignalDuringAWaitEndsItWithOneLogLine) {
    efd_latch *l = &shared_->latches[0];
    make_latch(l, 0, EFD_LATCH_PULSE);
    pid_t child = spawn(
        [&] {
            struct sigaction sa = {};
            sa.sa_handler = on_signal;
            sa.sa_flags = 0;  // no SA_RESTART
            sigaction(SIGUSR1, &sa, nullptr);
            shared_->waiting.store(1);
            wait_efd_latch(l, 0);
            CHILD_CHECK(test_state.read_failures == 1);
            CHILD_CHECK(test_state.last_errno == EINTR);
            CHILD_CHECK(test_state.open_wait_events == 0);
        },
        60);
    for (int i = 0; i < 60000 && shared_->waiting.load() == 0; i++)
        usleep(1000);
    // The signal may come before the read blocks; send until the wait ends.
    int status = 0;
    for (int i = 0; i < 6000 && waitpid(child, &status, WNOHANG) == 0; i++) {
        kill(child, SIGUSR1);
        usleep(10000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(0u, drain_counter(l));  // nothing was set
}

// The router keeps setting latches of a process that has exited (its copy
// of the descriptor closed with it): nothing fails or blocks, and the next
// owner of the slot finds the pending wake-ups.  A process that never
// received its descriptor logs the failed write instead of crashing.
TEST_F(LatchTest, APeerThatExitedDoesNotHurtTheRouter) {
    efd_latch *pulse = &shared_->latches[0];
    efd_latch *sticky = &shared_->latches[1];
    make_latch(pulse, 0, EFD_LATCH_PULSE);
    make_latch(sticky, 0, 0);
    pid_t gone = spawn([&] { wait_efd_latch(pulse, 0); }, 30);
    set_efd_latch(pulse);
    EXPECT_EQ("", reap(gone));

    test_state.router = true;
    signal(SIGPIPE, SIG_DFL);  // an eventfd never raises it; a pipe would
    for (int i = 0; i < 10000; i++) {
        set_efd_latch(pulse);
        set_efd_latch(sticky);
    }
    EXPECT_EQ(0, test_state.write_failures);
    pid_t next = spawn(
        [&] {
            test_state.router = false;
            wait_efd_latch(pulse, 0);
            wait_efd_latch(sticky, 0);
            CHILD_CHECK(test_state.read_failures == 0);
        },
        30);
    EXPECT_EQ("", reap(next));

    test_state.router = false;
    efd_latch *unsent = &shared_->latches[1];
    unsent->mode = EFD_LATCH_PULSE;
    unsent->fd_owner = -1;
    set_efd_latch(unsent);
    EXPECT_EQ(1, test_state.write_failures);
    EXPECT_EQ(EBADF, test_state.last_errno);
}

// A sticky set whose write failed (the descriptor not yet handed over)
// delivered nothing, so it must not leave the mark that stops every later set
// from writing: the waiter would never wake again.
TEST_F(LatchTest, AFailedStickySetLeavesNoPendingMark) {
    efd_latch *l = &shared_->latches[0];
    make_latch(l, 0, 0);
    int handed_over = l->fd_owner;
    l->fd_owner = -1;
    set_efd_latch(l);
    EXPECT_EQ(1, test_state.write_failures);
    EXPECT_FALSE(l->is_set.load());

    l->fd_owner = handed_over;
    set_efd_latch(l);
    EXPECT_EQ(1, test_state.write_failures);
    EXPECT_EQ(1u, drain_counter(l));
}

// Producers count their events and set the latch; the consumer waits until
// it has seen them all.  A lost wake-up leaves it blocked for ever: the
// watchdog ends it and the test fails.
struct ProducersCase {
    const char *name;
    int32_t mode;
};

class LatchProducers : public LatchTest, public ::testing::WithParamInterface<ProducersCase> {};

TEST_P(LatchProducers, NoWakeUpIsLost) {
    constexpr int kProducers = 4;
    constexpr uint64_t kEach = 20000;
    efd_latch *l = &shared_->latches[0];
    make_latch(l, 0, GetParam().mode);
    shared_->produced.store(0);
    shared_->wakeups.store(0);
    shared_->waiting.store(0);

    pid_t consumer = spawn(
        [&] {
            test_state.router = true;
            shared_->waiting.store(1);
            uint64_t wakeups = 0;
            while (shared_->produced.load() < kProducers * kEach) {
                wait_efd_latch(l, 0);
                wakeups++;
            }
            shared_->wakeups.store(wakeups);
            CHILD_CHECK(test_state.read_failures == 0);
        },
        240);
    // The producers start once the consumer runs: on a loaded machine it could
    // otherwise find every event made already and never wait.
    for (int i = 0; i < 60000 && shared_->waiting.load() == 0; i++)
        usleep(1000);
    std::vector<pid_t> producers;
    for (int p = 0; p < kProducers; p++)
        producers.push_back(spawn(
            [&] {
                for (uint64_t i = 0; i < kEach; i++) {
                    shared_->produced.fetch_add(1);
                    set_efd_latch(l);
                }
                CHILD_CHECK(test_state.write_failures == 0);
            },
            240));
    for (pid_t p : producers)
        EXPECT_EQ("", reap(p));
    EXPECT_EQ("", reap(consumer));
    EXPECT_EQ(kProducers * kEach, shared_->produced.load());
    EXPECT_GE(shared_->wakeups.load(), 1u);
    EXPECT_LE(shared_->wakeups.load(), kProducers * kEach);
}

INSTANTIATE_TEST_SUITE_P(Modes, LatchProducers,
                         ::testing::Values(ProducersCase{"sticky", 0},
                                           ProducersCase{"pulse", EFD_LATCH_PULSE}),
                         [](const ::testing::TestParamInfo<ProducersCase> &info) {
                             return std::string(info.param.name);
                         });

// Two processes hand a token back and forth through two sticky latches, the
// way a full queue's writer and its reader wake each other.
TEST_F(LatchTest, PingPongThroughStickyLatches) {
    constexpr uint64_t kRounds = 20000;
    efd_latch *to_owner = &shared_->latches[0];
    efd_latch *to_router = &shared_->latches[1];
    make_latch(to_owner, 0, 0);
    make_latch(to_router, 0, 0);
    shared_->produced.store(0);
    shared_->acks.store(0);
    pid_t owner = spawn(
        [&] {
            for (uint64_t i = 1; i <= kRounds; i++) {
                while (shared_->produced.load() < i)
                    wait_efd_latch(to_owner, 0);
                shared_->acks.store(i);
                set_efd_latch(to_router);
            }
        },
        240);
    pid_t router = spawn(
        [&] {
            test_state.router = true;
            for (uint64_t i = 1; i <= kRounds; i++) {
                shared_->produced.store(i);
                set_efd_latch(to_owner);
                while (shared_->acks.load() < i)
                    wait_efd_latch(to_router, 0);
            }
        },
        240);
    EXPECT_EQ("", reap(owner));
    EXPECT_EQ("", reap(router));
    EXPECT_EQ(kRounds, shared_->acks.load());
}

// The router times its own latch calls; a backend's waits go to the host's
// network statistics when its switch is on; never both for one wait.
struct TimingCase {
    const char *name;
    bool router, router_timing, backend_timing;
    bool expect_router_counts, expect_backend_wait;
};

class LatchTiming : public LatchTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(LatchTiming, OneKindOfTimingPerWait) {
    const TimingCase &c = GetParam();
    efd_latch *l = &shared_->latches[0];
    make_latch(l, 0, EFD_LATCH_PULSE);
    efd_latch_timing = {};
    test_state.router = c.router;
    test_state.router_timing = c.router_timing;
    test_state.backend_timing = c.backend_timing;
    set_efd_latch(l);
    wait_efd_latch(l, 0);
    set_efd_latch(l);
    wait_efd_latch(l, 0);
    uint64_t n = c.expect_router_counts ? 2 : 0;
    EXPECT_EQ(n, efd_latch_timing.set_count);
    EXPECT_EQ(n, efd_latch_timing.wait_count);
    EXPECT_LE(efd_latch_timing.wait_max, efd_latch_timing.wait_total);
    EXPECT_EQ(c.expect_backend_wait ? 2 : 0, test_state.backend_wait_calls);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, LatchTiming,
    ::testing::Values(TimingCase{"router with its clock", true, true, false, true, false},
                      TimingCase{"router with the host clock", true, false, true, false, true},
                      TimingCase{"router with both", true, true, true, true, false},
                      TimingCase{"backend with the router clock", false, true, false, false, false},
                      TimingCase{"backend with the host clock", false, false, true, false, true},
                      TimingCase{"nothing on", false, false, false, false, false}),
    [](const ::testing::TestParamInfo<TimingCase> &info) {
        return crv_test_name(info.param.name);
    });

}  // namespace
}  // namespace quillet::testing
