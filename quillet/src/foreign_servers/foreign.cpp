// The foreign-servers component: every replication group is a postgres_fdw
// server, and this folder owns what the library knows about those servers:
// the per-process cache of their options and of relation classes (here),
// and the option validator the extension script puts on the wrapper
// (fdw_validator).  The connections, the transaction callbacks and the
// transport read the options only through the getters here.
//
// Foreign-server options and relation classes, cached per process.
//
// Every replication group is reached through one postgres_fdw server; the
// transport and the transaction code ask for its host, port and weft port
// again and again, so the options are read from the catalog once per server
// and dropped when the server's catalog row is invalidated.  Relations are
// classified (partition of a sharded table, global table) the same way.
#include "quillet.hpp"
#include "foreign_servers/foreign.hpp"
#include "catalog/meta.hpp"

CRV_PG_BEGIN
#include "access/relation.h"
#include "commands/defrem.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parse_relation.h"
#include "utils/acl.h"
#include "utils/hsearch.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/syscache.h"
CRV_PG_END

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace quillet {

namespace {

HTAB *servers_cache = nullptr;
HTAB *relations_cache = nullptr;

HTAB *make_cache(const char *name, long size, Size entrysize) {
    HASHCTL ctl;
    memset(&ctl, 0, sizeof(ctl));
    ctl.keysize = sizeof(Oid);
    ctl.entrysize = entrysize;
    ctl.hcxt = CacheMemoryContext;
    return hash_create(name, size, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
}

HTAB *servers() {
    if (servers_cache == nullptr)
        servers_cache = make_cache("ForeignServersOptsCache", 32, sizeof(ForeignServerOptsEntry));
    return servers_cache;
}

// The PostgreSQL port: digits at the start count, a value without any is
// refused.  With `failed` given, a refusal sets it instead of raising.
int32 parse_port(const char *value, bool *failed) {
    char *end;
    long n = strtol(value, &end, 10);
    if (end == value) {
        if (failed != nullptr) {
            *failed = true;
            return 0;
        }
        ereport(ERROR, (errmsg("invalid \"port\" value %s", value)));
    }
    return static_cast<int32>(n);
}

// The weft port, read as the option validator reads it.
int32 parse_weft_port(const char *value, bool *failed) {
    int port = 0;
    if (!ParsePortNumber(value, &port)) {
        if (failed != nullptr) {
            *failed = true;
            return 0;
        }
        ereport(ERROR, (errmsg("invalid \"weft_port\" value %s", value)));
    }
    return port;
}

// Boolean option values as the server's option parser reads them.
bool parse_bool_option(const DefElem *def, bool *failed) {
    const char *value = defGetString(const_cast<DefElem *>(def));
    for (const char *word : {"true", "on"})
        if (pg_strcasecmp(value, word) == 0)
            return true;
    for (const char *word : {"false", "off"})
        if (pg_strcasecmp(value, word) == 0)
            return false;
    if (failed != nullptr) {
        *failed = true;
        return false;
    }
    ereport(ERROR,
            (errcode(ERRCODE_SYNTAX_ERROR), errmsg("%s requires a Boolean value", def->defname)));
    return false;
}

void drop_server_entry(ForeignServerOptsEntry *entry) {
    if (entry->has_host && entry->host != nullptr)
        pfree(entry->host);
    (void)hash_search(servers_cache, &entry->srvid, HASH_REMOVE, nullptr);
}

bool fill_entry(Oid srvid, ForeignServerOptsEntry *entry, bool missing_ok, bool *unreadable);

// Finds or creates the entry of a server; NULL when it cannot be filled.
// The options are read into a local record first: reading the catalog may
// process invalidations, which may drop entries of this very cache.  With
// `unreadable` given, an option value that cannot be read sets it and
// leaves no entry instead of raising.
ForeignServerOptsEntry *server_entry(Oid srvid, bool missing_ok, bool *unreadable = nullptr) {
    bool found;
    auto *entry =
        static_cast<ForeignServerOptsEntry *>(hash_search(servers(), &srvid, HASH_FIND, &found));
    if (found)
        return entry;

    // A failed fill keeps nothing; the next lookup reads the catalog again.
    ForeignServerOptsEntry fresh;
    memset(&fresh, 0, sizeof(fresh));
    if (!fill_entry(srvid, &fresh, missing_ok, unreadable))
        return nullptr;
    PG_TRY();
    {
        entry = static_cast<ForeignServerOptsEntry *>(
            hash_search(servers(), &srvid, HASH_ENTER, &found));
    }
    PG_CATCH();
    {
        if (fresh.host != nullptr)
            pfree(fresh.host);
        PG_RE_THROW();
    }
    PG_END_TRY();
    *entry = fresh;
    return entry;
}

HTAB *relations() {
    if (relations_cache == nullptr)
        relations_cache = make_cache("ExtendedRelationsCache", 512, sizeof(ExtendedRelationEntry));
    return relations_cache;
}

}  // namespace

namespace {

bool fill_entry(Oid srvid, ForeignServerOptsEntry *entry, bool missing_ok, bool *unreadable) {
    entry->srvid = srvid;
    entry->has_host = entry->has_port = entry->has_weft_port = false;
    entry->host = nullptr;
    entry->extended_features = false;

    ForeignServer *server = GetForeignServerExtended(srvid, missing_ok ? FSV_MISSING_OK : 0);
    if (server == nullptr)
        return false;
    if (!OidIsValid(server->fdwid))
        return false;
    ForeignDataWrapper *fdw = GetForeignDataWrapperExtended(server->fdwid, FDW_MISSING_OK);
    if (fdw == nullptr || strcmp(fdw->fdwname, "postgres_fdw") != 0)
        return false;

    entry->hashvalue = GetSysCacheHashValue1(FOREIGNSERVEROID, ObjectIdGetDatum(srvid));
    // The host is copied into the cache's context last, once nothing else
    // can raise: a failed read then leaves nothing to free.
    const char *host = nullptr;
    bool failed = false;
    bool *soft = unreadable != nullptr ? &failed : nullptr;
    ListCell *cell;
    foreach (cell, server->options) {
        DefElem *def = static_cast<DefElem *>(lfirst(cell));
        if (strcmp(def->defname, "port") == 0) {
            entry->port = parse_port(defGetString(def), soft);
            entry->has_port = true;
        } else if (strcmp(def->defname, "weft_port") == 0) {
            entry->weft_port = parse_weft_port(defGetString(def), soft);
            entry->has_weft_port = true;
        } else if (strcmp(def->defname, "host") == 0) {
            host = defGetString(def);
        } else if (strcmp(def->defname, "extended_features") == 0) {
            entry->extended_features = parse_bool_option(def, soft);
        }
    }
    if (failed) {
        *unreadable = true;
        return false;
    }
    if (host != nullptr) {
        entry->host = MemoryContextStrdup(CacheMemoryContext, host);
        entry->has_host = true;
    }
    return true;
}

}  // namespace

bool ParsePortNumber(const char *value, int *port) {
    if (value == nullptr || *value == '\0')
        return false;
    int n = 0;
    for (const char *p = value; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (*p - '0');
        if (n > 65535)
            return false;
    }
    if (n < 1)
        return false;
    *port = n;
    return true;
}

namespace {

bool copy_options(ForeignServerOptsEntry *entry, char **host, int *port, int *weft_port) {
    if (entry == nullptr)
        return false;
    if (entry->has_host && host != nullptr)
        *host = entry->host;
    if (entry->has_port && port != nullptr)
        *port = entry->port;
    if (entry->has_weft_port && weft_port != nullptr)
        *weft_port = entry->weft_port;
    return true;
}

}  // namespace

bool GetForeignServerOpts(Oid srvid, char **host, int *port, int *weft_port, bool missing_ok) {
    return copy_options(server_entry(srvid, missing_ok), host, port, weft_port);
}

bool GetForeignServerOptsNoError(Oid srvid, char **host, int *port, int *weft_port,
                                 bool *unreadable) {
    *unreadable = false;
    return copy_options(server_entry(srvid, true, unreadable), host, port, weft_port);
}

bool ServerNamesSeveralHosts(const char *host) {
    return host != nullptr && strchr(host, ',') != nullptr;
}

bool IsPostgresFdwServer(Oid srvid) { return server_entry(srvid, true) != nullptr; }

void ServerOptsInvalidate(uint32 hashvalue) {
    if (servers_cache == nullptr)
        return;
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, servers_cache);
    // Removing the entry just returned is allowed during a sequential scan.
    while (auto *entry = static_cast<ForeignServerOptsEntry *>(hash_seq_search(&scan))) {
        if (hashvalue == 0 || entry->hashvalue == hashvalue)
            drop_server_entry(entry);
    }
}

ExtendedRelationEntry *GetExtendedRelationEntry(Oid relid) {
    if (MyRgid == -1 || !IsExtensionInstalled())
        return nullptr;
    bool found;
    auto *entry =
        static_cast<ExtendedRelationEntry *>(hash_search(relations(), &relid, HASH_FIND, &found));
    if (found)
        return entry;
    // Compute both answers first: an error leaves no half-made entry.
    uint32 hashvalue = GetSysCacheHashValue1(RELOID, ObjectIdGetDatum(relid));
    bool sharded_part = IsShardedRelPart(relid);
    bool global = IsGlobalRel(relid);
    entry =
        static_cast<ExtendedRelationEntry *>(hash_search(relations(), &relid, HASH_ENTER, &found));
    entry->hashvalue = hashvalue;
    entry->is_sharded_part = sharded_part;
    entry->is_global = global;
    return entry;
}

bool RelationIsQuilletRel(Oid relid) {
    ExtendedRelationEntry *entry = GetExtendedRelationEntry(relid);
    return entry != nullptr && (entry->is_sharded_part || entry->is_global);
}

void ExtendedRelationsInvalidate(uint32 hashvalue) {
    if (relations_cache == nullptr)
        return;
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, relations_cache);
    while (auto *entry = static_cast<ExtendedRelationEntry *>(hash_seq_search(&scan))) {
        if (hashvalue == 0 || entry->hashvalue == hashvalue)
            (void)hash_search(relations_cache, &entry->relid, HASH_REMOVE, nullptr);
    }
}

