// Channels: one session's private path across the interconnect.  A client
// channel is opened here by a session whose backend runs on another node; the
// other node's server worker opens the matching server channel for the
// session it starts there.  Many channels share one link; the channel ids in
// a message header tell the receiver which channel a message belongs to.
//
// Every channel is registered in the process-wide channel map under its local
// id.  A link only ever reaches the channels of its own kind (client or
// server) and its own worker index: an id that a peer puts in a message can
// never name a channel of another node's link.
//
// Lock order: the interconnector's configuration lock before the channel map
// lock; the map lock and a link's send mutex are never held together.
#pragma once

#include <atomic>
#include <stdint.h>

#include "coroutines/wd_completion.hpp"
#include "collections/wd_list.hpp"
#include "utils/wd_refcount.hpp"

struct wd_link;
struct wd_wendrel_message;

enum : uint32_t {
    WD_CHANNEL_KIND_SERVER = 0,
    WD_CHANNEL_KIND_CLIENT = 1,
};

// Events an owner is told about.
enum : uint32_t {
    WD_CHANNEL_EVENT_GONE = 1,      // the channel is gone (client owners)
    WD_CHANNEL_EVENT_PACKET = 2,    // a wd_postgres_packet arrived (ownership passes)
    WD_CHANNEL_EVENT_VARCACHE = 3,  // replace the session's varcache (ownership passes)
    // The same for a client new to the channel (server channels).
    WD_CHANNEL_EVENT_VARCACHE_NEW_CLIENT = 4,
    WD_CHANNEL_EVENT_CONSUMED = 5,  // the peer took traffic (data: its uint64_t total)
    // A client new to the channel that keeps the session's varcache (no data).
    WD_CHANNEL_EVENT_NEW_CLIENT = 6,
};

// The session at either end of a channel: the remote backend that opened a
// client channel, or the remote frontend a server channel was opened for.
struct wd_channel_owner;
struct wd_channel_owner_ops {
    // 0 when the event was accepted.
    int (*notify)(wd_channel_owner *owner, uint32_t kind, void *data);
    // Ends a remote frontend's session (server channels).
    void (*stop)(wd_channel_owner *owner);
};
struct wd_channel_owner {
    const wd_channel_owner_ops *ops;
    wd_refcount refs;
};

// Makes the remote frontend of a new server channel and starts its session;
// NULL when it cannot.  The result carries one reference for the channel.
using wd_channel_frontend_factory = wd_channel_owner *(*)(const char *user, const char *database,
                                                          uint64_t channel_id);

struct wd_channel {
    wd_refcount refs;
    uint32_t kind;
    uint64_t local_id;
    uint64_t worker_index;
    uint64_t peer_id;  // all bits set on a client channel until it is open
    wd_completion open_completion;
    uint8_t client_flag;
    uint8_t in_map;
    // Stored by the opener's thread, read by the link's: atomic.
    std::atomic<wd_channel_owner *> backend_owner;   // client channels, once open
    std::atomic<wd_channel_owner *> frontend_owner;  // server channels
    wd_list list_node;                               // in a detach result list
};

wd_channel *wd_channel_new(uint32_t kind);
wd_channel *wd_channel_acquire(wd_channel *channel);
// Drops one reference; the last tells the owner (see the .cpp) and frees.
void wd_channel_destroy(wd_channel *channel);

// The map; made and freed with the interconnector state.
bool wd_channel_map_create();
void wd_channel_map_destroy();
// Registers the channel with a reference of its own; false when its id is
// already registered.
bool wd_channel_map_insert(wd_channel *channel);
// Removes the entry of that id; its reference goes to the caller (NULL when
// there is none).
wd_channel *wd_channel_map_remove(uint64_t local_id);
// Renumbers every channel's worker index through the map (old index ->
// new index); channels of indexes that map to -1 must have been detached.
void wd_channel_map_renumber(const int64_t *index_map, uint64_t old_count);
uint64_t wd_channel_map_size();

// A new reference to the channel of that id, or NULL.
wd_channel *wd_wendrel_interconnector_channel_lookup(uint64_t local_id);
// The same, only when the channel belongs to that link (kind and worker
// index): what every id taken from a peer's message goes through.
wd_channel *wd_wendrel_interconnector_channel_lookup_on(uint64_t local_id, uint32_t kind,
                                                        uint64_t worker_index);

struct wd_channel_open_client_params {
    uint32_t node_id;
    const char *user;
    const char *database;
    wd_channel_owner *backend;  // a counted reference is taken when open
};
struct wd_channel_open_server_params {
    uint64_t worker_index;
    uint64_t peer_id;
    const char *user;
    const char *database;
};

// Worker threads: opens a channel to the node and waits (5 s) for its answer.
bool wd_wendrel_interconnector_channel_open_client(const wd_channel_open_client_params *params,
                                                   uint64_t *id);
// The server worker, on a channel open request.
bool wd_wendrel_interconnector_channel_open_server(const wd_channel_open_server_params *params,
                                                   uint64_t *id);
// Queues the message on the channel's link (ownership passes); true means
// queued, delivery survives reconnections.
bool wd_wendrel_interconnector_send(uint64_t local_id, wd_wendrel_message *message);
// Tells the other side and removes the channel here.
void wd_wendrel_interconnector_channel_close(uint64_t local_id);
// Open response of a peer for the channel `local_id` on that link.
void wd_wendrel_interconnector_channel_opened(uint64_t local_id, uint64_t peer_id,
                                              uint64_t worker_index);
// The peer's CHANNEL_CONSUMED on that link goes to the channel's owner;
// the message is destroyed.
void wd_wendrel_interconnector_channel_consumed_on(wd_wendrel_message *message, uint32_t kind,
                                                   uint64_t worker_index);
// Removes the channel (a close from the peer, or the local close).
void wd_wendrel_interconnector_channel_closed(uint64_t local_id);
// A close from the peer of that link: only a channel of that link goes.
void wd_wendrel_interconnector_channel_closed_on(uint64_t local_id, uint32_t kind,
                                                 uint64_t worker_index);
// Removes every channel of that kind and worker index and releases it.
void wd_wendrel_interconnector_channel_detach_all(uint32_t kind, uint64_t worker_index);
// Removes and releases every channel (the interconnector stops).
void wd_wendrel_interconnector_channel_detach_every();

// The remote frontend maker of server channels (none: opens fail).
void wd_wendrel_interconnector_set_frontend_factory(wd_channel_frontend_factory factory);

// The link that carries the channels of that kind and worker index, as the
// interconnect's client array or server worker array holds it; NULL when
// there is none.  Set by the interconnector thread.
using wd_channel_link_resolver = wd_link *(*)(uint32_t kind, uint64_t worker_index);
void wd_wendrel_interconnector_set_link_resolver(wd_channel_link_resolver resolver);
