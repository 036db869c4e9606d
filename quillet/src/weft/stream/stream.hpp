// A stream: one channel of the transport as a backend or an executor worker
// sees it, and the process-side stream layer between the callers and the
// process's pair of queues to the router: the table of open streams,
// sending tuples, ends and errors, receiving every incoming message into its
// stream's tuple store, and the ties to the transaction.
#pragma once

#include <cstdint>

#include "weft/message/msgformat.hpp"
#include "weft/message/tuplebuffer.hpp"

struct MemoryContextData;
struct ResourceOwnerData;
struct Tuplestorestate;
struct TupleTableSlot;
struct HeapTupleData;
struct ErrorData;
struct StringInfoData;

namespace quillet {

inline constexpr uint16_t BIG_TYPE_NONE = 18;

using StreamCallback = void (*)(uint16_t type, const char *body, uint32_t len, void *user_data);

struct StreamEntry {
    uint32_t channel;                // the key; the header's channel_id
    uint32_t level;                  // subtransaction level at subscription
    DestinationContext destination;  // copied into every header the stream sends
    TupleBuffer buffer;              // out buffer (producer) or reassembly buffer (consumer)
    uint16_t big_type;               // type of the big message being reassembled; BIG_TYPE_NONE
    ResourceOwnerData *owner;
    MemoryContextData *memory;  // the subscriber's context: tuple store and buffers live there
    Tuplestorestate *store;
    bool finished;  // the producer's end has arrived
    bool info_ready;
    void *info_answer;
    StreamCallback callback;
    void *user_data;
    bool traced;  // its messages carry MpFlag_Tracelog
    bool with_tracepoints;
    MpTracepoints tracepoints;
    // A remote scan's stream: an error that arrives is kept (a copy in
    // `memory`) and raised only when the reader has taken every row sent
    // before it, as a libpq cursor meets it in the batch that holds the
    // failing row; the producer runs ahead of the reader, and an error in
    // rows nobody reads is never raised.
    bool errors_in_order;
    MpMessage *kept_error;
    bool kept_error_router_made;
};

// -- opening and closing --------------------------------------------------------
StreamEntry *StreamSubscribeDC(uint32_t channel, const DestinationContext *dc);
StreamEntry *StreamSubscribeServer(uint32_t channel, uint32_t server_oid);
StreamEntry *StreamLookup(uint32_t channel);
// The open stream of a channel; an internal error when there is none.
StreamEntry *StreamRequire(uint32_t channel);
void StreamUnsubscribe(uint32_t channel);
bool StreamIsFinished(const StreamEntry *stream);
// Waits until the stream of channel has ended, cancellable.
void StreamWaitFinished(uint32_t channel);
// The error raised from stream was caught and handled by its reader: the
// stream is over and the error forgotten.
void StreamForgetRaisedError(StreamEntry *stream);
void StreamSetCallback(StreamEntry *stream, StreamCallback callback, void *user_data);
long StreamCount();

// -- sending (never in the router) -------------------------------------------------
void SendTuple(uint32_t channel, HeapTupleData *tuple);
bool WeftStreamFlush(uint32_t channel, bool closing);
void SendEOT(uint32_t channel);
void SendEOS(uint32_t channel);
struct shm_mqe_iovec;
void forcePushVector(const shm_mqe_iovec *buffers, int count);
void forcePushMessage(const MpMessage *msg);
void enqueueUserMessage(MpMessage *msg);
bool flush_local_queue(bool nonblocking);

// -- the executor worker's side ---------------------------------------------------
// The reply stream of a request: addressed back to the request's origin.
StreamEntry *StreamSubscribeForMessage(const MpMessage *request);
// Removes the entry only.
void StreamUnsubscribeInternal(uint32_t channel);
// Tells the router that this process is an executor worker.
void StreamSendReadyNotice();
// Tells the router that this worker ended the job of a request (queued
// behind the job's last answer): only then may it give it another.
void StreamQueueJobDone(const MpMessage &request);
// The worker's blocking read of its next request: the first 36 bytes of
// the request (header, type and the two bytes after it) into header_copy and
// its body, copied into the caller's context, into body.  Big requests are
// reassembled first.
void popUserMessage(char *header_copy, StringInfoData *body);
void StreamSetTracepoint(StreamEntry *stream, int slot, int64_t value);
void StreamReceiverPoll();

// -- receiving ------------------------------------------------------------------------
void StreamReceiverWait();
void RecvIfAny(bool nonblocking);
// 0: a tuple is in the slot; 1: the stream is finished and empty; -1: none yet.
inline constexpr int SS_GotTuple = 0;
int RecvTuple(uint32_t channel, TupleTableSlot *slot, bool wait);
void safeDrainChannel();

// -- between the layer's files ------------------------------------------------------
// Process-wide flags of the receive side.
struct StreamFlags {
    bool receiving;
    bool receive_requested;
    bool remote_error_raised;
    bool eos_received;
    bool queue_read_in_progress;
};
extern StreamFlags stream_flags;
extern MpErrorMessage *last_error;
uint32_t StreamSubxactLevel();
void StreamRemoveEntry(StreamEntry *stream);
// The error a failed job raised was answered (or its requester is gone).
void StreamForgetLastError();
void pushVectorLocal(const shm_mqe_iovec *buffers, int count, size_t size);
void pushBigUserVector(const shm_mqe_iovec *buffers, int count, size_t size);
void enqueueBigMessage(MpMessage *msg);
void DispatchDatastream(const MpMessage *msg);
enum PopStatus { POP_MESSAGE = 0, POP_EMPTY = 1, POP_DETACHED = 2 };
PopStatus popMessage(bool nonblocking, const MpMessage **out);
// One chunk of a big message into the stream's reassembly buffer; true once
// the message is whole.
bool DispatchBigVectorChunk(StreamEntry *s, const MpMessage *chunk, const char *body,
                            uint32_t body_len);
// Keeps a copy of a received error as last_error (see stream_errors.cpp) and
// raises it with its SQLSTATE, texts and the context of where it was raised.
void StreamRaiseReceivedError(const StreamEntry *stream, const MpMessage *msg, bool router_made);
void StreamInstallEmitLogHook();
void StreamDetachOutgoing();
// A new attachment starts with an empty local queue.
void StreamForgetLocalQueue();

}  // namespace quillet
