// The executor worker's side of the stream layer: its announcement to the
// router, the blocking read of its next request (reassembling big ones), and
// the reply stream of a request.
#include "host/pg.hpp"

// Turns raw router messages into requests for an executor worker, and sends back the notices that
// belong to them. A request enters through popUserMessage, which takes one message from the queue
// and hands the caller a fixed-size head plus a zero-terminated body. A request split into chunks
// first passes through a temporary StreamEntry that gathers them. Router errors and broken
// sequences leave through ereport, so a caller that gets control back has a whole request. The
// reply side keys its stream and its done notice on the request's channel and origin address.
CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cstring>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/attach.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/stream/stream.hpp"

namespace quillet {

namespace {

// Bytes of a request kept beside its body: header, type and two more.
constexpr size_t REQUEST_HEAD_COPY = 36;

// A router error addressed to the worker: the job it belonged to is gone
// (its requester cancelled or its link failed).
void raise_router_error(const MpMessage *msg) {
    // The length is tested before the payload is decoded, so weftmsg_read_error isn't given a
    // message below the minimum error size.
    const MpHeader &h = msg->header;
    if (h.len < MP_ERROR_MIN_SIZE)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("message length (%u) < minimal error message length (%zu)", h.len,
                               MP_ERROR_MIN_SIZE)));
    MpErrorView e;
    if (!weftmsg_read_error(msg, h, &e))
        weftmsg_raise_check(MpCheck::UnterminatedError, msg, h, h.len);
    // The router's text goes through "%s", so a percent sign in it isn't read as a format. An
    // empty detail adds no detail line, and the origin of the error is added only when context_log
    // is on.
    ereport(ERROR, (errcode(ERRCODE_QUERY_CANCELED), errmsg_internal("%s", e.message),
                    e.detail[0] != '\0' ? errdetail_internal("%s", e.detail) : 0,
                    context_log ? errcontext("got MP error at %u.%u.%u.%u:%u (pid: %d)",
                                             IP_OCTETS(e.node_ip), e.node_port, e.pid)
                                : 0));
}

// Takes the next message and lets only a usable one through. The error flag is tested before the
// typed minimum, because an error message has its own layout and its own length check. After a
// normal return the header and MT_TYPE can be read. The pointer is the one popMessage gave, not a
// copy, so callers copy what they keep.
const MpMessage *pop_request() {
    const MpMessage *msg = nullptr;
    if (popMessage(false, &msg) != POP_MESSAGE)
        ereport(ERROR, (errmsg("detached by MP")));
    if (msg->header.flags & MpFlag_Error)
        raise_router_error(msg);
    if (msg->header.len < MP_TYPED_SIZE)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("unexpected message length"),
                        errdetail("Expects at least %zu bytes (got %u).", MP_TYPED_SIZE,
                                  msg->header.len)));
    return msg;
}

void copy_head(const MpMessage *msg, char *header_copy) {
    // Zeroing first gives a short message a defined tail: one of 34 bytes fills 34 and leaves the
    // last two zero. The caller's buffer must hold REQUEST_HEAD_COPY bytes.
    memset(header_copy, 0, REQUEST_HEAD_COPY);
    memcpy(header_copy, msg, Min(static_cast<size_t>(msg->header.len), REQUEST_HEAD_COPY));
}

// The rest of a big request, chunk after chunk from the same stream.
void assemble_chunks(const MpMessage *msg, char *header_copy, StringInfoData *body,
                     StreamEntry *holder) {
    // Copied by value, because msg is replaced on each round while later chunks are still compared
    // with the first one's origin and channel.
    MpHeader origin = msg->header;
    for (;;) {
        size_t offset = weftmsg_body_offset(msg->header);
        const char *bytes = reinterpret_cast<const char *>(msg) + offset;
        // A true result means the message is complete; until then the loop fetches another chunk.
        // Only the bytes after the body offset are passed on.
        if (DispatchBigVectorChunk(holder, msg, bytes,
                                   static_cast<uint32_t>(msg->header.len - offset))) {
            // The head comes from the last chunk, so its type is overwritten with the one gathered
            // in the holder. Its length is still that of the last chunk: the size of the whole
            // request is body->len.
            copy_head(msg, header_copy);
            reinterpret_cast<MpMessage *>(header_copy)->MT_TYPE = holder->big_type;
            int size = TupleBufferDataSize(&holder->buffer);
            // The body gets memory of its own, since assemble_big frees the holder's buffer right
            // after this returns. The extra byte holds the terminator and isn't counted in len.
            body->data = static_cast<char *>(palloc(size + 1));
            memcpy(body->data, holder->buffer.buf, size);
            body->data[size] = '\0';
            body->len = body->maxlen = size;
            body->cursor = 0;
            return;
        }
        msg = pop_request();
        const MpHeader &h = msg->header;
        // Chunks carry on one sequence only when type, origin address, port and channel all agree.
        // Anything else in between ends the request with an error rather than mixing two bodies.
        if (msg->MT_TYPE != MT_BIG_VECTOR_NEXT || h.origin_ip != origin.origin_ip ||
            h.origin_port != origin.origin_port || h.channel_id != origin.channel_id)
            ereport(ERROR,
                    (errcode(ERRCODE_PROTOCOL_VIOLATION),
                     errmsg("big message assembling sequence interrupted"),
                     errdetail("Waiting for MT_BIG_VECTOR_NEXT packet for %u.%u.%u.%u:%u:%u, "
                               "got %s for %u.%u.%u.%u:%u:%u.",
                               IP_OCTETS(origin.origin_ip), origin.origin_port, origin.channel_id,
                               weftmsg_type_name(msg->MT_TYPE), IP_OCTETS(h.origin_ip),
                               h.origin_port, h.channel_id)));
    }
}

