// The interconnect client: connection set-up (state 0), authentication
// (state 1) and the dispatch of what the server sends.  Synchronisation,
// sending and the reconnection loop are the link's.
#include "interconnect/wd_wendrel_client.hpp"

#include <atomic>
#include <new>
#include <stdio.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "interconnect/wd_channel.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "interconnect/wd_p2p_auth.hpp"
#include "interconnect/wd_p2p_auth_methods.hpp"
#include "interconnect/wd_p2p_token.hpp"
#include "interconnect/wd_wendrel_startup.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "netid/wd_netid.hpp"
#include "services/wd_testpoint.hpp"
#include "stream/wd_coroutine_stream.hpp"
#include "utils/wd_time.hpp"

namespace {

// Gives the link its outgoing side through the callbacks in k_member: one makes an authenticated
// stream, others dispatch received messages, drop the channels and close the connection. The
// client's socket and deadline are set up during the connect and released together in
// internal__drop; the deadline runs on after a successful connect until internal__synchronised
// stops it. What one connection learns for the next attempt is carried in extra_pause and
// cut_short. The retry pause is one value for all clients and is read at the start of each
// attempt.
std::atomic<double> g_retry_seconds{5.0};
// After a failed authentication the next attempt waits this long more.
constexpr double k_auth_failure_pause = 5.0;
// After a disconnection notification.
constexpr double k_disconnect_pause = 10.0;

// Holds for links set up by wd_wendrel_client_create, which passes the client to wd_link_init as
// the owner.
wd_wendrel_client *internal__client(wd_link *link) {
    return static_cast<wd_wendrel_client *>(link->owner);
}

bool internal__fill_testpoint(wd_buffer *payload, void *argument) {
    auto *client = static_cast<wd_wendrel_client *>(argument);
    return wd_testpoint_add_uint(payload, "node_id", client->node.id) &&
           wd_testpoint_add_bytes(payload, "client_generation", client->link.client_generation,
                                  WD_WENDREL_GENERATION_SIZE) &&
           wd_testpoint_add_bytes(payload, "server_generation", client->link.server_generation,
                                  WD_WENDREL_GENERATION_SIZE) &&
           wd_testpoint_add_uint(payload, "worker_index", client->worker_index) &&
           wd_testpoint_add_int(payload, "protocol_version", client->link.protocol_version);
}

// The deadline goes first because it was started on this socket and must not act on it once freed;
// the stream goes before the socket it was built on. The socket pointer is cleared, so a second
// call with a null stream finds nothing left to free. The stream pointer belongs to the caller,
// who must not use it again.
void internal__drop(wd_wendrel_client *client, wd_i_stream *stream) {
    wd_conn_deadline_stop(&client->deadline);
    if (stream)
        wd_delete(stream);
    if (client->socket)
        wd_io_free(client->socket);
    client->socket = nullptr;
}

// Sleeps unless cancelled; false when cancelled.
bool internal__pause(double seconds) {
    // No sleep means no look at cancellation either: a pause of zero reports true at once.
    if (seconds <= 0)
        return true;
    wd_coroutine_sleep(seconds);
    return !wd_coroutine_is_canceled();
}

// The ticket for this connection, from this node's address and port to the
// peer's; false when there is none to send (no token, no local port).
bool internal__ticket(const wd_wendrel_client *client, const wd_node_config *me,
                      uint8_t out[WD_P2P_TOKEN_TICKET_SIZE]) {
    // The method must be enabled and the secret loaded; with either missing the start-up message
    // goes out without a ticket.
    if (!(wd_p2p_auth_methods_mask() & WD_P2P_AUTH_TOKEN) || !wd_p2p_token_loaded())
        return false;
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    // The local port is known only from the connected socket, so the ticket can be made only after
    // the connect, and a new connection needs a new one.
    if (getsockname(client->socket->descriptor, reinterpret_cast<sockaddr *>(&local), &length) !=
            0 ||
        local.sin_family != AF_INET)
        return false;
    // The client's port is the one this socket uses, turned to host order, not the node's
    // configured port; the server's is the configured one. The null address is not met on the way
    // from internal__connect, which gives up earlier when this node has no address.
    wd_p2p_ticket_ends ends = {me->id,
                               client->node.id,
                               me->netid ? wd_netid_get_ipv4_address(me->netid) : nullptr,
                               ntohs(local.sin_port),
                               wd_netid_get_ipv4_address(client->node.netid),
                               client->node.port};
    return wd_p2p_token_ticket(&ends, out);
}

// The start-up exchange; the own node's port and index go out (with the
// ticket, under the token), the server's choice comes back and must name
// the node this client stands for.
bool internal__startup(wd_wendrel_client *client, wd_i_stream *stream) {
    const char *tag = client->link.tag;
    wd_wendrel_interconnector *state = wd_wendrel_interconnector_get();
    const wd_node_config *me = state->configuration->my_node;
    // This is the index of the node itself, sent so that the server can tell who calls;
    // client->worker_index is that of the remote node and is what the answer is checked against.
    uint64_t my_index = 0;
    if (!wd_wendrel_interconnector_client_find_worker_index(me, &my_index)) {
        wd_log_error("[wendrel server] failed to find worker index for the client: %u", me->id);
        wd_log_error("%s failed to send client metadata", tag);
        return false;
    }
    static_assert(WD_P2P_TOKEN_TICKET_SIZE == WD_WENDREL_STARTUP_TICKET_SIZE);
    uint8_t ticket[WD_P2P_TOKEN_TICKET_SIZE] = {};
    bool with_ticket = internal__ticket(client, me, ticket);
    // The same port is offered under versions 3 and 2, and the index serves a server that chooses
    // by index. The ticket stands last so that it can be left out by passing a count of 3 instead
    // of 4.
    wd_wendrel_startup_record records[4] = {
        wd_wendrel_startup_record_port(3, me->port),
        wd_wendrel_startup_record_port(2, me->port),
        wd_wendrel_startup_record_index((uint32_t)my_index),
        wd_wendrel_startup_record_ticket(ticket),
    };
    const uint8_t *pointers[4] = {records[0].bytes, records[1].bytes, records[2].bytes,
                                  records[3].bytes};
    if (!wd_wendrel_startup_message_write(stream, pointers, with_ticket ? 4 : 3)) {
        wd_log_error("%s failed to send startup message to server", tag);
        wd_log_error("%s failed to send client metadata", tag);
        return false;
    }
    wd_wendrel_startup_message *answer = wd_wendrel_startup_message_read(stream);
    if (!answer) {
        wd_log_error("%s failed to receive startup message from server", tag);
        return false;
    }
    const uint8_t *record = wd_wendrel_startup_message_find_max_supported(answer);
    bool ok = false;
    // The 0 for a missing record is never stored, since ok stays false on that path.
    uint32_t version = record ? wd_wendrel_startup_record_version(record) : 0;
    if (!record) {
        wd_log_error("%s server doesn't support protocol versions: 1, 2", tag);
    } else if (version >= 2) {
        // From version 2 on the server names itself by port. If this client stands for a node on
        // port 6432, an answer with 6432 is accepted and one with 6433 is refused, so a connection
        // that reached the wrong server ends here.
        uint16_t port = wd_wendrel_startup_record_port_of(record);
        ok = port == client->node.port;
        if (!ok)
            wd_log_error("%s server node port missmatch (client: %u, server: %u)", tag,
                         (unsigned)client->node.port, (unsigned)port);
    } else {
        // Below version 2 the answer names the server by its worker index, which must be the one
        // this client was created with.
        uint32_t index = wd_wendrel_startup_record_index_of(record);
        ok = index == client->worker_index;
        if (!ok)
            wd_log_error("%s server node id missmatch (client: %zu, server: %u)", tag,
                         (size_t)client->worker_index, index);
    }
    // The port or index has been compared by now and version is a copy, so nothing below needs the
    // answer.
    wd_wendrel_startup_message_destroy(answer);
    if (!ok) {
        wd_log_error("%s failed to process server protocol choice", tag);
        return false;
    }
    // Stored only once the server's identity matched; internal__connect hands it on to the
    // authentication.
    client->link.protocol_version = version;
    return true;
}

// On success the stream goes to the link, client->socket stays set and the deadline is still
// running. On each null return after the connect, internal__drop has already released the socket
// and the stream, so the link has nothing to close.
wd_i_stream *internal__connect(wd_link *link) {
    wd_wendrel_client *client = internal__client(link);
    const char *tag = link->tag;
    // The first attempt starts at once. With the default of 5 seconds, the attempt after a failed
    // authentication waits 5 + 5 = 10.
    double pause = client->attempted ? g_retry_seconds.load() + client->extra_pause : 0;
    if (client->cut_short && link->lost_expired)
        pause = 0;
    // The pause and the flag serve one attempt only: they are cleared here, after use, so that
    // this attempt can set them anew.
    client->attempted = true;
    client->extra_pause = 0;
    client->cut_short = false;
    // Every step of the attempt (this pause, the connect, the hand-shake)
    // fits in what is left of a lost link's time: its sessions end on time
    // however the peer fails to answer (see wd_link_expire_if_lost).  The
    // pause goes on to its own end once they have ended.
    for (double until = wd_time_now() + pause;;) {
        double left = until - wd_time_now();
        // If 10 seconds are to be waited and the bound gives 4, the first round sleeps 4 and the
        // next asks for a bound on the remaining 6. The loop ends when a step covers all that is
        // left; with a pause of 0 that is the first round.
        double step = left > 0 ? wd_link_step_bound(link, left) : 0;
        left = until - wd_time_now();  // the bound may have waited for the end
        // The smaller of the two is slept, because time may have passed inside the bound call and
        // the older step could overshoot the end.
        if (!internal__pause(step < left ? step : left))
            return nullptr;
        if (step >= left)
            break;
    }
    // Looked up after the pause, so the attempt works with the configuration in place now and not
    // with the one from before the wait.
    wd_wendrel_interconnector *state = wd_wendrel_interconnector_get();
    const wd_node_config *me = state->configuration ? state->configuration->my_node : nullptr;
    if (!me) {
        wd_log_error("%s failed to connect: this node is not configured", tag);
        return nullptr;
    }
    // A configuration that lists this node's own address and port under
    // another id would make the pooler talk to itself as a peer.
    if (wd_node_config_equals(me, &client->node)) {
        wd_log_error("%s failed to connect: node %u has the address and port of this node", tag,
                     client->node.id);
        return nullptr;
    }
    // A missing netid gives an empty text, which the test below treats like a missing address.
    const char *address = client->node.netid ? wd_netid_get_ipv4_address(client->node.netid) : "";
    if (!address || address[0] == '\0') {
        wd_log_error("%s failed to connect: no IPv4 address for node '%s' is available", tag,
                     client->node.netid ? wd_netid_get_hostname(client->node.netid) : "");
        return nullptr;
    }
    // From this node's own address: the server admits a peer only from an
    // address of a configured node.
    const char *own = me->netid ? wd_netid_get_ipv4_address(me->netid) : "";
    if (!own || own[0] == '\0') {
        wd_log_error("%s failed to connect: no IPv4 address for this node", tag);
        return nullptr;
    }
    // A connect cut short by the end of a lost link's time is tried again
    // at once, then in full.
    double bound = 0;
    do {
        // The bound is asked for anew in each round, since the time left to a lost link shrinks
        // while a connect waits.
        bound = wd_link_step_bound(link, 0);
        client->socket = wd_coroutine_connect_from(own, address, client->node.port, bound);
    } while (!client->socket && bound > 0 && wd_link_lost_remaining(link) == 0 &&
             !wd_coroutine_is_canceled());
    if (!client->socket) {
        wd_log_error("%s failed to connect: connection cannot be established", tag);
        return nullptr;
    }
    wd_link_socket_keepalive(client->socket->descriptor);
    wd_log_info("%s connection established", tag);
    wd_i_stream *stream = wd_coroutine_stream_new(client->socket);
    if (!stream) {
        wd_log_error("%s failed to initialize socket stream", tag);
        // No stream exists yet, so only the socket is released; the deadline has not been started
        // for this connection.
        internal__drop(client, nullptr);
        return nullptr;
    }
    // Bounded up to the end of the synchronisation (see internal__synchronised).
    bound = wd_link_step_bound(link, wd_conn_deadline_seconds());
    // If the full deadline is 10 seconds and the lost link has 3 left, the hand-shake gets 3 and
    // the flag is set. Should it fail after the link's time ran out, the next attempt skips its
    // pause.
    client->cut_short = bound < wd_conn_deadline_seconds();
    // One deadline covers the start-up exchange and the authentication together, so a slow peer
    // gets no fresh allowance at each step.
    wd_conn_deadline_start_within(&client->deadline, client->socket, bound);
    if (!internal__startup(client, stream)) {
        internal__drop(client, stream);
        return nullptr;
    }
    // Authentication begins only after a version is agreed, because the connection description
    // below carries that version.
    link->state.store(WD_CLIENT_STATE_AUTHENTICATING);
    wd_p2p_auth_conn conn = {};
    conn.log_tag = tag;
    conn.socket = client->socket;
    conn.stream = stream;
    conn.protocol_version = link->protocol_version;
    conn.peer_node = &client->node;
    conn.own_node_id = me->id;
    bool authenticated = wd_p2p_auth_client_authenticate(&conn);
    // Authentication may put another socket or stream in the description. Both are taken back
    // before the result is looked at, so that the failure path frees the current objects and not
    // stale pointers.
    client->socket = conn.socket;
    stream = conn.stream;
    if (!authenticated) {
        internal__drop(client, stream);
        client->extra_pause = k_auth_failure_pause;
        // A stop requested while the authentication waited must survive; writing CONNECTING over
        // it would bring the link back to life.
        if (link->state.load() != WD_CLIENT_STATE_STOPPING)
            link->state.store(WD_CLIENT_STATE_CONNECTING);
        return nullptr;
    }
    return stream;
}

// Only shuts the connection down, which ends reads and writes waiting on it. The descriptor and
// the stream stay allocated, as a coroutine may still be using them; internal__close frees them.
void internal__abort(wd_link *link, wd_i_stream *) {
    wd_wendrel_client *client = internal__client(link);
    if (client->socket)
        shutdown(client->socket->descriptor, SHUT_RDWR);
}

void internal__close(wd_link *link, wd_i_stream *stream) {
    internal__drop(internal__client(link), stream);
}

// The deadline started in internal__connect ends here, so it cannot cut a connection that is
// merely idle after the hand-shake.
void internal__synchronised(wd_link *link) {
    wd_wendrel_client *client = internal__client(link);
    wd_conn_deadline_stop(&client->deadline);
    wd_testpoint("interconnector-client-updated", internal__fill_testpoint, client);
}

// Kind and worker index together limit this to channels towards this node; those of other clients
// are left alone.
void internal__reset_channels(wd_link *link) {
    wd_wendrel_interconnector_channel_detach_all(WD_CHANNEL_KIND_CLIENT,
                                                 internal__client(link)->worker_index);
}

// Owns the message and the channel from the lookup. The message is freed directly when there is no
// backend, otherwise by the conversion; the channel is given back on both ways out.
void internal__traffic(wd_wendrel_client *client, wd_wendrel_message *message) {
    const char *tag = client->link.tag;
    // Copied because the log line for a missing channel is written after the message is freed.
    uint64_t id = message->dst_channel_id;
    wd_channel *channel = wd_wendrel_interconnector_channel_lookup_on(id, WD_CHANNEL_KIND_CLIENT,
                                                                      client->worker_index);
    // Loaded once, so the pointer tested is the one notified even if the channel's owner changes
    // in between. A channel without an owner counts as not found.
    wd_channel_owner *backend = channel ? channel->backend_owner.load() : nullptr;
    if (!backend) {
        wd_wendrel_message_destroy(message);
        wd_log_error("%s failed to process postgres traffic, channel (id = %016llx) not found", tag,
                     (unsigned long long)id);
        wd_channel_destroy(channel);
        return;
    }
    // The message is gone after this call whether or not a packet comes back, so neither branch
    // below destroys it.
    wd_postgres_packet *packet = wd_wendrel_message_to_postgres_packet(message);
    if (!packet)
        wd_log_error("%s failed to convert wendrel message into postgres packet, out of memory",
                     tag);
    else if (backend->ops->notify(backend, WD_CHANNEL_EVENT_PACKET, packet) != 0)
        wd_log_error("%s failed to process postgres traffic, failed to pass data to backend", tag);
    wd_channel_destroy(channel);
}

// Takes over the message: each case either destroys it or passes it to a function that takes it. A
// new case must do one of the two, and must read the fields it needs first.
void internal__dispatch(wd_link *link, wd_wendrel_message *message) {
    wd_wendrel_client *client = internal__client(link);
    switch (message->message_type) {
    case WD_WENDREL_MESSAGE_TYPE_DISCONNECT:
        wd_log_info(
            "%s a disconnection notification was received from the server, the connection "
            "will be reestablished after 10 seconds",
            link->tag);
        wd_wendrel_message_destroy(message);
        client->extra_pause = k_disconnect_pause;
        // As after a failed authentication, a stop already requested is not overwritten.
        if (link->state.load() != WD_CLIENT_STATE_STOPPING)
            link->state.store(WD_CLIENT_STATE_CONNECTING);
        return;
    case WD_WENDREL_MESSAGE_TYPE_ACK: wd_wendrel_message_destroy(message); return;
    case WD_WENDREL_MESSAGE_TYPE_CHANNEL_OPEN_RESP:
        // The destination id is this end's channel and the source id is the server's, so they are
        // passed in that order.
        wd_wendrel_interconnector_channel_opened(message->dst_channel_id, message->src_channel_id,
                                                 client->worker_index);
        wd_wendrel_message_destroy(message);
        return;
    case WD_WENDREL_MESSAGE_TYPE_CHANNEL_CLOSE:
        wd_wendrel_interconnector_channel_closed_on(message->dst_channel_id, WD_CHANNEL_KIND_CLIENT,
                                                    client->worker_index);
        wd_wendrel_message_destroy(message);
        return;
    case WD_WENDREL_MESSAGE_TYPE_POSTGRES_TRAFFIC: internal__traffic(client, message); return;
    case WD_WENDREL_MESSAGE_TYPE_CHANNEL_CONSUMED:
        // The message itself is handed over here, so unlike the cases above this one does not
        // destroy it.
        wd_wendrel_interconnector_channel_consumed_on(message, WD_CHANNEL_KIND_CLIENT,
                                                      client->worker_index);
        return;
    default:
        wd_log_error("%s unexpected message received (%i), terminating client", link->tag,
                     (int)message->message_type);
        wd_wendrel_message_destroy(message);
        // Stopped for good: what is sent to this node from now on is refused.
        link->state.store(WD_CLIENT_STATE_STOPPING);
        // The flag is set under the send mutex, so a sender holding it does not see the link close
        // halfway through its work.
        wd_mutex_lock_ex(&link->send_mutex);
        link->closed = true;
        wd_mutex_unlock_ex(&link->send_mutex);
        // Woken after the mutex is released, so that a sleeping writer can see the change at once.
        if (link->write_coroutine)
            wd_coroutine_wakeup(link->write_coroutine);
        return;
    }
}

// The values are positional and must follow the field order of wd_link_member. The states stand as
// running, synchronising, connecting, stopping, that is 3, 2, 0, 4 and not their numeric order.
const wd_link_member k_member = {true,
                                 "[node-%u-cli]",
                                 WD_CLIENT_STATE_RUNNING,
                                 WD_CLIENT_STATE_SYNCHRONISING,
                                 WD_CLIENT_STATE_CONNECTING,
                                 WD_CLIENT_STATE_STOPPING,
                                 "client-read",
                                 "client-write",
                                 internal__connect,
                                 internal__abort,
                                 internal__close,
                                 internal__dispatch,
                                 internal__reset_channels,
                                 internal__synchronised};

}  // namespace

