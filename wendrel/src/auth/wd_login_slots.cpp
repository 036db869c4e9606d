// Counts of pooled clients by role, by database and by login (role and
// database), shared by every worker thread of the pooler.  Few distinct
// names are ever live at once: a list.
#include "auth/wd_login_slots.hpp"

#include <mutex>
#include <string.h>

#include "memory/wd_allocator.hpp"
#include "utils/wd_string.hpp"

namespace {

// An entry owns its strings and lives only while its count is above zero: it is added with 1 and
// dropped when the count falls to 0.
struct name_count {
    char *name;
    char *database;  // of a login; null in the lists of one name
    int64_t count;
};

struct name_counts {
    name_count *items = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

// Guards all three lists together, so checking the limits and counting the client are one step.
// The helpers below don't lock; the public functions hold it around them.
std::mutex g_lock;
name_counts g_roles;
name_counts g_databases;
name_counts g_logins;

// Lookups in g_logins must pass a database; those in the other two lists must not, as their
// entries hold null there. The result points into the array and goes stale once the list grows or
// an entry is removed.
name_count *internal__find(name_counts *counts, const char *name, const char *database = nullptr) {
    for (size_t i = 0; i < counts->size; ++i) {
        const name_count *item = &counts->items[i];
        if (strcmp(item->name, name) == 0 &&
            (database == nullptr || strcmp(item->database, database) == 0))
            return &counts->items[i];
    }
    return nullptr;
}

bool internal__full(name_counts *counts, const char *name, int32_t limit) {
    if (limit < 0)
        return false;
    name_count *found = internal__find(counts, name);
    // With limit 5 and five counted, 6 > 5 refuses the sixth; limit 0 refuses the first.
    return (found ? found->count : 0) + 1 > limit;  // the server counts the new session too
}

// False when out of memory.
bool internal__add(name_counts *counts, const char *name, const char *database = nullptr) {
    if (name_count *found = internal__find(counts, name, database)) {
        found->count++;
        return true;
    }
    if (counts->size == counts->capacity) {
        size_t capacity = counts->capacity ? counts->capacity * 2 : 16;
        // Kept in a local until it is known to be good, so a failure leaves the list's pointer and
        // capacity as they were.
        auto *items =
            static_cast<name_count *>(wd_realloc(counts->items, capacity * sizeof(name_count)));
        if (items == nullptr)
            return false;
        counts->items = items;
        counts->capacity = capacity;
    }
    char *copy = wd_strdup(name);
    char *database_copy = database ? wd_strdup(database) : nullptr;
    if (copy == nullptr || (database != nullptr && database_copy == nullptr)) {
        wd_free(copy);
        wd_free(database_copy);
        return false;
    }
    counts->items[counts->size++] = {copy, database_copy, 1};
    return true;
}

// Unknown names are ignored. The last entry is moved into the freed place, so the order of a list
// means nothing.
void internal__remove(name_counts *counts, const char *name, const char *database = nullptr) {
    name_count *found = internal__find(counts, name, database);
    if (found == nullptr || --found->count > 0)
        return;
    wd_free(found->name);
    wd_free(found->database);
    *found = counts->items[--counts->size];
}

}  // namespace

wd_login_slot_result wd_login_slot_take(const char *role, int32_t role_limit, const char *database,
                                        int32_t database_limit, bool superuser) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Both limits are tested before anything is counted. A superuser skips the tests but is still
    // counted, and so uses up room for others.
    if (!superuser && internal__full(&g_roles, role, role_limit))
        return wd_login_slot_result::role_full;
    if (!superuser && internal__full(&g_databases, database, database_limit))
        return wd_login_slot_result::database_full;
    if (!internal__add(&g_roles, role))
        return wd_login_slot_result::no_memory;
    if (!internal__add(&g_databases, database)) {
        internal__remove(&g_roles, role);
        return wd_login_slot_result::no_memory;
    }
    if (!internal__add(&g_logins, role, database)) {
        // Takes back the two counts already made, so a failed call leaves no trace in the lists.
        internal__remove(&g_roles, role);
        internal__remove(&g_databases, database);
        return wd_login_slot_result::no_memory;
    }
    return wd_login_slot_result::taken;
}

void wd_login_slot_give(const char *role, const char *database) {
    std::lock_guard<std::mutex> hold(g_lock);
    internal__remove(&g_roles, role);
    internal__remove(&g_databases, database);
    internal__remove(&g_logins, role, database);
}

uint32_t wd_login_slot_clients(const char *role, const char *database) {
    std::lock_guard<std::mutex> hold(g_lock);
    const name_count *found = internal__find(&g_logins, role, database);
    return found ? static_cast<uint32_t>(found->count) : 0;
}
