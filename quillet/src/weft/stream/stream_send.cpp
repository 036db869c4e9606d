// The sending side of streams: whole messages into the outgoing queue, the
// local queue that completes a message a cancel tore, tuples batched into
// buffers, big tuples, big messages in chunks, and the ends of a stream.
#include "host/pg.hpp"

// Puts a backend's messages into the shared memory queue in weft_attachment.outgoing. Tuples
// gather in a per-stream buffer that goes out when it fills, on a flush or at end of stream. These
// sends, along with big tuples and end markers, all pass through forcePushVector, which first
// drains local_ch_outgoing and then sends the vector whole or in chunks of at most
// weft_max_message bytes. When an error interrupts a write part way, pushVectorLocal stores the
// message in that same local list, so the next push has to finish it before anything new. The
// enqueue functions only append to the list and leave the sending to flush_local_queue.
CRV_PG_BEGIN
#include "access/htup_details.h"
#include "miscadmin.h"
#include "nodes/pg_list.h"
#include "utils/memutils.h"
CRV_PG_END

#include <algorithm>
#include <cstring>

#include "host/quillet_host.hpp"
#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/attach.hpp"
#include "weft/message/big_vector.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/stream/stream.hpp"

namespace quillet {

namespace {

// Messages waiting to go out, oldest first. Cells and messages are kept in DPGMemoryContext so
// that they outlive the failed statement. Each entry must be a separately allocated block starting
// with an MpHeader, because flush_local_queue reads the size from its len field and then frees the
// block with pfree.
List *local_ch_outgoing = NIL;

// FATAL rather than ERROR: a process of type SW_MP that gets here ends instead of returning to its
// caller.
void check_not_router() {
    if (weft_worker_type == SW_MP)
        ereport(FATAL, (errmsg_internal("Failed \"weft_worker_type != SW_MP\": invalid use of "
                                        "function, no way to recover; File: \"%s\", Line: %d, "
                                        "PID: %d",
                                        __FILE__, __LINE__, MyProcPid),
                        errbacktrace()));
}

size_t max_data_size() {
    return tuple_buffer_max_data_size(static_cast<uint32_t>(weft_max_message));
}

// Last resort when a torn message cannot be kept. It reports at LOG level, so the caller can still
// rethrow the error that started it all, and it detaches the queue, so later pushes fail with "MP
// detached" instead of writing after half a message.
void cannot_save(const char *detail) {
    ereport(LOG, (errmsg("cannot save partially written vector, ought to detach to keep queue "
                         "stable"),
                  errdetail_internal("%s", detail)));
    StreamDetachOutgoing();
}

// After an error in the middle of a write: the rest of the message goes to
// the local queue, so the next write completes it and the router never sees
// a torn message.  Interrupts are held by the caller.
void save_partial(const shm_mqe_iovec *buffers, int count, size_t size) {
    WEFT_TRACE(TRACE_IO, "[%s%s%s] save partially written vector (%d bytes)",
               static_cast<int>(size));
    // MCXT_ALLOC_NO_OOM makes a failed allocation return null instead of raising a second error
    // inside the caller's catch block.
    auto *copy =
        static_cast<char *>(MemoryContextAllocExtended(DPGMemoryContext, size, MCXT_ALLOC_NO_OOM));
    if (copy == nullptr) {
        cannot_save(psprintf("Cannot allocate space for partially written vector (%d bytes).",
                             static_cast<int>(size)));
        return;
    }
    size_t at = 0;
    // Copies the whole message, including bytes already in the queue, since flush_local_queue
    // passes the full message to the send call again. The buffer lengths must add up to size, or
    // the copy would overrun its block.
    for (int i = 0; i < count; i++) {
        memcpy(copy + at, buffers[i].data, buffers[i].len);
        at += buffers[i].len;
    }
    // The saved copy carries no separate size, and flush_local_queue will trust the header's len.
    // A value other than size would make the resumed write too short or too long, so the queue is
    // given up instead.
    uint32_t len;
    memcpy(&len, copy + offsetof(MpHeader, len), sizeof(len));
    if (len != size) {
        pfree(copy);
        cannot_save(psprintf("Vector looks malformed: vsize(%d) != msg->len(%u).",
                             static_cast<int>(size), len));
        return;
    }
    MemoryContext old = MemoryContextSwitchTo(DPGMemoryContext);
    local_ch_outgoing = lappend(local_ch_outgoing, copy);
    MemoryContextSwitchTo(old);
}

// Chunk callback for pushBigUserVector. It uses pushVectorLocal directly because forcePushVector
// has already emptied the local queue and each chunk is small enough to go whole. RecvIfAny runs
// before each chunk because the push after it can block.
void emit_chunk(const shm_mqe_iovec *iov, int count, uint32_t len, uint32_t number, void *) {
    RecvIfAny(true);
    pushVectorLocal(iov, count, len);
    WEFT_TRACE(TRACE_IO, "[%s%s%s] big vector: sent #%u chunk (%d bytes)", number,
               static_cast<int>(len));
}

// Chunk callback for enqueueBigMessage. The pieces are joined into a block of their own because
// the source message is freed right after the split, while the chunk waits in the local queue and
// is later freed singly.
void queue_chunk(const shm_mqe_iovec *iov, int count, uint32_t len, uint32_t number, void *) {
    char *copy = static_cast<char *>(MemoryContextAlloc(DPGMemoryContext, len));
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        memcpy(copy + at, iov[i].data, iov[i].len);
        at += iov[i].len;
    }
    MemoryContext old = MemoryContextSwitchTo(DPGMemoryContext);
    local_ch_outgoing = lappend(local_ch_outgoing, copy);
    MemoryContextSwitchTo(old);
    WEFT_TRACE(TRACE_IO, "[%s%s%s] big message: enqueue #%u chunk (%d bytes)", number,
               static_cast<int>(len));
}

// Turns a failed split into an ERROR; any other result returns quietly, so callers can invoke it
// unconditionally after splitting.
void raise_big_vector(BigVectorResult result, size_t size, uint32_t len) {
    if (result == BigVectorResult::LengthMismatch)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("message length mismatch"),
                        errdetail("Big vector looks malformed: vsize(%zu) != msg->len(%d).", size,
                                  static_cast<int>(len))));
    if (result == BigVectorResult::TooLarge)
        ereport(ERROR, (errmsg("cannot send a message via shared memory queue"),
                        errdetail("Clean payload size of given vector = %u > MaxAllocSize.  It "
                                  "cannot be assembled at receiver end.",
                                  static_cast<uint32_t>(size))));
}

