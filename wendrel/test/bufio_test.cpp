// The byte ring, buffered ends over callbacks and the same-thread pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/wd_bufio.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "wd_test_support.hpp"

namespace {

// Drives a fixed byte ring, the buffered reader and writer ends built on it, and a pipe that joins
// one of each, checking byte counts, statuses and order. The ring tests replay steps against exact
// positions. The callback tests put a recording source or sink behind an end, so a test can see
// how often it was called and with what sizes. The pipe tests run writer and reader bodies as
// coroutines that share one run record on the test's stack and poll it until a result replaces -1.
// An end that has failed keeps its status, so the order of calls within a test matters.
std::string as_string(wd_memref m) { return std::string(static_cast<const char *>(m.ptr), m.size); }

// ---- ring ------------------------------------------------------------------

struct RingStep {
    char op;  // 'w' write n bytes, 'r' read n bytes
    size_t n;
    size_t filled;  // contiguous filled piece afterwards
    size_t room;    // contiguous room afterwards
    // Positions after the step. Begin stays below 8 while end may run past the storage, up to
    // begin + 8. In the step to 6 and 14 the ring holds 14 - 6 = 8 bytes, of which 8 - 6 = 2 lie
    // before the wrap.
    size_t begin, end;
};

// The steps build on each other: each row starts from the positions the row before it left, so a
// row can't be moved or dropped without working out the ones after it again.
TEST(Ringbuffer, PositionsAndContiguousPiecesThroughWrapAround) {
    const RingStep steps[] = {
        {'w', 0, 0, 8, 0, 0},                         // empty: the whole storage is room
        {'w', 5, 5, 3, 0, 5},  {'r', 3, 2, 3, 3, 5},  // room stops at the end of the storage
        {'w', 3, 5, 3, 3, 8},   // filled up to the end; room wraps to the start
        {'w', 3, 5, 0, 3, 11},  // full: filled part wraps past the end
        {'r', 5, 3, 5, 0, 3},   // begin reached the size: both positions move down
        {'w', 5, 8, 0, 0, 8},   // full without a wrap
        {'r', 8, 0, 8, 0, 0},   // empty again
        {'w', 7, 7, 1, 0, 7},  {'r', 6, 1, 1, 6, 7}, {'w', 1, 2, 6, 6, 8},
        {'w', 6, 2, 0, 6, 14},  // full and wrapped: reference is the part before the wrap
        {'r', 2, 6, 2, 0, 6},  {'r', 6, 0, 8, 0, 0},  // emptied: positions return to 0
    };
    char storage[8];
    wd_ringbuffer ring{wd_memref{storage, sizeof storage}, 0, 0};
    int index = 0;
    for (const RingStep &s : steps) {
        SCOPED_TRACE(index++);
        // The first row has n = 0, so neither branch runs and the checks below see the ring as it
        // was constructed.
        if (s.op == 'w' && s.n)
            wd_ringbuffer_was_filled(&ring, s.n);
        else if (s.op == 'r')
            wd_ringbuffer_was_read(&ring, s.n);
        EXPECT_EQ(wd_ringbuffer_ref_filled(&ring).size, s.filled);
        EXPECT_EQ(wd_ringbuffer_ref_unfilled(&ring).size, s.room);
        EXPECT_EQ(ring.filled_begin, s.begin);
        EXPECT_EQ(ring.filled_end, s.end);
        EXPECT_EQ(wd_ringbuffer_empty(&ring), s.begin == s.end);
        // Equal positions mean empty and a distance of 8 means full. Keeping end unreduced is what
        // tells the two apart, since both would otherwise point at the same byte.
        EXPECT_EQ(wd_ringbuffer_full(&ring), s.end - s.begin == 8);
    }
}

// With 3 of 4 bytes filled there is room for 1 and data for 3, so 2 more written or 4 read are
// each one too many. Each death statement runs in a child process, so the ring here still holds 3
// for the second check.
TEST(RingbufferDeathTest, CountsBeyondTheReferenceAreRefused) {
    char storage[4];
    wd_ringbuffer ring{wd_memref{storage, sizeof storage}, 0, 0};
    wd_ringbuffer_was_filled(&ring, 3);
    EXPECT_DEATH(wd_ringbuffer_was_filled(&ring, 2), "was_filled <= wd_ringbuffer_ref_unfilled");
    EXPECT_DEATH(wd_ringbuffer_was_read(&ring, 4), "was_read <= wd_ringbuffer_ref_filled");
}

// ---- ext ends --------------------------------------------------------------

// A source that hands out `data` in pieces of `chunk` bytes (more when a
// larger minimum is asked for); once it cannot meet the minimum it places
// what is left and returns `last`.
struct Source {
    Source(std::string d, size_t c, int32_t l = WD_OBJECT_EOF)
        : data(std::move(d)), chunk(c), last(l) {}
    std::string data;
    size_t chunk;
    int32_t last;
    size_t pos = 0;
    // The minimum of every call in order, which also makes its size the number of calls that
    // reached the source.
    std::vector<size_t> minimums;
    int deleted = 0;
};

// Read callback: records the minimum asked for, copies the next piece and moves pos on. The bytes
// it placed are reported through placed even when the status is not OK.
int32_t source_read(void *user, void *ptr, size_t room, size_t minimum, size_t *placed,
                    void *unused) {
    auto *s = static_cast<Source *>(user);
    EXPECT_EQ(unused, nullptr);
    s->minimums.push_back(minimum);
    // The smallest of three bounds: the room offered, the chunk raised to the minimum, and what is
    // left. With room 8, chunk 3, minimum 5 and 20 bytes left it gives 5; with 2 bytes left it
    // gives 2.
    size_t n = std::min({room, std::max(s->chunk, minimum), s->data.size() - s->pos});
    memcpy(ptr, s->data.data() + s->pos, n);
    s->pos += n;
    *placed = n;
    // The test for n == 0 is needed besides the one for the minimum: a call with minimum 0 at the
    // end of the data would otherwise return OK with nothing placed.
    return n == 0 || n < minimum ? s->last : WD_OBJECT_OK;
}

// Counts and frees nothing, because each Source lives on its test's stack and is looked at after
// the reader is gone.
void source_delete(void *user) { static_cast<Source *>(user)->deleted++; }

const wd_bufreader_ext_conf source_conf = {source_read, source_delete};

// Reads through rings that are mostly smaller than the destination. In the second case the source
// gives 8 bytes for a minimum of 1, and 5 are copied because the destination is full by then. In
// the last, 24 of the 26 letters count: the 2 that remain fall short of the minimum asked for, so
// they come together with the end status and are left out of the count.
TEST(BufreaderExt, SlowReadsRefillUntilTheMinimum) {
    struct Case {
        size_t ring, chunk, dest, minimum;
        int32_t status;
        size_t copied;
    } cases[] = {
        {8, 3, 10, 10, WD_OBJECT_OK, 10},   // several refills, pieces of 3
        {8, 8, 5, 1, WD_OBJECT_OK, 5},      // one refill gives more than asked
        {4, 4, 16, 16, WD_OBJECT_OK, 16},   // refills of the whole ring
        {8, 3, 32, 32, WD_OBJECT_EOF, 24},  // the source ends first: count so far
    };
    const std::string text = "abcdefghijklmnopqrstuvwxyz";
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "ring " << c.ring << " chunk " << c.chunk << " dest " << c.dest);
        Source src{text, c.chunk};
        wd_bufreader *reader = wd_bufreader_ext_new(c.ring, &source_conf, &src);
        ASSERT_NE(reader, nullptr);
        std::string got(c.dest, '\0');
        size_t copied = 0;
        EXPECT_EQ(
            wd_bufreader_read_slow(reader, wd_memref{got.data(), got.size()}, c.minimum, &copied),
            c.status);
        EXPECT_EQ(copied, c.copied);
        // Only the copied prefix is compared, since the rest of the destination still holds the
        // zero bytes it was created with.
        EXPECT_EQ(got.substr(0, copied), text.substr(0, copied));
        for (size_t m : src.minimums)
            EXPECT_LE(m, c.ring);  // never asks for more than the room it offers
        // The reader keeps the status of the read, so an end of file met here would also answer
        // later calls.
        EXPECT_EQ(reader->status, c.status);
        wd_bufreader_delete(reader);
        EXPECT_EQ(src.deleted, 1);
    }
}

