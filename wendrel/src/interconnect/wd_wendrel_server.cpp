// The interconnect server's main coroutine (listen, accept, hand over) and
// the server workers' connection handling and dispatch.  Synchronisation,
// sending and the connection loop are the link's.
#include "interconnect/wd_wendrel_server.hpp"

#include <atomic>
#include <new>
#include <stdio.h>
#include <errno.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "cluster/wd_cluster_config.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "interconnect/wd_channel.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "interconnect/wd_p2p_auth.hpp"
#include "interconnect/wd_p2p_token.hpp"
#include "interconnect/wd_wendrel_startup.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "netid/wd_netid.hpp"
#include "services/wd_testpoint.hpp"
#include "stream/wd_coroutine_stream.hpp"
#include "utils/wd_string.hpp"
#include "utils/wd_time.hpp"
#include "varcache/wd_varcache.hpp"

namespace {

std::atomic<uint32_t> g_listen_attempts{8};
std::atomic<double> g_listen_first_delay{1.618};
constexpr double k_listen_growth = 1.618;
constexpr int k_listen_backlog = 10;
// Hand-shakes under way at once: one per node is the rule, and a few spare
// cover reconnections that race the loss of the old connection.  Strangers
// need the hard bound below at eight node addresses to fill them all.
constexpr uint32_t k_max_handshakes = 64;
// Of those, at most this many from one address: strangers at one address
// (any local user can send from a node's) never fill every slot, so a real
// peer at another address always gets in.  A newcomer from an address that
// holds them all takes the place of the oldest one not yet proven, so
// strangers at a node's own address cannot keep that node out either.
constexpr uint32_t k_max_handshakes_per_address = 4;
// A real peer writes its start-up message as soon as it has connected, but
// a loaded host may run it a little later: a connection accepted less than
// this long ago is not yet taken for silent.  Newcomers meanwhile are let in
// beside it; only at the hard bound does the oldest unread one give way.
constexpr double k_startup_grace_seconds = 1.0;
constexpr uint32_t k_max_handshakes_per_address_hard = 2 * k_max_handshakes_per_address;
// A real peer's start-up follows its connect at once, but its host may run
// it a moment after the server took a burst of strangers from the backlog:
// an unread connection younger than this keeps its place at the hard bound,
// and newcomers get in beside it up to the burst bound.
constexpr double k_first_write_seconds = 0.25;
constexpr uint32_t k_max_handshakes_per_address_burst = 2 * k_max_handshakes_per_address_hard;
// A real peer sends its start-up message and proves itself within a few
// round trips: everything before the proof is bounded by this, so a
// connection that knows no secret gives its slot back long before the
// link's own deadline, and never reaches a worker.
constexpr double k_proof_seconds = 3.0;
// A real node writes its start-up message as soon as its connect completes:
// an accepted connection that has sent nothing in this long is a stranger's.
constexpr double k_unread_seconds = k_proof_seconds;
// Unread connections hold a descriptor each: at most this many, and never
// more than an eighth of the descriptors the process may open.  A quarter of
// them from one address, so strangers at one node's address never push out
// the connections of another.  A node's own connection gives way only when
// a quarter's worth of newcomers from its address came before its first
// bytes.
constexpr uint32_t k_max_unread = 1024;
constexpr uint32_t k_min_unread = 16;

wd_wendrel_server_worker *internal__worker(wd_link *link) {
    return static_cast<wd_wendrel_server_worker *>(link->owner);
}

bool internal__fill_testpoint(wd_buffer *payload, void *argument) {
    auto *worker = static_cast<wd_wendrel_server_worker *>(argument);
    return wd_testpoint_add_bytes(payload, "client_generation", worker->link.client_generation,
                                  WD_WENDREL_GENERATION_SIZE) &&
           wd_testpoint_add_bytes(payload, "server_generation", worker->link.server_generation,
                                  WD_WENDREL_GENERATION_SIZE) &&
           wd_testpoint_add_uint(payload, "worker_index", worker->worker_index) &&
           wd_testpoint_add_int(payload, "protocol_version", worker->link.protocol_version);
}

void internal__close_pair(wd_io *socket, wd_i_stream *stream) {
    if (stream)
        wd_delete(stream);
    if (socket)
        wd_io_free(socket);
}

// The dotted address of an accepted connection's peer.
void internal__peer_text(const wd_io *socket, char *buffer, size_t size) {
    wd_sockaddr_to_text(buffer, size,
                        reinterpret_cast<const sockaddr *>(&socket->peer_address->address), false);
}

void internal__unread_bounds(wd_unread_conns *set) {
    uint32_t bound = k_max_unread;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur / 8 < bound)
        bound = static_cast<uint32_t>(files.rlim_cur / 8);
    if (bound < k_min_unread)
        bound = k_min_unread;
    wd_unread_conns_init(set, bound / 4, bound);
}

// ---- the worker's connections -------------------------------------------

wd_i_stream *internal__worker_connect(wd_link *link) {
    wd_wendrel_server_worker *worker = internal__worker(link);
    if (!worker->pending_stream)
        wd_log_warning("%s client unexpectedly disconnected, waiting for resuming connection",
                       link->tag);
    while (!worker->pending_stream) {
        if (wd_coroutine_is_canceled() || link->state.load() == WD_WORKER_STATE_TERMINATING)
            return nullptr;
        // A lost peer's channels end on time even if it never calls back.
        double remaining = wd_link_lost_remaining(link);
        if (remaining == 0)
            return nullptr;
        if (remaining > 0) {
            wd_coroutine_sleep(remaining);
            continue;
        }
        wd_scheduler_set_current_state(WD_COROUTINE_INACTIVE);
        wd_coroutine_yield();
    }
    wd_i_stream *stream = worker->pending_stream;
    worker->socket = worker->pending_socket;
    if (worker->socket)
        wd_link_socket_keepalive(worker->socket->descriptor);
    worker->pending_stream = nullptr;
    worker->pending_socket = nullptr;
    uint32_t state = WD_WORKER_STATE_DISCONNECTED;
    link->state.compare_exchange_strong(state, WD_WORKER_STATE_AUTHENTICATING);
    // Proven by the hand-shake that handed it over: what is left is the
    // synchronisation, under the link's own deadline and within what is
    // left of a lost link's time.
    wd_conn_deadline_start_within(&worker->deadline, worker->socket,
                                  wd_link_step_bound(link, wd_conn_deadline_seconds()));
    return stream;
}

