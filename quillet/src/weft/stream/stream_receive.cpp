// The receiving side of streams: the receive loop over the incoming queue,
// dispatch of each message to its stream, tuples into the stream's tuple
// store, reassembly of big messages, and the executor's reads.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "executor/tuptable.h"
#include "miscadmin.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
#include "utils/tuplestore.h"
CRV_PG_END

#include <cstring>

#include "host/quillet_host.hpp"
#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/attach.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/message/received_tuple.hpp"
#include "weft/stream/stream.hpp"

namespace quillet {

// The next whole message of the incoming queue, checked: valid until the
// next read from the queue.
PopStatus popMessage(bool nonblocking, const MpMessage **out) {
    if (weft_attachment.incoming == nullptr)
        return POP_DETACHED;
    size_t size = 0;
    void *data = nullptr;
    volatile shm_mqe_result r = SHM_MQE_DETACHED;
    // An error while waiting (a cancel) must not leave the flag set: every
    // later receive would return at once without reading.
    stream_flags.queue_read_in_progress = true;
    PG_TRY();
    {
        r = shm_mqe_receive_impl(weft_attachment.incoming, &size, &data, nonblocking);
    }
    PG_FINALLY();
    {
        stream_flags.queue_read_in_progress = false;
    }
    PG_END_TRY();
    if (r == SHM_MQE_WOULD_BLOCK)
        return POP_EMPTY;
    if (r == SHM_MQE_DETACHED)
        return POP_DETACHED;
    crv::host::pgNetUsage.bytes_received += size;
    // The router's information answers are its own and grow with what it
    // lists (routes, channels, waiting jobs): they are not cut to the
    // largest message of the network.
    uint32 max_message = 0;
    if (size > static_cast<size_t>(weft_max_message) && size >= MP_HEADER_SIZE) {
        MpHeader h;
        memcpy(&h, data, sizeof(h));
        if ((h.flags & MpFlag_InfoRequest) && !(h.flags & MpFlag_Error))
            max_message = static_cast<uint32>(MaxAllocSize);
    }
    weftmsg_check_received(data, size, max_message);
    *out = static_cast<const MpMessage *>(data);
    return POP_MESSAGE;
}

namespace {

void raise_stream_protocol(const StreamEntry *s, const char *message, const char *detail) {
    ereport(ERROR,
            (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("%s", message),
             errdetail("%s Stream: %u.%u.%u.%u:%u:%u.", detail, IP_OCTETS(s->destination.origin_ip),
                       s->destination.origin_port, s->channel)));
}

void prepare_store(StreamEntry *s) {
    if (s->store != nullptr) {
        // Read to its end: start over; else drop what was read.
        if (tuplestore_ateof(s->store))
            tuplestore_clear(s->store);
        else
            tuplestore_trim(s->store);
    }
}

void put_tuple(StreamEntry *s, const char *minimal, uint32_t length) {
    // The header's own offset of the data must lie inside the tuple, or the
    // first read of a column would run past it.
    uint8 hoff = static_cast<uint8>(minimal[offsetof(MinimalTupleData, t_hoff)]);
    if (length < SizeofMinimalTupleHeader || hoff < SizeofHeapTupleHeader ||
        hoff > length + MINIMAL_TUPLE_OFFSET_BYTES)
        raise_stream_protocol(
            s, "malformed tuple",
            psprintf("Its data offset %u lies outside its %u bytes.", hoff, length));
    if (s->store == nullptr) {
        if (s->owner == nullptr)
            ereport(ERROR, (errmsg("cannot initialize tuplestore"),
                            errdetail("Stream %d: : subscribed ResourceOwner is NULL.",
                                      static_cast<int>(s->channel))));
        MemoryContext old = MemoryContextSwitchTo(s->memory);
        ResourceOwner saved = CurrentResourceOwner;
        CurrentResourceOwner = s->owner;
        s->store = tuplestore_begin_heap(false, false, weft_stream_work_mem);
        tuplestore_set_eflags(s->store, 0);
        CurrentResourceOwner = saved;
        MemoryContextSwitchTo(old);
    }
    HeapTupleData tuple{};
    tuple.t_len = length + MINIMAL_TUPLE_OFFSET_BYTES;
    // The store copies from byte 8 on: the 8 bytes before the minimal tuple
    // are never read.
    tuple.t_data =
        reinterpret_cast<HeapTupleHeader>(const_cast<char *>(minimal) - MINIMAL_TUPLE_OFFSET_BYTES);
    ItemPointerSetInvalid(&tuple.t_self);
    tuple.t_tableOid = InvalidOid;
    MemoryContext old = MemoryContextSwitchTo(s->memory);
    tuplestore_puttuple(s->store, &tuple);
    MemoryContextSwitchTo(old);
}

void store_tuples(StreamEntry *s, const char *body, uint32_t body_len) {
    if (body_len < TUPLES_BODY_PADDING)
        raise_stream_protocol(s, "unexpected message length",
                              psprintf("A tuple batch of %u bytes has no padding.", body_len));
    prepare_store(s);
    TupleBuffer reader{};
    reader.buf = const_cast<char *>(body) + TUPLES_BODY_PADDING;
    reader.curptr = reader.buf;
    reader.max_datalen = static_cast<int32_t>(body_len - TUPLES_BODY_PADDING);
    TupleBufferNext next;
    bool bad;
    while (TupleBufferGetNext(&reader, &next, &bad))
        put_tuple(s, next.tuple, next.length);
    if (bad)
        raise_stream_protocol(s, "malformed tuple batch",
                              "A tuple length runs past the end of its message.");
}

void store_big_tuple(StreamEntry *s, const char *body, uint32_t body_len) {
    if (body_len < 16)
        raise_stream_protocol(s, "unexpected message length",
                              psprintf("A big tuple of %u bytes is too short.", body_len));
    prepare_store(s);
    // The receiver owns the length word: the body is the tuple.
    char *tuple = static_cast<char *>(palloc(body_len));
    memcpy(tuple, body, body_len);
    memcpy(tuple, &body_len, sizeof(body_len));
    put_tuple(s, tuple, body_len);
    pfree(tuple);
    WEFT_TRACE(TRACE_TUPLEBUF, "[%s%s%s] successfully got and stored a big tuple (%u bytes)",
               body_len);
}

// An error for a stream whose reader meets errors in order: kept until the
// reader has taken the rows before it.  The first one counts (the stream
// is finished by it).
bool keep_for_reader(StreamEntry *s, const MpMessage *msg, bool router_made) {
    if (!s->errors_in_order || weft_worker_type != 0)
        return false;
    // Checked now, as raising it would: nothing is read past its end later.
    weftmsg_raise_check(weftmsg_check_typed(msg, msg->header), msg, msg->header, msg->header.len);
    if (s->kept_error == nullptr) {
        s->kept_error = static_cast<MpMessage *>(MemoryContextAlloc(s->memory, msg->header.len));
        memcpy(s->kept_error, msg, msg->header.len);
        s->kept_error_router_made = router_made;
    }
    s->finished = true;
    return true;
}

void DispatchUserMessage(StreamEntry *s, const MpMessage *msg, uint16_t type, const char *body,
                         uint32_t body_len, bool closing) {
    switch (type) {
    case MT_EOT: s->finished = true; break;
    case MT_TUPLES:
    case MT_BIG_TUPLE:
        if (type == MT_TUPLES)
            store_tuples(s, body, body_len);
        else
            store_big_tuple(s, body, body_len);
        if (closing)
            s->finished = true;
        break;
    case MT_EOS:
        stream_flags.eos_received = true;
        stream_flags.remote_error_raised = true;
        if (weft_worker_type == SW_WK)
            WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] got EOS command for stream %u.%u.%u.%u:%u:%u",
                       IP_OCTETS(s->destination.origin_ip), s->destination.origin_port, s->channel);
        ereport(ERROR, (errmsg("got EOS command for stream %u.%u.%u.%u:%u:%u",
                               IP_OCTETS(s->destination.origin_ip), s->destination.origin_port,
                               s->channel)));
        break;
    case MT_ERROR:
    case MT_ABORT:
        if (!keep_for_reader(s, msg, false))
            StreamRaiseReceivedError(s, msg, false);
        break;
    case MT_PLANCACHE_RECORD:
        if (s->callback == nullptr)
            raise_stream_protocol(s, "got plancache record, but plancache callback is not set", "");
        s->callback(MT_PLANCACHE_RECORD, body, body_len, s->user_data);
        break;
    default: raise_stream_protocol(s, psprintf("got unexpected type of message: %d", type), "");
    }
}

}  // namespace

