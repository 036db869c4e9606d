// The channel record, its references and the process-wide channel map.
#include "interconnect/wd_channel.hpp"

#include <new>

#include "collections/wd_simplehash.hpp"
#include "coroutines/wd_mutex.hpp"
#include "hash/wd_murmur.hpp"
#include "interconnect/wd_wendrel_message.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"

namespace {

// Maps local channel ids to channels for the whole process and manages the references that decide
// when a channel is freed. The map owns one reference per entry: insert takes it, remove hands it
// to the caller, and the close and detach functions drop it. A lookup adds a reference under the
// shared lock, which its caller must drop. When the last reference goes, the release callback
// informs the owner and frees the channel, so close and detach drop theirs only after unlocking.
// The map must be created before the first insert.
struct internal__entry {
    uint64_t key;  // the local id
    // This and client_flag are copies of the channel's fields, compared when a link asks for an
    // id; renumbering has to change both copies of the index.
    uint64_t worker_index;
    uint8_t client_flag;
    uint32_t status;
    wd_channel *channel;
};

struct internal__traits {
    using element = internal__entry;
    using key = uint64_t;
    // Ids are consecutive: mixed, so that neighbours do not share a run.
    static uint32_t hash(uint64_t id) { return (uint32_t)wd_splitmix64_mix(id); }
    static bool equal(uint64_t a, uint64_t b) { return a == b; }
    static constexpr const char *prefix = "wd_channel_map";
};

using internal__map = wd_simplehash<internal__traits>;

// 131,072 buckets, growing at 0.9 full.
constexpr uint32_t k_initial_fill = 117964;

// Null before creation and after destruction; lookups and removals test it under the lock and then
// act as if the id were unknown.
internal__map::table *g_map = nullptr;
wd_mutex g_map_lock;

// Runs when the last reference is dropped. Each owner's own reference is dropped only after its
// callback, so the owner is still alive during the call. A channel that never got an owner is just
// freed.
void internal__release(wd_refcount *refs) {
    wd_channel *channel = wd_container_of(refs, wd_channel, refs);
    // The owner learns that its channel is gone exactly once, here.
    if (wd_channel_owner *backend = channel->backend_owner.load()) {
        backend->ops->notify(backend, WD_CHANNEL_EVENT_GONE, nullptr);
        wd_refcount_unref(&backend->refs);
    }
    if (wd_channel_owner *frontend = channel->frontend_owner.load()) {
        if (frontend->ops->stop)
            frontend->ops->stop(frontend);
        wd_refcount_unref(&frontend->refs);
    }
    // The channel was built by placement new in wd_calloc memory, so its destructor is called by
    // hand before the memory goes back.
    channel->~wd_channel();
    wd_free(channel);
}

}  // namespace

// Returns NULL when memory runs out. The opener must set local_id and worker_index before
// wd_channel_map_insert, which copies both into the entry.
wd_channel *wd_channel_new(uint32_t kind) {
    void *memory = wd_calloc(sizeof(wd_channel));
    if (!memory)
        return nullptr;
    auto *channel = new (memory) wd_channel();
    wd_refcount_init(&channel->refs, internal__release);
    channel->kind = kind;
    channel->client_flag = kind == WD_CHANNEL_KIND_CLIENT ? 1 : 0;
    channel->peer_id = WD_WENDREL_NO_CHANNEL;
    wd_list_init(&channel->list_node);
    return channel;
}

wd_channel *wd_channel_acquire(wd_channel *channel) {
    wd_refcount_ref(&channel->refs);
    return channel;
}

void wd_channel_destroy(wd_channel *channel) {
    if (channel)
        wd_refcount_unref(&channel->refs);
}

bool wd_channel_map_create() {
    // A repeated call keeps the existing map and its entries.
    if (!g_map)
        g_map = internal__map::create(k_initial_fill, nullptr);
    // This overwrites the lock word, so no thread may hold or wait for the lock at this point.
    g_map_lock.wdmx_futex.store(0);
    return g_map != nullptr;
}

// Takes no lock, so other threads must have stopped using the map by now.
void wd_channel_map_destroy() {
    if (!g_map)
        return;
    // Channels left at the end belong to sessions that are gone with the
    // pooler: their references go with the map.
    internal__map::iterator it;
    internal__map::start_iterate(g_map, &it);
    while (internal__entry *entry = internal__map::iterate(g_map, &it)) {
        // Cleared first, because the next call may free the channel.
        entry->channel->in_map = 0;
        wd_channel_destroy(entry->channel);
    }
    internal__map::destroy(g_map);
    g_map = nullptr;
}

// A duplicate id leaves the existing entry and the new channel untouched and returns false. The
// caller keeps its own reference in both cases.
bool wd_channel_map_insert(wd_channel *channel) {
    wd_mutex_lock_ex(&g_map_lock);
    bool found = false;
    internal__entry *entry = internal__map::insert(g_map, channel->local_id, &found);
    if (!found) {
        entry->worker_index = channel->worker_index;
        entry->client_flag = channel->client_flag;
        entry->channel = wd_channel_acquire(channel);
        channel->in_map = 1;
    }
    wd_mutex_unlock_ex(&g_map_lock);
    return !found;
}

