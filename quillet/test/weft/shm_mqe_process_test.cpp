// Two real processes exchanging whole messages through a queue in shared
// memory: the router's side in the test process, a backend's in a forked
// child.  Wrap-around and a full ring in both directions, blocking and
// nowait, and a reader or a writer that dies in the middle of a message.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "crv_test_names.hpp"
#include "test_platform.hpp"
#include "weft/shm/shm_mqe.hpp"

namespace quillet::testing {
namespace {

constexpr size_t kRing = 4096;

// The layout of one backend slot as the router keeps it: four latches and
// the two queues through which the backend talks to it.
struct Slot {
    efd_latch latches[4];
    alignas(8) char in_queue[kRing + 72];   // backend writes, router reads
    alignas(8) char out_queue[kRing + 72];  // router writes, backend reads
};

PGPROC *const kRouter = fake_proc(1);
PGPROC *const kBackend = fake_proc(2);

std::string message(unsigned seq) {
    // Sizes from empty to three rings, around the word and the ring's end.
    unsigned pick = (seq * 2654435761u) >> 7;
    size_t size = seq % 7 == 0 ? pick % 16 : pick % (3 * kRing + 9);
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>(seq * 31 + i * 7 + (i >> 8));
    return s;
}

// The message cut into one to four chunks of seq-dependent sizes.
std::vector<shm_mqe_iovec> cut(const std::string &m, unsigned seq) {
    std::vector<shm_mqe_iovec> iov;
    size_t pos = 0;
    for (unsigned k = 0; k < seq % 4 && pos < m.size(); k++) {
        size_t n = std::min(m.size() - pos, size_t{(seq * 13 + k * 5) % 300});
        iov.push_back({m.data() + pos, n});
        pos += n;
    }
    iov.push_back({m.data() + pos, m.size() - pos});
    return iov;
}

// Sends or receives in the router's way (nowait, then wait on this side's
// latch of the queue) or blocking.
shm_mqe_result send_msg(shm_mqe_handle *h, const std::string &m, unsigned seq, bool nowait) {
    auto iov = cut(m, seq);
    for (;;) {
        shm_mqe_result r = shm_mqe_sendv_impl(h, iov.data(), static_cast<int>(iov.size()), nowait);
        if (r != SHM_MQE_WOULD_BLOCK)
            return r;
        wait_efd_latch(h->mqh_queue->mq_sender_latch, 0);
    }
}

shm_mqe_result receive_msg(shm_mqe_handle *h, std::string *out, bool nowait) {
    for (;;) {
        size_t n;
        void *data;
        shm_mqe_result r = shm_mqe_receive_impl(h, &n, &data, nowait);
        if (r == SHM_MQE_SUCCESS)
            out->assign(static_cast<char *>(data), n);
        if (r != SHM_MQE_WOULD_BLOCK)
            return r;
        wait_efd_latch(h->mqh_queue->mq_receiver_latch, 0);
    }
}

class QueueProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        reset_test_state();
        slot_ = new (area_.base()) Slot;
        make_latch(&slot_->latches[0], 0, EFD_LATCH_PULSE);
        make_latch(&slot_->latches[1], 1, 0);
        make_latch(&slot_->latches[2], 0, EFD_LATCH_PULSE);
        make_latch(&slot_->latches[3], 1, 0);
        test_state.router = true;
        test_state.proc = kRouter;
        in_ = shm_mqe_create(slot_->in_queue, sizeof(slot_->in_queue), &slot_->latches[3],
                             &slot_->latches[0]);
        out_ = shm_mqe_create(slot_->out_queue, sizeof(slot_->out_queue), &slot_->latches[1],
                              &slot_->latches[2]);
        shm_mqe_set_receiver(in_, kRouter);
        shm_mqe_set_sender(out_, kRouter);
    }
    void TearDown() override {
        for (auto &l : slot_->latches)
            close_latch(&l);
    }