// Follows three source calls over "xyz" with chunk 2: minimum 0 gives "xy", minimum 1 gives the
// single byte left, and the third finds nothing and ends the reader.
TEST(BufreaderExt, FillAsksForOneByteWhenWaitingAndAnEndedReaderStaysEnded) {
    Source src{"xyz", 2};
    wd_bufreader *reader = wd_bufreader_ext_new(16, &source_conf, &src);
    ASSERT_NE(reader, nullptr);
    wd_memref piece;
    EXPECT_EQ(wd_bufreader_fill(reader, &piece, false), WD_OBJECT_OK);
    EXPECT_EQ(as_string(piece), "xy");
    // Consumes the piece before the next fill, so that the following piece is "z" alone and not
    // "xyz".
    wd_bufreader_was_read(reader, 2);
    EXPECT_EQ(wd_bufreader_fill(reader, &piece, true), WD_OBJECT_OK);
    EXPECT_EQ(as_string(piece), "z");
    wd_bufreader_was_read(reader, 1);
    EXPECT_EQ(src.minimums, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(wd_bufreader_fill(reader, &piece, true), WD_OBJECT_EOF);
    EXPECT_EQ(piece.size, 0u);
    // Sticky: no further call reaches the source.
    EXPECT_EQ(wd_bufreader_fill(reader, &piece, true), WD_OBJECT_EOF);
    EXPECT_EQ(piece.ptr, nullptr);
    // Two calls gave data and one met the end. The fill after that was answered from the reader's
    // own status, or there would be a fourth entry.
    EXPECT_EQ(src.minimums.size(), 3u);
    wd_bufreader_delete(reader);
}

// Both the 20 bytes and the 23 that follow exceed the ring of 7, so each call needs several
// refills. Bytes read beyond the first 20 must wait in the ring for the second call, or the joined
// text would have a gap.
TEST(BufreaderExt, WriteToBufferTakesExactlyTheCount) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    // The source ends with CLOSED in place of the default, which shows that the reader passes on
    // the source's status and does not turn it into end of file.
    Source src{text, 5, WD_OBJECT_CLOSED};
    wd_bufreader *reader = wd_bufreader_ext_new(7, &source_conf, &src);
    ASSERT_NE(reader, nullptr);
    wd_buffer out = {};
    ASSERT_EQ(wd_bufreader_write_to_buffer_slow(reader, &out, 20), WD_OBJECT_OK);
    EXPECT_EQ(std::string(out.ptr, out.size), text.substr(0, 20));
    ASSERT_EQ(wd_bufreader_write_to_buffer_slow(reader, &out, text.size() - 20), WD_OBJECT_OK);
    EXPECT_EQ(std::string(out.ptr, out.size), text);
    EXPECT_EQ(wd_bufreader_write_to_buffer_slow(reader, &out, 1), WD_OBJECT_CLOSED);
    // The failed request for one more byte added nothing to the output.
    EXPECT_EQ(out.size, text.size());
    wd_buffer_deinit(&out);
    wd_bufreader_delete(reader);
}

// A sink that collects bytes and fails once `capacity` would be exceeded.
struct Sink {
    std::string got;
    size_t capacity = SIZE_MAX;
    // Sizes of the accepted writes in order; a refused write leaves no entry.
    std::vector<size_t> pieces;
    int flushes = 0;
    int deleted = 0;
};

// Takes a piece whole or not at all. With capacity 6 and 4 bytes held, another 4 would make 8, so
// it returns CLOSED and stores none of them.
int32_t sink_write(void *user, const void *ptr, size_t size) {
    auto *s = static_cast<Sink *>(user);
    if (s->got.size() + size > s->capacity)
        return WD_OBJECT_CLOSED;
    s->pieces.push_back(size);
    s->got.append(static_cast<const char *>(ptr), size);
    return WD_OBJECT_OK;
}
int32_t sink_flush(void *user) {
    static_cast<Sink *>(user)->flushes++;
    return WD_OBJECT_OK;
}
void sink_delete(void *user) { static_cast<Sink *>(user)->deleted++; }

const wd_bufwriter_ext_conf sink_conf = {sink_write, sink_flush, sink_delete};
// Flush and delete callbacks may be left null; the write callback may not, as the death test for
// the constructors shows.
const wd_bufwriter_ext_conf bare_sink_conf = {sink_write, nullptr, nullptr};

