// Ring arithmetic of the shared-memory message queue, both sides in one
// process with nowait calls: geometry, wrap-around, a full ring, resending
// after WOULD_BLOCK, detach, reset and the size limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crv_test_names.hpp"
#include "test_platform.hpp"
#include "weft/shm/shm_mqe.hpp"

namespace quillet::testing {
namespace {

class QueueFixture : public ::testing::Test {
protected:
    void SetUp() override {
        reset_test_state();
        make_latch(&latches_[0], 0, EFD_LATCH_PULSE);  // receiver's
        make_latch(&latches_[1], 1, 0);                // sender's
    }
    void TearDown() override {
        if (reader_)
            shm_mqe_detach(reader_);
        if (writer_)
            shm_mqe_detach(writer_);
        close_latch(&latches_[0]);
        close_latch(&latches_[1]);
        EXPECT_EQ(0, test_state.live_allocations);
    }

    // A queue whose ring holds `ring` bytes, with both sides attached.
    void open(size_t ring) {
        area_.resize(ring + 128);
        memory_ = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(area_.data()) + 7) &
                                           ~static_cast<uintptr_t>(7));
        mq_ = shm_mqe_create(memory_, ring + 72, &latches_[1], &latches_[0]);
        ASSERT_EQ(ring, mq_->mq_ring_size);
        shm_mqe_set_receiver(mq_, fake_proc(1));
        shm_mqe_set_sender(mq_, fake_proc(2));
        reader_ = shm_mqe_attach(mq_, nullptr, nullptr);
        writer_ = shm_mqe_attach(mq_, nullptr, nullptr);
    }

    shm_mqe_result send(const std::vector<shm_mqe_iovec> &iov) {
        test_state.proc = fake_proc(2);
        return shm_mqe_sendv_impl(writer_, iov.data(), static_cast<int>(iov.size()), true);
    }
    shm_mqe_result receive(std::string *out, bool *in_place = nullptr) {
        test_state.proc = fake_proc(1);
        size_t n;
        void *data;
        shm_mqe_result r = shm_mqe_receive_impl(reader_, &n, &data, true);
        if (r == SHM_MQE_SUCCESS) {
            out->assign(static_cast<char *>(data), n);
            if (in_place)
                *in_place = static_cast<char *>(data) >= mq_->mq_ring &&
                            static_cast<char *>(data) < mq_->mq_ring + 8 + mq_->mq_ring_size;
        }
        return r;
    }

    efd_latch latches_[2];
    std::vector<char> area_;
    char *memory_ = nullptr;
    shm_mqe *mq_ = nullptr;
    shm_mqe_handle *reader_ = nullptr;
    shm_mqe_handle *writer_ = nullptr;
};

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + seed * 17) >> 1);
    return s;
}

// The message cut into chunks of the given sizes (the last takes the rest).
std::vector<shm_mqe_iovec> chunks(const std::string &msg, const std::vector<size_t> &sizes) {
    std::vector<shm_mqe_iovec> iov;
    size_t pos = 0;
    for (size_t s : sizes) {
        s = std::min(s, msg.size() - pos);
        iov.push_back({msg.data() + pos, s});
        pos += s;
    }
    iov.push_back({msg.data() + pos, msg.size() - pos});
    return iov;
}

TEST_F(QueueFixture, GeometryIsAligned) {
    char raw[1024 + 8];
    char *mem = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(raw) + 7) & ~uintptr_t{7});
    shm_mqe *mq = shm_mqe_create(mem, 1000 + 5, &latches_[1], &latches_[0]);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(mq->mq_ring + mq->mq_ring_offset) % 8);
    EXPECT_EQ(1000u - (mq->mq_ring + mq->mq_ring_offset - mem), mq->mq_ring_size);
    EXPECT_EQ(0u, mq->mq_ring_size % 8);
    EXPECT_EQ(nullptr, shm_mqe_get_sender(mq));
    EXPECT_THROW(shm_mqe_create(mem, 72, &latches_[1], &latches_[0]), WeftError);
}

// Many messages through a small ring: every size around the ring's and the
// word's boundaries, cut into awkward chunks, with the writer blocked by a
// full ring and resending the same vector until it goes through.
struct TrafficCase {
    const char *name;
    size_t ring;
    std::vector<size_t> chunk_sizes;
};