// Reads the len field even when the header is spread over several buffers, by gathering up to
// MP_HEADER_SIZE bytes first. Returns 0 if the vector ends before the field does. The result only
// feeds the error text of raise_big_vector.
uint32_t first_len(const shm_mqe_iovec *buffers, int count) {
    char head[MP_HEADER_SIZE];
    size_t at = 0;
    for (int i = 0; i < count && at < sizeof(head); i++) {
        size_t part = std::min(buffers[i].len, sizeof(head) - at);
        memcpy(head + at, buffers[i].data, part);
        at += part;
    }
    uint32_t len = 0;
    if (at >= offsetof(MpHeader, len) + sizeof(len))
        memcpy(&len, head + offsetof(MpHeader, len), sizeof(len));
    return len;
}

// Sends the buffered tuples as one MT_TUPLES message and empties the buffer. With closing set, the
// same message also ends the stream, which saves SendEOT a separate one.
void send_tuples(StreamEntry *stream, bool closing) {
    uint16_t flags = MpFlag_Reuse | (closing ? MpFlag_Closing : 0);
    if (stream->with_tracepoints)
        flags |= MpFlag_WithTracepoints;
    MpMessage head{};
    StreamFillMessageHeader(stream, &head, MT_TUPLES, 0, flags);
    static const char padding[TUPLES_BODY_PADDING] = {};
    int data = TupleBufferDataSize(&stream->buffer);
    shm_mqe_iovec iov[4];
    int n = 0;
    iov[n++] = {reinterpret_cast<const char *>(&head), MP_TYPED_SIZE};
    if (stream->with_tracepoints)
        iov[n++] = {reinterpret_cast<const char *>(&stream->tracepoints), MP_TRACEPOINTS_SIZE};
    iov[n++] = {padding, TUPLES_BODY_PADDING};
    iov[n++] = {stream->buffer.buf, static_cast<size_t>(data)};
    // Setting the length after building the vector works because iov[0] points at head. It must
    // equal the sum of the parts, so MP_TRACED_BODY_OFFSET has to cover the typed header plus the
    // tracepoints; save_partial rejects a message where the two differ.
    head.header.len =
        static_cast<uint32_t>((stream->with_tracepoints ? MP_TRACED_BODY_OFFSET : MP_TYPED_SIZE) +
                              TUPLES_BODY_PADDING + data);
    RecvIfAny(true);
    forcePushVector(iov, n);
    // The reset has to follow the push, since the last vector element points straight into this
    // buffer.
    TupleBufferReset(&stream->buffer);
}