// One chunk of a big message; true once the message is whole.
bool DispatchBigVectorChunk(StreamEntry *s, const MpMessage *chunk, const char *body,
                            uint32_t body_len) {
    bool first = chunk->MT_TYPE == MT_BIG_VECTOR_FIRST;
    size_t need = first ? 6 : 4;
    size_t h = static_cast<size_t>(body - reinterpret_cast<const char *>(chunk));
    if (body_len < need)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("invalid big message length, expected at least %zu bytes, got %u "
                               "bytes",
                               h + need, chunk->header.len)));
    uint32_t number;
    memcpy(&number, body, 4);
    if (first) {
        uint16_t type;
        memcpy(&type, body + 4, 2);
        if (s->big_type != BIG_TYPE_NONE) {
            const char *text = "got first chunk of the big %s message, but we have one %s started";
            if (type != MT_ABORT && type != MT_ERROR)
                ereport(ERROR,
                        (errcode(ERRCODE_PROTOCOL_VIOLATION),
                         errmsg(text, weftmsg_type_name(type), weftmsg_type_name(s->big_type))));
            // An error report must never be lost behind a broken transfer.
            ereport(LOG, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                          errmsg(text, weftmsg_type_name(type), weftmsg_type_name(s->big_type))));
            TupleBufferFree(&s->buffer);
            s->big_type = BIG_TYPE_NONE;
        }
        if (number > BIG_MESSAGE_MAX_PAYLOAD)
            ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("big message is too large"),
                            errdetail("Announced %u bytes, at most %u can be assembled.", number,
                                      BIG_MESSAGE_MAX_PAYLOAD)));
        // Kept apart from the subscriber's memory, so that an abort frees it
        // whatever context the subscriber had.
        MemoryContext old = MemoryContextSwitchTo(DPGMemoryContext);
        TupleBufferStartAssembly(&s->buffer, number);
        MemoryContextSwitchTo(old);
        s->big_type = type;
        number = 0;
    }
    MemoryContext old = MemoryContextSwitchTo(DPGMemoryContext);
    ChunkResult r = TupleBufferStoreChunk(&s->buffer, body + need, body_len - need, number);
    MemoryContextSwitchTo(old);
    switch (r) {
    case ChunkResult::NotStarted:
        ereport(ERROR,
                (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("unexpected chunk of a big message"),
                 errdetail("Got a chunk #%u of the big message, but we do not have one "
                           "started.",
                           number)));
        break;
    case ChunkResult::Misordered:
        ereport(ERROR,
                (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("misordered chunk of a big message"),
                 errdetail("Got a chunk #%u of the big message, but we wait for #%u.", number,
                           s->buffer.count)));
        break;
    case ChunkResult::TooLong:
        ereport(ERROR,
                (errcode(ERRCODE_PROTOCOL_VIOLATION),
                 errmsg("big message chunk is longer than expected"),
                 errdetail("Big message transmission is broken at chunk #%u! (bytes_left "
                           "= %u, chunk size = %zu).",
                           number, s->buffer.bytes_left, static_cast<size_t>(body_len - need))));
        break;
    case ChunkResult::Ok: break;
    }
    WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] big vector: got #%u chunk of fragmented %s message", number,
               weftmsg_type_name(s->big_type));
    if (s->buffer.bytes_left > 0)
        return false;
    WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] successfully got fragmented %s message (%u bytes total)",
               weftmsg_type_name(s->big_type),
               static_cast<uint32_t>(TupleBufferDataSize(&s->buffer) + h));
    return true;
}