class QueueTraffic : public QueueFixture, public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(QueueTraffic, EveryMessageArrivesWholeAndOnce) {
    const TrafficCase &tc = GetParam();
    open(tc.ring);
    std::vector<size_t> sizes;
    for (size_t s = 0; s < 40; s++)
        sizes.push_back(s);
    for (size_t s : {tc.ring - 16, tc.ring - 8, tc.ring - 1, tc.ring, tc.ring + 1, tc.ring * 3 + 5,
                     size_t{9000}})
        sizes.push_back(s);
    int wraps = 0, in_place = 0, blocked = 0;
    for (unsigned round = 0; round < 3; round++)
        for (size_t i = 0; i < sizes.size(); i++) {
            std::string msg = pattern(sizes[i], round * 100 + static_cast<unsigned>(i));
            auto iov = chunks(msg, tc.chunk_sizes);
            std::string got;
            bool place = false;
            shm_mqe_result sr;
            while ((sr = send(iov)) == SHM_MQE_WOULD_BLOCK) {
                blocked++;
                ASSERT_LE(shm_mqe_pending_bytes(writer_), tc.ring);
                // The message is not wholly written: the reader must not
                // get it, only make room.
                ASSERT_EQ(SHM_MQE_WOULD_BLOCK, receive(&got));
            }
            ASSERT_EQ(SHM_MQE_SUCCESS, sr);
            ASSERT_EQ(SHM_MQE_SUCCESS, receive(&got, &place));
            ASSERT_EQ(msg.size(), got.size()) << "message " << i;
            ASSERT_TRUE(msg == got) << "message " << i;
            (place ? in_place : wraps)++;
            std::string none;
            ASSERT_EQ(SHM_MQE_WOULD_BLOCK, receive(&none));
        }
    EXPECT_GT(blocked, 0);
    EXPECT_GT(wraps, 0);
    EXPECT_GT(in_place, 0);
}

const TrafficCase kTraffic[] = {
    {"ring 64 whole vector", 64, {}},
    {"ring 64 odd chunks", 64, {1, 3, 7, 5, 9, 2}},
    {"ring 256 word chunks", 256, {8, 8, 16, 24}},
    {"ring 256 tails under a word", 256, {13, 1, 1, 1, 1, 1, 1, 1, 30, 7}},
    {"ring 4096 empty chunks", 4096, {0, 5, 0, 0, 11, 0}},
};

INSTANTIATE_TEST_SUITE_P(Rings, QueueTraffic, ::testing::ValuesIn(kTraffic),
                         [](const ::testing::TestParamInfo<TrafficCase> &info) {
                             return crv_test_name(info.param.name);
                         });

TEST_F(QueueFixture, ContiguousMessagesComeInPlaceWrappedOnesFromTheBuffer) {
    open(128);
    std::string a = pattern(40, 1), b = pattern(80, 2), got;
    bool place = false;
    ASSERT_EQ(SHM_MQE_SUCCESS, send({{a.data(), a.size()}}));
    ASSERT_EQ(SHM_MQE_SUCCESS, receive(&got, &place));
    EXPECT_TRUE(place);
    EXPECT_EQ(a, got);
    // 48 bytes used by the first; the second (8 + 80) crosses the end.
    shm_mqe_iovec iov = {b.data(), b.size()};
    while (send({iov}) == SHM_MQE_WOULD_BLOCK)
        ASSERT_EQ(SHM_MQE_WOULD_BLOCK, receive(&got));
    ASSERT_EQ(SHM_MQE_SUCCESS, receive(&got, &place));
    EXPECT_FALSE(place);
    EXPECT_EQ(b, got);
    EXPECT_EQ(SHM_MQE_INITIAL_BUFFER, reader_->mqh_buflen);
}