    // The backend side after fork: its kind and its registration.
    static void become_backend() {
        test_state.router = false;
        test_state.proc = kBackend;
    }

    // Waits on a latch descriptor for a short while, so that the router's
    // loop can also look at its children.
    static void poll_latch(const efd_latch *latch) {
        pollfd pfd = {latch->fd_router, POLLIN, 0};
        poll(&pfd, 1, 50);
    }

    ParentWatchdog watchdog_;
    SharedArea area_{sizeof(Slot) + 4096};
    Slot *slot_ = nullptr;
    shm_mqe *in_ = nullptr;
    shm_mqe *out_ = nullptr;
};

struct ExchangeCase {
    const char *name;
    bool backend_writes;
    bool nowait;
};

class QueueExchange : public QueueProcesses, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(QueueExchange, ThousandsOfMessagesArriveWholeAndInOrder) {
    const ExchangeCase &c = GetParam();
    constexpr unsigned kCount = 3000;
    shm_mqe *mq = c.backend_writes ? in_ : out_;
    pid_t child = spawn([&] {
        become_backend();
        if (c.backend_writes)
            shm_mqe_set_sender(mq, kBackend);
        else
            shm_mqe_set_receiver(mq, kBackend);
        shm_mqe_handle *h = shm_mqe_attach(mq, nullptr, nullptr);
        for (unsigned seq = 0; seq < kCount; seq++) {
            std::string m = message(seq), got;
            if (c.backend_writes) {
                CHILD_CHECK(send_msg(h, m, seq, c.nowait) == SHM_MQE_SUCCESS);
            } else {
                CHILD_CHECK(receive_msg(h, &got, c.nowait) == SHM_MQE_SUCCESS);
                CHILD_CHECK(got == m);
            }
        }
        if (!c.backend_writes) {
            std::string got;
            CHILD_CHECK(receive_msg(h, &got, c.nowait) == SHM_MQE_DETACHED);
            CHILD_CHECK(mq->mq_bytes_written.load() ==
                        mq->mq_bytes_read.load() + h->mqh_consume_pending);
        }
        shm_mqe_detach(h);
    });

    shm_mqe_handle *h = shm_mqe_attach(mq, nullptr, nullptr);
    unsigned received = 0;
    size_t wrapped = 0;
    for (unsigned seq = 0; seq < kCount; seq++) {
        std::string m = message(seq), got;
        if (c.backend_writes) {
            ASSERT_EQ(SHM_MQE_SUCCESS, receive_msg(h, &got, c.nowait)) << seq;
            ASSERT_EQ(m.size(), got.size()) << seq;
            ASSERT_TRUE(m == got) << seq;
            received++;
        } else {
            ASSERT_EQ(SHM_MQE_SUCCESS, send_msg(h, m, seq, c.nowait)) << seq;
        }
    }
    if (c.backend_writes) {
        std::string got;
        EXPECT_EQ(SHM_MQE_DETACHED, receive_msg(h, &got, c.nowait));
        wrapped = h->mqh_buflen;
        // Every byte written was consumed: nothing lost or left in the ring.
        EXPECT_EQ(mq->mq_bytes_written.load(), mq->mq_bytes_read.load() + h->mqh_consume_pending);
    }
    shm_mqe_detach(h);
    EXPECT_EQ("", reap(child));
    if (c.backend_writes) {
        EXPECT_EQ(kCount, received);
        EXPECT_GE(wrapped, 3 * kRing);  // messages larger than the ring came through the buffer
    }
}

const ExchangeCase kExchanges[] = {
    {"backend to router blocking", true, false},
    {"backend to router nowait", true, true},
    {"router to backend blocking", false, false},
    {"router to backend nowait", false, true},
};

INSTANTIATE_TEST_SUITE_P(Directions, QueueExchange, ::testing::ValuesIn(kExchanges),
                         [](const ::testing::TestParamInfo<ExchangeCase> &info) {
                             return crv_test_name(info.param.name);
                         });