// The first 5 bytes stay in the ring of 8. Twelve more make 17, which leave as 8 and 8 with "q"
// held back until the flush. The second half uses a sink without optional callbacks and leaves "!"
// in the ring.
TEST(BufwriterExt, PiecesReachTheSinkInOrderAndFlushDrainsTheRest) {
    Sink sink;
    wd_bufwriter *writer = wd_bufwriter_ext_new(8, &sink_conf, &sink);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(wd_bufwriter_write(writer, "abcde", 5), WD_OBJECT_OK);  // fast path
    EXPECT_TRUE(sink.pieces.empty());
    EXPECT_EQ(wd_bufwriter_write(writer, "fghijklmnopq", 12),
              WD_OBJECT_OK);  // slow: drains when full
    EXPECT_EQ(sink.got, "abcdefghijklmnop");
    EXPECT_EQ(sink.pieces, (std::vector<size_t>{8, 8}));
    // An empty write is allowed here, while wd_bufwriter_write_slow insists on a size above 0.
    EXPECT_EQ(wd_bufwriter_write(writer, "", 0), WD_OBJECT_OK);
    EXPECT_EQ(wd_bufwriter_flush(writer), WD_OBJECT_OK);
    EXPECT_EQ(sink.got, "abcdefghijklmnopq");
    // The sink's flush callback ran once, for the explicit flush; the two earlier drains did not
    // call it.
    EXPECT_EQ(sink.flushes, 1);
    EXPECT_TRUE(wd_ringbuffer_empty(writer->buffer));
    wd_bufwriter_delete(writer);
    EXPECT_EQ(sink.deleted, 1);

    Sink bare;
    writer = wd_bufwriter_ext_new(4, &bare_sink_conf, &bare);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(wd_bufwriter_write(writer, "wxyz", 4), WD_OBJECT_OK);
    // The ring of 4 is already full, so this byte pushes "wxyz" out and is then held itself. A
    // caller that wants it delivered must flush before deleting.
    EXPECT_EQ(wd_bufwriter_write(writer, "!", 1), WD_OBJECT_OK);
    EXPECT_EQ(bare.got, "wxyz");
    // Deleting does not flush.
    wd_bufwriter_delete(writer);
    EXPECT_EQ(bare.got, "wxyz");
}

TEST(BufwriterExt, ASinkFailureIsFinal) {
    Sink sink;
    // Room for the first drain of 4 bytes but not for a second: 4 + 4 = 8 is above 6.
    sink.capacity = 6;
    wd_bufwriter *writer = wd_bufwriter_ext_new(4, &sink_conf, &sink);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(wd_bufwriter_write(writer, "abcdef", 6), WD_OBJECT_OK);   // "abcd" drained, "ef" held
    EXPECT_EQ(wd_bufwriter_write(writer, "ghi", 3), WD_OBJECT_CLOSED);  // drain of "efgh" refused
    EXPECT_EQ(writer->status, WD_OBJECT_CLOSED);
    sink.capacity = SIZE_MAX;  // even once the sink would take them again
    EXPECT_EQ(wd_bufwriter_write(writer, "j", 1), WD_OBJECT_CLOSED);
    EXPECT_EQ(wd_bufwriter_flush(writer), WD_OBJECT_CLOSED);
    EXPECT_EQ(sink.got, "abcd");
    // The flush was answered from the stored status and did not reach the sink.
    EXPECT_EQ(sink.flushes, 0);
    wd_bufwriter_delete(writer);
}

// Ends without a source or sink: the base classes over a caller's ring.
struct BareReader final : wd_bufreader {
    using wd_bufreader::wd_bufreader;
};
// Takes over the base constructor and adds no behaviour, so a writer can be built straight on a
// ring with nowhere to push its bytes.
struct BareWriter final : wd_bufwriter {
    using wd_bufwriter::wd_bufwriter;
};

