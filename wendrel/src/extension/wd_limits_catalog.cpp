// The server's side of pool/wd_limits_reader.hpp: whether a role or a
// database has a connection limit now, as the server's login checks it
// (superusers are exempt from both).
#include "host/pg.hpp"

// Fills the limited flag of a batch of logins from the role and database catalogs. The installed
// reader packs the array and its length into one struct, because the transaction frame hands its
// callback a single pointer, and the lookups run inside that frame. When the frame reports
// failure, the whole batch is marked as not limited.
CRV_PG_BEGIN
#include "access/htup_details.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_database.h"
#include "commands/dbcommands.h"
#include "utils/syscache.h"
CRV_PG_END

#include "extension/wd_limits_catalog.hpp"
#include "extension/wd_spi_frame.hpp"
#include "logger/wd_log.hpp"
#include "pool/wd_limits_reader.hpp"

namespace {

// The server stores -1 for no limit, so 0 and above count as limited: a role at -1 in a database
// at 20 gives true. An unknown role gives false.
bool internal__limited(const char *user, const char *database) {
    HeapTuple role = SearchSysCache1(AUTHNAME, CStringGetDatum(user));
    if (!HeapTupleIsValid(role))
        return false;
    // form points into the cached tuple, so both values are copied out before the release.
    auto *form = (Form_pg_authid)GETSTRUCT(role);
    bool superuser = form->rolsuper;
    bool limited = form->rolconnlimit >= 0;
    ReleaseSysCache(role);
    if (superuser)
        return false;
    Oid db = get_database_oid(database, true);
    if (OidIsValid(db)) {
        HeapTuple tuple = SearchSysCache1(DATABASEOID, ObjectIdGetDatum(db));
        if (HeapTupleIsValid(tuple)) {
            limited = limited || ((Form_pg_database)GETSTRUCT(tuple))->datconnlimit >= 0;
            ReleaseSysCache(tuple);
        }
    }
    return limited;
}

struct internal__batch {
    wd_limits_login *logins;
    size_t count;
};

void internal__read_limits(void *argument) {
    auto *batch = static_cast<internal__batch *>(argument);
    for (size_t i = 0; i < batch->count; i++)
        batch->logins[i].limited =
            internal__limited(batch->logins[i].user, batch->logins[i].database);
}

void internal__reader(wd_limits_login *logins, size_t count) {
    internal__batch batch{logins, count};
    if (!wd_transaction_frame_run(internal__read_limits, &batch)) {
        wd_log_error("connection limits: the catalog could not be read");
        // Nothing is closed this pass.
        for (size_t i = 0; i < count; i++)
            logins[i].limited = false;
    }
}

}  // namespace

void wd_limits_catalog_install() { wd_limits_reader_install(internal__reader); }

void wd_limits_catalog_uninstall() { wd_limits_reader_install(nullptr); }