namespace {

void dispatch_big(StreamEntry *s, const MpMessage *msg, const char *body, uint32_t body_len) {
    if (!DispatchBigVectorChunk(s, msg, body, body_len))
        return;
    uint16_t type = s->big_type;
    uint32_t size = static_cast<uint32_t>(TupleBufferDataSize(&s->buffer));
    size_t h = static_cast<size_t>(body - reinterpret_cast<const char *>(msg));
    // The assembled message: the last chunk's header with the whole type
    // and length, then the assembled body.
    char *whole = static_cast<char *>(MemoryContextAlloc(DPGMemoryContext, h + size));
    memcpy(whole, msg, h);
    memcpy(whole + h, s->buffer.buf, size);
    auto *assembled = reinterpret_cast<MpMessage *>(whole);
    assembled->MT_TYPE = type;
    assembled->header.len = static_cast<uint32_t>(h + size);
    TupleBufferFree(&s->buffer);
    s->big_type = BIG_TYPE_NONE;
    // Errors keep the typed-message rules of whole messages.
    if (type == MT_ERROR || type == MT_ABORT)
        weftmsg_raise_check(weftmsg_check_typed(whole, assembled->header), whole, assembled->header,
                            h + size);
    PG_TRY();
    {
        DispatchUserMessage(s, assembled, type, whole + h, size,
                            (assembled->header.flags & MpFlag_Closing) != 0);
    }
    PG_FINALLY();
    {
        pfree(whole);
    }
    PG_END_TRY();
}

// 0 a tuple, 1 finished and empty, -1 nothing yet.
int FetchLocalTuple(StreamEntry *s, TupleTableSlot *slot) {
    if (s->store != nullptr && tuplestore_gettupleslot(s->store, true, false, slot)) {
        // Checked against the reader's columns, the first thing that knows them.
        const char *fault = ReceivedTupleFault(
            reinterpret_cast<MinimalTupleTableSlot *>(slot)->mintuple, slot->tts_tupleDescriptor);
        if (fault != nullptr) {
            ExecClearTuple(slot);
            raise_stream_protocol(s, "malformed tuple", fault);
        }
        WEFT_TRACE(TRACE_TUPLEBUF, "[%s%s%s] RecvTuple: found slot in store");
        return SS_GotTuple;
    }
    if (s->finished) {
        if (s->kept_error != nullptr) {
            // Its copy goes with the subscriber's memory.
            const MpMessage *error = s->kept_error;
            s->kept_error = nullptr;
            StreamRaiseReceivedError(s, error, s->kept_error_router_made);
        }
        WEFT_TRACE(TRACE_TUPLEBUF,
                   "[%s%s%s] RecvTuple: EOT. [%u.%u.%u.%u:%u:%u] tstore: %ld EOF: %d",
                   IP_OCTETS(s->destination.origin_ip), s->destination.origin_port, s->channel,
                   s->store != nullptr ? static_cast<long>(tuplestore_tuple_count(s->store)) : 0L,
                   s->store != nullptr ? tuplestore_ateof(s->store) : 1);
        return 1;
    }
    return -1;
}

void StreamReceiverImpl(bool nonblocking) {
    if (QueryCancelPending && QueryCancelHoldoffCount == 0) {
        InterruptPending = true;
        return;
    }
    stream_flags.receive_requested = true;
    if (stream_flags.receiving || stream_flags.queue_read_in_progress)
        return;
    if (QueryCancelHoldoffCount > 0 && StreamCount() > 0) {
        WEFT_TRACE(TRACE_STREAMS,
                   "[%s%s%s] interruptPending re-armed cause libpq protocol sync protection");
        InterruptPending = true;
        return;
    }
    if (log_min_messages <= DEBUG1)
        WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] StreamReceiver call");
    RecvIfAny(nonblocking);
}

}  // namespace