// Writer and reader share one ring, so what one puts in the other finds. Their statuses are
// separate: the writer is closed halfway through and the reader still gets "ab".
TEST(Bufio, EndsWithoutSourceOrSinkEndAtTheRingsEdge) {
    char storage[4];
    wd_ringbuffer ring{wd_memref{storage, sizeof storage}, 0, 0};
    BareWriter writer(&ring);
    EXPECT_EQ(wd_bufwriter_flush(&writer), WD_OBJECT_OK);  // empty: nothing to push
    EXPECT_EQ(wd_bufwriter_write(&writer, "ab", 2), WD_OBJECT_OK);
    // Two bytes are held and nothing can take them, so the flush fails. The next write then fails
    // too, although the ring has 2 bytes free.
    EXPECT_EQ(wd_bufwriter_flush(&writer), WD_OBJECT_CLOSED);
    EXPECT_EQ(wd_bufwriter_write(&writer, "c", 1), WD_OBJECT_CLOSED);

    BareReader reader(&ring);
    wd_memref piece;
    EXPECT_EQ(as_string(wd_bufreader_ref(&reader)), "ab");
    wd_bufreader_was_read(&reader, 2);
    // Asked to wait on an empty ring, a reader without a source reports the end at once, so this
    // test needs no coroutine.
    EXPECT_EQ(wd_bufreader_fill(&reader, &piece, true), WD_OBJECT_EOF);
    EXPECT_EQ(piece.size, 0u);
}

// Each violation happens in a child process, which leaves the reader and writer here intact; they
// are deleted at the end as usual.
TEST(BufioDeathTest, ContractViolationsQuoteTheirExpressions) {
    Source src{"abc", 3};
    wd_bufreader *reader = wd_bufreader_ext_new(4, &source_conf, &src);
    ASSERT_NE(reader, nullptr);
    Sink sink;
    wd_bufwriter *writer = wd_bufwriter_ext_new(4, &sink_conf, &sink);
    ASSERT_NE(writer, nullptr);
    size_t copied;
    EXPECT_DEATH(wd_bufreader_was_read(reader, 0), "was_read > 0");
    // The pointer is valid and just the size is 0, so the size check is the one that fires.
    EXPECT_DEATH(wd_bufreader_read_slow(reader, wd_memref{&copied, 0}, 0, &copied),
                 "dest.size > 0");
    EXPECT_DEATH(wd_bufwriter_write_slow(writer, "", 0), "src.size > 0");
    EXPECT_DEATH(wd_bufreader_ext_new(4, nullptr, nullptr), "conf != NULL");
    // The table itself is present, which gets the call past the check on conf to the one on its
    // write callback.
    const wd_bufwriter_ext_conf no_write = {nullptr, nullptr, nullptr};
    EXPECT_DEATH(wd_bufwriter_ext_new(4, &no_write, nullptr), "write_func != NULL");
    wd_bufreader_delete(reader);
    wd_bufwriter_delete(writer);
}

// ---- pipe -------------------------------------------------------------------

struct PipeRun {
    wd_bufreader *reader = nullptr;
    wd_bufwriter *writer = nullptr;
    std::string sent, received;
    // Both start at -1, which stands for "not finished". The tests poll for any other value, so a
    // status equal to -1 would look like a body still running.
    std::atomic<int32_t> writer_result{-1}, reader_result{-1};
    // True when the writer body deletes its end when done. A test that sets it to false has to
    // delete the writer itself.
    bool delete_writer_after = true;
};

// Sends the text in pieces of 7 and stops at the first failure. For 300 bytes that is 42 full
// pieces and one of 6.
void pipe_writer_body(void *arg) {
    auto *run = static_cast<PipeRun *>(arg);
    int32_t status = WD_OBJECT_OK;
    for (size_t off = 0; off < run->sent.size() && status == WD_OBJECT_OK; off += 7) {
        size_t n = std::min<size_t>(7, run->sent.size() - off);
        status = wd_bufwriter_write(run->writer, run->sent.data() + off, n);
    }
    // A pipe's flush waits for the reader to take the bytes, so an OK result means more than that
    // they fitted in the ring.
    if (status == WD_OBJECT_OK)
        status = wd_bufwriter_flush(run->writer);
    run->writer_result = status;
    if (run->delete_writer_after)
        wd_bufwriter_delete(run->writer);
}

