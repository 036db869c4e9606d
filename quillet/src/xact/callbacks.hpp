// Transaction, subtransaction and catalog-invalidation callbacks of the
// library, registered at start-up.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
CRV_PG_END

namespace quillet {

void quillet_xact_callback(XactEvent event, void *arg);
void quillet_subxact_callback(SubXactEvent event, SubTransactionId subid, SubTransactionId parent,
                              void *arg);
void RegisterTransactionCallbacks();

void quillet_fs_inval_callback(Datum arg, int cacheid, uint32 hashvalue);
void quillet_ext_rel_inval_callback(Datum arg, int cacheid, uint32 hashvalue);
void quillet_relcache_callback(Datum arg, Oid relid);
void RegisterInvalidationCallbacks();

}  // namespace quillet
