// Byte buffers, memory views, spans and the double-ended vector.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <thread>

#include "collections/wd_buffer.hpp"
#include "collections/wd_memref.hpp"
#include "collections/wd_vector.hpp"

// Checks the growth, ownership and refusal rules of the byte buffer and the double-ended vector,
// together with the bounds of memory views and spans. The vector is used in two steps: a call
// opens a gap of zeroed slots inside the span, then the caller fills it. Most vector tests repeat
// their changes on a deque and compare the two, and also require the slots outside the span to be
// zero. The death tests match the text of the failed check.
TEST(Buffer, CapacityGrowsInPowersOfTwoFromSixteen) {
    wd_buffer b;
    ASSERT_TRUE(wd_buffer_init(&b, 0));
    EXPECT_EQ(b.ptr, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    struct {
        size_t reserve;
        size_t capacity;
    } steps[] = {{1, 16}, {16, 16}, {17, 32}, {100, 128}, {50, 128}, {1025, 2048}};
    // The steps share one buffer, so their order matters: 17 doubles 16 to 32, 100 goes to 128,
    // and the later 50 must not shrink it.
    for (auto &s : steps) {
        ASSERT_TRUE(wd_buffer_reserve(&b, s.reserve));
        EXPECT_EQ(b.capacity, s.capacity) << s.reserve;
    }
    wd_buffer_deinit(&b);

    ASSERT_TRUE(wd_buffer_init(&b, 5));
    EXPECT_EQ(b.capacity, 16u);
    wd_buffer_deinit(&b);
    EXPECT_EQ(b.ptr, nullptr);
}

TEST(Buffer, SizesBeyondThePowersOfTwoOfSizeTFail) {
    // The first value is one more than the largest power of two a size_t can hold, so there is
    // nothing to round it up to.
    for (size_t n : {(SIZE_MAX >> 1) + 2, SIZE_MAX - 1, SIZE_MAX}) {
        wd_buffer b;
        EXPECT_FALSE(wd_buffer_init(&b, n)) << n;
        ASSERT_TRUE(wd_buffer_init(&b, 8));
        EXPECT_FALSE(wd_buffer_reserve(&b, n)) << n;
        EXPECT_EQ(b.capacity, 16u);  // unchanged
        wd_buffer_deinit(&b);

        wd_vec v;
        EXPECT_FALSE(wd_vec_init(&v, n)) << n;
        ASSERT_TRUE(wd_vec_init(&v, 4));
        EXPECT_FALSE(wd_vec_fit(&v, n)) << n;
        EXPECT_EQ(v.capacity, 4u);
        wd_vec_deinit(&v);
    }
    // The largest power of two itself is still a valid result; the limit starts just above it.
    EXPECT_EQ(wd_next_pow2((SIZE_MAX >> 1) + 1), (SIZE_MAX >> 1) + 1);
}

TEST(Buffer, AppendPrintfResizeTrimMove) {
    wd_buffer b = {};  // zero-filled is a valid empty buffer
    ASSERT_TRUE(wd_buffer_append(&b, wd_memref_make("abc", 3)));
    std::string long_text(40, 'z');
    ASSERT_TRUE(wd_buffer_printf(&b, "%s/%d", long_text.c_str(), 7));
    EXPECT_EQ(std::string(b.ptr, b.size), "abc" + long_text + "/7");
    EXPECT_EQ(b.ptr[b.size], '\0');  // the terminator stays outside the size
    // 3 + 40 + 2 = 45 bytes, or 46 with the terminator, which rounds up to 64.
    EXPECT_EQ(b.capacity, 64u);

    ASSERT_TRUE(wd_buffer_resize(&b, 10));
    // Trimming fits the capacity to the size exactly, without rounding to a power of two.
    ASSERT_TRUE(wd_buffer_trim(&b));
    EXPECT_EQ(b.capacity, 10u);
    EXPECT_EQ(std::string(b.ptr, b.size), "abczzzzzzz");

    wd_buffer to;
    ASSERT_TRUE(wd_buffer_init(&to, 100));
    // The destination takes over the storage and the source is left empty, so b needs no deinit
    // afterwards.
    wd_buffer_move(&to, &b);
    EXPECT_EQ(to.size, 10u);
    EXPECT_EQ(b.ptr, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.capacity, 0u);

    ASSERT_TRUE(wd_buffer_resize(&to, 0));
    ASSERT_TRUE(wd_buffer_trim(&to));  // size 0 releases the storage
    EXPECT_EQ(to.ptr, nullptr);

    wd_buffer *created = wd_buffer_create(3);
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(wd_buffer_empty(created));
    EXPECT_EQ(wd_buffer_get_capacity(created), 16u);
    wd_buffer_destroy(created);
}

TEST(BufferDeathTest, AppendFromItsOwnStorageIsRefused) {
    wd_buffer b = {};
    ASSERT_TRUE(wd_buffer_append(&b, wd_memref_make("abcdef", 6)));
    // Growth could move the storage and leave the view dangling. The append is refused even here,
    // where 6 + 2 bytes fit in 16. The statement runs in a child process, so b remains valid for
    // the deinit below.
    EXPECT_DEATH(wd_buffer_append(&b, wd_memref_make(b.ptr + 1, 2)), "wd_assert");
    wd_buffer_deinit(&b);
}

TEST(BufferCache, PutLeavesCallerEmptyAndAboutOneInThirtyTwoIsFreed) {
    std::thread([] {
        wd_buffer b;
        wd_buffer_cache_take(&b);  // a fresh thread's cache is empty
        EXPECT_EQ(b.ptr, nullptr);

        int cached = 0, freed = 0;
        for (int i = 0; i < 320; ++i) {
            ASSERT_TRUE(wd_buffer_reserve(&b, 64));
            // A nonzero size shows that a buffer comes back from the cache empty, with just its
            // capacity kept.
            b.size = 5;
            wd_buffer_cache_put(&b);
            EXPECT_EQ(b.ptr, nullptr);
            EXPECT_EQ(b.size, 0u);
            EXPECT_EQ(b.capacity, 0u);
            wd_buffer_cache_take(&b);
            // A null pointer here means that the put released the storage instead of caching it.
            if (b.ptr) {
                ++cached;
                EXPECT_EQ(b.size, 0u);
                EXPECT_EQ(b.capacity, 64u);
            } else {
                ++freed;
            }
        }
        wd_buffer_deinit(&b);
        EXPECT_GT(freed, 0);
        // About 320 / 32 = 10 releases are expected; the bounds leave wide room around that.
        EXPECT_LT(freed, 30);
        EXPECT_EQ(cached + freed, 320);
    }).join();
}

TEST(MemrefDeathTest, ChecksQuoteTheirExpressions) {
    wd_memref m = wd_memref_make("abcd", 4);
    // An offset equal to the size is allowed and gives an empty view; 5 is the first one refused.
    EXPECT_EQ(wd_memref_tail(m, 4).size, 0u);
    EXPECT_EQ(wd_memref_head(m, 2).size, 2u);
    EXPECT_DEATH(wd_memref_make(nullptr, 1), "size == 0 \\|\\| ptr != NULL");
    EXPECT_DEATH(wd_memref_head(m, 5), "size <= m.size");
    EXPECT_DEATH(wd_memref_tail(m, 5), "off <= m.size");
}

namespace {

void expect_zero_outside_span(const wd_vec &v) {
    for (size_t i = 0; i < v.capacity; ++i) {
        wd_item *slot = v.base + i;
        if (slot < v.span.ptr || slot >= v.span.ptr + v.span.size) {
            ASSERT_EQ(*slot, 0u) << "slot " << i;
        }
    }
}

void expect_same(const wd_vec &v, const std::deque<wd_item> &model) {
    // The sizes must agree before the loop, which indexes the span by the model's size.
    ASSERT_EQ(v.span.size, model.size());
    for (size_t i = 0; i < model.size(); ++i)
        ASSERT_EQ(v.span.ptr[i], model[i]);
    expect_zero_outside_span(v);
}

}  // namespace

TEST(Vector, InitCapacities) {
    struct {
        size_t n;
        size_t capacity;
    } cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 8}, {100, 128}};
    for (auto &c : cases) {
        wd_vec v;
        ASSERT_TRUE(wd_vec_init(&v, c.n));
        EXPECT_EQ(v.capacity, c.capacity);
        EXPECT_EQ(v.span.ptr, v.base);
        wd_vec_deinit(&v);
        EXPECT_EQ(v.base, nullptr);
    }
}

