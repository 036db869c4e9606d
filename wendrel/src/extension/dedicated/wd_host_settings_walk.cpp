// The pooler asks between every two transactions of a pooled session which
// variables the session itself set.  The server's get_guc_variables() copies
// and sorts all of its several hundred variables at each call, which cost a
// tenth of a pooled session's processor time; the server also keeps every
// variable whose source is not the built-in default on a list of its own
// (linked through config_generic.nondef_link), usually a few dozen.  Its head
// is private to the server, so it is found once: walking the ring from any
// listed variable, the head is the one link that belongs to no variable.
// Should the ring not look as expected, every variable is looked at instead.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "lib/ilist.h"
#include "utils/guc_tables.h"
CRV_PG_END

#include <stddef.h>

#include "extension/dedicated/wd_host_settings_walk.hpp"

namespace wd_host {

namespace {

// The server's list head, once found; it lives as long as the process.
dlist_node *g_head = nullptr;
bool g_looked = false;

bool internal__is_variable_link(config_generic **all, int count, const dlist_node *node) {
    for (int i = 0; i < count; ++i)
        if (&all[i]->nondef_link == node)
            return true;
    return false;
}

// The head, when the ring holds exactly the variables not at their default
// and one link more.
dlist_node *internal__find_head(config_generic **all, int count) {
    config_generic *member = nullptr;
    int listed = 0;
    for (int i = 0; i < count; ++i)
        if (all[i]->source != PGC_S_DEFAULT) {
            member = member ? member : all[i];
            ++listed;
        }
    if (!member)
        return nullptr;
    dlist_node *head = nullptr;
    int seen = 0;
    for (dlist_node *node = member->nondef_link.next; node != &member->nondef_link;
         node = node->next) {
        if (++seen > count + 1)
            return nullptr;
        if (!internal__is_variable_link(all, count, node)) {
            if (head)
                return nullptr;
            head = node;
        }
    }
    // The ring: the member, the others listed and the head.
    return head && seen == listed ? head : nullptr;
}

}  // namespace

void for_each_non_default_setting(void (*visit)(config_generic *variable)) {
    int count = 0;
    config_generic **found = nullptr;
    if (!g_looked) {
        config_generic **all = get_guc_variables(&count);
        g_head = internal__find_head(all, count);
        g_looked = true;
        pfree(all);
    }
    if (g_head) {
        count = 0;
        for (dlist_node *node = g_head->next; node != g_head; node = node->next)
            ++count;
        found = static_cast<config_generic **>(palloc(sizeof(config_generic *) * (count + 1)));
        int at = 0;
        for (dlist_node *node = g_head->next; node != g_head; node = node->next)
            found[at++] = reinterpret_cast<config_generic *>(reinterpret_cast<char *>(node) -
                                                             offsetof(config_generic, nondef_link));
    } else {
        found = get_guc_variables(&count);
    }
    for (int i = 0; i < count; ++i)
        if (found[i]->source != PGC_S_DEFAULT)
            visit(found[i]);
    pfree(found);
}

}  // namespace wd_host
