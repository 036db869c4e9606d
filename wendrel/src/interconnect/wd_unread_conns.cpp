// The interconnect server's unread connections: their bounds and their ages.
#include "interconnect/wd_unread_conns.hpp"

namespace {

// Keeps the accepted connections in one list in order of arrival: newcomers join at the tail and
// each search walks from the head, so the first match is the oldest. The caller asks for room,
// takes out the connection named to give way, and then adds the newcomer. The readable flag, read
// but not set here, separates silent entries from those that have spoken.
wd_unread_conn *internal__conn(wd_list *node) {
    return wd_container_of(node, wd_unread_conn, node);
}

// The oldest silent one (from `address` only unless `any`) and how many
// there are from it (of all when `any`), those that have spoken included.
wd_unread_conn *internal__oldest_silent(const wd_unread_conns *set, uint32_t address, bool any,
                                        uint32_t *count) {
    wd_unread_conn *oldest = nullptr;
    *count = 0;
    for (wd_list *node = set->conns.next; node != &set->conns; node = node->next) {
        wd_unread_conn *conn = internal__conn(node);
        if (!any && conn->address != address)
            continue;
        // The walk goes on past the oldest silent one, since the count needs the whole list.
        ++*count;
        if (!oldest && !conn->readable)
            oldest = conn;
    }
    return oldest;
}

}  // namespace

void wd_unread_conns_init(wd_unread_conns *set, uint32_t per_address_bound, uint32_t bound) {
    wd_list_init(&set->conns);
    set->count = 0;
    set->per_address_bound = per_address_bound;
    set->bound = bound;
}

wd_unread_conn *wd_unread_conns_make_room(wd_unread_conns *set, uint32_t address, bool *refuse) {
    *refuse = false;
    uint32_t count = 0;
    wd_unread_conn *oldest = internal__oldest_silent(set, address, false, &count);
    // With bounds of 4 per address and 100 in all, a fifth connection from one address pushes out
    // that address's own oldest silent one, even if the set holds only 20. An address with 3 takes
    // from the others only once the set holds 100.
    if (count < set->per_address_bound) {
        if (set->count < set->bound)
            return nullptr;
        oldest = internal__oldest_silent(set, address, true, &count);
    }
    *refuse = !oldest;
    return oldest;
}

void wd_unread_conns_add(wd_unread_conns *set, wd_unread_conn *conn) {
    wd_list_init(&conn->node);
    wd_list_push_back(&set->conns, &conn->node);
    ++set->count;
}

// The connection must be in this set: the count goes down without a look at the list.
void wd_unread_conns_remove(wd_unread_conns *set, wd_unread_conn *conn) {
    wd_list_pop(&conn->node);
    --set->count;
}

// With a limit of 5 seconds, one accepted at 100 yields null and next_at 105 when asked at 102.
// Asked at 105 it is returned and next_at stays 0, so the caller removes it and asks again.
wd_unread_conn *wd_unread_conns_expired(const wd_unread_conns *set, double now, double seconds,
                                        double *next_at) {
    *next_at = 0;
    for (wd_list *node = set->conns.next; node != &set->conns; node = node->next) {
        wd_unread_conn *conn = internal__conn(node);
        if (conn->readable)
            continue;
        // Oldest first: the first silent one decides.
        if (now - conn->accepted_at >= seconds)
            return conn;
        *next_at = conn->accepted_at + seconds;
        return nullptr;
    }
    return nullptr;
}

wd_unread_conn *wd_unread_conns_first_readable(const wd_unread_conns *set) {
    for (wd_list *node = set->conns.next; node != &set->conns; node = node->next) {
        if (internal__conn(node)->readable)
            return internal__conn(node);
    }
    return nullptr;
}
