// The table of open streams, their subscription and removal, and the ties to
// the transaction: an aborting transaction tells every unfinished stream's
// peer to stop; a commit warns about streams left open.
#include "host/pg.hpp"

// Keeps the process's open streams in a hash table keyed by channel, which the first subscription
// creates. Subscribing stamps an entry with the caller's memory context, resource owner and the
// current subtransaction level; lookups then go through a one-entry cache in front of the table.
// On abort, the streams of the current level and deeper are removed, and the peers of unfinished
// ones are sent a re-addressed copy of last_error. On commit, streams still open are only
// reported. The level counter must therefore still stand at the aborting level when the abort
// callback runs.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/ipc.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
#include "utils/tuplestore.h"
CRV_PG_END

#include <cstring>

#include "quillet.hpp"
#include "seams.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/attach.hpp"
#include "weft/link/peers.hpp"
#include "weft/stream/stream.hpp"

namespace quillet {

StreamFlags stream_flags = {};
// The one error waiting to be passed to peers or forgotten. It has to be freed on every path: the
// next received error warns about a leftover, and the emit-log hook raises FATAL when it finds
// one.
MpErrorMessage *last_error = nullptr;

namespace {

HTAB *streams = nullptr;
// Points into the table, so it is dropped whenever an entry is removed or the table is destroyed;
// otherwise StreamLookup would read a dead entry.
StreamEntry *lookup_cache = nullptr;
uint32_t subxact_level = 0;

void destroy_table_if_empty() {
    if (streams != nullptr && hash_get_num_entries(streams) == 0) {
        hash_destroy(streams);
        streams = nullptr;
        lookup_cache = nullptr;
    }
}

// A non-null warning is used as a format and must hold exactly two %s: the SQLSTATE, then the
// message text, which starts right after the fixed part of the error. Null frees silently.
void free_last_error(const char *warning) {
    if (last_error == nullptr)
        return;
    if (warning != nullptr) {
        const char *text = reinterpret_cast<const char *>(last_error) + MP_ERROR_FIXED_SIZE;
        ereport(WARNING, (errmsg(warning, unpack_sql_state(last_error->sqlerrcode), text)));
    }
    pfree(last_error);
    last_error = nullptr;
}

// Frees what the entry points to but leaves the entry in the table, so it has to run before
// remove_entry.
void release_stream(StreamEntry *stream) {
    if (stream->store != nullptr)
        tuplestore_end(stream->store);
    stream->store = nullptr;
    if (TupleBufferHandleInitialized(&stream->buffer))
        TupleBufferFree(&stream->buffer);
    if (stream->info_answer != nullptr)
        pfree(stream->info_answer);
    stream->info_answer = nullptr;
    // An error nobody reached goes unraised, as a libpq cursor closed before
    // the batch that would fail.
    if (stream->kept_error != nullptr)
        pfree(stream->kept_error);
    stream->kept_error = nullptr;
}

void remove_entry(StreamEntry *stream) {
    WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] StreamUnsubscribe: %u.%u.%u.%u:%u:%u",
               IP_OCTETS(stream->destination.origin_ip), stream->destination.origin_port,
               stream->channel);
    // The key is copied out so that the removal does not read it from the very entry it is giving
    // up.
    uint32_t channel = stream->channel;
    hash_search(streams, &channel, HASH_REMOVE, nullptr);
    lookup_cache = nullptr;
}

// The abort message of one stream: last_error re-addressed to it.
MpMessage *abort_message_for(const StreamEntry *stream) {
    uint32_t len = last_error->header.len;
    auto *msg = static_cast<MpErrorMessage *>(MemoryContextAlloc(DPGMemoryContext, len));
    memcpy(msg, last_error, len);
    msg->header.magic = MP_MAGIC;
    msg->header.channel_id = stream->channel;
    msg->header.origin_ip = stream->destination.origin_ip;
    msg->header.target_ip = stream->destination.target_ip;
    msg->header.origin_port = stream->destination.origin_port;
    msg->header.target_port = stream->destination.target_port;
    msg->MT_TYPE = MT_ABORT;
    // A kept error that a router made carries MpFlag_Error, and DispatchDatastream takes any
    // message with that flag as router-made without looking at its type. It is cleared here so
    // that the peer sees an MT_ABORT.
    uint16_t flags = (last_error->header.flags | MpFlag_Wait4Worker) & ~MpFlag_Error;
    if (stream->traced)
        flags |= MpFlag_Tracelog;
    msg->header.flags = flags;
    return reinterpret_cast<MpMessage *>(msg);
}

// Stands in when the abort has no saved error, as after a plain ROLLBACK. Channel and addresses
// stay unset here, since abort_message_for fills them for each stream.
void make_default_error() {
    const char *message = "coordinator query cancelled";
    const char *detail = "(possible by ROLLBACK)";
    size_t size = weftmsg_error_size(message, detail, "");
    auto *err = static_cast<MpErrorMessage *>(MemoryContextAllocZero(DPGMemoryContext, size));
    err->header.magic = MP_MAGIC;
    err->header.flags = MpFlag_Reuse | MpFlag_Closing | MpFlag_Urgent;
    err->MT_TYPE = MT_ERROR;
    weftmsg_fill_error_body(err, MyProcPid, WeftIdentityAddress,
                            static_cast<uint16_t>(weft_use_port), ERRCODE_QUERY_CANCELED, message,
                            detail, "");
    last_error = err;
}

}  // namespace

