// The byte forms of the stream layer that have no server code: the packed
// transaction state, tuple buffers (batching, alignment, reading in place),
// and big messages cut into chunks and put together again.  Each table row
// is a case a lying or broken sender could produce.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_platform.hpp"
#include "weft/message/big_vector.hpp"
#include "weft/message/tuplebuffer.hpp"
#include "weft/message/xact_state.hpp"

namespace quillet {
namespace {

using testing::WeftError;

// An exported state as the host keeps it: a 4-byte length word (total size
// shifted left by 2), then the data.
std::vector<unsigned char> exported(size_t n) {
    std::vector<unsigned char> v(4 + n);
    // The length word counts its own 4 bytes: for n = 57 it holds 61 << 2 = 244.
    uint32_t word = static_cast<uint32_t>((4 + n) << 2);
    memcpy(v.data(), &word, 4);
    // Since 13 is odd, the pattern repeats only after 256 bytes, so data copied from a slightly
    // wrong offset fails the later memcmp.
    for (size_t i = 0; i < n; i++)
        v[4 + i] = static_cast<unsigned char>(i * 13 + 1);
    return v;
}

// One round trip through pack and unpack. Both the expected size and the choice between a null and
// a real state pointer follow from exported_bytes.
struct StateCase {
    const char *name;
    int32_t iso;
    uint64_t csn;
    size_t exported_bytes;  // 0: no exported state
};

class XactStatePacking : public ::testing::TestWithParam<StateCase> {};

TEST_P(XactStatePacking, RoundTripsAndHasItsFixedLayout) {
    const StateCase &c = GetParam();
    std::vector<unsigned char> value = exported(c.exported_bytes);
    RemoteXactState state{c.csn, c.iso, 0, c.exported_bytes > 0 ? value.data() : nullptr};
    size_t size = xact_state_packed_size(state);
    // The fixed part is 32 bytes and the host's 4-byte length word is not sent, so 57 exported
    // bytes pack into 89, with no padding at the end.
    ASSERT_EQ(size, 32 + c.exported_bytes);
    // The unpacker is told about these 5 extra bytes too, so it can only report the right consumed
    // size by taking it from the block, not from the space available.
    std::vector<unsigned char> block(size + 5, 0xEE);  // bytes after the block are not its
    xact_state_pack(state, block.data());
    uint64_t word;
    memcpy(&word, block.data(), 8);
    EXPECT_EQ(word, size);
    int32_t iso;
    memcpy(&iso, block.data() + 16, 4);
    EXPECT_EQ(iso, c.iso);

    RemoteXactState back{};
    const unsigned char *data;
    uint64_t n;
    size_t consumed;
    // An assertion, not an expectation, because data, n and consumed are uninitialised until the
    // unpack succeeds.
    ASSERT_EQ(xact_state_unpack(block.data(), block.size(), &back, &data, &n, &consumed),
              XactStateCheck::Ok);
    EXPECT_EQ(consumed, size);
    EXPECT_EQ(back.csn, c.csn);
    EXPECT_EQ(back.xact_iso_level, c.iso);
    ASSERT_EQ(n, c.exported_bytes);
    // The packed data is compared with the bytes after the length word. The guard keeps memcmp
    // away from a pointer that has no meaning when n is 0.
    if (n > 0) {
        EXPECT_EQ(memcmp(data, value.data() + 4, n), 0);
    }
}

// The csn of the 57-byte case has eight different bytes, so a dropped or swapped byte would show.
// Isolation level 2 appears both with and without a state, so the level alone does not decide
// whether data follows.
INSTANTIATE_TEST_SUITE_P(
    Levels, XactStatePacking,
    ::testing::Values(StateCase{"read_uncommitted", 0, 0, 0}, StateCase{"read_committed", 1, 0, 0},
                      StateCase{"repeatable_read_without_state", 2, 0, 0},
                      StateCase{"repeatable_read_exported", 2, 0x1122334455667788ull, 57},
                      StateCase{"serializable_exported", 3, 42, 1},
                      StateCase{"serializable_read_only_large", 3, 7, 70000}),
    [](const auto &info) { return std::string(info.param.name); });

// total and n are the two sizes the sender claims, while avail is how many bytes the unpacker is
// told it has. They are set independently so that each can contradict the others.
struct LieCase {
    const char *name;
    uint64_t total;
    uint64_t n;
    size_t avail;
    XactStateCheck expected;
};

class XactStateLies : public ::testing::TestWithParam<LieCase> {};

TEST_P(XactStateLies, AreRefusedBeforeAnyDataIsUsed) {
    const LieCase &c = GetParam();
    // No row has an avail above 64, so the unpacker may look at all it was promised without
    // leaving the vector.
    std::vector<unsigned char> block(64, 0);
    memcpy(block.data(), &c.total, 8);
    memcpy(block.data() + 24, &c.n, 8);
    RemoteXactState state{};
    const unsigned char *data = nullptr;
    uint64_t n = 0;
    size_t consumed = 0;
    EXPECT_EQ(xact_state_unpack(block.data(), c.avail, &state, &data, &n, &consumed), c.expected);
    // A refused block must not hand out a pointer, so data has to keep the null it was given.
    EXPECT_EQ(data, nullptr);
}

// In huge_n_wraps_total, 32 + (2^64 - 1) wraps to 31 and so agrees with total; only a bound on n
// before the addition catches it. In n_above_one_value the sizes agree but far exceed the 64 bytes
// present, and TooLarge is expected, so the limit takes precedence over Truncated.
INSTANTIATE_TEST_SUITE_P(
    Blocks, XactStateLies,
    ::testing::Values(LieCase{"shorter_than_fixed_part", 32, 0, 31, XactStateCheck::Truncated},
                      LieCase{"data_past_the_message", 64, 32, 40, XactStateCheck::Truncated},
                      LieCase{"total_disagrees", 40, 0, 64, XactStateCheck::SizeMismatch},
                      LieCase{"huge_n_wraps_total", 31, ~0ull - 0, 64, XactStateCheck::TooLarge},
                      LieCase{"n_above_one_value", 32 + 0x40000000ull, 0x40000000ull, 64,
                              XactStateCheck::TooLarge}),
    [](const auto &info) { return std::string(info.param.name); });

// A heap tuple's bytes: 8 bytes the buffer skips, then the minimal tuple.
std::vector<char> heap_tuple(uint32_t minimal_len, char fill) {
    // The fill also covers the place of the tuple's own length word. The reader can return the
    // right length only because the store writes it there from the size it is given.
    std::vector<char> t(8 + minimal_len, fill);
    return t;
}

class TupleBuffers : public ::testing::Test {
protected:
    void SetUp() override { testing::reset_test_state(); }
    // Runs after each test of this fixture, so a buffer left unfreed, or memory kept by a refused
    // call, fails the test.
    void TearDown() override { EXPECT_EQ(testing::test_state.live_allocations, 0); }
};

TEST_F(TupleBuffers, TuplesAreAlignedAndReadBackInPlace) {
    TupleBuffer buf{};
    TupleBufferCreate(&buf, 256);
    std::vector<uint32_t> lengths = {21, 16, 40, 17};
    for (size_t i = 0; i < lengths.size(); i++) {
        std::vector<char> t = heap_tuple(lengths[i], static_cast<char>('a' + i));
        // The store returns true when the tuple does not fit, so false is success here. The size
        // passed includes the 8 skipped bytes: 29 for the 21-byte tuple.
        ASSERT_FALSE(TupleBufferStore(&buf, t.data(), static_cast<uint32_t>(t.size()), 256));
    }
    // 21 -> pad 3 -> 16 -> 40 -> pad 0 at 80? 24+16=40, 40+40=80, then 17.
    EXPECT_EQ(TupleBufferDataSize(&buf), 24 + 16 + 40 + 17);
    // The reader borrows buf's memory and owns nothing, so only buf is freed at the end.
    TupleBuffer reader{buf.curptr, 0, buf.buf, 0, 0};
    // The limit is the 97 bytes stored, not the 256 of capacity; otherwise the reader would take
    // unused space for more tuples.
    reader.max_datalen = TupleBufferDataSize(&buf);
    reader.curptr = reader.buf;
    TupleBufferNext next;
    bool bad;
    for (size_t i = 0; i < lengths.size(); i++) {
        ASSERT_TRUE(TupleBufferGetNext(&reader, &next, &bad));
        EXPECT_EQ(next.length, lengths[i]);
        // Alignment is measured from the start of the buffer, so the tuples begin at offsets 0,
        // 24, 40 and 80.
        EXPECT_EQ((next.tuple - reader.buf) % 8, 0);
        EXPECT_EQ(next.tuple[next.length - 1], static_cast<char>('a' + i));
    }
    // False means either the end or a fault, and only bad tells them apart, so both are checked.
    EXPECT_FALSE(TupleBufferGetNext(&reader, &next, &bad));
    EXPECT_FALSE(bad);
    TupleBufferFree(&buf);
}

TEST_F(TupleBuffers, ATupleThatDoesNotFitLeavesTheBufferUnchanged) {
    TupleBuffer buf{};
    TupleBufferCreate(&buf, 64);
    std::vector<char> a = heap_tuple(21, 'a');
    ASSERT_FALSE(TupleBufferStore(&buf, a.data(), 29, 64));
    std::vector<char> b = heap_tuple(41, 'b');  // 3 padding + 41 > 43 free
    EXPECT_TRUE(TupleBufferStore(&buf, b.data(), 49, 64));
    // The size is still 21, not 24: the padding must not be added before the tuple is known to
    // fit.
    EXPECT_EQ(TupleBufferDataSize(&buf), 21);
    std::vector<char> c = heap_tuple(40, 'c');  // 3 padding + 40 = 43: fits exactly
    EXPECT_FALSE(TupleBufferStore(&buf, c.data(), 48, 64));
    EXPECT_EQ(TupleBufferFreeSpace(&buf), 0);
    TupleBufferFree(&buf);
}

// Taking away the 8 skipped bytes leaves a tuple of length 0, which fails an internal check; the
// test platform turns that into WeftError.
TEST_F(TupleBuffers, ABrokenTupleIsAnInternalError) {
    TupleBuffer buf{};
    TupleBufferCreate(&buf, 64);
    std::vector<char> t = heap_tuple(0, 'x');
    EXPECT_THROW(TupleBufferStore(&buf, t.data(), 8, 64), WeftError);
    // A shallow copy that shares buf's memory, so it must not be freed as well. If the refused
    // create had allocated anything, TearDown would see it in the allocation count.
    TupleBuffer other = buf;
    EXPECT_THROW(TupleBufferCreate(&other, 8), WeftError);
    TupleBufferFree(&buf);
}

struct BodyCase {
    const char *name;
    std::vector<uint32_t> words;  // u32 length words at offsets 0, 8, ...; body as given
    size_t body_len;
    int good;  // tuples read before the end or the fault
    bool bad;
};

class LyingBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(LyingBodies, AreReadNoFurtherThanTheirEnd) {
    const BodyCase &c = GetParam();
    // The 64 spare bytes give even the empty body a real address and keep a small overrun inside
    // the vector, where the checks below report it.
    std::vector<char> body(c.body_len + 64, 0);
    size_t at = 0;
    for (uint32_t w : c.words) {
        memcpy(body.data() + at, &w, 4);
        // Each word goes where the reader will look for it, at the previous length rounded up to
        // 8: after 16 comes offset 16, after 21 it would be 24.
        at += (w + 7) & ~7u;
    }
    // The reader is told body_len, not the vector's size, so the spare bytes lie outside its
    // limit.
    TupleBuffer reader{body.data(), static_cast<int32_t>(c.body_len), body.data(), 0, 0};
    TupleBufferNext next;
    bool bad = false;
    int good = 0;
    while (TupleBufferGetNext(&reader, &next, &bad)) {
        EXPECT_LE(next.tuple + next.length, body.data() + c.body_len);
        good++;
    }
    EXPECT_EQ(good, c.good);
    EXPECT_EQ(bad, c.bad);
}

// In second_past_end the second tuple starts at 16 and would end at 56, past 48, so one good tuple
// comes before the fault. In trailing_bytes 3 bytes remain, too few for a length word. A zero
// length must be a fault, since it would never move the reader forward.
INSTANTIATE_TEST_SUITE_P(Bodies, LyingBodies,
                         ::testing::Values(BodyCase{"empty", {}, 0, 0, false},
                                           BodyCase{"one_exact", {16}, 16, 1, false},
                                           BodyCase{"length_past_end", {4096}, 32, 0, true},
                                           BodyCase{"second_past_end", {16, 40}, 48, 1, true},
                                           BodyCase{"length_below_header", {3}, 16, 0, true},
                                           BodyCase{"zero_length_loops_never", {0}, 16, 0, true},
                                           BodyCase{"trailing_bytes", {16}, 19, 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Chunks of a message, flattened, as the receiver gets them.
struct Collected {
    std::vector<std::vector<char>> chunks;
};

// The send callback of the splitter. It joins the pieces of one chunk into a copy, and the
// announced length must equal their sum; arg is the Collected given to the split call.
void collect(const shm_mqe_iovec *iov, int count, uint32_t len, uint32_t, void *arg) {
    std::vector<char> flat;
    for (int i = 0; i < count; i++)
        flat.insert(flat.end(), iov[i].data, iov[i].data + iov[i].len);
    EXPECT_EQ(flat.size(), len);
    static_cast<Collected *>(arg)->chunks.push_back(flat);
}

// The pattern is written first and the head laid over it, so len must be at least
// sizeof(MpMessage). The channel number 99 is there to be found again in each chunk.
std::vector<char> message(uint32_t len, uint16_t type, uint16_t flags) {
    std::vector<char> m(len);
    for (uint32_t i = 0; i < len; i++)
        m[i] = static_cast<char>(i * 31 + 7);
    MpMessage head{};
    head.header.magic = MP_MAGIC;
    head.header.len = len;
    head.header.flags = flags;
    head.header.channel_id = 99;
    head.MT_TYPE = type;
    memcpy(m.data(), &head, sizeof(head));
    return m;
}

MpMessage head_of(const std::vector<char> &m) {
    MpMessage h;
    memcpy(&h, m.data(), sizeof(h));
    return h;
}

uint32_t u32_at(const std::vector<char> &m, size_t at) {
    uint32_t v;
    memcpy(&v, m.data() + at, 4);
    return v;
}

struct SplitCase {
    const char *name;
    uint32_t len;
    uint16_t flags;
    std::vector<uint32_t> chunk_lens;
};

class BigMessages : public ::testing::TestWithParam<SplitCase> {
protected:
    void SetUp() override { testing::reset_test_state(); }
};

// The limit covers a whole chunk, headers included, not just the data it carries.
constexpr uint32_t kMax = 32768;

TEST_P(BigMessages, AreCutAtTheLimitAndPutTogetherAgain) {
    const SplitCase &c = GetParam();
    std::vector<char> m = message(c.len, MT_TUPLES, c.flags);
    // Given as three uneven buffers, as a gather list is.
    size_t a = 20, b = c.len / 3;
    // The first buffer ends at byte 20, inside the message header, so the splitter has to gather
    // the header across buffers. The third takes what is left, so the three add up to c.len.
    shm_mqe_iovec iov[3] = {{m.data(), a}, {m.data() + a, b}, {m.data() + a + b, c.len - a - b}};
    Collected got;
    ASSERT_EQ(weft_split_big_vector(iov, 3, c.len, kMax, collect, &got), BigVectorResult::Ok);
    std::vector<uint32_t> lens;
    for (auto &chunk : got.chunks)
        lens.push_back(static_cast<uint32_t>(chunk.size()));
    EXPECT_EQ(lens, c.chunk_lens);

    // The offset where the body starts. Each chunk repeats everything before it, including the
    // tracepoint part when the flag is set.
    size_t h = (c.flags & MpFlag_WithTracepoints) ? MP_TRACED_BODY_OFFSET : MP_TYPED_SIZE;
    TupleBuffer assembly{};
    for (size_t i = 0; i < got.chunks.size(); i++) {
        const std::vector<char> &chunk = got.chunks[i];
        MpMessage ch = head_of(chunk);
        bool last = i + 1 == got.chunks.size();
        EXPECT_EQ(ch.header.len, chunk.size());
        EXPECT_EQ(ch.header.channel_id, 99u);
        EXPECT_EQ(ch.MT_TYPE, i == 0 ? MT_BIG_VECTOR_FIRST : MT_BIG_VECTOR_NEXT);
        // Reuse on all but the first (which keeps the message's own); the
        // message's closing only on the last.
        EXPECT_EQ((ch.header.flags & MpFlag_Reuse) != 0, i > 0 || (c.flags & MpFlag_Reuse));
        EXPECT_EQ((ch.header.flags & MpFlag_Closing) != 0, last && (c.flags & MpFlag_Closing));
        EXPECT_EQ(memcmp(chunk.data() + MP_TYPED_SIZE, m.data() + MP_TYPED_SIZE, h - MP_TYPED_SIZE),
                  0);
        // After the header, the first chunk carries the body's total length and the original
        // message type, 6 bytes in all. Later chunks carry only their 4-byte number, counted from
        // 1.
        if (i == 0) {
            EXPECT_EQ(u32_at(chunk, h), c.len - h);
            uint16_t type;
            memcpy(&type, chunk.data() + h + 4, 2);
            EXPECT_EQ(type, MT_TUPLES);
            // Assembly must be started with the announced total before a chunk is stored, or the
            // store answers NotStarted.
            TupleBufferStartAssembly(&assembly, u32_at(chunk, h));
            ASSERT_EQ(
                TupleBufferStoreChunk(&assembly, chunk.data() + h + 6, chunk.size() - h - 6, 0),
                ChunkResult::Ok);
        } else {
            EXPECT_EQ(u32_at(chunk, h), i);
            ASSERT_EQ(TupleBufferStoreChunk(&assembly, chunk.data() + h + 4, chunk.size() - h - 4,
                                            static_cast<uint32_t>(i)),
                      ChunkResult::Ok);
        }
    }
    EXPECT_EQ(assembly.bytes_left, 0u);
    ASSERT_EQ(static_cast<size_t>(TupleBufferDataSize(&assembly)), c.len - h);
    EXPECT_EQ(memcmp(assembly.buf, m.data() + h, c.len - h), 0);
    TupleBufferFree(&assembly);
    // This fixture has no TearDown, so the allocation count is checked here, after the free.
    EXPECT_EQ(testing::test_state.live_allocations, 0);
}

// For kMax + 1 the header is 34 bytes and the body 32735. The first chunk holds 32768 - 34 - 6 =
// 32728 of it, leaving 7, so the second is 34 + 4 + 7 = 45. In two_full_chunks, 32728 + 32730 is
// exactly the body of 65458, and no empty third chunk may follow.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BigMessages,
    ::testing::Values(SplitCase{"one_byte_over", kMax + 1, 0x41, {kMax, 45}},
                      SplitCase{"one_byte_over_closing", kMax + 1, 0x43, {kMax, 45}},
                      SplitCase{"request_opens_the_route", kMax + 1, 0x40, {kMax, 45}},
                      SplitCase{"two_full_chunks", 2 * kMax - 44, 0x43, {kMax, kMax}},
                      SplitCase{"four_chunks", 3 * kMax, 0x41, {kMax, kMax, kMax, 120}},
                      SplitCase{"with_tracepoints", kMax + 500, 0x0243, {kMax, 720}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BigMessageSplit, RefusesALengthThatDisagreesOrCannotBeAssembled) {
    testing::reset_test_state();
    std::vector<char> m = message(kMax + 10, MT_TUPLES, 0x41);
    shm_mqe_iovec iov = {m.data(), m.size()};
    Collected got;
    EXPECT_EQ(weft_split_big_vector(&iov, 1, m.size() - 1, kMax, collect, &got),
              BigVectorResult::LengthMismatch);
    MpMessage h = head_of(m);
    // The head now agrees with the length passed below, though the buffer is far shorter. TooLarge
    // is expected, so the limit is decided without needing that many bytes.
    h.header.len = 0x40000000u + 40;
    memcpy(m.data(), &h, sizeof(h));
    EXPECT_EQ(weft_split_big_vector(&iov, 1, 0x40000000u + 40, kMax, collect, &got),
              BigVectorResult::TooLarge);
    // The callback must not have run for either refusal: nothing is sent before the lengths are
    // accepted.
    EXPECT_TRUE(got.chunks.empty());
}

// A total of 0 means that assembly is never started. last is the result of the final store tried,
// which is the first one to fail if any does.
struct ChunkCase {
    const char *name;
    uint32_t total;
    std::vector<std::pair<uint32_t, uint32_t>> chunks;  // (number, length)
    ChunkResult last;
};

class Reassembly : public ::testing::TestWithParam<ChunkCase> {
protected:
    void SetUp() override { testing::reset_test_state(); }
};

TEST_P(Reassembly, RefusesChunksThatDoNotFollow) {
    const ChunkCase &c = GetParam();
    TupleBuffer buf{};
    if (c.total > 0)
        TupleBufferStartAssembly(&buf, c.total);
    // Every chunk is read from the start of this block, so no length in the table may exceed 1
    // MiB.
    std::vector<char> bytes(1 << 20, 'k');
    ChunkResult r = ChunkResult::Ok;
    for (auto [number, length] : c.chunks) {
        r = TupleBufferStoreChunk(&buf, bytes.data(), length, number);
        if (r != ChunkResult::Ok)
            break;
    }
    EXPECT_EQ(r, c.last);
    // However much was announced, no more than what arrived (and one
    // starting piece) is held.
    if (c.total > 0) {
        // The bound works out to 1 MiB. With 0x3FFFFFFF bytes announced and 140000 received, a
        // buffer sized from the announcement would fail here.
        EXPECT_LE(static_cast<size_t>(buf.max_datalen), std::max<size_t>(1u << 20, 2 * 70000));
    }
    TupleBufferFree(&buf);
    EXPECT_EQ(testing::test_state.live_allocations, 0);
}

// In longer_than_announced, 60 + 41 = 101 passes the total by one byte. Ok only says that each
// chunk was accepted: huge_announcement ends with most of its bytes still to come.
INSTANTIATE_TEST_SUITE_P(
    Chunks, Reassembly,
    ::testing::Values(
        ChunkCase{"in_order", 100, {{0, 60}, {1, 40}}, ChunkResult::Ok},
        ChunkCase{"not_started", 0, {{1, 10}}, ChunkResult::NotStarted},
        ChunkCase{"skipped", 100, {{0, 10}, {2, 10}}, ChunkResult::Misordered},
        ChunkCase{"repeated", 100, {{0, 10}, {0, 10}}, ChunkResult::Misordered},
        ChunkCase{"longer_than_announced", 100, {{0, 60}, {1, 41}}, ChunkResult::TooLong},
        ChunkCase{"huge_announcement", 0x3FFFFFFF, {{0, 70000}, {1, 70000}}, ChunkResult::Ok}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet
