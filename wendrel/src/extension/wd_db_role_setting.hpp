// One row of pg_db_role_setting, read as the server's own login reads it
// (the same index): the settings ALTER ROLE / ALTER DATABASE ... SET left
// for a (database, role) pair, InvalidOid standing for every one.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "utils/relcache.h"
CRV_PG_END

// Calls visit(setconfig, argument) with the row's text array, detoasted,
// when the row exists and has one.  rel is pg_db_role_setting, opened.
void wd_db_role_setting_read(Relation rel, Oid database, Oid role,
                             void (*visit)(varlena *config, void *argument), void *argument);
