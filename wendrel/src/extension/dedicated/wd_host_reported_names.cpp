// RESET ALL used to be reported as every variable it may reset: the server's
// get_guc_variables() copies and sorts its several hundred variables, and the
// tracking was called for each, at every RESET ALL and DISCARD ALL (a fifth of
// the time of a session that resets before each statement).  The tracking
// only ever holds names this layer reported as SET, so those are kept here and
// RESET ALL reports them.  A name stays kept once reported: the RESET ALL that
// forgot it may be rolled back, and the tracking then holds it again.  There
// are at most as many as the variables the session has set (a placeholder the
// server creates for a new name stays with the session too).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "common/hashfn.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
CRV_PG_END

#include <string.h>

#include "extension/dedicated/wd_host_reported_names.hpp"

namespace wd_host {

namespace {

// Names have no length limit, so the key is a pointer to a copy in
// TopMemoryContext, hashed and compared by its text.
HTAB *g_names = nullptr;

uint32 internal__hash(const void *key, Size) {
    const char *name = *static_cast<const char *const *>(key);
    return hash_bytes(reinterpret_cast<const unsigned char *>(name),
                      static_cast<int>(strlen(name)));
}

int internal__match(const void *left, const void *right, Size) {
    return strcmp(*static_cast<const char *const *>(left),
                  *static_cast<const char *const *>(right));
}

HTAB *internal__names() {
    if (g_names == nullptr) {
        HASHCTL ctl;
        memset(&ctl, 0, sizeof ctl);
        ctl.keysize = sizeof(char *);
        ctl.entrysize = sizeof(char *);
        ctl.hash = internal__hash;
        ctl.match = internal__match;
        ctl.hcxt = TopMemoryContext;
        g_names = hash_create("wendrel reported settings", 32, &ctl,
                              HASH_ELEM | HASH_FUNCTION | HASH_COMPARE | HASH_CONTEXT);
    }
    return g_names;
}

}  // namespace

void remember_reported_name(const char *name) {
    bool found = false;
    (void)hash_search(internal__names(), &name, HASH_FIND, &found);
    if (found)
        return;
    // Copied before the entry exists: an entry never holds a key that is not
    // a whole copy, whatever fails.
    char *kept = MemoryContextStrdup(TopMemoryContext, name);
    (void)hash_search(internal__names(), &kept, HASH_ENTER, nullptr);
}

void for_each_reported_name(void (*visit)(const char *name)) {
    if (g_names == nullptr)
        return;
    long count = hash_get_num_entries(g_names);
    // Taken first: a scan left open by an error in a visit would be reported
    // as leaked at the end of the transaction.
    const char **names = static_cast<const char **>(palloc(sizeof(char *) * (count + 1)));
    long at = 0;
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, g_names);
    for (char **entry; (entry = static_cast<char **>(hash_seq_search(&scan))) != nullptr;)
        names[at++] = *entry;
    for (long i = 0; i < at; ++i)
        visit(names[i]);
    pfree(names);
}

}  // namespace wd_host
