// Host-numbered transaction levels over the stock transaction callbacks.
// Stock servers report no transaction start, so the level of a pooler
// session's transaction is opened on demand and closed by its end.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
CRV_PG_END

#include "extension/wd_host_session.hpp"
#include "extension/wd_host_session_internal.hpp"
#include "host/ramtab_xact.hpp"

namespace wd_host {

namespace {

using crv::host::CrvXactEvent;

struct registration {
    xact_callback callback;
    void *arg;
};

constexpr int k_max_registrations = 4;
registration g_registrations[k_max_registrations];
int g_registered = 0;
bool g_level_open = false;

void internal__deliver(int event) {
    for (int i = 0; i < g_registered; ++i)
        g_registrations[i].callback(event, g_registrations[i].arg);
}

bool internal__closes_level(int event) {
    switch (event) {
    case crv::host::CRV_XACT_EVENT_COMMIT:
    case crv::host::CRV_XACT_EVENT_PARALLEL_COMMIT:
    case crv::host::CRV_XACT_EVENT_ABORT:
    case crv::host::CRV_XACT_EVENT_PARALLEL_ABORT:
    case crv::host::CRV_XACT_EVENT_PREPARE:
        return true;
    default:
        return false;
    }
}

void internal__xact(XactEvent stock_event, void *) {
    if (!isWendrel())
        return;
    switch (stock_event) {
    case XACT_EVENT_PRE_COMMIT:
    case XACT_EVENT_PRE_PREPARE:
        count_prepared_statements();
        break;
    default:
        break;
    }
    int event = crv::host::crv_xact_event_from_stock(stock_event);
    if (internal__closes_level(event)) {
        if (!g_level_open)
            return;   // nothing in this transaction opened a level
        g_level_open = false;
    }
    internal__deliver(event);
}

// Runs before the tracking's own subtransaction callback (stock calls the
// callback registered last first), so the enclosing level is open before
// the first subtransaction level.
void internal__subxact(SubXactEvent event, SubTransactionId, SubTransactionId, void *) {
    if (event == SUBXACT_EVENT_START_SUB)
        open_level_if_needed();
}

}  // namespace

void open_level_if_needed() {
    if (g_level_open || !isWendrel() || !IsTransactionState())
        return;
    g_level_open = true;
    internal__deliver(crv::host::CRV_XACT_EVENT_START);
}

void CrvRegisterXactCallback(xact_callback callback, void *arg, int level) {
    (void)level;   // levels are always reported here
    if (g_registered == k_max_registrations)
        elog(ERROR, "too many host transaction-level callbacks");
    g_registrations[g_registered++] = {callback, arg};
    if (g_registered == 1) {
        RegisterXactCallback(internal__xact, nullptr);
        RegisterSubXactCallback(internal__subxact, nullptr);
    }
}

}  // namespace wd_host