void StreamReceiverWait() { StreamReceiverImpl(false); }
void StreamReceiverPoll() { StreamReceiverImpl(true); }

void RecvIfAny(bool nonblocking) {
    stream_flags.receiving = true;
    if (StreamCount() == 0) {
        stream_flags.receive_requested = false;
        if (weft_worker_type == 0) {
            WEFT_TRACE(TRACE_STREAMS,
                       "[%s%s%s] no subscriptions, read out possible stale "
                       "messages");
            safeDrainChannel();
        }
        stream_flags.receiving = false;
        return;
    }
    for (;;) {
        stream_flags.receive_requested = false;
        const MpMessage *msg = nullptr;
        PopStatus st = popMessage(nonblocking, &msg);
        if (st == POP_DETACHED)
            ereport(ERROR, (errmsg("detached by MP")));
        if (st == POP_EMPTY)
            break;
        WEFT_TRACE(TRACE_IO, "[%s%s%s] RecvIfAny: got %u bytes for [%u.%u.%u.%u:%u:%u]",
                   msg->header.len, IP_OCTETS(msg->header.origin_ip), msg->header.origin_port,
                   msg->header.channel_id);
        DispatchDatastream(msg);
        if (!nonblocking && !stream_flags.receive_requested)
            break;
    }
    stream_flags.receiving = false;
}