// How the other side goes away in the middle of a message: its exit
// detaches its segments (and so the queue), or a kill leaves no trace.
enum class Death { Exits, Killed };

class QueueDeath : public QueueProcesses, public ::testing::WithParamInterface<Death> {
protected:
    static void die(shm_mqe_handle *h, Death how) {
        if (how == Death::Killed)
            raise(SIGKILL);
        shm_mqe_detach(h);  // what unmapping the segment at exit does
        _exit(0);
    }
};

TEST_P(QueueDeath, ReaderDiesMidMessage) {
    const Death how = GetParam();
    const std::string first(100, 'f'), big(10 * kRing, 'b'), next = message(3);
    pid_t reader = spawn([&] {
        become_backend();
        shm_mqe_set_receiver(out_, kBackend);
        shm_mqe_handle *h = shm_mqe_attach(out_, nullptr, nullptr);
        std::string got;
        CHILD_CHECK(receive_msg(h, &got, false) == SHM_MQE_SUCCESS && got == first);
        // Take part of the big one, then die holding it.
        size_t n;
        void *data;
        while (shm_mqe_partial_bytes(h) == 0) {
            CHILD_CHECK(shm_mqe_receive_impl(h, &n, &data, true) == SHM_MQE_WOULD_BLOCK);
            wait_efd_latch(out_->mq_receiver_latch, 0);
        }
        die(h, how);
    });

    shm_mqe_handle *h = shm_mqe_attach(out_, nullptr, nullptr);
    ASSERT_EQ(SHM_MQE_SUCCESS, send_msg(h, first, 1, false));
    shm_mqe_iovec iov = {big.data(), big.size()};
    shm_mqe_result r;
    std::string ended;
    for (;;) {
        r = shm_mqe_sendv_impl(h, &iov, 1, true);
        ASSERT_NE(SHM_MQE_SUCCESS, r) << "the dead reader cannot have taken it all";
        if (r == SHM_MQE_DETACHED)
            break;
        int status;
        if (waitpid(reader, &status, WNOHANG) == reader) {
            ended = WIFSIGNALED(status) ? "killed" : "exited";
            if (how == Death::Killed)
                break;
        }
        poll_latch(&slot_->latches[1]);
    }
    if (how == Death::Exits) {
        EXPECT_EQ(SHM_MQE_DETACHED, r);
        if (ended.empty()) {
            EXPECT_EQ("", reap(reader));
        } else {
            EXPECT_EQ("exited", ended);
        }
    } else {
        EXPECT_EQ("killed", ended);
        EXPECT_EQ(SHM_MQE_WOULD_BLOCK, r);
    }

    // The router learns the process is gone and resets the queue for the
    // next one that takes the slot: it gets only whole new messages.
    h = shm_mqe_reset(h);
    EXPECT_EQ(kRouter, shm_mqe_get_sender(out_));
    pid_t second = spawn([&] {
        become_backend();
        shm_mqe_set_receiver(out_, kBackend);
        shm_mqe_handle *mine = shm_mqe_attach(out_, nullptr, nullptr);
        std::string got;
        CHILD_CHECK(receive_msg(mine, &got, false) == SHM_MQE_SUCCESS);
        CHILD_CHECK(got == next);
        shm_mqe_detach(mine);
    });
    ASSERT_EQ(SHM_MQE_SUCCESS, send_msg(h, next, 3, false));
    EXPECT_EQ("", reap(second));
    shm_mqe_detach(h);
}

