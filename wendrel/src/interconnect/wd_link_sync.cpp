// The generation exchange that starts every connection of a link.  SYNC and
// SYNC_ACK are written and read directly, outside the send queues, with
// sequence number 0.
#include "interconnect/wd_link.hpp"

#include <string.h>

#include "logger/wd_log.hpp"
#include "utils/wd_random.hpp"

namespace {

// The peer's next message, required to be a SYNC (or, in the second stage, a
// SYNC_ACK); NULL (logged with the member's text) otherwise.
wd_wendrel_message *internal__read_expected(wd_link *link, wd_i_stream *stream, bool ack_stage) {
    bool client = link->member->is_client;
    // The read goes through the link's own receive context, which the caller resets for each new
    // connection and the running read loop uses after the exchange.
    wd_wendrel_message *message = wd_wendrel_message_read(stream, &link->rctx);
    if (!message) {
        if (ack_stage)
            wd_log_error(client ? "%s failed to read server synchronization ACK message"
                                : "%s failed to read client synchronization ACK message",
                         link->tag);
        else
            wd_log_error(client ? "%s failed to read server synchronization message"
                                : "%s failed to read client synchronization message",
                         link->tag);
        return nullptr;
    }
    // Both ends send in the same order, so a type of the wrong stage fails the connection rather
    // than being skipped. A match passes to the caller, who must destroy it.
    uint32_t expected = ack_stage ? WD_WENDREL_MESSAGE_TYPE_SYNC_ACK : WD_WENDREL_MESSAGE_TYPE_SYNC;
    if (message->message_type == expected)
        return message;
    if (ack_stage)
        wd_log_error(client ? "%s failed to read server synchronization ACK message, unexpected "
                              "message type"
                            : "%s failed to read client synchronization ACK message, unexpected "
                              "message type",
                     link->tag);
    else
        wd_log_error(client ? "%s failed to read server synchronization message, unexpected "
                              "message (type = %i) received"
                            : "%s failed to read client synchronization message, unexpected "
                              "message (type = %i) received",
                     link->tag, (int)message->message_type);
    wd_wendrel_message_destroy(message);
    return nullptr;
}

}  // namespace

// Runs on the read coroutine while the state is synchronising, which keeps the write coroutine
// parked and the stream free for these direct writes. Both ends run the same steps: each writes
// its SYNC before reading the peer's, so neither waits for the other to begin. On false the caller
// closes the connection.
bool wd_link_synchronise(wd_link *link, wd_i_stream *stream) {
    bool client = link->member->is_client;
    // An end that dropped its connection because the peer acknowledged
    // nothing starts over: a fresh generation makes both ends reset.
    if (link->overflowed.load()) {
        // Each end renews only the generation it owns. The flag is also raised when the lost
        // timeout ends the link's sessions.
        uint8_t *own = client ? link->client_generation : link->server_generation;
        if (!wd_strong_random(own, WD_WENDREL_GENERATION_SIZE))
            return false;
        // Cleared only once the new generation is in place, so a failed draw is tried again on the
        // next connection. Left set, it would make the write coroutine drop the link as soon as it
        // runs.
        link->overflowed.store(false);
    }
    wd_wendrel_message *sync = wd_wendrel_message_create_sync(
        link->last_accepted_seqn, link->client_generation, link->server_generation);
    if (!sync) {
        wd_log_error(client ? "%s failed to create client synchronization message, out of memory"
                            : "%s failed to create server synchronization message, out of memory",
                     link->tag);
        return false;
    }
    bool written = wd_wendrel_message_write(stream, sync);
    wd_wendrel_message_destroy(sync);
    if (!written) {
        wd_log_error(client ? "%s failed to write client synchronization message"
                            : "%s failed to write server synchronization message",
                     link->tag);
        return false;
    }
    wd_wendrel_message *peer = internal__read_expected(link, stream, false);
    if (!peer)
        return false;
    // The payload is the peer's: anything but two generations is garbage.
    if (wd_buffer_get_size(peer->payload) != 2 * WD_WENDREL_GENERATION_SIZE) {
        wd_log_error("%s synchronization message of %zu bytes, expected %zu", link->tag,
                     wd_buffer_get_size(peer->payload), 2 * WD_WENDREL_GENERATION_SIZE);
        wd_wendrel_message_destroy(peer);
        return false;
    }
    // Copied out because the payload goes with the message, while both halves are needed below.
    // The client's generation comes first, the server's second, whichever end sent them.
    uint8_t peer_client[WD_WENDREL_GENERATION_SIZE], peer_server[WD_WENDREL_GENERATION_SIZE];
    const char *data = wd_buffer_get_data(peer->payload);
    memcpy(peer_client, data, WD_WENDREL_GENERATION_SIZE);
    memcpy(peer_server, data + WD_WENDREL_GENERATION_SIZE, WD_WENDREL_GENERATION_SIZE);
    wd_wendrel_message_destroy(peer);

    // Decided before the copy below: once the peer's half is stored here, a changed peer
    // generation could no longer be told from the old one.
    bool resume = wd_link_sync_resumes(client, link->client_generation, link->server_generation,
                                       peer_client, peer_server);
    // Each end takes over only the half the other owns. A client holding (A, B) that meets a
    // server holding (A, C) stores C, and both then hold (A, C).
    if (client)
        memcpy(link->server_generation, peer_server, WD_WENDREL_GENERATION_SIZE);
    else
        memcpy(link->client_generation, peer_client, WD_WENDREL_GENERATION_SIZE);
    if (resume)
        wd_link_resume(link);
    else
        wd_link_reset(link);

    wd_wendrel_message *sync_ack = wd_wendrel_message_create_sync_ack();
    if (!sync_ack)
        return false;
    written = wd_wendrel_message_write(stream, sync_ack);
    wd_wendrel_message_destroy(sync_ack);
    if (!written) {
        wd_log_error(client ? "%s failed to write client synchronization ACK message"
                            : "%s failed to write server synchronization ACK message",
                     link->tag);
        return false;
    }
    // The peer sends this only after its own resume or reset, so numbered messages start once both
    // ends have settled.
    wd_wendrel_message *peer_ack = internal__read_expected(link, stream, true);
    if (!peer_ack)
        return false;
    wd_wendrel_message_destroy(peer_ack);
    return true;
}