TEST_F(QueueFixture, ReaderPublishesConsumptionInQuarterRingBatches) {
    open(1024);
    std::string m = pattern(56, 3), got;  // 64 bytes in the ring each
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(SHM_MQE_SUCCESS, send({{m.data(), m.size()}}));
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(SHM_MQE_SUCCESS, receive(&got));
    // 256 bytes consumed: not more than a quarter, not yet published.
    EXPECT_EQ(0u, mq_->mq_bytes_read.load());
    EXPECT_EQ(0u, shm_mqe_pending_bytes(reader_));
    ASSERT_EQ(SHM_MQE_SUCCESS, send({{m.data(), m.size()}}));
    ASSERT_EQ(SHM_MQE_SUCCESS, send({{m.data(), m.size()}}));
    ASSERT_EQ(SHM_MQE_SUCCESS, receive(&got));
    ASSERT_EQ(SHM_MQE_SUCCESS, receive(&got));  // 320 consumed, published at this call's start
    EXPECT_EQ(320u, mq_->mq_bytes_read.load());
    // An empty queue publishes the rest before it would wait.
    EXPECT_EQ(SHM_MQE_WOULD_BLOCK, receive(&got));
    EXPECT_EQ(384u, mq_->mq_bytes_read.load());
}

TEST_F(QueueFixture, PartialBytesFollowAGatheredMessage) {
    open(64);
    std::string big = pattern(200, 4), got;
    ASSERT_EQ(SHM_MQE_WOULD_BLOCK, send({{big.data(), big.size()}}));
    EXPECT_EQ(56u, shm_mqe_partial_bytes(writer_));
    EXPECT_EQ(SHM_MQE_WOULD_BLOCK, receive(&got));
    EXPECT_EQ(56u, shm_mqe_partial_bytes(reader_));
    EXPECT_EQ(0u, shm_mqe_partial_bytes(nullptr));
    EXPECT_TRUE(shm_mqe_is_detached(nullptr));
    EXPECT_EQ(0u, shm_mqe_pending_bytes(nullptr));
}

TEST_F(QueueFixture, AfterTheSenderDetachesEveryWholeMessageIsStillReceived) {
    open(256);
    std::string a = pattern(30, 5), b = pattern(100, 6), torn = pattern(1000, 7), got;
    ASSERT_EQ(SHM_MQE_SUCCESS, send({{a.data(), a.size()}}));
    ASSERT_EQ(SHM_MQE_SUCCESS, send({{b.data(), b.size()}}));
    ASSERT_EQ(SHM_MQE_WOULD_BLOCK, send({{torn.data(), torn.size()}}));
    test_state.proc = fake_proc(2);
    shm_mqe_detach(writer_);
    writer_ = nullptr;
    ASSERT_EQ(SHM_MQE_SUCCESS, receive(&got));
    EXPECT_EQ(a, got);
    ASSERT_EQ(SHM_MQE_SUCCESS, receive(&got));
    EXPECT_EQ(b, got);
    // The third was never finished: it is never handed out.
    EXPECT_EQ(SHM_MQE_DETACHED, receive(&got));
    EXPECT_EQ(SHM_MQE_DETACHED, receive(&got));
    EXPECT_TRUE(shm_mqe_is_detached(reader_));
}

TEST_F(QueueFixture, SendingToADetachedReaderEndsTheMessage) {
    open(64);
    std::string big = pattern(300, 8);
    ASSERT_EQ(SHM_MQE_WOULD_BLOCK, send({{big.data(), big.size()}}));
    test_state.proc = fake_proc(1);
    shm_mqe_detach(reader_);
    reader_ = nullptr;
    EXPECT_EQ(SHM_MQE_DETACHED, send({{big.data(), big.size()}}));
    EXPECT_EQ(0u, shm_mqe_partial_bytes(writer_));
}

TEST_F(QueueFixture, NobodyAttachedYet) {
    area_.resize(256 + 128);
    memory_ = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(area_.data()) + 7) &
                                       ~static_cast<uintptr_t>(7));
    mq_ = shm_mqe_create(memory_, 64 + 72, &latches_[1], &latches_[0]);
    writer_ = shm_mqe_attach(mq_, nullptr, nullptr);
    reader_ = shm_mqe_attach(mq_, nullptr, nullptr);
    std::string got;
    // No sender registered: the reader waits (nowait: would block).
    EXPECT_EQ(SHM_MQE_WOULD_BLOCK, receive(&got));
    // A message that fits goes in without a receiver; the next finds the ring full.
    std::string m = pattern(40, 9);
    EXPECT_EQ(SHM_MQE_SUCCESS, send({{m.data(), m.size()}}));
    EXPECT_EQ(SHM_MQE_WOULD_BLOCK, send({{m.data(), m.size()}}));
    shm_mqe_set_sender(mq_, fake_proc(2));
    shm_mqe_set_receiver(mq_, fake_proc(1));
    ASSERT_EQ(SHM_MQE_SUCCESS, receive(&got));
    EXPECT_EQ(m, got);
}

