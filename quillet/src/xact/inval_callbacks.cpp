// Catalog invalidation callbacks: they drop the library's per-process caches
// of foreign-server options, relation classes and catalog relation ids when
// the server invalidates the rows they were read from, and keep a running
// COPY's partitions followed.
#include "quillet.hpp"
#include "xact/callbacks.hpp"
#include "foreign_servers/foreign.hpp"
#include "catalog/meta.hpp"
#include "pgfdw/stock_copy.hpp"
#include "xact/transaction_servers.hpp"

#include <source_location>

CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/inval.h"
#include "utils/syscache.h"
CRV_PG_END

namespace quillet {

namespace {

// Each syscache callback is registered for one cache; a call for any other
// is a fault, reported with the place of the check.
void check_cache_id(int cacheid, int expected, const char *expected_name,
                    std::source_location where = std::source_location::current()) {
    if (cacheid != expected)
        elog(ERROR,
             "Failed \"cacheid == %s\": invalid argument: cache id = %d; File: \"%s\", "
             "Line: %d, PID: %d",
             expected_name, cacheid, where.file_name(), static_cast<int>(where.line()), MyProcPid);
}

}  // namespace

void quillet_fs_inval_callback(Datum, int cacheid, uint32 hashvalue) {
    check_cache_id(cacheid, FOREIGNSERVEROID, "FOREIGNSERVEROID");
    ServerOptsInvalidate(hashvalue);
    NoteForeignServerInvalidation(hashvalue);
}

void quillet_ext_rel_inval_callback(Datum, int cacheid, uint32 hashvalue) {
    check_cache_id(cacheid, RELOID, "RELOID");
    ExtendedRelationsInvalidate(hashvalue);
}

void quillet_relcache_callback(Datum, Oid relid) {
    InvalidateCatalogIndexRelid(relid);
    pgfdw::KeepCopyWritesFollowed(relid);
}

void RegisterInvalidationCallbacks() {
    CacheRegisterSyscacheCallback(FOREIGNSERVEROID, quillet_fs_inval_callback, 0);
    CacheRegisterSyscacheCallback(NAMESPACEOID, InvalidateCatalogRelids, 0);
    CacheRegisterSyscacheCallback(RELOID, quillet_ext_rel_inval_callback, 0);
    CacheRegisterRelcacheCallback(quillet_relcache_callback, 0);
}

}  // namespace quillet