// Looks at what is buffered and fills only when that is empty. It leaves the loop on a status
// other than OK, stores it and deletes its own end.
void pipe_reader_body(void *arg) {
    auto *run = static_cast<PipeRun *>(arg);
    for (;;) {
        wd_memref piece = wd_bufreader_ref(run->reader);
        if (piece.size == 0) {
            int32_t status = wd_bufreader_fill(run->reader, &piece, true);
            if (status != WD_OBJECT_OK) {
                run->reader_result = status;
                break;
            }
            // An OK fill may still bring no bytes; going on would make n 0, which
            // wd_bufreader_was_read refuses.
            if (piece.size == 0)
                continue;
        }
        // Bites of 5 against writes of 7 and a ring of 16 move the wrap point around, so pieces
        // get split at the end of the storage.
        size_t n = std::min<size_t>(piece.size, 5);  // consume in small bites
        run->received.append(static_cast<const char *>(piece.ptr), n);
        wd_bufreader_was_read(run->reader, n);
    }
    wd_bufreader_delete(run->reader);
}

// 300 bytes through a ring of 16 force both coroutines to wait for each other many times. The end
// of file comes from the writer body deleting its end after the flush.
TEST(Bufpipe, MoreThanTheRingArrivesInOrderThenEndOfFile) {
    wd_test_run([] {
        PipeRun run;
        for (int i = 0; i < 300; ++i)
            run.sent += static_cast<char>('a' + i % 26);
        ASSERT_EQ(wd_bufpipe_new(&run.reader, &run.writer, 16), WD_OBJECT_OK);
        wd_test_spawn(pipe_writer_body, &run);
        wd_test_spawn(pipe_reader_body, &run);
        ASSERT_TRUE(wd_test_yield_until([&] { return run.reader_result.load() != -1; }));
        // Already set by now: the writer stores its result before deleting its end, and the
        // reader's end of file follows from that deletion.
        EXPECT_EQ(run.writer_result.load(), WD_OBJECT_OK);
        EXPECT_EQ(run.reader_result.load(), WD_OBJECT_EOF);
        EXPECT_EQ(run.received, run.sent);
    });
}

// Runs outside a coroutine because nothing has to wait: 5 bytes fit in the ring of 8, and the last
// fill finds the writer gone.
TEST(Bufpipe, BytesWrittenBeforeTheWriterWentAwayStayReadable) {
    wd_bufreader *reader;
    wd_bufwriter *writer;
    ASSERT_EQ(wd_bufpipe_new(&reader, &writer, 8), WD_OBJECT_OK);
    EXPECT_EQ(wd_bufwriter_write(writer, "hello", 5), WD_OBJECT_OK);
    wd_bufwriter_delete(writer);
    EXPECT_EQ(as_string(wd_bufreader_ref(reader)), "hello");
    wd_bufreader_was_read(reader, 5);
    wd_memref piece;
    EXPECT_EQ(wd_bufreader_fill(reader, &piece, true), WD_OBJECT_EOF);
    EXPECT_EQ(piece.size, 0u);
    wd_bufreader_delete(reader);  // the last end frees the pipe (ASan checks)
}

TEST(Bufpipe, DeletingTheReaderWakesAWaitingWriterWithClosed) {
    wd_test_run([] {
        PipeRun run;
        // Far more than the ring of 8. The first piece of 7 fits, the second gets 1 byte in, and
        // the writer then waits on a full ring.
        run.sent = std::string(40, 'x');
        ASSERT_EQ(wd_bufpipe_new(&run.reader, &run.writer, 8), WD_OBJECT_OK);
        wd_test_spawn(pipe_writer_body, &run);
        wd_test_settle();
        EXPECT_EQ(run.writer_result.load(), -1);  // waits for room
        EXPECT_TRUE(wd_ringbuffer_full(run.reader->buffer));
        // The writer body sees CLOSED, skips its flush and deletes its own end, so this test must
        // not delete the writer again.
        wd_bufreader_delete(run.reader);
        ASSERT_TRUE(wd_test_yield_until([&] { return run.writer_result.load() != -1; }));
        EXPECT_EQ(run.writer_result.load(), WD_OBJECT_CLOSED);
    });

    // Without a waiter: the next write or flush sees the closed end.
    wd_bufreader *reader;
    wd_bufwriter *writer;
    ASSERT_EQ(wd_bufpipe_new(&reader, &writer, 8), WD_OBJECT_OK);
    EXPECT_EQ(wd_bufwriter_write(writer, "a", 1), WD_OBJECT_OK);
    wd_bufreader_delete(reader);
    // Refused although 7 bytes are free, because no one is left to read them.
    EXPECT_EQ(wd_bufwriter_write(writer, "b", 1), WD_OBJECT_CLOSED);
    EXPECT_EQ(wd_bufwriter_flush(writer), WD_OBJECT_CLOSED);
    wd_bufwriter_delete(writer);
}