void GetForeignTableRemoteName(Relation rel, ForeignTable *ft, char **relname, char **nspname) {
    if (nspname == nullptr)
        elog(ERROR, "Failed \"nspname\": invalid argument; File: \"%s\", Line: %d, PID: %d",
             __FILE__, __LINE__, MyProcPid);
    if (relname == nullptr)
        elog(ERROR, "Failed \"relname\": invalid argument; File: \"%s\", Line: %d, PID: %d",
             __FILE__, __LINE__, MyProcPid);
    if (ft == nullptr)
        elog(ERROR, "Failed \"ft\": invalid argument; File: \"%s\", Line: %d, PID: %d", __FILE__,
             __LINE__, MyProcPid);
    *nspname = get_namespace_name(RelationGetNamespace(rel));
    *relname = RelationGetRelationName(rel);
    ApplyRemoteNameOptions(ft, nspname, relname);
}

void ApplyRemoteNameOptions(ForeignTable *ft, char **nspname, char **relname) {
    ListCell *cell;
    foreach (cell, ft->options) {
        DefElem *def = static_cast<DefElem *>(lfirst(cell));
        if (strcmp(def->defname, "schema_name") == 0)
            *nspname = defGetString(def);
        else if (strcmp(def->defname, "table_name") == 0)
            *relname = defGetString(def);
    }
}