void internal__worker_abort(wd_link *link, wd_i_stream *) {
    wd_wendrel_server_worker *worker = internal__worker(link);
    if (worker->socket)
        shutdown(worker->socket->descriptor, SHUT_RDWR);
}

void internal__worker_close(wd_link *link, wd_i_stream *stream) {
    wd_wendrel_server_worker *worker = internal__worker(link);
    wd_conn_deadline_stop(&worker->deadline);
    internal__close_pair(worker->socket, stream);
    worker->socket = nullptr;
    wd_wendrel_message_rctx_reset(&link->rctx);
}

void internal__worker_synchronised(wd_link *link) {
    wd_wendrel_server_worker *worker = internal__worker(link);
    wd_conn_deadline_stop(&worker->deadline);
    wd_testpoint("interconnector-server-updated", internal__fill_testpoint, worker);
}

void internal__worker_reset_channels(wd_link *link) {
    wd_wendrel_interconnector_channel_detach_all(WD_CHANNEL_KIND_SERVER,
                                                 internal__worker(link)->worker_index);
}

// Ends the worker from inside its own read coroutine; the server's main
// coroutine frees it once both coroutines have ended.
void internal__terminate_from_inside(wd_link *link) {
    link->state.store(WD_WORKER_STATE_TERMINATING);
    wd_mutex_lock_ex(&link->send_mutex);
    link->closed = true;
    wd_mutex_unlock_ex(&link->send_mutex);
    if (link->write_coroutine)
        wd_coroutine_wakeup(link->write_coroutine);
}

// "user\0database\0"; false (logged) when either is missing.
bool internal__parse_open(const char *tag, const wd_wendrel_message *message, const char **user,
                          const char **database) {
    const char *data = wd_buffer_get_data(message->payload);
    size_t size = wd_buffer_get_size(message->payload);
    const char *end = static_cast<const char *>(memchr(data, '\0', size));
    if (!end) {
        wd_log_error("%s failed to open channel, failed to parse user name from request message",
                     tag);
        return false;
    }
    size_t rest = size - (size_t)(end + 1 - data);
    if (rest == 0 || !memchr(end + 1, '\0', rest)) {
        wd_log_error(
            "%s failed to open channel, failed to parse database name from request message", tag);
        return false;
    }
    *user = data;
    *database = end + 1;
    return true;
}

// An open this node does not serve is answered naming no channel, so the
// peer's session fails at once instead of waiting out its timeout.
void internal__refuse_open(wd_wendrel_server_worker *worker, uint64_t peer_id) {
    if (peer_id == 0 || peer_id == WD_WENDREL_NO_CHANNEL)
        return;
    wd_wendrel_message *response = wd_wendrel_message_create_channel_open_resp();
    if (!response)
        return;
    response->src_channel_id = WD_WENDREL_NO_CHANNEL;
    response->dst_channel_id = peer_id;
    response->ack = 0;
    (void)wd_link_queue(&worker->link, response);
}

void internal__open_channel(wd_wendrel_server_worker *worker, wd_wendrel_message *message) {
    const char *tag = worker->link.tag;
    const char *user = nullptr, *database = nullptr;
    if (!internal__parse_open(tag, message, &user, &database)) {
        internal__refuse_open(worker, message->src_channel_id);
    } else {
        wd_channel_open_server_params params = {worker->worker_index, message->src_channel_id, user,
                                                database};
        uint64_t id = 0;
        if (!wd_wendrel_interconnector_channel_open_server(&params, &id)) {
            wd_log_error("%s failed to open channel", tag);
            internal__refuse_open(worker, message->src_channel_id);
        } else {
            wd_wendrel_message *response = wd_wendrel_message_create_channel_open_resp();
            if (!response || !wd_wendrel_interconnector_send(id, response)) {
                wd_log_error("%s failed to open channel, cannot send response message", tag);
                wd_wendrel_interconnector_channel_close(id);
            }
        }
    }
    wd_wendrel_message_destroy(message);
}

// Types 8, 9, 11 and 14 go to the remote frontend of a channel of this link
// only.
void internal__to_frontend(wd_wendrel_server_worker *worker, wd_wendrel_message *message) {
    const char *tag = worker->link.tag;
    bool same_parameters = message->message_type == WD_WENDREL_MESSAGE_TYPE_NEW_CLIENT;
    bool new_client = same_parameters ||
                      message->message_type == WD_WENDREL_MESSAGE_TYPE_VARCACHE_SYNC_NEW_CLIENT;
    bool varcache = new_client || message->message_type == WD_WENDREL_MESSAGE_TYPE_VARCACHE_SYNC;
    uint64_t id = message->dst_channel_id;
    wd_channel *channel = wd_wendrel_interconnector_channel_lookup_on(id, WD_CHANNEL_KIND_SERVER,
                                                                      worker->worker_index);
    wd_channel_owner *frontend = channel ? channel->frontend_owner.load() : nullptr;
    if (!frontend) {
        if (varcache)
            wd_log_error("%s failed to synchronize varcache, channel (id = %016llx) not found", tag,
                         (unsigned long long)id);
        else
            wd_log_error("%s failed to process postgres traffic, channel (id = %016llx) not found",
                         tag, (unsigned long long)id);
        wd_wendrel_message_destroy(message);
        wd_channel_destroy(channel);
        return;
    }
    if (same_parameters) {
        if (frontend->ops->notify(frontend, WD_CHANNEL_EVENT_NEW_CLIENT, nullptr) != 0)
            wd_log_error(
                "%s failed to synchronize varcache, failed to pass a new client to "
                "frontend",
                tag);
        wd_wendrel_message_destroy(message);
    } else if (varcache) {
        wd_varcache *cache = wd_varcache_new();
        if (!cache) {
            wd_log_error("%s failed to synchronize varcache, out of memory", tag);
        } else if (!wd_varcache_deserialize(cache, message->payload)) {
            wd_varcache_delete(cache);
            wd_log_error(
                "%s failed to synchronize varcache, failed to deserialize received message", tag);
        } else if (frontend->ops->notify(frontend,
                                         new_client ? WD_CHANNEL_EVENT_VARCACHE_NEW_CLIENT
                                                    : WD_CHANNEL_EVENT_VARCACHE,
                                         cache) != 0) {
            wd_log_error("%s failed to synchronize varcache, failed to set varcache to frontend",
                         tag);
        }
        wd_wendrel_message_destroy(message);
    } else {
        wd_postgres_packet *packet = wd_wendrel_message_to_postgres_packet(message);
        if (!packet)
            wd_log_error("%s failed to convert wendrel message into postgres packet, out of memory",
                         tag);
        else if (frontend->ops->notify(frontend, WD_CHANNEL_EVENT_PACKET, packet) != 0)
            wd_log_error("%s failed to process postgres traffic, failed to pass data to frontend",
                         tag);
    }
    wd_channel_destroy(channel);
}