TEST_P(QueueDeath, WriterDiesMidMessage) {
    const Death how = GetParam();
    const std::string first(100, 'f'), big(10 * kRing, 'w'), next = message(5);
    pid_t writer = spawn([&] {
        become_backend();
        shm_mqe_set_sender(in_, kBackend);
        shm_mqe_handle *h = shm_mqe_attach(in_, nullptr, nullptr);
        CHILD_CHECK(send_msg(h, first, 2, false) == SHM_MQE_SUCCESS);
        shm_mqe_iovec iov = {big.data(), big.size()};
        // Write until the ring is full, then die in the middle.
        CHILD_CHECK(shm_mqe_sendv_impl(h, &iov, 1, true) == SHM_MQE_WOULD_BLOCK);
        CHILD_CHECK(shm_mqe_partial_bytes(h) > 0);
        die(h, how);
    });

    shm_mqe_handle *h = shm_mqe_attach(in_, nullptr, nullptr);
    std::string got;
    ASSERT_EQ(SHM_MQE_SUCCESS, receive_msg(h, &got, false));
    ASSERT_EQ(first, got);
    // Nothing more is read until the writer is gone, so its ring stays full
    // and it dies holding a message half written.
    EXPECT_EQ(how == Death::Killed ? "signal Killed" : "", reap(writer));
    shm_mqe_result r = SHM_MQE_SUCCESS;
    for (int i = 0; i < 3; i++) {
        size_t n;
        void *data;
        r = shm_mqe_receive_impl(h, &n, &data, true);
        ASSERT_NE(SHM_MQE_SUCCESS, r) << "a torn message was handed out";
    }
    EXPECT_EQ(how == Death::Exits ? SHM_MQE_DETACHED : SHM_MQE_WOULD_BLOCK, r);
    EXPECT_GT(h->mqh_buflen, 0u);  // the torn bytes were gathered, not handed out

    h = shm_mqe_reset(h);
    EXPECT_EQ(kRouter, shm_mqe_get_receiver(in_));
    pid_t second = spawn([&] {
        become_backend();
        shm_mqe_set_sender(in_, kBackend);
        shm_mqe_handle *mine = shm_mqe_attach(in_, nullptr, nullptr);
        CHILD_CHECK(send_msg(mine, next, 5, false) == SHM_MQE_SUCCESS);
        shm_mqe_detach(mine);
    });
    ASSERT_EQ(SHM_MQE_SUCCESS, receive_msg(h, &got, false));
    EXPECT_EQ(next, got);
    EXPECT_EQ("", reap(second));
    shm_mqe_detach(h);
}

INSTANTIATE_TEST_SUITE_P(Ways, QueueDeath, ::testing::Values(Death::Exits, Death::Killed),
                         [](const ::testing::TestParamInfo<Death> &info) {
                             return std::string(info.param == Death::Exits ? "Exits" : "Killed");
                         });

// A backend that starts before the router registered waits on its own latch
// (the internal wait) and goes on once the router arrives.
TEST_F(QueueProcesses, ReceiverWaitsForASenderToRegister) {
    shm_mqe *mq = shm_mqe_create(slot_->in_queue, sizeof(slot_->in_queue), &slot_->latches[3],
                                 &slot_->latches[0]);
    const std::string m = message(9);
    pid_t reader = spawn([&] {
        become_backend();
        shm_mqe_set_receiver(mq, kBackend);
        shm_mqe_handle *h = shm_mqe_attach(mq, nullptr, nullptr);
        std::string got;
        CHILD_CHECK(receive_msg(h, &got, false) == SHM_MQE_SUCCESS && got == m);
        shm_mqe_detach(h);
    });
    // Register only once the reader has shown up in the queue.
    for (int i = 0; i < 2400 && shm_mqe_get_receiver(mq) == nullptr; i++)
        poll_latch(&slot_->latches[3]);
    shm_mqe_set_sender(mq, kRouter);
    shm_mqe_handle *h = shm_mqe_attach(mq, nullptr, nullptr);
    ASSERT_EQ(SHM_MQE_SUCCESS, send_msg(h, m, 9, false));
    EXPECT_EQ("", reap(reader));
    shm_mqe_detach(h);
}

}  // namespace
}  // namespace quillet::testing
