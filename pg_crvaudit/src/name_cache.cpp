// Per-backend copies of database and role names, dropped when the catalog
// says they may have changed.
#include "name_cache.hpp"

CRV_PG_BEGIN
#include "commands/dbcommands.h"
#include "miscadmin.h"
#include "utils/inval.h"
#include "utils/syscache.h"
CRV_PG_END

#include <cstring>

namespace crvaudit {

namespace {

struct CachedRole {
    Oid oid;
    char name[NAMEDATALEN];
};

// A backend's records name very few roles: its login role and the roles
// it switches to.  A handful of entries, replaced in turn.
constexpr int kRoleEntries = 8;
CachedRole roles[kRoleEntries];
int role_count = 0;
int role_next = 0;

Oid database_oid = InvalidOid;
char database_name[NAMEDATALEN];

bool callbacks_registered = false;

// Invalidation may arrive in the middle of a catalog read; it only marks
// the copies stale, the next look-up reads the catalog again.
void roles_changed(Datum, int, uint32) { role_count = 0; }
void databases_changed(Datum, int, uint32) { database_oid = InvalidOid; }

void register_callbacks() {
    if (callbacks_registered)
        return;
    CacheRegisterSyscacheCallback(AUTHOID, roles_changed, Datum(0));
    CacheRegisterSyscacheCallback(DATABASEOID, databases_changed, Datum(0));
    callbacks_registered = true;
}

}  // namespace

bool cached_database_name(char *out) {
    register_callbacks();
    if (!OidIsValid(MyDatabaseId))
        return false;
    if (database_oid != MyDatabaseId) {
        char *name = get_database_name(MyDatabaseId);
        if (!name)
            return false;
        strlcpy(database_name, name, NAMEDATALEN);
        pfree(name);
        database_oid = MyDatabaseId;
    }
    strlcpy(out, database_name, NAMEDATALEN);
    return true;
}

bool cached_role_name(Oid roleid, char *out) {
    register_callbacks();
    for (int i = 0; i < role_count; i++) {
        if (roles[i].oid == roleid) {
            strlcpy(out, roles[i].name, NAMEDATALEN);
            return true;
        }
    }
    char *name = GetUserNameFromId(roleid, true);
    if (!name)
        return false;
    strlcpy(out, name, NAMEDATALEN);
    pfree(name);
    // The read above may have taken in an invalidation that emptied the
    // table; the entry goes in after it.
    int at = role_count;
    if (role_count < kRoleEntries) {
        role_count++;
    } else {
        at = role_next;
        role_next = (role_next + 1) % kRoleEntries;
    }
    roles[at].oid = roleid;
    std::memcpy(roles[at].name, out, NAMEDATALEN);
    return true;
}

}  // namespace crvaudit