// Sends one tuple that could never fit in a buffer, straight from its own memory. The caller must
// send buffered tuples first, or this one would overtake them.
void send_big_tuple(StreamEntry *stream, HeapTuple tuple) {
    uint32_t length = tuple->t_len - MINIMAL_TUPLE_OFFSET_BYTES;
    if (length <= max_data_size())
        ereport(ERROR, (errmsg_internal("Failed \"tuplen > TUPLE_BUFFER_MAX_DATA_SIZE\": "
                                        "SendBigTuple called with too small tuple: tuplen = %u, "
                                        "but should be more than %zu; File: \"%s\", Line: %d, "
                                        "PID: %d",
                                        length, max_data_size(), __FILE__, __LINE__, MyProcPid)));
    WEFT_TRACE(TRACE_TUPLEBUF, "[%s%s%s] trying to send a big tuple (%u bytes)", length);
    uint16_t flags = MpFlag_Reuse | (stream->with_tracepoints ? MpFlag_WithTracepoints : 0);
    MpMessage head{};
    StreamFillMessageHeader(stream, &head, MT_BIG_TUPLE, 0, flags);
    shm_mqe_iovec iov[3];
    int n = 0;
    iov[n++] = {reinterpret_cast<const char *>(&head), MP_TYPED_SIZE};
    if (stream->with_tracepoints)
        iov[n++] = {reinterpret_cast<const char *>(&stream->tracepoints), MP_TRACEPOINTS_SIZE};
    // Leaves out the first MINIMAL_TUPLE_OFFSET_BYTES of the heap tuple header. With an offset of
    // 8, a tuple whose t_len is 10008 travels as 10000 bytes.
    iov[n++] = {reinterpret_cast<const char *>(tuple->t_data) + MINIMAL_TUPLE_OFFSET_BYTES, length};
    head.header.len = static_cast<uint32_t>(
        (stream->with_tracepoints ? MP_TRACED_BODY_OFFSET : MP_TYPED_SIZE) + length);
    forcePushVector(iov, n);
}

// Creates the buffer on first use, in the stream's own memory context, so it lasts beyond the
// context the caller happens to be in. Later calls return the same buffer.
TupleBuffer *out_buffer(StreamEntry *stream) {
    if (!TupleBufferHandleInitialized(&stream->buffer)) {
        WEFT_TRACE(TRACE_TUPLEBUF, "[%s%s%s] getOutBuffer: allocating new buffer");
        MemoryContext old = MemoryContextSwitchTo(stream->memory);
        TupleBufferCreate(&stream->buffer, max_data_size());
        MemoryContextSwitchTo(old);
        WEFT_TRACE(TRACE_TUPLEBUF, "[%s%s%s] created new tuple buffer of %zu bytes",
                   max_data_size());
    }
    return &stream->buffer;
}

}  // namespace

// Gives up the outgoing queue and discards the waiting messages with it. Clearing the pointer is
// what makes pushVectorLocal raise an error and flush_local_queue drop entries from then on.
// Calling it again does nothing more.
void StreamDetachOutgoing() {
    if (weft_attachment.outgoing != nullptr)
        shm_mqe_detach(weft_attachment.outgoing);
    weft_attachment.outgoing = nullptr;
    list_free_deep(local_ch_outgoing);
    local_ch_outgoing = NIL;
}