TEST_F(QueueFixture, SizeLimitOfASend) {
    open(64);
    // 1 GiB - 1 in 1 MiB chunks over one buffer: accepted by the size check
    // (the small ring then blocks); one byte more is refused.
    std::vector<char> mib(1 << 20, 'm');
    std::vector<shm_mqe_iovec> iov(1024, shm_mqe_iovec{mib.data(), mib.size()});
    iov.back().len -= 1;
    EXPECT_EQ(SHM_MQE_WOULD_BLOCK, send(iov));
    test_state.proc = fake_proc(2);
    shm_mqe_handle *fresh = shm_mqe_attach(mq_, nullptr, nullptr);
    iov.back().len += 1;
    EXPECT_THROW(shm_mqe_sendv_impl(fresh, iov.data(), 1024, true), WeftError);
    // Lengths whose sum wraps around are refused, not sent short.
    std::vector<shm_mqe_iovec> wrap = {{mib.data(), 16}, {mib.data(), SIZE_MAX - 8}};
    EXPECT_THROW(shm_mqe_sendv_impl(fresh, wrap.data(), 2, true), WeftError);
    shm_mqe_detach(fresh);
}

// A length word that no honest sender writes: the reader refuses it before
// sizing anything by it, instead of handing out a stretch past the ring.
class QueueHostileLength : public QueueFixture, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(QueueHostileLength, IsRefused) {
    open(64);
    uint64_t word = GetParam();
    memcpy(mq_->mq_ring + mq_->mq_ring_offset, &word, 8);
    mq_->mq_bytes_written.store(64);
    std::string got;
    EXPECT_THROW(receive(&got), WeftError);
}

INSTANTIATE_TEST_SUITE_P(Words, QueueHostileLength,
                         ::testing::Values(uint64_t{0x40000000}, UINT64_MAX, UINT64_MAX - 7,
                                           uint64_t{1} << 63),
                         [](const ::testing::TestParamInfo<uint64_t> &info) {
                             char name[32];
                             snprintf(name, sizeof name, "word_0x%llx",
                                      static_cast<unsigned long long>(info.param));
                             return std::string(name);
                         });

TEST_F(QueueFixture, ResetEmptiesTheQueueAndKeepsTheRouterSide) {
    open(64);
    std::string big = pattern(500, 10), got;
    ASSERT_EQ(SHM_MQE_WOULD_BLOCK, send({{big.data(), big.size()}}));
    ASSERT_EQ(SHM_MQE_WOULD_BLOCK, receive(&got));  // the reader holds a partial message
    // The reader plays the router: it resets the queue for a new writer.
    test_state.proc = fake_proc(1);
    reader_ = shm_mqe_reset(reader_);
    EXPECT_EQ(fake_proc(1), shm_mqe_get_receiver(mq_));
    EXPECT_EQ(nullptr, shm_mqe_get_sender(mq_));
    EXPECT_FALSE(shm_mqe_is_detached(reader_));
    EXPECT_EQ(0u, shm_mqe_pending_bytes(reader_));
    EXPECT_EQ(0u, shm_mqe_partial_bytes(reader_));
    // The old writer is gone with its process (its handle's memory with it);
    // a new writer attaches.
    weft_platform().release(writer_);
    writer_ = nullptr;
    ASSERT_FALSE(shm_mqe_is_detached(reader_));
    shm_mqe_set_sender(mq_, fake_proc(2));
    writer_ = shm_mqe_attach(mq_, nullptr, nullptr);
    std::string small = pattern(20, 11);
    ASSERT_EQ(SHM_MQE_SUCCESS, send({{small.data(), small.size()}}));
    ASSERT_EQ(SHM_MQE_SUCCESS, receive(&got));
    EXPECT_EQ(small, got);
}

}  // namespace
}  // namespace quillet::testing