char *GetRemoteUserName(Oid srvid) { return RemoteUserNameOf(GetUserId(), srvid, false); }

char *RemoteUserNameOf(Oid userid, Oid srvid, bool missing_ok) {
    if (missing_ok) {
        HeapTuple tuple = SearchSysCache2(USERMAPPINGUSERSERVER, ObjectIdGetDatum(userid),
                                          ObjectIdGetDatum(srvid));
        if (!HeapTupleIsValid(tuple))
            tuple = SearchSysCache2(USERMAPPINGUSERSERVER, ObjectIdGetDatum(InvalidOid),
                                    ObjectIdGetDatum(srvid));
        if (!HeapTupleIsValid(tuple))
            return pstrdup(GetUserNameFromId(userid, false));
        ReleaseSysCache(tuple);
    }
    UserMapping *mapping = GetUserMapping(userid, srvid);
    const char *user = nullptr;
    ListCell *cell;
    foreach (cell, mapping->options) {
        DefElem *def = static_cast<DefElem *>(lfirst(cell));
        if (strcmp(def->defname, "user") == 0)
            user = defGetString(def);
    }
    if (user != nullptr)
        return pstrdup(user);
    return pstrdup(GetUserNameFromId(userid, false));
}

void StringInfoReplaceAll(StringInfo buf, const char *from, const char *to) {
    size_t from_len = strlen(from);
    if (from_len == 0)
        return;
    size_t to_len = strlen(to);
    int pos = 0;
    while (pos <= buf->len) {
        char *hit = strstr(buf->data + pos, from);
        if (hit == nullptr)
            break;
        int at = static_cast<int>(hit - buf->data);
        StringInfoData rest;
        initStringInfo(&rest);
        appendStringInfoString(&rest, hit + from_len);
        buf->len = at;
        buf->data[at] = '\0';
        appendStringInfoString(buf, to);
        appendStringInfoString(buf, rest.data);
        pfree(rest.data);
        // Resume after the inserted text: it is never scanned again.
        pos = at + static_cast<int>(to_len);
    }
}

void CheckRoleSelectPermission(Oid relid, const char *rolename) {
    // The caller holds a lock on the relation.
    Relation rel = relation_open(relid, NoLock);
    RangeTblEntry *rte = makeNode(RangeTblEntry);
    rte->rtekind = RTE_RELATION;
    rte->relid = relid;
    rte->relkind = rel->rd_rel->relkind;
    rte->rellockmode = AccessShareLock;
    rte->perminfoindex = 1;

    RTEPermissionInfo *perm = makeNode(RTEPermissionInfo);
    perm->relid = relid;
    perm->inh = false;
    perm->requiredPerms = ACL_SELECT;
    perm->checkAsUser = get_role_oid(rolename, false);
    for (int attno = 1; attno <= RelationGetNumberOfAttributes(rel); attno++)
        perm->selectedCols =
            bms_add_member(perm->selectedCols, attno - FirstLowInvalidHeapAttributeNumber);
    (void)ExecCheckPermissions(list_make1(rte), list_make1(perm), true);
    relation_close(rel, NoLock);
}

}  // namespace quillet

bool ServerIsExtended(Oid srvid) {
    quillet::ForeignServerOptsEntry *entry = quillet::server_entry(srvid, true);
    return entry != nullptr && entry->extended_features;
}

bool RelationIsShardedRelPart(Oid relid) {
    quillet::ExtendedRelationEntry *entry = quillet::GetExtendedRelationEntry(relid);
    return entry != nullptr && entry->is_sharded_part;
}
