// The remote backend's own decisions, with no interconnect behind it: every
// send would fail, so an operation that reports success sent nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "coroutines/wd_thread.hpp"
#include "backend/wd_remote_backend.hpp"
#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"
#include "wd_test_support.hpp"

namespace {

const wd_remote_channel_lines k_lines = {"t", "t", "t", "t", "t", "t", "t", "t"};

struct RemoteBackend : ::testing::Test {
    wd_remote_backend *backend = nullptr;
    void SetUp() override {
        backend = wd_object_new<wd_remote_backend>();
        ASSERT_NE(backend, nullptr);
        ASSERT_EQ(wd_base_backend__ctor(backend, nullptr), WD_OBJECT_OK);
        ASSERT_TRUE(wd_remote_channel_io_init(&backend->io, &k_lines));
        backend->io.channel_id = 7;
    }
    void TearDown() override { wd_base_backend_unref(backend); }

    // What the read side would still get: messages, then NULLs (end marks).
    int ends_queued() {
        int ends = 0;
        wd_mpsc_item item;
        while (wd_mpsc_queue_try_pop(&backend->io.incoming, &item)) {
            if (item.data)
                wd_postgres_packet_destroy(static_cast<wd_postgres_packet *>(item.data));
            else
                ++ends;
        }
        return ends;
    }
};

TEST_F(RemoteBackend, CloseThenChannelGoneEndsTheInputOnce) {
    wd_object_event close{WD_BACKEND_EVENT_CLOSE, nullptr};
    wd_object_event gone{WD_REMOTE_BACKEND_EVENT_GONE, nullptr};
    EXPECT_EQ(backend->get_connection_state(), WD_OBJECT_OK);
    EXPECT_EQ(backend->notify(&close), WD_OBJECT_OK);
    EXPECT_EQ(backend->notify(&gone), WD_OBJECT_OK);
    EXPECT_EQ(backend->notify(&close), WD_OBJECT_OK);
    EXPECT_EQ(ends_queued(), 1);
    EXPECT_EQ(backend->get_connection_state(), WD_OBJECT_CLOSED);
}

TEST_F(RemoteBackend, TrafficQueuedBeforeTheChannelWentIsStillRead) {
    wd_postgres_packet *packet = wd_postgres_packet_create();
    ASSERT_NE(packet, nullptr);
    ASSERT_TRUE(wd_buffer_append(packet->data, wd_memref{"E", 1}));
    wd_object_event arrived{WD_REMOTE_BACKEND_EVENT_PACKET, packet};
    wd_object_event gone{WD_REMOTE_BACKEND_EVENT_GONE, nullptr};
    ASSERT_EQ(backend->notify(&arrived), WD_OBJECT_OK);
    ASSERT_EQ(backend->notify(&gone), WD_OBJECT_OK);
    wd_test_run([&] {
        wd_postgres_packet *out = nullptr;
        ASSERT_EQ(backend->read(&out), WD_OBJECT_OK);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->data->size, 1u);
        wd_postgres_packet_destroy(out);
        EXPECT_EQ(backend->read(&out), WD_OBJECT_CLOSED);
        EXPECT_EQ(backend->read(&out), WD_OBJECT_CLOSED);
    });
}

TEST_F(RemoteBackend, CancelRequestsDoNotCrossNodes) {
    wd_object_event cancel{WD_BACKEND_EVENT_CANCEL, nullptr};
    EXPECT_EQ(backend->notify(&cancel), WD_OBJECT_NOT_SUPPORTED);
    EXPECT_EQ(ends_queued(), 0);
}

