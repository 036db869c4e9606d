// The names every record carries (its database, its user and session
// user), kept per backend instead of read from the catalog per record.
#pragma once

#include "host/pg.hpp"

namespace crvaudit {

// Copies the name of the current database into `out` (NAMEDATALEN bytes);
// false when it has none.  Reads the catalog at most once per backend and
// again only after a change to pg_database: call inside a transaction.
bool cached_database_name(char *out);

// Copies the role's name into `out` (NAMEDATALEN bytes); false for a role
// that does not exist.  Names are kept until pg_authid changes (a rename in
// any session drops them all): call inside a transaction.
bool cached_role_name(Oid roleid, char *out);

}  // namespace crvaudit