void internal__worker_dispatch(wd_link *link, wd_wendrel_message *message) {
    wd_wendrel_server_worker *worker = internal__worker(link);
    switch (message->message_type) {
    case WD_WENDREL_MESSAGE_TYPE_DISCONNECT:
        wd_log_info("%s a disconnection notification was received from the client", link->tag);
        wd_wendrel_message_destroy(message);
        internal__terminate_from_inside(link);
        return;
    case WD_WENDREL_MESSAGE_TYPE_ACK: wd_wendrel_message_destroy(message); return;
    case WD_WENDREL_MESSAGE_TYPE_CHANNEL_OPEN_REQ: internal__open_channel(worker, message); return;
    case WD_WENDREL_MESSAGE_TYPE_CHANNEL_CLOSE:
        wd_wendrel_interconnector_channel_closed_on(message->dst_channel_id, WD_CHANNEL_KIND_SERVER,
                                                    worker->worker_index);
        wd_wendrel_message_destroy(message);
        return;
    case WD_WENDREL_MESSAGE_TYPE_POSTGRES_TRAFFIC:
    case WD_WENDREL_MESSAGE_TYPE_VARCACHE_SYNC:
    case WD_WENDREL_MESSAGE_TYPE_VARCACHE_SYNC_NEW_CLIENT:
    case WD_WENDREL_MESSAGE_TYPE_NEW_CLIENT: internal__to_frontend(worker, message); return;
    case WD_WENDREL_MESSAGE_TYPE_CHANNEL_CONSUMED:
        wd_wendrel_interconnector_channel_consumed_on(message, WD_CHANNEL_KIND_SERVER,
                                                      worker->worker_index);
        return;
    default:
        wd_log_error("%s unexpected message received (%i), terminating server worker", link->tag,
                     (int)message->message_type);
        wd_wendrel_message_destroy(message);
        internal__terminate_from_inside(link);
        return;
    }
}

const wd_link_member k_member = {false,
                                 "[node-%u-srv]",
                                 WD_WORKER_STATE_RUNNING,
                                 WD_WORKER_STATE_SYNCHRONISING,
                                 WD_WORKER_STATE_DISCONNECTED,
                                 WD_WORKER_STATE_TERMINATING,
                                 "server-worker-read",
                                 "server-worker-write",
                                 internal__worker_connect,
                                 internal__worker_abort,
                                 internal__worker_close,
                                 internal__worker_dispatch,
                                 internal__worker_reset_channels,
                                 internal__worker_synchronised};

void internal__worker_free(wd_wendrel_server_worker *worker) {
    internal__close_pair(worker->pending_socket, worker->pending_stream);
    wd_link_deinit(&worker->link);
    worker->~wd_wendrel_server_worker();
    wd_free(worker);
}

// ---- accepting --------------------------------------------------------------

struct internal__accepted {
    wd_io *socket;
    wd_i_stream *stream;
    char peer[128];
    uint64_t worker_index;
    uint32_t version;
    uint32_t method;  // the one that proved the peer
    bool vouched;     // its start-up message carried a valid ticket
};