TEST_F(RemoteBackend, NothingIsSentForEqualParametersOrAnEmptyBuffer) {
    wd_varcache *same = wd_varcache_new();
    ASSERT_NE(same, nullptr);
    ASSERT_TRUE(wd_varcache_deep_copy(same, backend->varcache));
    EXPECT_EQ(backend->sync(same), WD_OBJECT_OK);
    EXPECT_EQ(backend->sync_state, WD_BACKEND_SYNC_RELAY);
    EXPECT_EQ(backend->flush(), WD_OBJECT_OK);
    // A difference is sent (and fails here, with no interconnect), and the
    // state says so.
    backend->sync_state = WD_BACKEND_SYNC_SENT;
    ASSERT_TRUE(wd_varcache_update(same, "DateStyle", "SQL, DMY"));
    EXPECT_EQ(backend->sync(same), WD_OBJECT_NESTED_CALL_FAILED);
    EXPECT_EQ(backend->sync_state, WD_BACKEND_SYNC_SENT);
    ASSERT_EQ(backend->buffered_write("Q", 1), WD_OBJECT_OK);
    EXPECT_EQ(backend->flush(), WD_OBJECT_NESTED_CALL_FAILED);
    wd_varcache_delete(same);
}

// Flow control: a sender waits while the channel holds a window's worth the
// peer has not reported taken; what arrives from the interconnect's thread
// lets it go on (its send then fails here, with no interconnect).
TEST_F(RemoteBackend, AFullWindowHoldsTheSenderUntilThePeerTakesOrTheChannelEnds) {
    constexpr uint64_t W = WD_REMOTE_WINDOW;
    auto report = [this](uint64_t total) {
        return [this, total]() mutable {
            wd_object_event taken{WD_CHANNEL_EVENT_CONSUMED, &total};
            EXPECT_EQ(backend->notify(&taken), WD_OBJECT_OK);
        };
    };
    auto gone = [this] {
        wd_object_event event{WD_REMOTE_BACKEND_EVENT_GONE, nullptr};
        EXPECT_EQ(backend->notify(&event), WD_OBJECT_OK);
    };
    struct {
        const char *name;
        uint64_t sent;
        std::function<void()> still_full;  // nullptr: none
        std::function<void()> frees;
    } cases[] = {
        {"half taken", W, nullptr, report(W / 2)},
        {"a report short of the window", W + 10, report(5), report(11)},
        // More than was sent cannot wedge the count: it is taken as all.
        {"a report beyond what was sent", W, nullptr, report(3 * W)},
        {"the channel gone", W, nullptr, gone},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        backend->io.sent.store(c.sent);
        std::atomic<int> status{-1};
        wd_thread *sender = wd_test_thread_start([&] {
            if (backend->buffered_write("Q", 1) == WD_OBJECT_OK)
                status.store(backend->flush());
        });
        ASSERT_NE(sender, nullptr);
        if (c.still_full)
            wd_test_run(c.still_full);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(status.load(), -1) << "sent past a full window";
        wd_test_run(c.frees);
        ASSERT_EQ(wd_thread_join(sender), 0);
        EXPECT_EQ(status.load(), WD_OBJECT_NESTED_CALL_FAILED);
        // A later report never lowers what the peer took.
        wd_test_run(report(1));
        EXPECT_NE(backend->io.peer_consumed.load(), 1u);
    }
}

// Short output travels in a copy and the gathering buffer is kept, long
// output in the buffer itself: either way every byte goes once, and a
// flush after it has nothing left to send.
TEST_F(RemoteBackend, AFlushSendsWhatWasGatheredOnce) {
    const size_t sizes[] = {1, WD_REMOTE_COPY_LIMIT, WD_REMOTE_COPY_LIMIT + 1,
                            WD_REMOTE_OUTPUT_SIZE - 1};
    std::string bytes(WD_REMOTE_OUTPUT_SIZE, 'x');
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        TearDown();
        SetUp();
        ASSERT_EQ(backend->buffered_write(bytes.data(), size), WD_OBJECT_OK);
        // The send itself fails here, with no interconnect, but is counted.
        EXPECT_EQ(backend->flush(), WD_OBJECT_NESTED_CALL_FAILED);
        EXPECT_EQ(backend->io.sent.load(), size);
        EXPECT_EQ(backend->io.output->size, 0u);
        EXPECT_EQ(backend->flush(), WD_OBJECT_OK);
        EXPECT_EQ(backend->io.sent.load(), size);
    }
}

}  // namespace
