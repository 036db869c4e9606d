// Channel operations: open, send and close from the sessions' worker threads,
// and the notifications the links deliver on the interconnector thread.
#include <atomic>
#include <string.h>

#include "cluster/wd_cluster_config.hpp"
#include "interconnect/wd_channel.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "interconnect/wd_link.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_time.hpp"

namespace {

constexpr double k_open_timeout_seconds = 5.0;
// How often a waiting open looks whether its link is still up.
constexpr double k_open_check_seconds = 0.1;

std::atomic<wd_channel_frontend_factory> g_frontend_factory{nullptr};
std::atomic<wd_channel_link_resolver> g_link_resolver{nullptr};

uint64_t internal__next_id() {
    wd_wendrel_interconnector *state = wd_wendrel_interconnector_get();
    return __atomic_add_fetch(&state->channel_id_counter, 1, __ATOMIC_SEQ_CST);
}

wd_link *internal__link_of(uint32_t kind, uint64_t worker_index) {
    wd_channel_link_resolver resolver = g_link_resolver.load();
    return resolver ? resolver(kind, worker_index) : nullptr;
}

// A client link that has run and lost its connection (the peer died, or
// said goodbye) cannot answer an open until it is back: the open fails at
// once, so the session errors out and its client retries (by then perhaps
// routed to another node) instead of waiting out the whole timeout, while
// other opens of the same pool queue behind it.
bool internal__link_lost(uint64_t worker_index) {
    wd_link *link = internal__link_of(WD_CHANNEL_KIND_CLIENT, worker_index);
    if (!link || !link->ran.load())
        return false;
    uint32_t state = link->state.load();
    return state == link->member->state_lost || state == link->member->state_stopping;
}

// 0 when answered, 1 on timeout, 2 when cancelled, 3 when the link was lost.
int internal__wait_open(wd_channel *channel) {
    double deadline = wd_time_deadline(k_open_timeout_seconds);
    for (;;) {
        if (internal__link_lost(channel->worker_index))
            return 3;
        double slice = wd_time_deadline(k_open_check_seconds);
        bool last = slice >= deadline;
        int waited = wd_completion_wait(&channel->open_completion, WDSW_CANCELLABLE,
                                        last ? deadline : slice);
        if (waited != 1 || last)
            return waited;
    }
}

// Asks the peer to close its end of a channel this node no longer has: an
// answer to an open that was given up (its session on the peer would stay
// for good and count against the peer's limit of sessions from other nodes).
void internal__close_orphan(uint64_t worker_index, uint64_t local_id, uint64_t peer_id) {
    if (peer_id == 0 || peer_id == WD_WENDREL_NO_CHANNEL)
        return;
    wd_wendrel_message *message = wd_wendrel_message_create_channel_close();
    if (!message)
        return;
    message->src_channel_id = local_id;
    message->dst_channel_id = peer_id;
    message->ack = 0;
    bool locked = wd_wendrel_interconnector_config_lock_shared();
    wd_link *link = internal__link_of(WD_CHANNEL_KIND_CLIENT, worker_index);
    bool queued = link && wd_link_queue(link, message);
    if (!link)
        wd_wendrel_message_destroy(message);
    wd_wendrel_interconnector_config_unlock_shared(locked);
    wd_log_info("channel %llu: the open was given up, %s the peer's channel %llu",
                (unsigned long long)local_id, queued ? "closing" : "cannot close",
                (unsigned long long)peer_id);
}

// An open that gives up claims the completion: an answer that comes later
// finds it taken and closes the peer's end (wd_..._channel_opened).  When the
// answer won the race, its peer channel is closed here.
void internal__give_up_open(wd_channel *channel) {
    if (wd_completion_start_set(&channel->open_completion)) {
        wd_completion_finish_set(&channel->open_completion);
        return;
    }
    wd_completion_wait(&channel->open_completion, 0, 0);
    internal__close_orphan(channel->worker_index, channel->local_id, channel->peer_id);
}

// Removes a channel the open registered and drops the creation reference.
void internal__abandon(wd_channel *channel) {
    if (channel->in_map)
        wd_wendrel_interconnector_channel_closed(channel->local_id);
    wd_channel_destroy(channel);
}

}  // namespace

void wd_wendrel_interconnector_set_frontend_factory(wd_channel_frontend_factory factory) {
    g_frontend_factory.store(factory);
}

