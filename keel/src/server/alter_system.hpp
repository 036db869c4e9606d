// Settings keel changes in the server's own configuration, and the worker's
// catalog connection that this needs.
#pragma once

#include "host/pg.hpp"

namespace keel {

// Connects the worker to the shared catalogs (no database) and records
// keel_db's Oid (InvalidOid when it does not exist).  Once the server is
// consistent.
void keel_connect_catalogs();
bool keel_catalogs_connected();
bool keel_db_present();

// ALTER SYSTEM SET name = value, built as a statement tree and applied
// through the server's own writer of postgresql.auto.conf; a list setting
// takes value as comma-separated items.  False (with the error reported)
// when it fails.
bool keel_perform_alter_system_set(const char *name, const char *value, bool list);
// Asks the postmaster to reload the configuration files.
bool keel_reload_postgres_conf();

}  // namespace keel