// Discards the waiting messages unsent but, unlike StreamDetachOutgoing, leaves the queue
// attached.
void StreamForgetLocalQueue() {
    list_free_deep(local_ch_outgoing);
    local_ch_outgoing = NIL;
}

// Returns true when the local queue is empty, which does not mean delivered: with a detached queue
// the entries are dropped and the result is still true. False comes only from a send that would
// block. With three entries and a block on the second, the first is freed and the other two stay.
bool flush_local_queue(bool nonblocking) {
    if (local_ch_outgoing == NIL)
        return true;
    WEFT_TRACE(TRACE_IO, "[%s%s%s] pushing partially written vector(s), %d",
               list_length(local_ch_outgoing));
    while (local_ch_outgoing != NIL) {
        char *msg = static_cast<char *>(linitial(local_ch_outgoing));
        uint32_t len;
        memcpy(&len, msg + offsetof(MpHeader, len), sizeof(len));
        shm_mqe_result r = SHM_MQE_DETACHED;
        if (weft_attachment.outgoing != nullptr) {
            shm_mqe_iovec iov = {msg, len};
            r = shm_mqe_sendv_impl(weft_attachment.outgoing, &iov, 1, nonblocking);
        }
        // The entry stays at the head because part of it may already be in the queue, and the next
        // attempt must continue with the same message. An error thrown by the send leaves it there
        // too.
        if (r == SHM_MQE_WOULD_BLOCK)
            return false;
        local_ch_outgoing = list_delete_first(local_ch_outgoing);
        pfree(msg);
    }
    return true;
}

// Takes ownership of msg: the pointer itself is queued, without a copy, and freed once sent. So
// msg must be its own allocation in a context that lasts until then. Oversized messages are split
// and freed at once.
void enqueueUserMessage(MpMessage *msg) {
    if (msg->header.len > static_cast<uint32_t>(weft_max_message)) {
        enqueueBigMessage(msg);
        return;
    }
    MemoryContext old = MemoryContextSwitchTo(DPGMemoryContext);
    local_ch_outgoing = lappend(local_ch_outgoing, msg);
    MemoryContextSwitchTo(old);
}

void enqueueBigMessage(MpMessage *msg) {
    WEFT_TRACE(TRACE_IO, "[%s%s%s] trying to enqueue a big message (%d bytes)",
               static_cast<int>(msg->header.len));
    shm_mqe_iovec iov = {reinterpret_cast<const char *>(msg), msg->header.len};
    BigVectorResult r = weft_split_big_vector(
        &iov, 1, msg->header.len, static_cast<uint32_t>(weft_max_message), queue_chunk, nullptr);
    // The length is saved because msg is freed before the result is checked, so that the message
    // does not leak when raise_big_vector throws.
    uint32_t len = msg->header.len;
    pfree(msg);
    raise_big_vector(r, len, len);
}

// Blocking send of one message no larger than a chunk. size must be the sum of the buffer lengths
// and match the header's len, or an interrupted write cannot be saved. The local queue must
// already be empty, otherwise this message would land behind a torn one.
void pushVectorLocal(const shm_mqe_iovec *buffers, int count, size_t size) {
    if (weft_attachment.outgoing == nullptr)
        ereport(ERROR, (errmsg("MQ push failed, MP detached")));
    volatile shm_mqe_result r = SHM_MQE_DETACHED;
    MemoryContext caller = CurrentMemoryContext;
    PG_TRY();
    {
        r = shm_mqe_sendv_impl(weft_attachment.outgoing, buffers, count, false);
    }
    PG_CATCH();
    {
        // Part of the message may be in the queue already (a cancel while
        // waiting for room): keep the rest, or give the queue up.
        HOLD_INTERRUPTS();
        // The catch block starts in ErrorContext, where CopyErrorData must not allocate its copy.
        MemoryContextSwitchTo(caller);
        ErrorData *error = CopyErrorData();
        // Saving needs memory as well, so the queue is dropped without trying. The error state has
        // not been flushed yet, which is why PG_RE_THROW can still raise the original error here,
        // while the path below has to rethrow its copy.
        if (error->sqlerrcode == ERRCODE_OUT_OF_MEMORY) {
            FreeErrorData(error);
            cannot_save("Caught \"out of memory\", we will not even try to save.");
            RESUME_INTERRUPTS();
            PG_RE_THROW();
        }
        FlushErrorState();
        // With no bytes written, the queue holds nothing to complete, so the message is simply
        // abandoned and the error goes on.
        if (shm_mqe_partial_bytes(weft_attachment.outgoing) > 0)
            save_partial(buffers, count, size);
        RESUME_INTERRUPTS();
        ReThrowError(error);
    }
    PG_END_TRY();
    if (r == SHM_MQE_DETACHED)
        ereport(ERROR, (errmsg("MQ push failed, MP detached")));
    crv::host::pgNetUsage.bytes_sent += size;
}

