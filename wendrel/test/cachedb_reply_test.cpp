// RESP reply writing: exact bytes of every reply form, replies larger than
// the writer's ring, line breaks kept out of status and error lines, and a
// failed writer that stays failed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cachedb/wd_redis_reply.hpp"

namespace {

using namespace std::string_literals;

// A writer with a small ring over a sink that collects the bytes, or that
// refuses them once `refuse` is set.
struct Sink {
    std::string bytes;
    bool refuse = false;
    wd_bufwriter *writer = nullptr;

    // The default ring of 16 bytes is far smaller than the 100 bytes of big, so such a reply has
    // to reach the sink in the middle of being written.
    explicit Sink(size_t ring = 16) {
        // Static, so it outlives the constructor, and shared by all sinks: the lambda captures
        // nothing and finds its Sink through self.
        static const wd_bufwriter_ext_conf conf = {
            [](void *self, const void *ptr, size_t size) -> int32_t {
                Sink *s = static_cast<Sink *>(self);
                // Checked before the append, so a refused write leaves no bytes behind.
                if (s->refuse)
                    return WD_OBJECT_CLOSED;
                s->bytes.append(static_cast<const char *>(ptr), size);
                return WD_OBJECT_OK;
            },
            nullptr, nullptr};
        // The writer keeps this address for its callbacks, so a Sink must not be copied or moved.
        writer = wd_bufwriter_ext_new(ring, &conf, this);
    }
    ~Sink() { wd_bufwriter_delete(writer); }
    // A short reply may still sit in the ring, so the bytes count only after a flush. Returns
    // everything collected since construction, not just the latest part.
    std::string flushed() {
        EXPECT_EQ(wd_bufwriter_flush(writer), WD_OBJECT_OK);
        return bytes;
    }
};

struct ReplyCase {
    // Also becomes the suffix of the test's name, so it must be unique and made of letters, digits
    // and underscores only.
    const char *name;
    std::function<int32_t(wd_bufwriter *)> write;
    std::string bytes;
};

// Has to stand before reply_cases, whose initializer reads it: objects of one source file are
// initialized in order.
const std::string big(100, 'v');

// In status and error lines each CR or LF turns into one space, so "a\r\n+OK\r\nb" becomes "a  +OK
// b" and a client cannot take the +OK for a reply of its own. A bulk keeps its line breaks, as its
// length prefix says where it ends: "a\r\nb" goes out as $4. An empty bulk, $0 with an empty body,
// stays distinct from null, $-1. Absent text counts as empty.
const ReplyCase reply_cases[] = {
    {"raw", [](wd_bufwriter *w) { return wd_redis_reply_raw(w, "+OK\r\n", 5); }, "+OK\r\n"},
    {"raw_empty", [](wd_bufwriter *w) { return wd_redis_reply_raw(w, "", 0); }, ""},
    {"printf", [](wd_bufwriter *w) { return wd_redis_reply_printf(w, "+%s %d", "a", 7); },
     "+a 7\r\n"},
    {"error", [](wd_bufwriter *w) { return wd_redis_reply_error(w, "wrong type"); },
     "-ERR wrong type\r\n"},
    {"error_absent", [](wd_bufwriter *w) { return wd_redis_reply_error(w, nullptr); }, "-ERR \r\n"},
    {"error_printf", [](wd_bufwriter *w) { return wd_redis_reply_error_printf(w, "bad %s", "x"); },
     "-ERR bad x\r\n"},
    {"error_line_breaks", [](wd_bufwriter *w) { return wd_redis_reply_error(w, "a\r\n+OK\r\nb"); },
     "-ERR a  +OK  b\r\n"},
    {"error_printf_line_breaks",
     [](wd_bufwriter *w) { return wd_redis_reply_error_printf(w, "table %s", "t\r\n:1"); },
     "-ERR table t  :1\r\n"},
    {"status", [](wd_bufwriter *w) { return wd_redis_reply_status(w, "OK"); }, "+OK\r\n"},
    {"status_absent", [](wd_bufwriter *w) { return wd_redis_reply_status(w, nullptr); }, "+\r\n"},
    {"status_printf", [](wd_bufwriter *w) { return wd_redis_reply_status_printf(w, "%s", "PONG"); },
     "+PONG\r\n"},
    {"status_line_break", [](wd_bufwriter *w) { return wd_redis_reply_status(w, "\nX"); },
     "+ X\r\n"},
    {"integer_0", [](wd_bufwriter *w) { return wd_redis_reply_integer(w, 0); }, ":0\r\n"},
    {"integer_1", [](wd_bufwriter *w) { return wd_redis_reply_integer(w, 1); }, ":1\r\n"},
    {"integer_negative", [](wd_bufwriter *w) { return wd_redis_reply_integer(w, -42); },
     ":-42\r\n"},
    {"integer_min", [](wd_bufwriter *w) { return wd_redis_reply_integer(w, INT64_MIN); },
     ":-9223372036854775808\r\n"},
    {"array_0", [](wd_bufwriter *w) { return wd_redis_reply_array(w, 0); }, "*0\r\n"},
    {"array_1", [](wd_bufwriter *w) { return wd_redis_reply_array(w, 1); }, "*1\r\n"},
    {"array_12", [](wd_bufwriter *w) { return wd_redis_reply_array(w, 12); }, "*12\r\n"},
    {"bulk", [](wd_bufwriter *w) { return wd_redis_reply_bulk(w, "a\r\nb", 4); },
     "$4\r\na\r\nb\r\n"},
    {"bulk_empty", [](wd_bufwriter *w) { return wd_redis_reply_bulk(w, "", 0); }, "$0\r\n\r\n"},
    {"bulk_larger_than_ring",
     [](wd_bufwriter *w) { return wd_redis_reply_bulk(w, big.data(), big.size()); },
     "$100\r\n" + big + "\r\n"},
    {"null", [](wd_bufwriter *w) { return wd_redis_reply_null(w); }, "$-1\r\n"},
};

class ReplyWriter : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyWriter, ExactBytes) {
    Sink sink;
    ASSERT_NE(sink.writer, nullptr);
    // An OK here may only mean that the bytes fit the ring, so the flush below decides.
    EXPECT_EQ(GetParam().write(sink.writer), WD_OBJECT_OK);
    EXPECT_EQ(sink.flushed(), GetParam().bytes);
}