// The count does not change, since the map's reference passes to the caller, who must end it with
// wd_channel_destroy.
wd_channel *wd_channel_map_remove(uint64_t local_id) {
    wd_mutex_lock_ex(&g_map_lock);
    wd_channel *channel = nullptr;
    if (g_map) {
        internal__entry *entry = internal__map::lookup(g_map, local_id);
        if (entry) {
            channel = entry->channel;
            channel->in_map = 0;
            internal__map::delete_item(g_map, entry);
        }
    }
    wd_mutex_unlock_ex(&g_map_lock);
    return channel;
}

void wd_channel_map_renumber(const int64_t *index_map, uint64_t old_count) {
    wd_mutex_lock_ex(&g_map_lock);
    internal__map::iterator it;
    internal__map::start_iterate(g_map, &it);
    while (internal__entry *entry = internal__map::iterate(g_map, &it)) {
        // With a map of {0, -1, 1} and old_count 3, index 2 becomes 1, while entries at index 1,
        // or at 3 and above, keep their number. The range test comes first because it guards the
        // array read.
        if (entry->worker_index >= old_count || index_map[entry->worker_index] < 0)
            continue;
        entry->worker_index = (uint64_t)index_map[entry->worker_index];
        entry->channel->worker_index = entry->worker_index;
    }
    wd_mutex_unlock_ex(&g_map_lock);
}

uint64_t wd_channel_map_size() {
    wd_mutex_lock_sh(&g_map_lock);
    uint64_t size = g_map ? g_map->members : 0;
    wd_mutex_unlock_sh(&g_map_lock);
    return size;
}

wd_channel *wd_wendrel_interconnector_channel_lookup(uint64_t local_id) {
    wd_mutex_lock_sh(&g_map_lock);
    wd_channel *channel = nullptr;
    if (g_map) {
        internal__entry *entry = internal__map::lookup(g_map, local_id);
        // The reference is taken before unlocking; otherwise another thread could remove the entry
        // and free the channel in between.
        if (entry)
            channel = wd_channel_acquire(entry->channel);
    }
    wd_mutex_unlock_sh(&g_map_lock);
    return channel;
}

wd_channel *wd_wendrel_interconnector_channel_lookup_on(uint64_t local_id, uint32_t kind,
                                                        uint64_t worker_index) {
    wd_mutex_lock_sh(&g_map_lock);
    wd_channel *channel = nullptr;
    if (g_map) {
        internal__entry *entry = internal__map::lookup(g_map, local_id);
        // A mismatch gives NULL, just like an unknown id. An entry with client_flag 1 and index 2
        // is not found by a server link with index 2.
        if (entry && entry->client_flag == (kind == WD_CHANNEL_KIND_CLIENT ? 1 : 0) &&
            entry->worker_index == worker_index)
            channel = wd_channel_acquire(entry->channel);
    }
    wd_mutex_unlock_sh(&g_map_lock);
    return channel;
}

void wd_wendrel_interconnector_channel_closed(uint64_t local_id) {
    // Closing an id that is already gone does nothing, since wd_channel_destroy ignores NULL.
    wd_channel_destroy(wd_channel_map_remove(local_id));
}

void wd_wendrel_interconnector_channel_closed_on(uint64_t local_id, uint32_t kind,
                                                 uint64_t worker_index) {
    wd_channel *channel = nullptr;
    wd_mutex_lock_ex(&g_map_lock);
    if (g_map) {
        // The check and the removal share one exclusive lock, so the entry cannot be replaced by
        // another channel with the same id between them.
        internal__entry *entry = internal__map::lookup(g_map, local_id);
        if (entry && entry->client_flag == (kind == WD_CHANNEL_KIND_CLIENT ? 1 : 0) &&
            entry->worker_index == worker_index) {
            channel = entry->channel;
            channel->in_map = 0;
            internal__map::delete_item(g_map, entry);
        }
    }
    wd_mutex_unlock_ex(&g_map_lock);
    // Released outside the lock: the last reference tells the owner.
    wd_channel_destroy(channel);
}

namespace {

// Removes the matching channels under the map lock, releases them after it.
void internal__detach(bool every, uint32_t kind, uint64_t worker_index) {
    // The map's references move to this list. Linking through the channel's own node needs no
    // allocation, and a channel joins one list at most because it leaves the map under the same
    // lock.
    wd_list detached;
    wd_list_init(&detached);
    uint8_t flag = kind == WD_CHANNEL_KIND_CLIENT ? 1 : 0;
    wd_mutex_lock_ex(&g_map_lock);
    if (g_map) {
        internal__map::iterator it;
        internal__map::start_iterate(g_map, &it);
        while (internal__entry *entry = internal__map::iterate(g_map, &it)) {
            if (!every && (entry->client_flag != flag || entry->worker_index != worker_index))
                continue;
            // Read before the delete, after which the entry must no longer be used.
            wd_channel *channel = entry->channel;
            channel->in_map = 0;
            internal__map::delete_item(g_map, entry);
            wd_list_push_back(&detached, &channel->list_node);
        }
    }
    wd_mutex_unlock_ex(&g_map_lock);
    while (!wd_list_empty(&detached)) {
        // The node lies inside the channel, so it is unlinked before the reference is dropped and
        // the channel possibly freed.
        wd_list *node = wd_list_pop_front(&detached);
        wd_channel_destroy(wd_container_of(node, wd_channel, list_node));
    }
}

}  // namespace

void wd_wendrel_interconnector_channel_detach_all(uint32_t kind, uint64_t worker_index) {
    internal__detach(false, kind, worker_index);
}

// With the first argument true, the kind and index are not looked at, so the zeros select nothing.
void wd_wendrel_interconnector_channel_detach_every() { internal__detach(true, 0, 0); }
