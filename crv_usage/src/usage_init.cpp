// crv_usage: library start-up.  Outside shared_preload_libraries the library
// does nothing at load; its SQL functions then report that it is not loaded.
#include "usage.hpp"

#include "host/preload_only.hpp"

#include <climits>

CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

namespace crv::usage {

int usage_max = 10000;
bool usage_save = true;

namespace {

void define_settings() {
    DefineCustomIntVariable(
        "crv_usage.max", "Sets the maximum number of items tracked by crv_usage.", nullptr,
        &usage_max, 10000, 100, INT_MAX / 2, PGC_POSTMASTER, 0, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable("crv_usage.save", "Save crv_usage statistics across server shutdowns.",
                             nullptr, &usage_save, true, PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
    MarkGUCPrefixReserved("crv_usage");
}

}  // namespace

}  // namespace crv::usage

void _PG_init(void) {
    if (!crv::host::loading_at_preload())
        return;
    crv::usage::define_settings();
    crv::usage::usage_install_hooks();
}