TEST(Vector, FrontInsertMovesSpanAQuarterOfTheFreeRoomIn) {
    wd_vec v;
    ASSERT_TRUE(wd_vec_init(&v, 0));
    wd_span gap;
    // Nine appends grow the capacity from 4 through 8 to 16 and leave the span at the start of the
    // storage, so the front insert finds no room before it.
    for (wd_item i = 1; i <= 9; ++i) {
        ASSERT_TRUE(wd_vec_normalize_insert_pos(&v, WD_IX_END, 1, &gap));
        gap.ptr[0] = i;
    }
    EXPECT_EQ(v.span.ptr, v.base);
    EXPECT_EQ(v.capacity, 16u);
    ASSERT_TRUE(wd_vec_normalize_insert_pos(&v, 0, 1, &gap));
    gap.ptr[0] = 99;
    // (16 - 10) / 4 = 1 free slot before the span.
    EXPECT_EQ(v.span.ptr - v.base, 1);
    expect_same(v, {99, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    wd_vec_deinit(&v);
}

TEST(Vector, EraseSentinelsAndShrink) {
    wd_vec v = {};  // zero-filled is a valid empty vector
    std::deque<wd_item> model;
    wd_span gap;
    ASSERT_TRUE(wd_vec_normalize_insert_pos(&v, WD_IX_END, 64, &gap));
    for (size_t i = 0; i < 64; ++i) {
        gap.ptr[i] = i + 1;
        model.push_back(i + 1);
    }
    EXPECT_EQ(v.capacity, 64u);

    ASSERT_TRUE(wd_vec_erase(&v, WD_IX_TAIL, 1));
    model.pop_back();
    expect_same(v, model);

    // Of 63 items 8 remain: 1, 2 and 58 to 63. That is under a quarter of the 64 slots, so the
    // storage shrinks.
    ASSERT_TRUE(wd_vec_erase(&v, 2, 55));
    model.erase(model.begin() + 2, model.begin() + 57);
    expect_same(v, model);
    EXPECT_LT(v.capacity, 64u);  // shrunk below a quarter of the use

    // A count of zero is accepted and changes nothing.
    ASSERT_TRUE(wd_vec_erase(&v, 3, 0));
    expect_same(v, model);
    // As a count, WD_IX_END means everything from the position onwards.
    ASSERT_TRUE(wd_vec_erase(&v, 0, WD_IX_END));
    EXPECT_EQ(v.span.size, 0u);
    expect_zero_outside_span(v);
    wd_vec_deinit(&v);
}

TEST(Vector, RandomInsertsAndErasesMatchADequeAndKeepFreeSlotsZero) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(42);
    wd_vec v;
    ASSERT_TRUE(wd_vec_init(&v, 0));
    std::deque<wd_item> model;
    wd_item next = 1;
    for (int round = 0; round < 4000; ++round) {
        size_t size = model.size();
        // An empty vector must take the insert branch, as the erase branch computes rng() % size.
        if (size == 0 || rng() % 100 < 55) {
            size_t count = 1 + rng() % 5;
            // The position may equal the size, which appends.
            size_t at = rng() % (size + 1);
            wd_span gap;
            ASSERT_TRUE(wd_vec_normalize_insert_pos(&v, at, count, &gap));
            for (size_t i = 0; i < count; ++i) {
                ASSERT_EQ(gap.ptr[i], 0u);
                gap.ptr[i] = next;
                model.insert(model.begin() + (long)(at + i), next++);
            }
        } else {
            size_t at = rng() % size;
            // Ranges from one item up to the whole rest, so an erase stays within the span.
            size_t count = 1 + rng() % (size - at);
            ASSERT_TRUE(wd_vec_erase(&v, at, count));
            model.erase(model.begin() + (long)at, model.begin() + (long)(at + count));
        }
        expect_same(v, model);
        ASSERT_TRUE(v.span.ptr >= v.base && v.span.ptr + v.span.size <= v.base + v.capacity);
    }
    wd_vec_deinit(&v);
}

TEST(SpanDeathTest, IndexChecks) {
    wd_item items[3] = {1, 2, 3};
    wd_span s = {items, 3};
    EXPECT_EQ(wd_span_normalize_ix_range(s, WD_IX_END), 3u);
    EXPECT_EQ(wd_span_normalize_ix_range(s, WD_IX_TAIL), 2u);
    EXPECT_EQ(wd_span_normalize_size(s, 1, WD_IX_END), 2u);
    // Both spans hold items[1]. In the next check they merely touch, which is not an overlap.
    EXPECT_TRUE(wd_span_overlaps(wd_span{items, 2}, wd_span{items + 1, 2}));
    EXPECT_FALSE(wd_span_overlaps(wd_span{items, 1}, wd_span{items + 1, 2}));
    EXPECT_DEATH(wd_span_normalize_ix_range(s, 4),
                 "at <= span.size \\|\\| at == WD_IX_TAIL \\|\\| at == WD_IX_END");
    // 2 + 2 = 4 passes the end of three items, although the position alone is valid.
    EXPECT_DEATH(wd_span_normalize_size(s, 2, 2),
                 "size == WD_IX_END \\|\\| at \\+ size <= span.size");
}