// Takes effect at the next attempt; a pause already under way keeps its length.
void wd_wendrel_client_set_retry_seconds(double seconds) { g_retry_seconds.store(seconds); }

// Returns null on failure, with the steps already done undone in reverse order. The memory comes
// from wd_calloc and the object from placement new, so the destructor and wd_free are called
// separately.
wd_wendrel_client *wd_wendrel_client_create(uint64_t worker_index, const wd_node_config *node) {
    wd_log_debug("creating client for node id = %u (me = %i, rw = %i)", node->id, (int)node->is_me,
                 (int)(node->role == WD_NODE_ROLE_RW));
    void *memory = wd_calloc(sizeof(wd_wendrel_client));
    if (!memory) {
        wd_log_error("[node-%u-cli] failed to start client, (2.1) out of memory", node->id);
        return nullptr;
    }
    auto *client = new (memory) wd_wendrel_client();
    client->worker_index = worker_index;
    // This also makes link.tag usable, which is why the messages up to here build the name from
    // the node id. After a failure the link is not deinitialised.
    if (!wd_link_init(&client->link, &k_member, client, node->id)) {
        wd_log_error(
            "[node-%u-cli] failed to generate client generation, something wrong with "
            "random number generator",
            node->id);
        client->~wd_wendrel_client();
        wd_free(memory);
        return nullptr;
    }
    // The client keeps its own copy, so it does not depend on the caller's node staying alive.
    if (!wd_node_config_copy(&client->node, node)) {
        wd_log_error("%s failed to start client, (3) out of memory", client->link.tag);
        wd_link_deinit(&client->link);
        client->~wd_wendrel_client();
        wd_free(memory);
        return nullptr;
    }
    // Started last, because the coroutines work with the node and the worker index filled in
    // above.
    if (!wd_link_start(&client->link)) {
        wd_log_error("%s failed to create read coroutine", client->link.tag);
        wd_node_config_deinit(&client->node);
        wd_link_deinit(&client->link);
        client->~wd_wendrel_client();
        wd_free(memory);
        return nullptr;
    }
    wd_testpoint("interconnector-client-created", internal__fill_testpoint, client);
    return client;
}

// The coroutines are stopped first, so that nothing uses the channels, stream or socket while they
// are taken down. The testpoint comes before the link and the node are released because it reports
// their fields.
void wd_wendrel_client_destroy(wd_wendrel_client *client) {
    wd_link_stop(&client->link);
    wd_wendrel_interconnector_channel_detach_all(WD_CHANNEL_KIND_CLIENT, client->worker_index);
    wd_testpoint("interconnector-client-destroyed", internal__fill_testpoint, client);
    internal__drop(client, client->link.stream);
    // The stream has just been freed; clearing the pointer keeps the link from holding a dangling
    // one when it is deinitialised.
    client->link.stream = nullptr;
    wd_link_deinit(&client->link);
    wd_node_config_deinit(&client->node);
    client->~wd_wendrel_client();
    wd_free(client);
}
