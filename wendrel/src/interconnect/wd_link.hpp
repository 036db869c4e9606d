// The link: what both ends of an interconnect connection (the client of a
// remote node and the server worker serving that node) run on top of the
// wire protocol.  Every message gets a sequence number and carries the
// highest one its sender accepted; written messages are kept until the peer
// acknowledges them; after each new connection a generation exchange decides
// whether the two ends resume (resending what may have been lost) or start
// over (dropping every channel of the link).
//
// A link outlives its TCP connections.  Producers on any thread only queue
// (wd_link_queue); everything else runs in the link's two coroutines on one
// thread, which switch only at their own yields and so need no lock.
#pragma once

#include <atomic>
#include <ev.h>
#include <stdint.h>

#include "collections/wd_list.hpp"
#include "coroutines/wd_mutex.hpp"
#include "interconnect/wd_wendrel_message.hpp"
#include "interconnect/wd_wendrel_message_io.hpp"

struct wd_coroutine;
class wd_i_stream;
struct wd_link;

// What differs between the two members of the family, and the member's own
// connection handling.
struct wd_link_member {
    bool is_client;
    const char *tag_format;  // "[node-%u-cli]" / "[node-%u-srv]"
    uint32_t state_running;
    uint32_t state_synchronising;
    uint32_t state_lost;  // after a lost connection: connecting / disconnected
    uint32_t state_stopping;
    const char *read_name;
    const char *write_name;
    // A new connection (the client opens it, the server worker is handed
    // one), or NULL to try again; may park the read coroutine.
    wd_i_stream *(*connect)(wd_link *link);
    // Makes every pending operation on the stream fail (both coroutines may
    // be parked in one); the stream stays valid until `close`.
    void (*abort)(wd_link *link, wd_i_stream *stream);
    void (*close)(wd_link *link, wd_i_stream *stream);
    // An accepted message (ownership passes).
    void (*dispatch)(wd_link *link, wd_wendrel_message *message);
    // Drops every channel of the link's kind and worker index.
    void (*reset_channels)(wd_link *link);
    // A connection has been synchronised and the link runs; may be NULL.
    void (*synchronised)(wd_link *link);
};

// A peer that acknowledges nothing cannot make a link keep more messages
// than this; it is dropped instead (see wd_link_queue).
constexpr uint64_t WD_LINK_DEFAULT_MAX_PENDING = 1 << 20;
// Accepted messages after which an explicit acknowledgement is queued.
constexpr uint32_t WD_LINK_ACK_EVERY = 64;

struct wd_link {
    const wd_link_member *member;
    void *owner;   // the member's record
    char tag[32];  // the log tag
    uint8_t client_generation[WD_WENDREL_GENERATION_SIZE];
    uint8_t server_generation[WD_WENDREL_GENERATION_SIZE];
    uint32_t protocol_version;

    // Under send_mutex.
    wd_mutex send_mutex;
    uint64_t next_seqn;
    wd_list send_queues[2];
    wd_list *current_queue;
    wd_coroutine *write_waker;  // the write coroutine while it runs
    bool closed;                // the coroutines have ended: sends are refused

    // The link's coroutines only.
    wd_list resend;
    wd_list unacknowledged;
    uint64_t last_accepted_seqn;
    uint32_t accepted_count;
    uint64_t highest_written_seqn;  // since the last reset
    wd_wendrel_message_rctx rctx;
    wd_i_stream *stream;  // the current connection, owned by the read coroutine
    wd_coroutine *read_coroutine;
    wd_coroutine *write_coroutine;
    bool read_running;
    bool write_running;
    bool writer_idle;  // the write coroutine is parked outside any stream operation

    // Read by producers for the bound on kept messages.
    std::atomic<uint64_t> acked_seqn;
    uint64_t max_pending;
    std::atomic<bool> overflowed;
    std::atomic<uint32_t> state;
    std::atomic<bool> ran;  // a connection has reached the running state once

    // The read coroutine only: when the running connection was lost (0 while
    // it runs), and whether that loss has already ended the link's channels.
    double lost_at;
    bool lost_expired;