void pushBigUserVector(const shm_mqe_iovec *buffers, int count, size_t size) {
    if (CurrentMemoryContext == DPGMemoryContext)
        ereport(ERROR, (errmsg_internal("Failed \"CurrentMemoryContext != DPGMemoryContext\": "
                                        "invalid function call. It cannot be used within "
                                        "DPGMemoryContext; File: \"%s\", Line: %d, PID: %d",
                                        __FILE__, __LINE__, MyProcPid)));
    WEFT_TRACE(TRACE_IO, "[%s%s%s] trying to send a big vector (%zu bytes in %d elements)", size,
               count);
    BigVectorResult r = weft_split_big_vector(
        buffers, count, size, static_cast<uint32_t>(weft_max_message), emit_chunk, nullptr);
    raise_big_vector(r, size, first_len(buffers, count));
}

// Common path for sending a vector. If weft_max_message were 8192, a vector of 8192 bytes would go
// out whole and one of 8193 would be split.
void forcePushVector(const shm_mqe_iovec *buffers, int count) {
    check_not_router();
    // Must come first: a message torn earlier has to be completed before new bytes enter the
    // queue. The call blocks until the list is empty or an error is thrown.
    flush_local_queue(false);
    if (local_ch_outgoing != NIL)
        ereport(ERROR, (errmsg_internal("Failed \"local_ch_outgoing == NIL\": we should start "
                                        "pushing new vector with empty local queue; File: "
                                        "\"%s\", Line: %d, PID: %d",
                                        __FILE__, __LINE__, MyProcPid)));
    size_t size = 0;
    for (int i = 0; i < count; i++)
        size += buffers[i].len;
    if (count < 1 || size < MP_HEADER_SIZE)
        ereport(ERROR, (errmsg("cannot send a message via shared memory queue"),
                        errdetail("Given vector size = %zu < sizeof(MpMessage).", size)));
    if (size > static_cast<size_t>(weft_max_message))
        pushBigUserVector(buffers, count, size);
    else
        pushVectorLocal(buffers, count, size);
}

// Sends a message lying in one contiguous block of header.len bytes. Traced messages are refused;
// the senders here build those as vectors, with the tracepoints as a separate element.
void forcePushMessage(const MpMessage *msg) {
    if (msg == nullptr || (msg->header.flags & MpFlag_WithTracepoints))
        ereport(ERROR, (errmsg_internal("Failed \"msg && !(msg->header.flags & "
                                        "MpFlag_WithTracepoints)\": invalid message; File: "
                                        "\"%s\", Line: %d, PID: %d",
                                        __FILE__, __LINE__, MyProcPid)));
    shm_mqe_iovec iov = {reinterpret_cast<const char *>(msg), msg->header.len};
    forcePushVector(&iov, 1);
}

