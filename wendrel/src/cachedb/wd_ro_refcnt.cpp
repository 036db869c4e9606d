// The per-thread delta table and its snapshots.  The table and the
// snapshotter's rendezvous live in thread-local storage and are touched only
// by their thread, through one out-of-line accessor (a coroutine that
// migrates must not keep a thread-local address from before a switch).
#include "cachedb/wd_ro_refcnt.hpp"

#include <mutex>

#include "object/wd_i_object.hpp"
#include "collections/wd_simplehash.hpp"
#include "coroutines/wd_condvar.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

namespace {

struct internal__rc_traits {
    using element = wd_ro_refcnt_entry;
    using key = wd_ro_hdr *;
    static uint32_t hash(wd_ro_hdr *k) { return wd_ro_refcnt_hash(k); }
    static bool equal(wd_ro_hdr *a, wd_ro_hdr *b) { return a == b; }
    static constexpr const char *prefix = "wd_ro_refcnt";
};

using internal__rc = wd_simplehash<internal__rc_traits>;

// 128 slots growing at 80 entries: a table kept at most 5/8 full, so that
// the lookups on every reference a reader takes stay short.
constexpr uint32_t k_initial_fill = 80;
constexpr uint64_t k_fill_num = 5;
constexpr uint64_t k_fill_den = 8;

// Tables of threads that ended with deltas still in them, linked through
// their private_data.  A coroutine that took a reference on one thread may
// drop it on another after it migrated: dropping the first thread's +1 at its
// exit would let the other's -1 free the object under a live reference.  The
// next snapshot taken on any thread carries these deltas to the owner.
std::mutex g_ended_lock;
internal__rc::table *g_ended_tables = nullptr;

struct internal__thread_deltas {
    internal__rc::table *table = nullptr;
    wd_simple_condvar rendezvous{nullptr};
    ~internal__thread_deltas() {
        if (table == nullptr)
            return;
        if (table->members == 0) {
            internal__rc::destroy(table);
            return;
        }
        std::lock_guard<std::mutex> guard(g_ended_lock);
        table->private_data = g_ended_tables;
        g_ended_tables = table;
    }
};

thread_local internal__thread_deltas t_deltas;

__attribute__((noinline)) internal__thread_deltas *internal__deltas() { return &t_deltas; }

// The template grows at 0.9 of its size; this table grows earlier.
void internal__set_fill(internal__rc::table *table) {
    if (table->size < internal__rc::MAX_SIZE)
        table->grow_threshold = static_cast<uint32_t>(table->size * k_fill_num / k_fill_den);
}

bool internal__ended_tables_waiting() {
    std::lock_guard<std::mutex> guard(g_ended_lock);
    return g_ended_tables != nullptr;
}

internal__rc::table *internal__take_ended_tables() {
    std::lock_guard<std::mutex> guard(g_ended_lock);
    internal__rc::table *list = g_ended_tables;
    g_ended_tables = nullptr;
    return list;
}

// Puts tables taken by a snapshot that could not be made back on the list.
void internal__return_ended_tables(internal__rc::table *list) {
    while (list != nullptr) {
        internal__rc::table *next = static_cast<internal__rc::table *>(list->private_data);
        std::lock_guard<std::mutex> guard(g_ended_lock);
        list->private_data = g_ended_tables;
        g_ended_tables = list;
        list = next;
    }
}

internal__rc::table *wd_ro_refcnt_table(internal__thread_deltas *deltas) {
    if (deltas->table == nullptr) {
        deltas->table = internal__rc::create(k_initial_fill, nullptr);
        internal__set_fill(deltas->table);
    }
    return deltas->table;
}

}  // namespace

uint32_t wd_ro_refcnt_hash(const wd_ro_hdr *object) {
    uint64_t x = reinterpret_cast<uintptr_t>(object);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<uint32_t>(x);
}

