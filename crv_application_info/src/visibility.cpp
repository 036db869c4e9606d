// The visibility rule of the session readers: superusers, members of
// pg_read_all_stats and roles that have the owner's privileges see a record;
// nobody else does.
#include "visibility.hpp"

CRV_PG_BEGIN
#include "catalog/pg_authid_d.h"
#include "miscadmin.h"
#include "utils/acl.h"
CRV_PG_END

namespace dai {

Visibility::Visibility()
    : reader_(GetUserId()), reads_all_(has_privs_of_role(reader_, ROLE_PG_READ_ALL_STATS)) {}

bool Visibility::may_read(Oid owner) const {
    // has_privs_of_role is true for superusers and for the owner itself.
    return reads_all_ || has_privs_of_role(reader_, owner);
}

}  // namespace dai