// After the sink refused bytes once, every reply returns the same status and
// nothing more reaches the sink.
TEST_P(ReplyWriter, FailedWriterStaysFailed) {
    Sink sink;
    ASSERT_NE(sink.writer, nullptr);
    sink.refuse = true;
    // Larger than the ring, so the refusal shows up in this very call. A short reply could be
    // buffered and still return OK.
    EXPECT_EQ(wd_redis_reply_bulk(sink.writer, big.data(), big.size()), WD_OBJECT_CLOSED);
    // The sink would accept bytes again, so the CLOSED results below can only come from the
    // failure the writer remembers. That holds even for raw_empty, which has nothing to write.
    sink.refuse = false;
    EXPECT_EQ(GetParam().write(sink.writer), WD_OBJECT_CLOSED);
    // Flushes directly, since flushed() expects success.
    EXPECT_EQ(wd_bufwriter_flush(sink.writer), WD_OBJECT_CLOSED);
    EXPECT_EQ(sink.bytes, "");
}

INSTANTIATE_TEST_SUITE_P(CacheDb, ReplyWriter, testing::ValuesIn(reply_cases),
                         [](const testing::TestParamInfo<ReplyCase> &info) {
                             return info.param.name;
                         });

// The array header announces three elements and the next three calls supply them. The bulk
// overruns the ring between short replies, which would expose bytes sent out of order.
TEST(CacheDbReply, RepliesFollowEachOtherInOrder) {
    Sink sink;
    ASSERT_NE(sink.writer, nullptr);
    EXPECT_EQ(wd_redis_reply_array(sink.writer, 3), WD_OBJECT_OK);
    EXPECT_EQ(wd_redis_reply_bulk(sink.writer, big.data(), big.size()), WD_OBJECT_OK);
    EXPECT_EQ(wd_redis_reply_null(sink.writer), WD_OBJECT_OK);
    EXPECT_EQ(wd_redis_reply_integer(sink.writer, 1000), WD_OBJECT_OK);
    EXPECT_EQ(sink.flushed(), "*3\r\n$100\r\n" + big + "\r\n$-1\r\n:1000\r\n");
}

}  // namespace