void wd_ro_addref_local_impl(wd_ro_hdr *object, int32_t delta) {
    wd_assert(object != nullptr && delta != 0);
    internal__thread_deltas *deltas = internal__deltas();
    internal__rc::table *table = wd_ro_refcnt_table(deltas);
    bool found = false;
    wd_ro_refcnt_entry *entry = internal__rc::insert(table, object, &found);
    internal__set_fill(table);
    if (!found) {
        entry->hash = wd_ro_refcnt_hash(object);
        entry->rc_refcnt = static_cast<uint32_t>(delta) & WD_RO_RC_DELTA_MASK;
        wd_simple_condvar_notify(&deltas->rendezvous);
        return;
    }
    uint32_t sum =
        (static_cast<uint32_t>(wd_ro_rc_delta(entry->rc_refcnt)) + static_cast<uint32_t>(delta)) &
        WD_RO_RC_DELTA_MASK;
    if (sum == 0)
        internal__rc::delete_item(table, entry);  // taken and dropped: no trace
    else
        entry->rc_refcnt = sum;
}

int wd_ro_steal_refcnts_snapshot(wd_ro_refcnt_entry **array) {
    internal__thread_deltas *deltas = internal__deltas();
    internal__rc::table *table = wd_ro_refcnt_table(deltas);
    while (table->members == 0 && !internal__ended_tables_waiting()) {
        // A cancel can land after a delta woke us and before we ran: those
        // deltas still go out, the next call reports the close.
        if (wd_simple_condvar_wait(&deltas->rendezvous) != 0 && table->members == 0)
            return WD_OBJECT_CLOSED;
    }
    // Let the deltas of the next 10 ms join this batch.  A cancelled sleep
    // still hands over what is there: dropping it would leak references.
    (void)wd_coroutine_sleep(0.01);
    // The coroutine may have migrated while it slept; the table has not.
    deltas = internal__deltas();
    table = deltas->table;
    internal__rc::table *ended = internal__take_ended_tables();
    uint64_t n = table->members;
    for (internal__rc::table *t = ended; t != nullptr;
         t = static_cast<internal__rc::table *>(t->private_data))
        n += t->members;
    auto *out = static_cast<wd_ro_refcnt_entry *>(wd_calloc(sizeof(wd_ro_refcnt_entry) * (n + 1)));
    if (out == nullptr) {
        internal__return_ended_tables(ended);
        return WD_OBJECT_NO_MEMORY;
    }
    out[n].rc_refcnt = WD_RO_RC_TERMINATOR;
    uint64_t front = 0;
    uint64_t back = n;
    internal__rc::table *source = table;
    while (source != nullptr) {
        internal__rc::iterator it;
        internal__rc::start_iterate(source, &it);
        while (wd_ro_refcnt_entry *entry = internal__rc::iterate(source, &it)) {
            int32_t delta = wd_ro_rc_delta(entry->rc_refcnt);
            wd_assert(delta != 0);
            wd_assert(front < back);
            out[delta > 0 ? front++ : --back] = *entry;
        }
        if (source == table) {
            internal__rc::reset(table);
            source = ended;
        } else {
            internal__rc::table *next = static_cast<internal__rc::table *>(source->private_data);
            internal__rc::destroy(source);
            source = next;
        }
    }
    wd_assert(front == back);
    *array = out;
    return WD_OBJECT_OK;
}

void wd_ro_apply_refcnts_snapshot(wd_ro_refcnt_entry *array) {
    // Every increment before any decrement: an object whose references moved
    // from one thread to another never passes through 0 on the way.
    wd_ro_refcnt_entry *entry = array;
    for (; wd_ro_rc_delta(entry->rc_refcnt) >= 0; ++entry)
        wd_ro_apply_delta(entry->key, wd_ro_rc_delta(entry->rc_refcnt));
    for (; entry->key != nullptr; ++entry)
        wd_ro_apply_delta(entry->key, wd_ro_rc_delta(entry->rc_refcnt));
    wd_free(array);
}

void wd_ro_refcnt_discard_ended_tables() {
    internal__rc::table *list = internal__take_ended_tables();
    while (list != nullptr) {
        auto *next = static_cast<internal__rc::table *>(list->private_data);
        internal__rc::destroy(list);
        list = next;
    }
}