void StreamForgetLastError() { free_last_error(nullptr); }

// Removes without releasing the store, buffer or answer, which stay the caller's concern. The
// pointer is dead afterwards, and the table goes too if this was its last entry.
void StreamRemoveEntry(StreamEntry *stream) {
    remove_entry(stream);
    destroy_table_if_empty();
}

uint32_t StreamSubxactLevel() { return subxact_level; }
long StreamCount() { return streams != nullptr ? hash_get_num_entries(streams) : 0; }

StreamEntry *StreamSubscribeDC(uint32_t channel, const DestinationContext *dc) {
    if (dc == nullptr)
        ereport(ERROR, (errmsg_internal("Failed \"dc\": destination context should exist on "
                                        "call; File: \"%s\", Line: %d, PID: %d",
                                        __FILE__, __LINE__, MyProcPid)));
    // RecvIfAny clears receiving only when it returns normally, so an error thrown in the middle
    // of a receive leaves it set. Without this reset the new stream's receives could return
    // without reading.
    stream_flags.receiving = false;
    stream_flags.receive_requested = false;
    stream_flags.queue_read_in_progress = false;
    MemoryContext caller = MemoryContextSwitchTo(DPGMemoryContext);
    if (streams == nullptr) {
        HASHCTL ctl{};
        // Keys are compared as raw bytes, and dynahash expects the key at the start of the entry,
        // so channel must remain the first field of StreamEntry. The 32 is a size estimate, not a
        // limit.
        ctl.keysize = sizeof(uint32_t);
        ctl.entrysize = sizeof(StreamEntry);
        ctl.hcxt = DPGMemoryContext;
        streams = hash_create("weft streams", 32, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
    }
    bool found;
    auto *stream = static_cast<StreamEntry *>(hash_search(streams, &channel, HASH_ENTER, &found));
    lookup_cache = nullptr;
    MemoryContextSwitchTo(caller);
    // A duplicate channel is refused before anything is written, so the stream already open keeps
    // its state.
    if (found)
        ereport(ERROR, (errmsg("cannot create stream"),
                        errdetail("IOStream %u already exists.", channel)));
    // dynahash fills in only the key of a new entry; the rest may hold leftovers of a removed one.
    // Everything after the 4 key bytes is zeroed.
    memset(reinterpret_cast<char *>(stream) + sizeof(uint32_t), 0,
           sizeof(StreamEntry) - sizeof(uint32_t));
    stream->destination = *dc;
    // The "none" value is 18, so the zeroing above does not set it.
    stream->big_type = BIG_TYPE_NONE;
    stream->memory = caller;
    stream->level = subxact_level;
    // put_tuple creates the tuple store under this owner, and fails if it is null.
    stream->owner = CurrentResourceOwner;
    stream->traced = weft_tracelog;
    WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] StreamSubscribe: %u.%u.%u.%u:%u:%u",
               IP_OCTETS(dc->origin_ip), dc->origin_port, channel);
    return stream;
}

StreamEntry *StreamSubscribeServer(uint32_t channel, uint32_t server_oid) {
    DestinationContext dc{};
    uint16_t port;
    get_weft_address(server_oid, &dc.target_ip, &port);
    dc.target_port = port;
    dc.origin_ip = WeftIdentityAddress;
    dc.origin_port = static_cast<uint16_t>(weft_use_port);
    // The local context may go out of scope, as the subscription copies it by value.
    return StreamSubscribeDC(channel, &dc);
}

StreamEntry *StreamLookup(uint32_t channel) {
    if (streams == nullptr)
        return nullptr;
    if (lookup_cache != nullptr && lookup_cache->channel == channel)
        return lookup_cache;
    auto *stream = static_cast<StreamEntry *>(hash_search(streams, &channel, HASH_FIND, nullptr));
    if (stream != nullptr)
        lookup_cache = stream;
    return stream;
}

StreamEntry *StreamRequire(uint32_t channel) {
    StreamEntry *stream = StreamLookup(channel);
    if (stream == nullptr)
        ereport(ERROR, (errmsg_internal("Failed \"stream\": stream should exist; File: \"%s\", "
                                        "Line: %d, PID: %d",
                                        __FILE__, __LINE__, MyProcPid)));
    return stream;
}

// An unknown channel is ignored, so a second call does no harm. An emptied table stays until
// StreamRemoveEntry or an abort destroys it.
void StreamUnsubscribe(uint32_t channel) {
    StreamEntry *stream = StreamLookup(channel);
    if (stream == nullptr)
        return;
    release_stream(stream);
    remove_entry(stream);
    free_last_error("last_error was not sent! (%s, %s)");
}