void free_holder(StreamEntry *holder) {
    // The buffer may not exist yet if the error came before the first chunk set it up, so the
    // handle is tested first.
    if (TupleBufferHandleInitialized(&holder->buffer))
        TupleBufferFree(&holder->buffer);
    pfree(holder);
}

// The reassembly buffer is freed whatever happens.
void assemble_big(const MpMessage *first, char *header_copy, StringInfoData *body) {
    // The zero fill matters to free_holder, which may inspect the buffer handle before any chunk
    // has touched it.
    auto *holder = static_cast<StreamEntry *>(palloc0(sizeof(StreamEntry)));
    holder->big_type = BIG_TYPE_NONE;
    PG_TRY();
    {
        assemble_chunks(first, header_copy, body, holder);
    }
    PG_CATCH();
    {
        free_holder(holder);
        PG_RE_THROW();
    }
    PG_END_TRY();
    free_holder(holder);
}

}  // namespace

// Opens the reply stream on the request's channel. Origin and target are both set to the
// requester's address, so replies go back to the node that asked. The two trace flags are taken
// over from the request header.
StreamEntry *StreamSubscribeForMessage(const MpMessage *request) {
    DestinationContext dc{};
    dc.origin_ip = dc.target_ip = request->header.origin_ip;
    dc.origin_port = dc.target_port = request->header.origin_port;
    StreamEntry *stream = StreamSubscribeDC(request->header.channel_id, &dc);
    stream->traced = (request->header.flags & MpFlag_Tracelog) != 0;
    stream->with_tracepoints = (request->header.flags & MpFlag_WithTracepoints) != 0;
    return stream;
}

// Does nothing for a channel without a stream, so a second call is harmless. The pointers are
// cleared, not freed, before the entry is removed.
void StreamUnsubscribeInternal(uint32_t channel) {
    StreamEntry *stream = StreamLookup(channel);
    if (stream == nullptr)
        return;
    // What the stream held lived in the request's context, reset by the
    // worker before the next one.
    stream->store = nullptr;
    stream->buffer = TupleBuffer{};
    stream->info_answer = nullptr;
    StreamRemoveEntry(stream);
}

// Pushes a bare header with the flow-control flag and no body. Channel and addresses stay zero, as
// the notice belongs to no request.
void StreamSendReadyNotice() {
    MpHeader notice{};
    notice.magic = MP_MAGIC;
    notice.len = MP_HEADER_SIZE;
    notice.flags = MpFlag_FlowControl;
    shm_mqe_iovec iov = {reinterpret_cast<const char *>(&notice), MP_HEADER_SIZE};
    pushVectorLocal(&iov, 1, MP_HEADER_SIZE);
}

void StreamQueueJobDone(const MpMessage &request) {
    // Allocated in DPGMemoryContext rather than the current context, so the queued notice doesn't
    // depend on the lifetime of the job's memory.
    auto *notice =
        static_cast<MpHeader *>(MemoryContextAllocZero(DPGMemoryContext, MP_HEADER_SIZE));
    notice->magic = MP_MAGIC;
    notice->len = MP_HEADER_SIZE;
    notice->flags = MpFlag_FlowControl;
    // Channel and origin are copied from the request, which ties the notice to the job it ends.
    notice->channel_id = request.header.channel_id;
    notice->origin_ip = request.header.origin_ip;
    notice->origin_port = request.header.origin_port;
    enqueueUserMessage(reinterpret_cast<MpMessage *>(notice));
}

void StreamSetTracepoint(StreamEntry *stream, int slot, int64_t value) {
    // A slot out of range is ignored without an error. The count is cast to int so that the
    // comparison stays signed.
    if (slot >= 0 && slot < static_cast<int>(MP_TRACEPOINT_SLOTS))
        stream->tracepoints.slots[slot] = value;
}

// Fills header_copy and body from one request, whole or chunked. The body is palloc'd in the
// current context and body->data is overwritten, so the caller needn't initialise it.
void popUserMessage(char *header_copy, StringInfoData *body) {
    const MpMessage *msg = pop_request();
    if (msg->MT_TYPE == MT_BIG_VECTOR_FIRST) {
        assemble_big(msg, header_copy, body);
        return;
    }
    // A continuation is valid only inside assemble_chunks, which reads its own chunks. One seen
    // here has no first part to join.
    if (msg->MT_TYPE == MT_BIG_VECTOR_NEXT)
        ereport(ERROR,
                (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("unexpected chunk of a big message"),
                 errdetail("Got a continuation chunk with no big message started.")));
    copy_head(msg, header_copy);
    size_t offset = weftmsg_body_offset(msg->header);
    // With a length of 100 and a body offset of 36, size is 64 and 65 bytes are allocated.
    int size = static_cast<int>(msg->header.len - offset);
    // One byte more, zero: readers of strings stop inside the copy.
    body->data = static_cast<char *>(palloc(size + 1));
    memcpy(body->data, reinterpret_cast<const char *>(msg) + offset, size);
    body->data[size] = '\0';
    body->len = body->maxlen = size;
    body->cursor = 0;
}

}  // namespace quillet
