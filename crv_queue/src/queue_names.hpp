// The list of databases that accept retry management.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/pg_list.h"
CRV_PG_END

extern char *crv_queue_managed_databases;

namespace crv::queue {

// Splits a comma-separated list of identifiers into names; raises
// "List syntax is invalid" when the list is malformed.
List *split_database_list(const char *value);

}  // namespace crv::queue