// Of 12 bytes, 7 and then 1 fill the ring and 4 are left with the waiting writer. Consuming bytes
// does not wake it; the fill does, even one that doesn't wait itself.
TEST(Bufpipe, ALookWithoutWaitingWakesAWriterWaitingForRoom) {
    wd_test_run([] {
        PipeRun run;
        run.sent = std::string(12, 'y');
        run.delete_writer_after = false;
        ASSERT_EQ(wd_bufpipe_new(&run.reader, &run.writer, 8), WD_OBJECT_OK);
        wd_test_spawn(pipe_writer_body, &run);
        wd_test_settle();
        ASSERT_TRUE(wd_ringbuffer_full(run.reader->buffer));
        wd_bufreader_was_read(run.reader, 8);  // drained without a notify
        wd_memref piece;
        EXPECT_EQ(wd_bufreader_fill(run.reader, &piece, false), WD_OBJECT_OK);
        // The fill has woken the writer, which has not run yet, so the ring is still empty at this
        // point.
        EXPECT_EQ(piece.size, 0u);
        ASSERT_TRUE(wd_test_yield_until([&] { return !wd_ringbuffer_empty(run.reader->buffer); }));
        EXPECT_EQ(wd_bufreader_ref(run.reader).size, 4u);
        wd_bufreader_was_read(run.reader, 4);
        wd_bufreader_fill(run.reader, &piece, false);  // lets the flush finish
        ASSERT_TRUE(wd_test_yield_until([&] { return run.writer_result.load() != -1; }));
        EXPECT_EQ(run.writer_result.load(), WD_OBJECT_OK);
        wd_bufreader_delete(run.reader);
        wd_bufwriter_delete(run.writer);
    });
}

// A cancelled wait ends the end with WD_OBJECT_CANCELED and leaves no
// coroutine behind on the rendezvous for the other end to wake.
TEST(Bufpipe, CancelledWaitsEndTheirEnd) {
    wd_test_run([] {
        PipeRun run;
        ASSERT_EQ(wd_bufpipe_new(&run.reader, &run.writer, 8), WD_OBJECT_OK);
        // The coroutine bodies are passed as plain functions and can't capture, so they reach the
        // run through this static pointer.
        static PipeRun *current;
        current = &run;
        wd_coroutine *waiter = wd_test_spawn(
            [](void *) {
                wd_memref piece;
                current->reader_result = wd_bufreader_fill(current->reader, &piece, true);
            },
            nullptr);
        wd_test_settle();
        EXPECT_EQ(run.reader_result.load(), -1);
        wd_coroutine_cancel(waiter);
        ASSERT_TRUE(wd_test_yield_until([&] { return run.reader_result.load() != -1; }));
        EXPECT_EQ(run.reader_result.load(), WD_OBJECT_CANCELED);
        // The cancelled status stays with the reader's end. The writer's end is untouched, and its
        // write below still succeeds.
        EXPECT_EQ(run.reader->status, WD_OBJECT_CANCELED);
        wd_test_settle();                                                 // the waiter has ended
        EXPECT_EQ(wd_bufwriter_write(run.writer, "z", 1), WD_OBJECT_OK);  // its notify wakes nobody

        // The same for a writer waiting for room.
        EXPECT_EQ(wd_bufwriter_write(run.writer, "1234567", 7), WD_OBJECT_OK);
        // "z" and the 7 bytes after it fill the ring of 8, so this one-byte write has to wait.
        wd_coroutine *blocked = wd_test_spawn(
            [](void *) { current->writer_result = wd_bufwriter_write(current->writer, "8", 1); },
            nullptr);
        wd_test_settle();
        EXPECT_EQ(run.writer_result.load(), -1);
        wd_coroutine_cancel(blocked);
        ASSERT_TRUE(wd_test_yield_until([&] { return run.writer_result.load() != -1; }));
        EXPECT_EQ(run.writer_result.load(), WD_OBJECT_CANCELED);
        // Lets the cancelled coroutine finish before both ends are deleted, since its body works
        // on them.
        wd_test_settle();
        wd_bufwriter_delete(run.writer);
        wd_bufreader_delete(run.reader);
    });
}

}  // namespace
