// Pending changes of the open transaction level and the levels below it.
// Changes count once their level commits; a level that aborts undoes the
// variable changes it made.  The pending list stays in the order the changes
// were made, so an undo walks it backwards.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "utils/memutils.h"
CRV_PG_END

#include "collections/wd_list.hpp"
#include "extension/dedicated/wd_dedicated_state.hpp"

namespace {

constexpr size_t k_name_size = 256;

struct pending_object {
    char name[k_name_size];
    int32_t kind;
    wd_list link;
};

struct saved_level {
    int64_t pending_delta;
    wd_list objects;
    wd_list link;
    int64_t level;
};

wd_list g_pending;
// The innermost saved level first.
wd_list g_saved;

void internal__free_objects(wd_list *objects) {
    while (!wd_list_empty(objects))
        pfree(wd_container_of(wd_list_pop_front(objects), pending_object, link));
}

void internal__clear_pending() {
    internal__free_objects(&g_pending);
    wd_dedicated.pending_delta = 0;
    wd_dedicated.pending = false;
}

void internal__drop_pending() {
    for (wd_list *node = g_pending.prev; node != &g_pending; node = node->prev) {
        pending_object *object = wd_container_of(node, pending_object, link);
        if (object->kind == WD_PENDING_SET)
            wd_dedicated_untrack(object->name);
        else
            wd_dedicated_retrack(object->name);
    }
    internal__clear_pending();
}

void internal__open_level(bool counts) {
    if (counts)
        wd_dedicated.committed_count += 1;
    int64_t before = wd_dedicated.level_counter++;
    if (!wd_dedicated.pending)
        return;
    auto *saved =
        static_cast<saved_level *>(MemoryContextAlloc(TopMemoryContext, sizeof(saved_level)));
    saved->pending_delta = wd_dedicated.pending_delta;
    saved->level = before;
    wd_list_init(&saved->objects);
    wd_list_init(&saved->link);
    wd_list_move(&saved->objects, &g_pending);
    wd_list_push_front(&g_saved, &saved->link);
    internal__clear_pending();
}

void internal__close_level() {
    wd_dedicated.level_counter -= 1;
    if (wd_list_empty(&g_saved))
        return;
    saved_level *saved = wd_container_of(g_saved.next, saved_level, link);
    if (saved->level != wd_dedicated.level_counter)
        return;
    wd_list_pop(&saved->link);
    // The enclosing level's changes are older than the ones kept from here.
    wd_list_move(&saved->objects, &g_pending);
    wd_list_move(&g_pending, &saved->objects);
    wd_dedicated.pending_delta += saved->pending_delta;
    wd_dedicated.pending = true;
    pfree(saved);
}

// Ends a level whose changes are dropped.
void internal__abort_level() {
    if (wd_dedicated.pending)
        internal__drop_pending();
    internal__close_level();
}

void internal__subxact_callback(SubXactEvent event, SubTransactionId, SubTransactionId, void *) {
    if (!wd_dedicated_served())
        return;
    switch (event) {
    case SUBXACT_EVENT_START_SUB: internal__open_level(false); break;
    case SUBXACT_EVENT_COMMIT_SUB: internal__close_level(); break;
    case SUBXACT_EVENT_ABORT_SUB: internal__abort_level(); break;
    default: break;
    }
}

}  // namespace

void wd_dedicated_add_pending(int64_t delta) {
    wd_dedicated.pending_delta += delta;
    wd_dedicated.pending = true;
}

void wd_dedicated_add_pending_variable(const char *name, wd_pending_kind kind) {
    auto *object =
        static_cast<pending_object *>(MemoryContextAlloc(TopMemoryContext, sizeof(pending_object)));
    strlcpy(object->name, name, sizeof object->name);
    object->kind = kind;
    wd_list_init(&object->link);
    wd_list_push_back(&g_pending, &object->link);
}

void wd_dedicated_keep_pending() {
    wd_dedicated.committed_count += wd_dedicated.pending_delta;
    internal__clear_pending();
}

void wd_dedicated_clear_lists() {
    wd_list_init(&g_pending);
    wd_list_init(&g_saved);
}

void wd_dedicated_xact_callback(int event, void *) {
    if (!wd_dedicated_served())
        return;
    switch (event) {
    case 0:  // a level opens
        internal__open_level(true);
        break;
    case 1:  // commit, parallel commit, prepare: the level's changes stay
    case 2:
    case 5:
        wd_dedicated.committed_count -= 1;
        if (wd_dedicated.pending)
            wd_dedicated_keep_pending();
        internal__close_level();
        break;
    case 3:  // abort, parallel abort: the level's changes are undone
    case 4:
        wd_dedicated.committed_count -= 1;
        internal__abort_level();
        break;
    default: break;
    }
}

void wd_dedicated_register_subxact_callback() {
    RegisterSubXactCallback(internal__subxact_callback, nullptr);
}
