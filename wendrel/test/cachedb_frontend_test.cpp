// CacheDB's SQL frontend queue and the main thread's hand-off records:
// Parse once per statement id, every request answered exactly once, and
// the order in which coalesced requests of one value key are kept.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cachedb/wd_redis_frontend.hpp"
#include "cachedb/wd_redis_main.hpp"
#include "wd_test_support.hpp"

namespace {

// Exercises the SQL frontend queue and the main thread's hand-off records by playing the other
// side by hand. put() queues a fixed one-parameter query with a response the test owns, and the
// test then either pops and completes the request or drops the frontend with it still queued.
// Either way record_answer() appends the status to the answers object behind the response's
// context, so the vector shows both how many answers came and in what order. The last two tests
// use plain structs and no frontend.
struct answers {
    std::vector<uint32_t> statuses;
};

// The context is cast unchecked, so a test must set rf_context as well as rf_callback before it
// queues the response.
void record_answer(wd_redis_frontend_response *response) {
    static_cast<answers *>(response->rf_context)->statuses.push_back(response->rf_status);
}

// The query and its parameter descriptor live only during this call, but the response must outlive
// its answer. sizeof less one leaves out the closing NUL, so the parameter is 9 bytes.
int put(wd_redis_frontend *frontend, uint64_t id, wd_redis_frontend_response *response) {
    static const char value[] = "{\"id\": 1}";
    wd_memref param{value, sizeof value - 1};
    wd_redis_query query{"SELECT $1::json", id, 1, nullptr, &param};
    return wd_redis_frontend_put_query(frontend, &query, response);
}

// The message types of one queued request, in order.
std::string message_types(const wd_redis_frontend_query *item) {
    std::string types;
    // A message is a type byte and a big-endian length that counts its own four bytes but not the
    // type. A Sync, 'S' 0 0 0 4, thus advances by 5.
    for (size_t at = 0; at + 5 <= item->length;) {
        types += item->bytes[at];
        uint32_t length = 0;
        for (int i = 1; i <= 4; ++i)
            length = (length << 8) | static_cast<uint8_t>(item->bytes[at + i]);
        at += 1 + length;
    }
    return types;
}

wd_redis_frontend *new_frontend() {
    return wd_redis_frontend_new("db", "user", nullptr, WD_SESSION_MODE_LOCAL);
}

}  // namespace

TEST(CacheDbFrontend, ParseIsQueuedOncePerStatementIdAndFirst) {
    wd_test_run([] {
        wd_redis_frontend *frontend = new_frontend();
        ASSERT_NE(frontend, nullptr);
        answers got;
        wd_redis_frontend_response responses[4];
        // The third request brings a new id and gets its own Parse; the fourth shows that the
        // first id is still known after another came between.
        const uint64_t ids[] = {0x10002, 0x10002, 0x20001, 0x10002};
        for (int i = 0; i < 4; ++i) {
            wd_redis_frontend_response_init(&responses[i]);
            responses[i].rf_callback = record_answer;
            responses[i].rf_context = &got;
            ASSERT_EQ(put(frontend, ids[i], &responses[i]), 0);
        }
        const char *expected[] = {"PBES", "BES", "PBES", "BES"};
        for (const char *types : expected) {
            wd_mpsc_item item;
            ASSERT_TRUE(wd_mpsc_queue_try_pop(&frontend->queue, &item));
            auto *query = static_cast<wd_redis_frontend_query *>(item.data);
            EXPECT_EQ(message_types(query), types);
            wd_redis_frontend_complete(query, 0);
        }
        EXPECT_EQ(got.statuses, std::vector<uint32_t>(4, 0));
        wd_base_frontend_unref(frontend);
        // With the queue already drained, dropping the frontend must not answer a completed
        // request again.
        EXPECT_EQ(got.statuses.size(), 4u);
    });
}

TEST(CacheDbFrontend, DestroyedWithQueuedRequestsAnswersEachOnceWithClosed) {
    wd_test_run([] {
        wd_redis_frontend *frontend = new_frontend();
        ASSERT_NE(frontend, nullptr);
        answers got;
        wd_redis_frontend_response responses[3];
        for (int i = 0; i < 3; ++i) {
            wd_redis_frontend_response_init(&responses[i]);
            responses[i].rf_callback = record_answer;
            responses[i].rf_context = &got;
            ASSERT_EQ(put(frontend, 5, &responses[i]), 0);
        }
        // One of them already failed on the server: its status stays.
        responses[1].rf_status = WD_OBJECT_NESTED_CALL_FAILED;
        // Dropping the frontend answers what is still queued, in queue order: a status of 0
        // becomes WD_OBJECT_CLOSED, an earlier error is kept.
        wd_base_frontend_unref(frontend);
        EXPECT_EQ(got.statuses,
                  (std::vector<uint32_t>{WD_OBJECT_CLOSED, WD_OBJECT_NESTED_CALL_FAILED,
                                         WD_OBJECT_CLOSED}));
    });
}

TEST(CacheDbMainThread, SecondCompletionOfAHandOffIsIgnored) {
    wd_redis_crud_call call{};
    wd_redis_crud_finish(&call, WD_OBJECT_CANCELED, nullptr);
    // If this later success were stored, a canceled call would look as if it had worked.
    wd_redis_crud_finish(&call, 0, nullptr);
    EXPECT_EQ(call.status, static_cast<uint32_t>(WD_OBJECT_CANCELED));
    EXPECT_EQ(call.version, 0u);
    EXPECT_TRUE(call.done.word.load() & WDC_SET);
}

TEST(CacheDbMainThread, RowOrder) {
    const char ab[] = "ab", abc[] = "abc", b[] = "b";
    struct {
        uint32_t relid_a;
        wd_rc_key a;
        uint32_t relid_b;
        wd_rc_key b;
        int expected;
    } cases[] = {
        {1, {9, 9, b, 1}, 2, {1, 1, ab, 2}, -1},           // the table's OID decides first
        {2, {1, 1, b, 1}, 2, {2, 2, b, 1}, 0},             // hash and table id do not count
        {2, {2, 1, ab, 2}, 2, {2, 1, b, 1}, -1},           // then the bytes of the shorter length
        {2, {2, 1, ab, 2}, 2, {2, 1, abc, 3}, -1},         // a prefix comes first
        {UINT32_MAX, {1, 1, ab, 2}, 1, {1, 1, ab, 2}, 1},  // unsigned OIDs
    };
    for (const auto &c : cases) {
        wd_redis_crud_req a{}, b{};
        a.cr_relid = c.relid_a;
        a.cr_key = c.a;
        b.cr_relid = c.relid_b;
        b.cr_key = c.b;
        EXPECT_EQ(wd_redis_row_order_cmp(&a, &b), c.expected);
        // Swapping the sides must flip the sign, or a sort by this comparison would have no
        // consistent order.
        EXPECT_EQ(wd_redis_row_order_cmp(&b, &a), -c.expected);
    }
}