    // Liveness of the running connection (wd_link_liveness.hpp), on the
    // link's thread only: its timer, when the peer was last heard from, and
    // the unnumbered messages the write coroutine owes.
    ev_timer liveness_timer;
    struct ev_loop *liveness_loop;  // non-null while the timer is armed
    double last_heard;
    uint64_t heard_bytes;  // rctx.received when last_heard was last moved
    double last_message;   // when the last whole message came
    double last_tick;      // when the liveness timer last ran
    bool ping_due;
    bool pong_due;
};

// How long a link may stay lost before its channels end, from
// wendrel.p2p_peer_lost_timeout (0: never, as in unit tests without settings).
double wd_link_lost_timeout();
// Seconds until the lost link's channels are due to end; negative when no
// end is pending (the link runs, never ran, or has already ended them).
double wd_link_lost_remaining(const wd_link *link);
// How long the next step of a reconnection (a pause, a connect, a
// hand-shake) may take: `bound`, cut to what is left before a lost link's
// channels end, so that no step makes them end late.  With that time out,
// it ends them (on the link's read coroutine) and the step gets its whole
// bound.  0 (only when `bound` is 0 and no end is pending): no bound.
double wd_link_step_bound(wd_link *link, double bound);
// Ends the channels of a link lost for longer than the timeout, once per
// loss: the sessions its peer opened here end (their transactions roll
// back) and this node's clients served through it get their error.  The
// link takes a fresh generation, so a peer that comes back starts over too.
void wd_link_expire_if_lost(wd_link *link);
// TCP keepalive on a link's socket, a few probes within a third of the
// timeout, so that a peer that vanished without a FIN is found lost.
void wd_link_socket_keepalive(int descriptor);

// Makes the link's own generation.  False (nothing to free) when out of memory
// or without random bytes.
bool wd_link_init(wd_link *link, const wd_link_member *member, void *owner, uint32_t node_id);
// Frees every message the link still holds; its coroutines must have ended.
void wd_link_deinit(wd_link *link);

// Numbers the message (the producer filled type, channel ids and ack) and
// queues it for the write coroutine.  The message is always taken; false
// when the link no longer runs or its peer has left too many messages
// unacknowledged (then the connection is dropped and the link starts over).
bool wd_link_queue(wd_link *link, wd_wendrel_message *message);
// Queues an explicit acknowledgement and clears the accepted count.
void wd_link_send_ack(wd_link *link);

enum wd_link_receive_result {
    WD_LINK_RECEIVE_DISPATCH,  // accepted: the caller dispatches it
    WD_LINK_RECEIVE_DROPPED,   // a duplicate, destroyed
    WD_LINK_RECEIVE_FAULT,     // the peer broke the sequence: destroyed, drop the connection
};
// The sequencing and acknowledgement of one message read in the running state.
wd_link_receive_result wd_link_receive(wd_link *link, wd_wendrel_message *message);

// Whether the generations compared after a new connection let the link
// resume; otherwise it resets.
bool wd_link_sync_resumes(bool is_client, const uint8_t *own_client, const uint8_t *own_server,
                          const uint8_t *peer_client, const uint8_t *peer_server);
// Drops the link's channels and messages and restarts both numberings.
void wd_link_reset(wd_link *link);
// Puts every message not known to be accepted back in front of the send
// queue, in sequence order.
void wd_link_resume(wd_link *link);
// The generation exchange on a fresh connection; false is a lost connection.
bool wd_link_synchronise(wd_link *link, wd_i_stream *stream);

// Starts both coroutines on the calling thread (the interconnector's).
bool wd_link_start(wd_link *link);
// Stops both coroutines and waits until they have ended (on the same thread).
void wd_link_stop(wd_link *link);
// The write coroutine's sending half, exposed for the tests: false when a
// write failed (the failed messages are in the resend list).
bool wd_link_write_resend(wd_link *link, wd_i_stream *stream);
bool wd_link_write_queue(wd_link *link, wd_i_stream *stream, wd_list *taken);