uint16_t internal__port_of(const sockaddr_storage *address) {
    if (address->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
    if (address->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
    return 0;
}

// Whether the ticket has vouched for a connection before; if not, it is
// spent now.
bool internal__ticket_spent(wd_wendrel_server *server, const uint8_t *ticket) {
    for (const auto &spent : server->spent_tickets)
        if (memcmp(spent, ticket, sizeof spent) == 0)
            return true;
    uint32_t at = server->spent_tickets_next++ % WD_WENDREL_SERVER_SPENT_TICKETS;
    memcpy(server->spent_tickets[at], ticket, sizeof server->spent_tickets[at]);
    return false;
}

// Whether the start-up message carried the ticket of the node it claims, made
// for this very connection, and never seen before: a ticket seen on the way
// and sent again from the same address and port vouches for nothing.
bool internal__ticket_valid(wd_wendrel_server *server, const internal__accepted *accepted,
                            const wd_wendrel_startup_message *message) {
    const wd_cluster_config *config = wd_wendrel_interconnector_get()->configuration;
    const uint8_t *ticket = wd_wendrel_startup_message_find_ticket(message);
    if (!ticket || !config->my_node || !accepted->socket->peer_address)
        return false;
    wd_p2p_ticket_ends ends = {config->nodes[accepted->worker_index].id,
                               config->my_node->id,
                               accepted->peer,
                               internal__port_of(&accepted->socket->peer_address->address),
                               server->address,
                               server->port};
    if (!wd_p2p_token_ticket_valid(&ends, ticket))
        return false;
    if (!internal__ticket_spent(server, ticket))
        return true;
    wd_log_warning(
        "[wendrel server] connection from '%s': its start-up ticket was used before, not "
        "vouched for",
        accepted->peer);
    return false;
}

// The protocol details; on failure logged and the connection left to the caller.
bool internal__handshake(wd_wendrel_server *server, internal__accepted *accepted) {
    wd_wendrel_startup_message *message = wd_wendrel_startup_message_read(accepted->stream);
    if (!message) {
        wd_log_error(
            "[wendrel server] failed to accept new connection, failed to read client startup "
            "message");
        return false;
    }
    const uint8_t *record = wd_wendrel_startup_message_find_max_supported(message);
    if (!record) {
        wd_log_error(
            "[wendrel server] failed to accept new connection, client protocol version not "
            "supported");
        wd_wendrel_startup_message_destroy(message);
        return false;
    }
    const wd_cluster_config *config = wd_wendrel_interconnector_get()->configuration;
    uint32_t version = wd_wendrel_startup_record_version(record);
    bool found = false;
    uint16_t port = 0;
    if (version >= 2) {
        port = wd_wendrel_startup_record_port_of(record);
        found = true;
    } else {
        uint32_t index = wd_wendrel_startup_record_index_of(record);
        if (index >= config->nodes_count)
            wd_log_error(
                "[wendrel server] failed to accept new connection, received node id = %u greater "
                "or equal to nodes count = %u in cluster",
                index, config->nodes_count);
        else {
            port = config->nodes[index].port;
            found = true;
        }
    }
    if (found) {
        found = wd_wendrel_interconnector_server_find_worker_index(accepted->peer, port,
                                                                   &accepted->worker_index);
        // The own node never has a worker: a connection claiming to be this
        // node comes from a stranger sharing its address.
        if (found && &config->nodes[accepted->worker_index] == config->my_node)
            found = false;
        accepted->vouched = found && internal__ticket_valid(server, accepted, message);
        if (!found)
            wd_log_error(
                "[wendrel server] connection from '%s' rejected, node address does not agree "
                "with the cluster configuration",
                accepted->peer);
    }
    wd_wendrel_startup_message_destroy(message);
    if (!found) {
        wd_log_error("[wendrel server] failed to process protocol v%u", version);
        wd_log_error("[wendrel server] failed to process protocol details");
        return false;
    }
    accepted->version = version;
    wd_wendrel_startup_record answer;
    if (version >= 2) {
        answer = wd_wendrel_startup_record_port(version, server->port);
    } else {
        uint64_t my_index = 0;
        if (!wd_wendrel_interconnector_client_find_worker_index(config->my_node, &my_index)) {
            wd_log_error("[wendrel server] failed to find worker index for the client: %u",
                         config->my_node->id);
            wd_log_error("[wendrel server] failed to send protocol choice");
            return false;
        }
        answer = wd_wendrel_startup_record_index((uint32_t)my_index);
    }
    const uint8_t *records[1] = {answer.bytes};
    if (!wd_wendrel_startup_message_write(accepted->stream, records, 1)) {
        wd_log_error("[wendrel server] failed to send server startup message");
        wd_log_error("[wendrel server] failed to send protocol choice");
        return false;
    }
    return true;
}

// Authenticates the connection as the node its start-up message claimed,
// in the hand-shake's own coroutine and with nothing shared with any other
// connection's authentication.  False: logged, the connection left to the
// caller (a failed TLS step has closed it already).
bool internal__prove(internal__accepted *accepted) {
    const wd_cluster_config *config = wd_wendrel_interconnector_get()->configuration;
    if (accepted->worker_index >= config->nodes_count)
        return false;
    char tag[32];
    snprintf(tag, sizeof tag, "[node-%u-srv]", config->nodes[accepted->worker_index].id);
    // A copy: authentication waits for the peer, and a reload meanwhile
    // frees the configuration the node came from.
    wd_node_config peer_node = {};
    if (!wd_node_config_copy(&peer_node, &config->nodes[accepted->worker_index]))
        return false;
    wd_p2p_auth_conn conn = {};
    conn.log_tag = tag;
    conn.socket = accepted->socket;
    conn.stream = accepted->stream;
    conn.protocol_version = accepted->version;
    conn.peer_node = &peer_node;
    conn.peer_address = accepted->peer;
    conn.own_node_id = config->my_node ? config->my_node->id : WD_INVALID_NODE_ID;
    bool authenticated = wd_p2p_auth_server_authenticate(&conn);
    wd_node_config_deinit(&peer_node);
    accepted->socket = conn.socket;
    accepted->stream = conn.stream;
    accepted->method = conn.method;
    return authenticated;
}

// Gives a proven connection to the worker of its node.  A connection
// already waiting there was proven too; the newer one is the peer's latest
// word and takes its place.
void internal__hand_over(wd_wendrel_server_worker *existing, internal__accepted *accepted) {
    internal__close_pair(existing->pending_socket, existing->pending_stream);
    existing->pending_socket = accepted->socket;
    existing->pending_stream = accepted->stream;
    existing->link.protocol_version = accepted->version;
    snprintf(existing->peer_address, sizeof existing->peer_address, "%s", accepted->peer);
    accepted->socket = nullptr;
    accepted->stream = nullptr;
    if (existing->link.state.load() != WD_WORKER_STATE_DISCONNECTED) {
        if (existing->link.stream)
            existing->link.member->abort(&existing->link, existing->link.stream);
        else if (existing->socket)
            shutdown(existing->socket->descriptor, SHUT_RDWR);
    }
    if (existing->link.read_coroutine)
        wd_coroutine_wakeup(existing->link.read_coroutine);
}

// A new worker for the slot, or the proven connection handed to the worker
// already there.  False: the caller closes the connection.
//
// A peer lost without FIN or RST (a crash of its host, a cut cable) leaves
// its worker holding a connection that only looks alive: a new connection
// from the same node that proved the token or its certificate replaces it.
// Under trust nobody can tell the node from a stranger at its address, so a
// live link (or a connection already waiting for it) stays.
bool internal__register_or_attach(wd_wendrel_server *server, internal__accepted *accepted) {
    wd_wendrel_server_worker *existing = server->workers[accepted->worker_index];
    if (existing) {
        bool waiting = existing->link.state.load() == WD_WORKER_STATE_DISCONNECTED &&
                       !existing->pending_stream;
        if (!waiting && !wd_p2p_auth_method_proves_identity(accepted->method)) {
            wd_coroutine_sleep(1.0);
            wd_log_error("[wendrel server] connection from '%s' already registered",
                         accepted->peer);
            return false;
        }
        if (waiting) {
            wd_log_info("[wendrel server] connection from '%s' attached to existing server worker",
                        accepted->peer);
        } else {
            wd_log_warning(
                "[wendrel server] connection from '%s' replaces the stale connection of %s",
                accepted->peer, existing->link.tag);
        }
        internal__hand_over(existing, accepted);
        wd_testpoint("interconnector-server-updated", internal__fill_testpoint, existing);
        wd_coroutine_yield_notified();
        return true;
    }
    const wd_cluster_config *config = wd_wendrel_interconnector_get()->configuration;
    uint32_t node_id = config->nodes[accepted->worker_index].id;
    void *memory = wd_calloc(sizeof(wd_wendrel_server_worker));
    if (!memory) {
        wd_log_error(
            "[wendrel server] failed to accept new connection, (1.1) out of memory (retrying in 1 "
            "second)");
        wd_coroutine_sleep(1.0);
        return false;
    }
    auto *worker = new (memory) wd_wendrel_server_worker();
    if (!wd_link_init(&worker->link, &k_member, worker, node_id)) {
        wd_log_error(
            "[node-%u-srv] failed to generate server generation, something wrong with "
            "random number generator",
            node_id);
        worker->~wd_wendrel_server_worker();
        wd_free(memory);
        return false;
    }
    worker->worker_index = accepted->worker_index;
    worker->link.protocol_version = accepted->version;
    worker->pending_socket = accepted->socket;
    worker->pending_stream = accepted->stream;
    snprintf(worker->peer_address, sizeof worker->peer_address, "%s", accepted->peer);
    server->workers[accepted->worker_index] = worker;
    if (!wd_link_start(&worker->link)) {
        wd_log_error("%s failed to create read coroutine", worker->link.tag);
        server->workers[accepted->worker_index] = nullptr;
        worker->pending_socket = nullptr;
        worker->pending_stream = nullptr;
        internal__worker_free(worker);
        return false;
    }
    wd_testpoint("interconnector-server-created", internal__fill_testpoint, worker);
    wd_coroutine_yield_notified();
    return true;
}

struct internal__handshake_task {
    wd_wendrel_server *server;
    wd_io *socket;
    wd_coroutine *coroutine;
    wd_list node;  // in the server's list while the coroutine runs
    char peer[128];
    double accepted_at;
    bool introduced;       // its start-up message has been read
    bool proven;           // vouched for or past the proof: no newcomer takes its place
    bool leaving;          // cancelled for a newcomer, no longer counted
    wd_handshake_log log;  // its lines until its proof
};

// The rest of one accept, in the connection's own coroutine: the address
// check, the start-up message and the proof under one short bound, and the
// hand-over to a worker.
void internal__serve_accepted(internal__handshake_task *task) {
    wd_wendrel_server *server = task->server;
    internal__accepted accepted = {};
    accepted.socket = task->socket;
    accepted.stream = wd_coroutine_stream_new(accepted.socket);
    if (!accepted.stream) {
        wd_log_error(
            "[wendrel server] failed to accept new connection, failed to initialize socket "
            "stream");
        wd_io_free(accepted.socket);
        return;
    }
    snprintf(accepted.peer, sizeof accepted.peer, "%s", task->peer);
    wd_handshake_log_hold(&task->log);
    // Strangers are turned away before they can make this end read anything.
    bool ok = wd_wendrel_interconnector_server_check_client(accepted.peer);
    if (!ok) {
        wd_log_error(
            "[wendrel server] connection from '%s' rejected, client address does not agree with "
            "the cluster configuration",
            accepted.peer);
    } else {
        uint64_t reloads = server->reloads;
        wd_conn_deadline deadline = {};
        wd_conn_deadline_start_within(&deadline, accepted.socket, k_proof_seconds);
        // A reload during the hand-shake may have moved the node's index,
        // and one still running is rearranging the worker array: checked
        // before the proof (which is made for the node at that index) and
        // after it.
        auto unchanged = [&] {
            if (reloads == server->reloads && !server->reloading)
                return true;
            wd_log_error(
                "[wendrel server] connection from '%s' dropped, the configuration "
                "changed meanwhile",
                accepted.peer);
            return false;
        };
        ok = internal__handshake(server, &accepted);
        task->introduced = true;
        // A stranger at the node's address cannot make the ticket: from here
        // on nothing it sends pushes this connection out before its proof.
        task->proven = ok && accepted.vouched;
        ok = ok && unchanged() && internal__prove(&accepted);
        wd_conn_deadline_stop(&deadline);
        ok = ok && !deadline.expired && !wd_coroutine_is_canceled();
        task->proven = ok;
        if (ok)
            wd_handshake_log_release(&task->log);
        ok = ok && unchanged();
        // The worker's own deadline covers the synchronisation.
        ok = ok && internal__register_or_attach(server, &accepted);
    }
    // Written now when it was proven (released above), else counted.
    wd_handshake_log_refused(&task->log, &server->refusals);
    if (!ok)
        internal__close_pair(accepted.socket, accepted.stream);
}

// Whether the peer's first bytes wait unread: its coroutine parked before
// they came, and will read them at its next turn.  Such a connection has
// spoken; only one with nothing to read may be taken for silent.
bool internal__bytes_waiting(const internal__handshake_task *task) {
    char byte;
    return recv(task->socket->descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The hand-shakes under way from one address, and the one to give way to a
// newcomer (null when none need to): the oldest whose start-up message came
// without a ticket, else the oldest still silent past the grace, else, at
// the hard bound only, the oldest not yet read with nothing waiting, once
// it is past its first write's allowance (at the burst bound, at once).  A
// real node's connection accepted amid a flood may not have been read yet,
// for as long as its host takes to run it: it keeps its place while it may
// still show its ticket.  `room`: the newcomer gets in beside young unread ones.
uint32_t internal__handshakes_from(wd_wendrel_server *server, const char *peer,
                                   internal__handshake_task **to_drop, bool *room) {
    uint32_t count = 0;
    double now = wd_time_now();
    internal__handshake_task *unvouched = nullptr, *silent = nullptr, *unread = nullptr;
    for (wd_list *node = server->handshakes.next; node != &server->handshakes; node = node->next) {
        auto *task = wd_container_of(node, internal__handshake_task, node);
        if (task->leaving || strcmp(task->peer, peer) != 0)
            continue;
        ++count;
        if (task->proven)
            continue;
        if (task->introduced && !unvouched)
            unvouched = task;
        // Accepted in the same pass as a burst behind it, a node's
        // connection may not have been read although its start-up has come.
        if (task->introduced || internal__bytes_waiting(task))
            continue;
        if (!silent && wd_time_diff(now, task->accepted_at) >= k_startup_grace_seconds)
            silent = task;
        if (!unread)
            unread = task;
    }
    *to_drop = unvouched ? unvouched : silent;
    bool young = unread && wd_time_diff(now, unread->accepted_at) < k_first_write_seconds;
    if (!*to_drop && count >= k_max_handshakes_per_address_hard &&
        (!young || count >= k_max_handshakes_per_address_burst))
        *to_drop = unread;
    *room = !*to_drop && young && count < k_max_handshakes_per_address_burst;
    return count;
}

void internal__handshake_main(void *argument) {
    auto *task = static_cast<internal__handshake_task *>(argument);
    internal__serve_accepted(task);
    wd_list_pop(&task->node);
    --task->server->handshakes_count;
    wd_free(task);
}

// A connection that has spoken gets its hand-shake, in a coroutine of its
// own; `accepted_at` is when it was accepted.
void internal__start_handshake(wd_wendrel_server *server, wd_io *socket, double accepted_at) {
    auto *task =
        static_cast<internal__handshake_task *>(wd_calloc(sizeof(internal__handshake_task)));
    if (!task) {
        wd_log_error(
            "[wendrel server] failed to accept new connection, (1.1) out of memory (retrying in 1 "
            "second)");
        wd_io_free(socket);
        wd_coroutine_sleep(1.0);
        return;
    }
    task->server = server;
    task->socket = socket;
    wd_list_init(&task->node);
    internal__peer_text(socket, task->peer, sizeof task->peer);
    task->accepted_at = accepted_at;
    internal__handshake_task *oldest = nullptr;
    bool room = false;
    uint32_t count = internal__handshakes_from(server, task->peer, &oldest, &room);
    if (count >= k_max_handshakes_per_address) {
        // Nothing tells a stranger at a node's address from the node before
        // the proof: the newcomer gets its chance, the oldest (which had the
        // longest to prove itself) gives way.
        char why[WD_HANDSHAKE_LOG_LINE];
        if (oldest) {
            // The reason goes with the dropped one's own lines.
            snprintf(why, sizeof why,
                     "[wendrel server] connection from '%s': %u hand-shakes from it already, the "
                     "oldest not yet vouched for is dropped",
                     task->peer, count);
            wd_handshake_log_add(&oldest->log, WD_LOG_WARNING, why);
            wd_coroutine_cancel(oldest->coroutine);
            oldest->leaving = true;
        } else if (count >= k_max_handshakes_per_address_hard && !room) {
            // Every one of them vouched for, proven, with its start-up
            // waiting to be read, or the burst bound reached.
            snprintf(why, sizeof why,
                     "[wendrel server] connection from '%s' rejected, %u hand-shakes from it "
                     "already",
                     task->peer, count);
            wd_refusal_log_note(&server->refusals, WD_LOG_ERROR, why);
            wd_io_free(socket);
            wd_free(task);
            return;
        }
    }
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = "server-handshake";
    params.main = internal__handshake_main;
    params.argument = task;
    // Created runnable but not run yet: the task is listed before it can end.
    task->coroutine = wd_coroutine_new(&params);
    if (!task->coroutine) {
        wd_log_error("[wendrel server] failed to accept new connection, cannot start hand-shake");
        wd_io_free(socket);
        wd_free(task);
        return;
    }
    wd_list_push_back(&server->handshakes, &task->node);
    ++server->handshakes_count;
    // Its start-up message is read before the next one asks which
    // connection gives way.
    wd_coroutine_yield_notified();
}

// ---- accepted connections not read yet ----------------------------------

struct internal__unread {
    wd_unread_conn conn;
    wd_wendrel_server *server;
    wd_io *socket;
};

internal__unread *internal__unread_of(wd_unread_conn *conn) {
    return wd_container_of(conn, internal__unread, conn);
}

// Closes an unread connection, noting why (a refusal, counted).
void internal__close_unread(wd_wendrel_server *server, wd_unread_conn *conn, const char *why) {
    internal__unread *entry = internal__unread_of(conn);
    char peer[128];
    internal__peer_text(entry->socket, peer, sizeof peer);
    char line[WD_HANDSHAKE_LOG_LINE];
    snprintf(line, sizeof line, "[wendrel server] connection from '%s' closed, %s", peer, why);
    wd_refusal_log_note(&server->refusals, WD_LOG_WARNING, line);
    wd_unread_conns_remove(&server->unread, conn);
    wd_io_free(entry->socket);
    wd_free(entry);
}

// Turns a connection away before it holds anything (a refusal, counted).
void internal__refuse_accepted(wd_wendrel_server *server, wd_io *socket, const char *why) {
    char peer[128];
    internal__peer_text(socket, peer, sizeof peer);
    char line[WD_HANDSHAKE_LOG_LINE];
    snprintf(line, sizeof line, "[wendrel server] connection from '%s' rejected, %s", peer, why);
    wd_refusal_log_note(&server->refusals, WD_LOG_ERROR, line);
    wd_io_free(socket);
}

// Ends the admitting coroutine's sleep: one has spoken, or a newcomer's
// time is up before its sleep would end.
void internal__wake_admit(wd_wendrel_server *server) {
    if (!server->admit_sleeping)
        return;
    server->admit_sleeping = false;
    wd_scheduler_set_state(wd_scheduler_current(), server->admit_coroutine, WD_COROUTINE_ACTIVE);
}

// The first bytes of an unread connection, or its end: it waits no more
// for its watcher.  A peer that closes before it said anything never costs
// a hand-shake.
void internal__unread_ready_cb(struct ev_loop *, ev_io *watcher, int) {
    auto *entry = static_cast<internal__unread *>(watcher->data);
    char byte;
    ssize_t n = recv(entry->socket->descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;  // the watcher stays: its bytes come later
    wd_io_stop_wait_read(entry->socket);
    if (n <= 0) {
        internal__close_unread(entry->server, &entry->conn, "it ended before its start-up message");
        return;
    }
    entry->conn.readable = true;
    internal__wake_admit(entry->server);
}

uint32_t internal__ipv4_of(const wd_io *socket) {
    const auto *address = reinterpret_cast<const sockaddr_in *>(&socket->peer_address->address);
    return address->sin_family == AF_INET ? address->sin_addr.s_addr : 0;
}

void internal__keep_unread(wd_wendrel_server *server, wd_io *socket) {
    uint32_t address = internal__ipv4_of(socket);
    bool refuse = false;
    wd_unread_conn *oldest = wd_unread_conns_make_room(&server->unread, address, &refuse);
    if (oldest)
        internal__close_unread(server, oldest, "the oldest silent one gives way to a newcomer");
    auto *entry =
        refuse ? nullptr : static_cast<internal__unread *>(wd_calloc(sizeof(internal__unread)));
    if (!entry) {
        // Every one that would give way has spoken (or no memory): this
        // one waits no more than they would.
        internal__refuse_accepted(server, socket,
                                  "too many connections from it wait for a hand-shake");
        return;
    }
    entry->server = server;
    entry->socket = socket;
    entry->conn.address = address;
    entry->conn.accepted_at = wd_time_now();
    wd_unread_conns_add(&server->unread, &entry->conn);
    wd_io_start_wait_read(socket, internal__unread_ready_cb, entry);
    if (server->admit_wakes_at > entry->conn.accepted_at + k_unread_seconds)
        internal__wake_admit(server);
}

// Hands the connections that spoke to hand-shakes, oldest first, as long
// as the hand-shakes under way leave room, and closes the silent ones whose
// time is up.
void internal__admit_main(void *argument) {
    auto *server = static_cast<wd_wendrel_server *>(argument);
    while (!wd_coroutine_is_canceled()) {
        double now = wd_time_now(), next_at = 0;
        while (wd_unread_conn *silent =
                   wd_unread_conns_expired(&server->unread, now, k_unread_seconds, &next_at))
            internal__close_unread(server, silent, "it sent nothing in time");
        wd_unread_conn *spoken = wd_unread_conns_first_readable(&server->unread);
        if (spoken && server->handshakes_count < k_max_handshakes) {
            internal__unread *entry = internal__unread_of(spoken);
            wd_io *socket = entry->socket;
            double accepted_at = spoken->accepted_at;
            wd_unread_conns_remove(&server->unread, spoken);
            wd_free(entry);
            internal__start_handshake(server, socket, accepted_at);
            continue;
        }
        // Each hand-shake holds a coroutine until its deadline: past so many,
        // those that spoke wait here (looked at again shortly).
        double pause = spoken ? 0.05 : next_at > 0 ? next_at - now : k_unread_seconds;
        server->admit_wakes_at = now + pause;
        server->admit_sleeping = !spoken;
        wd_coroutine_sleep(pause);
        server->admit_sleeping = false;
    }
    server->admit_coroutine = nullptr;
    server->admit_running = false;
}

void internal__accept_one(wd_wendrel_server *server) {
    wd_io *socket = wd_coroutine_accept(server->listener);
    if (!socket) {
        if (!wd_coroutine_is_canceled())
            wd_log_error("[wendrel server] failed to accept new connection (errno = %i)",
                         wd_coroutine_errno());
        return;
    }
    // Strangers at an address of no node are turned away before they hold
    // anything.
    char peer[128];
    internal__peer_text(socket, peer, sizeof peer);
    if (!wd_wendrel_interconnector_server_check_client(peer))
        internal__refuse_accepted(server, socket,
                                  "client address does not agree with the cluster configuration");
    else
        internal__keep_unread(server, socket);
    // The next connection may be waiting already, and one turned away comes
    // back at once: without a turn of the thread's loop after each one, a
    // peer that keeps the backlog filled would hold back everything else on
    // this thread (reloads, hand-shakes, the links) until the backlog runs dry.
    wd_coroutine_yield_notified();
}

// Closes the connections not read yet (the server stops).
void internal__close_all_unread(wd_wendrel_server *server) {
    while (!wd_list_empty(&server->unread.conns)) {
        wd_unread_conn *conn = wd_container_of(server->unread.conns.next, wd_unread_conn, node);
        internal__close_unread(server, conn, "the server stops");
    }
}

// Cancels the hand-shakes still running and waits until they have ended.
void internal__stop_handshakes(wd_wendrel_server *server) {
    for (wd_list *node = server->handshakes.next; node != &server->handshakes; node = node->next)
        wd_coroutine_cancel(wd_container_of(node, internal__handshake_task, node)->coroutine);
    while (server->handshakes_count > 0)
        wd_scheduler_yield_briefly();
}

// Frees the workers that ended (state 5, both coroutines gone).
void internal__free_terminated(wd_wendrel_server *server) {
    for (uint64_t i = 0; i < server->workers_count; ++i) {
        wd_wendrel_server_worker *worker = server->workers[i];
        if (!worker || worker->link.state.load() != WD_WORKER_STATE_TERMINATING ||
            worker->link.read_running || worker->link.write_running)
            continue;
        wd_wendrel_interconnector *state = wd_wendrel_interconnector_get();
        // Exclusive: a send on another thread may be picking this link.
        wd_mutex_lock_ex(&state->config_lock);
        server->workers[i] = nullptr;
        wd_mutex_unlock_ex(&state->config_lock);
        wd_wendrel_interconnector_channel_detach_all(WD_CHANNEL_KIND_SERVER, worker->worker_index);
        internal__worker_free(worker);
    }
}

void internal__listen(wd_wendrel_server *server) {
    double delay = g_listen_first_delay.load();
    uint32_t attempts = g_listen_attempts.load();
    for (uint32_t attempt = 1; attempt <= attempts && !wd_coroutine_is_canceled(); ++attempt) {
        server->listener = wd_coroutine_listen(server->address, server->port, k_listen_backlog);
        if (server->listener) {
            wd_log_info("[wendrel server] server started and listening on '%s:%i'", server->address,
                        (int)server->port);
            server->state = WD_SERVER_STATE_LISTENING;
            return;
        }
        wd_log_warning(
            "[wendrel server] failed to start listening on socket '%s:%i' (retrying in %.1lf "
            "seconds)",
            server->address, (int)server->port, delay);
        if (attempt == attempts)
            break;
        if (!wd_coroutine_sleep(delay) && wd_coroutine_is_canceled())
            return;
        delay *= k_listen_growth;
    }
    if (wd_coroutine_is_canceled())
        return;
    wd_log_error("[wendrel server] failed to start listening on socket '%s:%i'", server->address,
                 (int)server->port);
    server->state = WD_SERVER_STATE_STOPPING;
}

void internal__server_main(void *argument) {
    auto *server = static_cast<wd_wendrel_server *>(argument);
    wd_log_info("[wendrel server] main coroutine started");
    while (!wd_coroutine_is_canceled()) {
        if (server->state == WD_SERVER_STATE_NOT_LISTENING) {
            internal__listen(server);
        } else if (server->state == WD_SERVER_STATE_LISTENING) {
            internal__accept_one(server);
            internal__free_terminated(server);
        } else {
            break;
        }
    }
    wd_log_info("[wendrel server] main coroutine stopped");
    server->main_coroutine = nullptr;
    server->main_running = false;
}

}  // namespace

void wd_wendrel_server_worker_stop_and_free(wd_wendrel_server_worker *worker) {
    wd_testpoint("interconnector-server-destroyed", internal__fill_testpoint, worker);
    wd_link_stop(&worker->link);
    wd_wendrel_interconnector_channel_detach_all(WD_CHANNEL_KIND_SERVER, worker->worker_index);
    internal__worker_free(worker);
}

void wd_wendrel_server_set_listen_timing(uint32_t attempts, double first_delay) {
    g_listen_attempts.store(attempts);
    g_listen_first_delay.store(first_delay);
}

wd_wendrel_server *wd_wendrel_server_create() {
    const wd_cluster_config *config = wd_wendrel_interconnector_get()->configuration;
    const wd_node_config *me = config ? config->my_node : nullptr;
    const char *address = me && me->netid ? wd_netid_get_ipv4_address(me->netid) : "";
    if (!address || address[0] == '\0') {
        wd_log_error("failed to create server, no IPv4 for node can be found");
        return nullptr;
    }
    void *memory = wd_calloc(sizeof(wd_wendrel_server));
    if (!memory)
        return nullptr;
    auto *server = new (memory) wd_wendrel_server();
    wd_list_init(&server->handshakes);
    server->address = wd_strdup(address);
    server->port = me->port;
    server->workers_count = config->nodes_count;
    server->workers = static_cast<wd_wendrel_server_worker **>(wd_calloc(
        sizeof(wd_wendrel_server_worker *) * (config->nodes_count ? config->nodes_count : 1)));
    if (!server->address || !server->workers) {
        wd_free(server->address);
        wd_free(server->workers);
        wd_free(memory);
        return nullptr;
    }
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.argument = server;
    internal__unread_bounds(&server->unread);
    params.name = "server-admit";
    params.main = internal__admit_main;
    server->admit_running = true;
    server->admit_coroutine = wd_coroutine_new(&params);
    if (!server->admit_coroutine) {
        wd_free(server->address);
        wd_free(server->workers);
        wd_free(memory);
        return nullptr;
    }
    params.name = "server";
    params.main = internal__server_main;
    server->main_running = true;
    server->main_coroutine = wd_coroutine_new(&params);
    if (!server->main_coroutine) {
        wd_coroutine_cancel(server->admit_coroutine);
        while (server->admit_running)
            wd_scheduler_yield_briefly();
        wd_free(server->address);
        wd_free(server->workers);
        wd_free(memory);
        return nullptr;
    }
    return server;
}

void wd_wendrel_server_destroy(wd_wendrel_server *server) {
    if (server->main_coroutine)
        wd_coroutine_cancel(server->main_coroutine);
    while (server->main_running)
        wd_scheduler_yield_briefly();
    if (server->admit_coroutine)
        wd_coroutine_cancel(server->admit_coroutine);
    while (server->admit_running)
        wd_scheduler_yield_briefly();
    internal__close_all_unread(server);
    internal__stop_handshakes(server);
    wd_refusal_log_flush(&server->refusals);
    for (uint64_t i = 0; i < server->workers_count; ++i) {
        if (!server->workers[i])
            continue;
        wd_wendrel_server_worker_stop_and_free(server->workers[i]);
        server->workers[i] = nullptr;
    }
    if (server->listener)
        wd_io_free(server->listener);
    wd_free(server->address);
    wd_free(server->workers);
    server->~wd_wendrel_server();
    wd_free(server);
}

void wd_wendrel_server_worker_destroy(wd_wendrel_server *server, wd_wendrel_server_worker *worker) {
    for (uint64_t i = 0; i < server->workers_count; ++i) {
        if (server->workers[i] != worker)
            continue;
        wd_wendrel_server_worker_stop_and_free(worker);
        server->workers[i] = nullptr;
        return;
    }
}
