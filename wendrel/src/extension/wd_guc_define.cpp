// Registers the pooler's settings with the server.  Each setting has its own
// assign hook (the server passes no setting to a hook): one instance of a
// template per table index, which hands the new value to the mirror.
#include "host/pg.hpp"

// Defines the pooler's settings as custom server variables and ties them to the pooler's own
// mirror. wd_guc_define_with_host hands internal__define to wd_guc_define_all; for the entry it
// gets, internal__define finds the table index, picks the hooks built for that index and calls the
// server function for the entry's type. The server runs the assign hook with the boot value during
// the definition and again when the setting changes, which is how values reach the mirror.
CRV_PG_BEGIN
#include "utils/guc.h"
CRV_PG_END

#include <array>
#include <utility>

#include "extension/wd_guc_define.hpp"
#include "guc/wd_guc.hpp"

namespace {

template <int Index>
void internal__assign_b(bool value, void *) {
    wd_guc_assign_b(wd_guc_at(Index), value);
}

template <int Index>
void internal__assign_i(int value, void *) {
    wd_guc_assign_i(wd_guc_at(Index), value);
}

template <int Index>
void internal__assign_d(double value, void *) {
    wd_guc_assign_d(wd_guc_at(Index), value);
}

template <int Index>
void internal__assign_s(const char *value, void *) {
    wd_guc *mirror = wd_guc_at(Index);
    if (!wd_guc_assign_s(mirror, value))
        ereport(ERROR, errcode(ERRCODE_OUT_OF_MEMORY),
                errmsg("failed to set parameter '%s' value: failed to duplicate string value",
                       mirror->name));
}

// One function per value type for a single table index. The setting's type is read only at run
// time, so all four are built and internal__define passes on the one that fits.
struct internal__hooks {
    GucBoolAssignHook b;
    GucIntAssignHook i;
    GucRealAssignHook d;
    GucStringAssignHook s;
};

// Expands the sequence so that position and template argument agree: element 3 holds
// internal__assign_i<3>, which writes to wd_guc_at(3). internal__define relies on this when it
// indexes k_hooks.
template <int... Index>
constexpr auto internal__make_hooks(std::integer_sequence<int, Index...>) {
    return std::array<internal__hooks, sizeof...(Index)>{
        internal__hooks{internal__assign_b<Index>, internal__assign_i<Index>,
                        internal__assign_d<Index>, internal__assign_s<Index>}...};
}

const auto k_hooks = internal__make_hooks(std::make_integer_sequence<int, WD_GUC_COUNT>{});

// Any context other than the two named here becomes PGC_SIGHUP, a setting that a configuration
// reload can change.
GucContext internal__context(int context) {
    switch (context) {
    case WD_GUC_CONTEXT_INTERNAL: return PGC_INTERNAL;
    case WD_GUC_CONTEXT_POSTMASTER: return PGC_POSTMASTER;
    default: return PGC_SIGHUP;
    }
}

void internal__define(wd_guc *g) {
    // Entries are compared by address and nothing else ends the search, so g must point at the
    // table's own entry, not at a copy.
    int index = 0;
    while (wd_guc_at(index) != g)
        ++index;
    const internal__hooks &hooks = k_hooks[index];
    GucContext context = internal__context(g->context);
    switch (g->type) {
    case WD_GUC_VALUE_TYPE_BOOL:
        DefineCustomBoolVariable(g->name, g->description, NULL,
                                 static_cast<bool *>(g->host_variable), g->boot.b, context, 0, NULL,
                                 hooks.b, NULL);
        break;
    case WD_GUC_VALUE_TYPE_INT:
        // The limits are cast to int here, while the double case passes the same two fields as
        // they are.
        DefineCustomIntVariable(g->name, g->description, NULL, static_cast<int *>(g->host_variable),
                                g->boot.i, (int)g->min, (int)g->max, context, 0, NULL, hooks.i,
                                NULL);
        break;
    case WD_GUC_VALUE_TYPE_DOUBLE:
        DefineCustomRealVariable(g->name, g->description, NULL,
                                 static_cast<double *>(g->host_variable), g->boot.d, g->min, g->max,
                                 context, 0, NULL, hooks.d, NULL);
        break;
    case WD_GUC_VALUE_TYPE_STRING:
        DefineCustomStringVariable(g->name, g->description, NULL,
                                   static_cast<char **>(g->host_variable), g->boot.s, context, 0,
                                   NULL, hooks.s, NULL);
        break;
    }
}

}  // namespace

void wd_guc_define_with_host() {
    wd_guc_define_all(internal__define);
#ifdef WD_SERVICES_TEST_BUILD
    // Test build only: the services and CacheDB settings, which the pooler
    // otherwise never offers to the server, become settable at server start
    // so that tests can open the services endpoint and run CacheDB.
    for (wd_guc *g :
         {wd_gucs.services_enabled, wd_gucs.services_debug_enabled,
          wd_gucs.services_metrics_enabled, wd_gucs.services_port, wd_gucs.cachedb_enabled,
          wd_gucs.cachedb_port, wd_gucs.cachedb_address, wd_gucs.cachedb_username,
          wd_gucs.cachedb_dbname, wd_gucs.cachedb_connections_to_pg, wd_gucs.cachedb_memory_limit,
          wd_gucs.cachedb_max_clients, wd_gucs.cachedb_max_request_size,
          wd_gucs.cachedb_lock_timeout, wd_gucs.cachedb_statement_timeout}) {
        // Must come before the call below, which reads the context from the entry.
        g->context = WD_GUC_CONTEXT_POSTMASTER;
        internal__define(g);
    }
#endif
}
