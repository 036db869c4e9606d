// Preparation of a tablespace location before the server creates its
// directories (the pre-create hook and its two steps).
#pragma once

#include "host/pg.hpp"

namespace quillet {

int qlet_pre_create_directories_hook(const char *location, Oid spcoid);
// True when no existing tablespace's link under pg_tblspc points at
// `location`; links that point there but belong to none are removed.
bool Qlet_remove_tablespace_orphaned_links(const char *location);
// Removes the version directory an earlier tablespace left at `location`
// holding nothing but the compression file.
void Qlet_cleanup_tablespace_location(const char *location);

}  // namespace quillet
