// Catalog invalidation callbacks: they drop the library's per-process caches
// of foreign-server options, relation classes and catalog relation ids when
// the server invalidates the rows they were read from.
#include "quillet.hpp"
#include "callbacks.hpp"
#include "foreign.hpp"
#include "meta.hpp"
#include "transaction_servers.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/inval.h"
#include "utils/syscache.h"
CRV_PG_END

namespace quillet {

void quillet_fs_inval_callback(Datum, int cacheid, uint32 hashvalue) {
    if (cacheid != FOREIGNSERVEROID)
        elog(ERROR,
             "Failed \"cacheid == FOREIGNSERVEROID\": invalid argument: cache id = %d; File: "
             "\"%s\", Line: %d, PID: %d",
             cacheid, __FILE__, __LINE__, MyProcPid);
    ServerOptsInvalidate(hashvalue);
    NoteForeignServerInvalidation(hashvalue);
}

void quillet_ext_rel_inval_callback(Datum, int cacheid, uint32 hashvalue) {
    if (cacheid != RELOID)
        elog(ERROR,
             "Failed \"cacheid == RELOID\": invalid argument: cache id = %d; File: \"%s\", "
             "Line: %d, PID: %d",
             cacheid, __FILE__, __LINE__, MyProcPid);
    ExtendedRelationsInvalidate(hashvalue);
}

void quillet_relcache_callback(Datum, Oid relid) { InvalidateCatalogIndexRelid(relid); }

void RegisterInvalidationCallbacks() {
    CacheRegisterSyscacheCallback(FOREIGNSERVEROID, quillet_fs_inval_callback, 0);
    CacheRegisterSyscacheCallback(NAMESPACEOID, InvalidateCatalogRelids, 0);
    CacheRegisterSyscacheCallback(RELOID, quillet_ext_rel_inval_callback, 0);
    CacheRegisterRelcacheCallback(quillet_relcache_callback, 0);
}

}  // namespace quillet
