// Per-process caches of foreign-server options (host, port, weft port,
// extended features) and of relation classes (partition of a sharded table,
// global table), and helpers around foreign tables and user mappings.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "foreign/foreign.h"
#include "lib/stringinfo.h"
#include "utils/relcache.h"

// Exported: other modules of the host call them by name.
PGDLLEXPORT bool ServerIsExtended(Oid srvid);
PGDLLEXPORT bool RelationIsShardedRelPart(Oid relid);
CRV_PG_END

namespace quillet {

struct ForeignServerOptsEntry {
    Oid srvid;  // key
    uint32 hashvalue;
    bool has_host;
    bool has_port;
    bool has_weft_port;
    char *host;  // in CacheMemoryContext, owned by the entry
    int32 port;
    int32 weft_port;
    bool extended_features;
};

struct ExtendedRelationEntry {
    Oid relid;  // key
    uint32 hashvalue;
    bool is_sharded_part;
    bool is_global;
};

// A port number of this system's options: decimal digits only, 1 to 65535.
// The option validator and the cache read weft_port with it.
bool ParsePortNumber(const char *value, int *port);

bool GetForeignServerOpts(Oid srvid, char **host, int *port, int *weft_port, bool missing_ok);
// A host option that lists several hosts, as libpq takes them ("a,b,c").
bool ServerNamesSeveralHosts(const char *host);
// As GetForeignServerOpts with missing_ok, for callers that must not raise
// (invalidation callbacks): option values that cannot be read set
// *unreadable, keep no entry and give false.
bool GetForeignServerOptsNoError(Oid srvid, char **host, int *port, int *weft_port,
                                 bool *unreadable);
bool IsPostgresFdwServer(Oid srvid);
void ServerOptsInvalidate(uint32 hashvalue);

ExtendedRelationEntry *GetExtendedRelationEntry(Oid relid);
bool RelationIsQuilletRel(Oid relid);
void ExtendedRelationsInvalidate(uint32 hashvalue);

void GetForeignTableRemoteName(Relation rel, ForeignTable *ft, char **relname, char **nspname);
// A foreign table's schema_name and table_name options, where it has them,
// replace the names given (the local ones, as a rule).
void ApplyRemoteNameOptions(ForeignTable *ft, char **nspname, char **relname);
char *GetRemoteUserName(Oid srvid);
// The role a user acts as on a server's node: the "user" option of its user
// mapping (or of the PUBLIC one), else its own name.  Without missing_ok a
// missing mapping is the host's error.
char *RemoteUserNameOf(Oid userid, Oid srvid, bool missing_ok);
void StringInfoReplaceAll(StringInfo buf, const char *from, const char *to);
void CheckRoleSelectPermission(Oid relid, const char *rolename);

}  // namespace quillet
