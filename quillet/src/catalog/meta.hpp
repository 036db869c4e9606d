// The extension catalog of schema quillet: cached relation ids of its tables
// and indexes, the installed-extension check and the getters and setters
// that every other part of the library goes through.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/pg_list.h"
#include "nodes/primnodes.h"

// Exported: other modules of the host call them by name.
PGDLLEXPORT bool CheckExtensionVersion(bool missing_ok);
PGDLLEXPORT bool RepgroupExists(int rgid);
PGDLLEXPORT bool IsShardedRel(Oid relid);
CRV_PG_END

namespace quillet {

struct ShardedTableInfo {
    char *relname;
    char *nspname;
    Oid relid;
    Oid colocated_with;  // 0 when the table is colocated with none
    int32 nparts;
};

struct GlobalTableInfo {
    char *relname;
    char *nspname;
    Oid relid;
};

struct GlobalSequenceInfo {
    char *seqname;
    char *seqns;
    Oid relid;  // local sequence, 0 when it is gone
};

struct LocalPartitionInfo {
    bool is_foreign;  // the partition lives on another group
    char *relname;
    char *nspname;  // as stored, not quoted
    bool is_subpart;
    int32 rgid;
};

struct SubpartInfo {
    int32 snum;
    char *definition;
};

// -- relation ids ---------------------------------------------------------------
Oid GetQuilletNamespace();
Oid GetShardedTablesRelid();
Oid GetShardedTablesPkeyRelid();
Oid GetGlobalTablesRelid();
Oid GetGlobalTablesPkeyRelid();
Oid GetSubpartsRelid();
Oid GetSubpartsPkeyRelid();
Oid GetTablespacesRelid();
Oid GetTablespacesSpcnameRelid();
Oid GetRepgroupsRelid();
Oid GetRepgroupsPkeyRelid();
Oid GetSequenceRelid();
Oid GetSequencePkeyRelid();

// NAMESPACEOID syscache callback.
void InvalidateCatalogRelids(Datum arg, int cacheid, uint32 hashvalue);
// Relation-cache callback: a cached index id (or all of them for InvalidOid).
void InvalidateCatalogIndexRelid(Oid relid);

// -- extension state --------------------------------------------------------------
void check_extension_installed(bool check_version, bool missing_ok);
bool IsExtensionInstalled();
void FlushExtensionInstalledCache();

// -- replication groups ------------------------------------------------------------
Oid ServerIdByRgid(int rgid, bool *found);
int RgidByServerId(Oid srvid);
bool IsRepgroupServer(Oid srvid);
// Calls fn for every group in rgid order, with its server (InvalidOid for
// the local group).  With keep_locks the catalog stays locked to the end of
// the transaction.
using RepgroupFn = void (*)(int rgid, Oid srvid, void *arg);
void ForEachRepgroup(bool keep_locks, RepgroupFn fn, void *arg);
List *GetRepgroups();
// For every group in rgid order, the current user's connection to it, taken
// into the current distributed transaction; NULL for the local group.
List *GetRepgroupConnections();
// The same, over the user mapping of `userid` rather than the current user's.
List *GetRepgroupConnectionsAs(Oid userid);
int GetRepgroupsCount();

// -- sharded and global relations -----------------------------------------------------
bool IsShardedRelPart(Oid relid);
bool IsGlobalRel(Oid relid);
bool IsPartitionedRel(Oid relid);
ShardedTableInfo *GetShardedTable(Oid relid);
List *GetShardedTables(const char *nspname);
List *GetGlobalTables(const char *nspname);
List *GetGlobalSequences(const char *nspname);
List *GetLocalPartitions(Oid relid);
List *MakeRangeVarList(List *partitions);
List *GetSubparts(Oid relid);
bool AreRelsColocated(Oid a, Oid b);
char *GetAttrsDefinition(const char *nspname, const char *relname);
bool IsQuilletTableType(Oid typid);
Oid GetPartitionOidForValue(Oid relid, Datum *values, bool *isnull, Oid *types, int32 *typmods,
                            int nvalues);
Oid GetAnyPartition(Oid relid);

// -- removal ---------------------------------------------------------------------------
void DropGlobalTable(Oid relid);
void DropShardedTable(Oid relid);
void DropGlobalTableSpace(const char *spcname);

// -- names -------------------------------------------------------------------------------
bool IsQuilletSchemaName(const char *name);
bool RoleExists(const char *name);
bool IsGlobalUser(const char *name);
bool IsGlobalTablespace(const char *spcname);
bool IsGlobalSequence(const RangeVar *rv);

}  // namespace quillet