void DispatchDatastream(const MpMessage *msg) {
    if (msg == nullptr)
        ereport(ERROR, (errmsg_internal("Failed \"msg\": nothing to dispatch; File: \"%s\", "
                                        "Line: %d, PID: %d",
                                        __FILE__, __LINE__, MyProcPid)));
    const MpHeader &h = msg->header;
    StreamEntry *s = StreamLookup(h.channel_id);
    if (s == nullptr) {
        if (weft_worker_type == SW_WK)
            ereport(WARNING, (errmsg("DispatchDatastream: cannot find channel %u, discarding "
                                     "message",
                                     h.channel_id)));
        else
            WEFT_TRACE(TRACE_STREAMS,
                       "[%s%s%s] DispatchDatastream: cannot find channel %u, "
                       "discarding message",
                       h.channel_id);
        return;
    }
    // The router checked the header; the typed rules (lengths, error
    // bodies, trace points) were checked when the message was popped.
    if ((h.flags & MpFlag_WithTracepoints) && h.len >= MP_TRACED_BODY_OFFSET) {
        MpTracepoints tp;
        memcpy(&tp, reinterpret_cast<const char *>(msg) + MP_TYPED_SIZE, sizeof(tp));
        for (size_t i = 0; i < MP_TRACEPOINT_SLOTS; i++)
            if (i >= 18 || s->tracepoints.slots[i] == 0)
                s->tracepoints.slots[i] = tp.slots[i];
    }
    if (h.flags & MpFlag_Error) {
        if (!keep_for_reader(s, msg, true))
            StreamRaiseReceivedError(s, msg, true);
        return;
    }
    if (h.flags & MpFlag_InfoRequest) {
        // Only the router answers information requests, and only on the
        // private stream of one (it has no destination); on a data stream
        // the flag would swallow the message and leave the reader waiting.
        if (s->destination.target_ip != 0 || s->destination.target_port != 0)
            raise_stream_protocol(s, "unexpected message flag",
                                  "An information answer arrived on a stream of another "
                                  "node's data.");
        void *copy = MemoryContextAlloc(DPGMemoryContext, h.len);
        memcpy(copy, msg, h.len);
        if (s->info_answer != nullptr)
            pfree(s->info_answer);
        s->info_answer = copy;
        s->info_ready = true;
        WEFT_TRACE(TRACE_INFOREQ, "[%s%s%s] BK: got weftinfo response for channel_id %u",
                   h.channel_id);
        return;
    }
    if (h.len < MP_TYPED_SIZE)
        raise_stream_protocol(
            s, "unexpected message length",
            psprintf("Expects at least %zu bytes (got %u).", MP_TYPED_SIZE, h.len));
    size_t offset = weftmsg_body_offset(h);
    const char *body = reinterpret_cast<const char *>(msg) + offset;
    uint32_t body_len = static_cast<uint32_t>(h.len - offset);
    if (msg->MT_TYPE == MT_BIG_VECTOR_FIRST || msg->MT_TYPE == MT_BIG_VECTOR_NEXT) {
        dispatch_big(s, msg, body, body_len);
        return;
    }
    DispatchUserMessage(s, msg, msg->MT_TYPE, body, body_len, (h.flags & MpFlag_Closing) != 0);
}