void SendTuple(uint32_t channel, HeapTupleData *tuple) {
    check_not_router();
    StreamEntry *stream = StreamRequire(channel);
    TupleBuffer *buffer = out_buffer(stream);
    // Guards the unsigned subtraction below: with an offset of 8, a t_len of 5 would wrap to
    // 4294967293 and pass for a big tuple.
    if (tuple->t_len <= MINIMAL_TUPLE_OFFSET_BYTES)
        ereport(ERROR, (errmsg_internal("Failed \"htup->t_len > MINIMAL_TUPLE_OFFSET\": looks "
                                        "like tuple is broken: t_len (%u) should be > %zu; File: "
                                        "\"%s\", Line: %d, PID: %d",
                                        tuple->t_len, static_cast<size_t>(8), __FILE__, __LINE__,
                                        MyProcPid)));
    size_t limit = max_data_size();
    const char *bytes = reinterpret_cast<const char *>(tuple->t_data);
    if (tuple->t_len - MINIMAL_TUPLE_OFFSET_BYTES > limit) {
        // Earlier tuples leave first, so the receiver gets the rows in the order they were sent.
        if (TupleBufferDataSize(buffer) > 0)
            send_tuples(stream, false);
        send_big_tuple(stream, tuple);
        return;
    }
    // A true result means the tuple did not fit and was not stored. Take a limit of 8000 and
    // ignore per-tuple overhead: with 3900 bytes buffered, a tuple of 5000 does not fit, so the
    // 3900 go out and the 5000 start the emptied buffer, staying until a later call.
    if (TupleBufferStore(buffer, bytes, tuple->t_len, limit)) {
        send_tuples(stream, false);
        WEFT_TRACE(TRACE_TUPLEBUF, "[%s%s%s] SendTuple: buffer flushed");
        if (TupleBufferStore(buffer, bytes, tuple->t_len, limit))
            ereport(ERROR, (errmsg_internal("Failed \"!needFlushBuf\": tuple should fit into "
                                            "buffer this time; File: \"%s\", Line: %d, PID: %d",
                                            __FILE__, __LINE__, MyProcPid)));
        WEFT_TRACE(TRACE_TUPLEBUF, "[%s%s%s] SendTuple: slot stored into newly allocated buffer");
    } else if (static_cast<size_t>(TupleBufferDataSize(buffer)) > limit / 2) {
        send_tuples(stream, false);
    }
}

// Returns whether a message was sent. An empty buffer sends nothing even when closing is set, so
// the caller must then close the stream by other means, as SendEOT does.
bool WeftStreamFlush(uint32_t channel, bool closing) {
    check_not_router();
    StreamEntry *stream = StreamRequire(channel);
    TupleBuffer *buffer = out_buffer(stream);
    if (TupleBufferDataSize(buffer) == 0)
        return false;
    send_tuples(stream, closing);
    return true;
}

// Ends the stream's data. If tuples are still buffered, the closing flag travels on their message
// and no MT_EOT follows; otherwise an MT_EOT message without a body is sent.
void SendEOT(uint32_t channel) {
    if (WeftStreamFlush(channel, true))
        return;
    StreamEntry *stream = StreamRequire(channel);
    RecvIfAny(true);
    uint16_t flags = MpFlag_Reuse | MpFlag_Closing;
    MpMessage head{};
    StreamFillMessageHeader(stream, &head, MT_EOT, 0, flags);
    shm_mqe_iovec iov[2];
    int n = 0;
    iov[n++] = {reinterpret_cast<const char *>(&head), MP_TYPED_SIZE};
    // Changing head after it was put in the vector is fine, as the element holds its address.
    // Flag, length and extra element must change together, or len would no longer match the bytes
    // sent.
    if (stream->with_tracepoints) {
        head.header.flags |= MpFlag_WithTracepoints;
        head.header.len = MP_TRACED_BODY_OFFSET;
        iov[n++] = {reinterpret_cast<const char *>(&stream->tracepoints), MP_TRACEPOINTS_SIZE};
    }
    forcePushVector(iov, n);
}

// Unlike SendEOT, this does not flush: tuples still in the buffer are not sent by it. The message
// goes out without tracepoints even on a traced stream.
void SendEOS(uint32_t channel) {
    check_not_router();
    StreamEntry *stream = StreamRequire(channel);
    RecvIfAny(true);
    MpMessage head{};
    StreamFillMessageHeader(stream, &head, MT_EOS, 0,
                            MpFlag_Reuse | MpFlag_Closing | MpFlag_Urgent);
    shm_mqe_iovec iov = {reinterpret_cast<const char *>(&head), MP_TYPED_SIZE};
    forcePushVector(&iov, 1);
}

}  // namespace quillet