void wd_wendrel_interconnector_set_link_resolver(wd_channel_link_resolver resolver) {
    g_link_resolver.store(resolver);
}

bool wd_wendrel_interconnector_channel_open_client(const wd_channel_open_client_params *params,
                                                   uint64_t *id) {
    *id = 0;
    wd_wendrel_interconnector *state = wd_wendrel_interconnector_get();
    if (!state || !params->user || !params->database || !params->backend)
        return false;
    // Held for the whole open, so that a reload cannot renumber meanwhile.
    bool locked = wd_wendrel_interconnector_config_lock_shared();
    wd_node_config *node =
        state->configuration
            ? wd_cluster_config_find_node_by_id(state->configuration, (int32_t)params->node_id)
            : nullptr;
    uint64_t worker_index = 0;
    if (!node || node->is_me ||
        !wd_wendrel_interconnector_client_find_worker_index(node, &worker_index)) {
        wd_wendrel_interconnector_config_unlock_shared(locked);
        return false;
    }
    uint64_t local_id = internal__next_id();
    wd_wendrel_message *request =
        wd_wendrel_message_create_channel_open_req(params->user, params->database);
    wd_channel *channel = request ? wd_channel_new(WD_CHANNEL_KIND_CLIENT) : nullptr;
    if (!channel) {
        wd_wendrel_message_destroy(request);
        wd_wendrel_interconnector_config_unlock_shared(locked);
        return false;
    }
    channel->local_id = local_id;
    channel->worker_index = worker_index;
    if (!wd_channel_map_insert(channel)) {
        wd_wendrel_message_destroy(request);
        wd_channel_destroy(channel);
        wd_wendrel_interconnector_config_unlock_shared(locked);
        return false;
    }
    bool ok = wd_wendrel_interconnector_send(local_id, request);
    if (ok) {
        int waited = internal__wait_open(channel);
        if (waited == 3)
            wd_log_error("failed to open server channel, node %u is not connected",
                         (unsigned)params->node_id);
        else if (waited == 1)
            wd_log_error("failed to open server channel, timeout exceeded");
        else if (waited == 2)
            wd_log_error("failed to open server channel, coroutine cancelled");
        // An answer naming no channel of the peer opens nothing.
        bool named = channel->peer_id != 0 && channel->peer_id != WD_WENDREL_NO_CHANNEL;
        if (waited == 0 && !named)
            wd_log_error("failed to open server channel");
        ok = waited == 0 && named;
    }
    if (!ok) {
        internal__give_up_open(channel);
        internal__abandon(channel);
        wd_wendrel_interconnector_config_unlock_shared(locked);
        return false;
    }
    wd_refcount_ref(&params->backend->refs);
    channel->backend_owner.store(params->backend);
    // Traffic cannot reach the backend before this point: a channel whose
    // peer closed it meanwhile is gone from the map and the owner is told
    // when the last reference goes.
    wd_channel_destroy(channel);
    wd_wendrel_interconnector_config_unlock_shared(locked);
    *id = local_id;
    return true;
}

bool wd_wendrel_interconnector_channel_open_server(const wd_channel_open_server_params *params,
                                                   uint64_t *id) {
    *id = 0;
    wd_wendrel_interconnector *state = wd_wendrel_interconnector_get();
    if (!state)
        return false;
    bool locked = wd_wendrel_interconnector_config_lock_shared();
    uint64_t local_id = internal__next_id();
    wd_channel *channel = wd_channel_new(WD_CHANNEL_KIND_SERVER);
    if (!channel) {
        wd_wendrel_interconnector_config_unlock_shared(locked);
        return false;
    }
    channel->local_id = local_id;
    channel->worker_index = params->worker_index;
    channel->peer_id = params->peer_id;
    if (!wd_channel_map_insert(channel)) {
        wd_channel_destroy(channel);
        wd_wendrel_interconnector_config_unlock_shared(locked);
        return false;
    }
    wd_channel_frontend_factory factory = g_frontend_factory.load();
    wd_channel_owner *frontend =
        factory ? factory(params->user, params->database, local_id) : nullptr;
    if (!frontend) {
        internal__abandon(channel);
        wd_wendrel_interconnector_config_unlock_shared(locked);
        return false;
    }
    channel->frontend_owner.store(frontend);
    wd_channel_destroy(channel);
    wd_wendrel_interconnector_config_unlock_shared(locked);
    *id = local_id;
    return true;
}