void StreamWaitFinished(uint32_t channel) {
    // A receive that returns without reading (its guard against re-entry,
    // a cancel it left pending) must not turn this into a busy loop that
    // nothing can stop.
    while (!StreamIsFinished(StreamRequire(channel))) {
        CHECK_FOR_INTERRUPTS();
        StreamReceiverWait();
    }
}

int RecvTuple(uint32_t channel, TupleTableSlot *slot, bool wait) {
    StreamEntry *s = StreamRequire(channel);
    int status = FetchLocalTuple(s, slot);
    // A store read to its end is cleared before the next tuples go in, so
    // its count of tuples may come back to the same figure: only a read
    // tells whether something arrived.
    while (status == -1) {
        if (wait)
            CHECK_FOR_INTERRUPTS();
        RecvIfAny(!wait);
        // The stream may have been rebuilt by nothing else: re-read it.
        s = StreamRequire(channel);
        status = FetchLocalTuple(s, slot);
        if (!wait)
            break;
    }
    return status;
}

void safeDrainChannel() {
    if (weft_attachment.incoming == nullptr) {
        WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] detached");
        return;
    }
    MemoryContext caller = CurrentMemoryContext;
    PG_TRY();
    {
        if (weft_worker_type == SW_MP)
            ereport(ERROR, (errmsg_internal("Failed \"weft_worker_type != SW_MP\": "
                                            "safeDrainChannel is prohibited for weftroad "
                                            "process; File: \"%s\", Line: %d, PID: %d",
                                            __FILE__, __LINE__, MyProcPid)));
        if (weft_worker_type == SW_WK)
            ereport(ERROR, (errmsg_internal("Failed \"weft_worker_type != SW_WK\": "
                                            "safeDrainChannel is prohibited for weft workers; "
                                            "File: \"%s\", Line: %d, PID: %d",
                                            __FILE__, __LINE__, MyProcPid)));
        // This runs in abort with interrupts held, so nothing can cancel it:
        // take at most one ring's worth.  A queue whose counters went wrong
        // would otherwise hand out messages for ever.
        const size_t ring_size = weft_attachment.incoming->mqh_queue->mq_ring_size;
        for (size_t drained = 0; drained <= ring_size;) {
            size_t size = 0;
            void *data = nullptr;
            shm_mqe_result r = shm_mqe_receive_impl(weft_attachment.incoming, &size, &data, true);
            if (r != SHM_MQE_SUCCESS)
                break;
            drained += sizeof(uint64_t) + size;
            crv::host::pgNetUsage.bytes_received += size;
            if (size < MP_HEADER_SIZE) {
                WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] got less than header: %zu", size);
                continue;
            }
            MpHeader h;
            memcpy(&h, data, sizeof(h));
            if (h.len != size)
                WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] length mismatch, got %zu vs %u expected", size,
                           h.len);
            else
                WEFT_TRACE(TRACE_STREAMS,
                           "[%s%s%s] drop (stale?) message (%u bytes) for channel"
                           "%u.%u.%u.%u:%u:%u",
                           h.len, IP_OCTETS(h.origin_ip), h.origin_port, h.channel_id);
        }
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(caller);
        WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] Stop draining cause:");
        EmitErrorReport();
        FlushErrorState();
    }
    PG_END_TRY();
}

}  // namespace quillet