bool StreamIsFinished(const StreamEntry *stream) { return stream->finished; }

// Being finished keeps a later abort from sending this peer a message. Clearing
// remote_error_raised lets the emit-log hook record this backend's own errors again.
void StreamForgetRaisedError(StreamEntry *stream) {
    stream->finished = true;
    free_last_error(nullptr);
    stream_flags.remote_error_raised = false;
}

void StreamSetCallback(StreamEntry *stream, StreamCallback callback, void *user_data) {
    stream->callback = callback;
    stream->user_data = user_data;
}

void IncrementStreamLevel() { subxact_level++; }

void DecrementStreamLevel() {
    // Going below zero would wrap to 4294967295, and the abort would then skip practically every
    // stream as belonging to an outer level.
    if (subxact_level == 0)
        ereport(FATAL, (errmsg_internal("Failed \"subxact_level != 0\": subxact_level = %u; File: "
                                        "\"%s\", Line: %d, PID: %d",
                                        subxact_level, __FILE__, __LINE__, MyProcPid),
                        errbacktrace()));
    subxact_level--;
}

void ResetStreamLevel() { subxact_level = 0; }

void SetStreamLevel(unsigned level) { subxact_level = level; }

void StreamXactAbortCallback() {
    if (proc_exit_inprogress)
        return;
    // Keeps StreamReceiverImpl from starting a read while the table is being taken apart.
    stream_flags.receiving = true;
    WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] StreamXactAbortCallback: streams: %ld", StreamCount());
    if (streams != nullptr) {
        if (last_error == nullptr) {
            WEFT_TRACE(TRACE_STREAMS,
                       "[%s%s%s] absent last error, sending undetailed ABORT "
                       "command");
            make_default_error();
        }
        HASH_SEQ_STATUS seq;
        hash_seq_init(&seq, streams);
        // Removing the entry the scan stands on is allowed by dynahash.
        for (StreamEntry *s; (s = static_cast<StreamEntry *>(hash_seq_search(&seq))) != nullptr;) {
            // Streams of outer levels survive: with subxact_level 2, a stream of level 1 stays
            // while those of levels 2 and 3 are removed.
            if (s->level < subxact_level)
                continue;
            WEFT_TRACE(TRACE_STREAMS,
                       "[%s%s%s] StreamXactAbortCallback: %u.%u.%u.%u:%u:%u, level = %u, EOT = %d",
                       IP_OCTETS(s->destination.origin_ip), s->destination.origin_port, s->channel,
                       s->level, s->finished);
            // A finished stream's producer has already ended, so there is nobody to stop.
            if (weft_attachment.outgoing != nullptr && !s->finished)
                enqueueUserMessage(abort_message_for(s));
            // The tuple store and buffers live in the subscriber's context,
            // which the abort frees; only the reassembly and answer copies
            // that may live elsewhere are released here.
            s->store = nullptr;
            // A set big_type marks a reassembly buffer, which DispatchBigVectorChunk allocates in
            // DPGMemoryContext and not in the subscriber's context.
            if (TupleBufferHandleInitialized(&s->buffer) && s->big_type != BIG_TYPE_NONE)
                TupleBufferFree(&s->buffer);
            s->buffer = TupleBuffer{};
            if (s->info_answer != nullptr)
                pfree(s->info_answer);
            remove_entry(s);
        }
        destroy_table_if_empty();
        free_last_error(nullptr);
    }
    if (weft_worker_type != SW_WK) {
        // The flush is nonblocking, so the abort does not wait for room in the queue; if it fails,
        // the outgoing side is detached.
        if (!flush_local_queue(true)) {
            WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] ought to detach while flushing local queue");
            StreamDetachOutgoing();
        }
        // Draining discards whatever is in the incoming queue, so it happens only when no
        // outer-level stream could still be owed a message.
        if (streams == nullptr) {
            WEFT_TRACE(TRACE_STREAMS,
                       "[%s%s%s] clearing possible stale messages from shared "
                       "memory message queue");
            safeDrainChannel();
        }
    }
    stream_flags.remote_error_raised = false;
    stream_flags.eos_received = false;
    stream_flags.queue_read_in_progress = false;
    stream_flags.receiving = false;
}

// Only warns: the entries stay in the table, and their peers are told nothing.
void StreamWarnIfSubscribed() {
    if (proc_exit_inprogress)
        return;
    stream_flags.receiving = true;
    if (streams != nullptr) {
        HASH_SEQ_STATUS seq;
        hash_seq_init(&seq, streams);
        for (StreamEntry *s; (s = static_cast<StreamEntry *>(hash_seq_search(&seq))) != nullptr;)
            ereport(WARNING, (errmsg("stream %u.%u.%u.%u:%u:%u (level = %u) left subscribed on "
                                     "commit",
                                     IP_OCTETS(s->destination.origin_ip),
                                     s->destination.origin_port, s->channel, s->level)));
        free_last_error("last_error was not cleared while left subscribed on commit (%s, %s)");
    }
    stream_flags.receiving = false;
}

}  // namespace quillet