bool wd_wendrel_interconnector_send(uint64_t local_id, wd_wendrel_message *message) {
    wd_channel *channel = wd_wendrel_interconnector_channel_lookup(local_id);
    if (!channel) {
        wd_log_warning("failed to send message, channel (id = %llu) not found",
                       (unsigned long long)local_id);
        wd_wendrel_message_destroy(message);
        return false;
    }
    // Picking the link and queueing on it under the configuration lock: a
    // reload cannot free the link in between.  The map lock is released by
    // now, so it is never held with the link's send mutex.
    bool locked = wd_wendrel_interconnector_config_lock_shared();
    wd_link *link = internal__link_of(channel->kind, channel->worker_index);
    bool ok = false;
    if (!link) {
        if (channel->kind == WD_CHANNEL_KIND_CLIENT)
            wd_log_warning("failed to send message, channel client is NULL");
        else
            wd_log_warning("failed to send message, channel server worker is NULL");
        wd_wendrel_message_destroy(message);
    } else {
        message->src_channel_id = channel->local_id;
        message->dst_channel_id = channel->peer_id;
        // The link's coroutines own its accepted seqn: the acknowledgement
        // is stamped when the message is written.
        message->ack = 0;
        ok = wd_link_queue(link, message);
    }
    wd_wendrel_interconnector_config_unlock_shared(locked);
    wd_channel_destroy(channel);
    return ok;
}

void wd_wendrel_interconnector_channel_close(uint64_t local_id) {
    wd_channel *channel = wd_wendrel_interconnector_channel_lookup(local_id);
    if (!channel) {
        wd_log_warning("channel %llu already closed", (unsigned long long)local_id);
        return;
    }
    wd_wendrel_message *message = wd_wendrel_message_create_channel_close();
    if (!message || !wd_wendrel_interconnector_send(local_id, message))
        wd_log_warning("failed to notify remote side about channel %llu closed",
                       (unsigned long long)local_id);
    wd_wendrel_interconnector_channel_closed(local_id);
    wd_channel_destroy(channel);
}

void wd_wendrel_interconnector_channel_consumed_on(wd_wendrel_message *message, uint32_t kind,
                                                   uint64_t worker_index) {
    uint64_t total = 0;
    uint64_t id = message->dst_channel_id;
    bool valid = wd_wendrel_message_consumed_total(message, &total);
    wd_wendrel_message_destroy(message);
    if (!valid) {
        wd_log_error("channel %llu: a consumption report without its total, ignored",
                     (unsigned long long)id);
        return;
    }
    wd_channel *channel = wd_wendrel_interconnector_channel_lookup_on(id, kind, worker_index);
    if (!channel)
        return;  // closed meanwhile: nobody waits for it
    wd_channel_owner *owner = kind == WD_CHANNEL_KIND_CLIENT ? channel->backend_owner.load()
                                                             : channel->frontend_owner.load();
    if (owner)
        (void)owner->ops->notify(owner, WD_CHANNEL_EVENT_CONSUMED, &total);
    wd_channel_destroy(channel);
}

void wd_wendrel_interconnector_channel_opened(uint64_t local_id, uint64_t peer_id,
                                              uint64_t worker_index) {
    // Only a client channel of this link can be answered by its peer.
    wd_channel *channel =
        wd_wendrel_interconnector_channel_lookup_on(local_id, WD_CHANNEL_KIND_CLIENT, worker_index);
    if (!channel) {
        wd_log_warning(
            "failed to notify backend about channel opened, channel (id: %016llx) does not "
            "registered",
            (unsigned long long)local_id);
        wd_log_warning("channel %llu already closed", (unsigned long long)local_id);
        internal__close_orphan(worker_index, local_id, peer_id);
        return;
    }
    if (!wd_completion_start_set(&channel->open_completion)) {
        wd_log_warning(
            "failed to notify backend about channel opened because channel (id: %016llu) were "
            "already notified",
            (unsigned long long)local_id);
        // Taken by an open that gave up, which never learnt this peer channel.
        if (channel->peer_id != peer_id)
            internal__close_orphan(worker_index, local_id, peer_id);
    } else {
        channel->peer_id = peer_id;
        wd_completion_finish_set(&channel->open_completion);
    }
    wd_channel_destroy(channel);
}
