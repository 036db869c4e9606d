// Host-numbered transaction levels over the stock transaction callbacks.
// Stock servers report no transaction start, so the level of a pooler
// session's transaction is opened on demand and closed by its end.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
CRV_PG_END

#include "extension/dedicated/wd_host_session.hpp"
#include "extension/dedicated/wd_host_session_internal.hpp"
#include "host/ramtab_xact.hpp"

namespace wd_host {

namespace {

using namespace crv::host;

xact_callback g_callback = nullptr;
void *g_callback_arg = nullptr;
bool g_level_open = false;

bool internal__closes_level(int event) {
    switch (event) {
    case CRV_XACT_EVENT_COMMIT:
    case CRV_XACT_EVENT_PARALLEL_COMMIT:
    case CRV_XACT_EVENT_ABORT:
    case CRV_XACT_EVENT_PARALLEL_ABORT:
    case CRV_XACT_EVENT_PREPARE: return true;
    default: return false;
    }
}

// Receives host-numbered events from the stock callbacks.
void internal__xact(int event, void *) {
    if (!isWendrel() || g_callback == nullptr)
        return;
    if (event == CRV_XACT_EVENT_PRE_COMMIT || event == CRV_XACT_EVENT_PRE_PREPARE) {
        count_prepared_statements();
        count_temporary_objects();
    }
    if (internal__closes_level(event)) {
        if (!g_level_open)
            return;  // nothing in this transaction opened a level
        g_level_open = false;
    }
    g_callback(event, g_callback_arg);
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
    if (g_level_open || g_callback == nullptr || !isWendrel() || !IsTransactionState())
        return;
    g_level_open = true;
    g_callback(CRV_XACT_EVENT_START, g_callback_arg);
}

// One tracking registers here, once.
void CrvRegisterXactCallback(xact_callback callback, void *arg, int level) {
    if (g_callback != nullptr)
        elog(ERROR, "the transaction levels of pooler sessions have a callback already");
    g_callback = callback;
    g_callback_arg = arg;
    crv::host::CrvRegisterXactCallback(internal__xact, nullptr, level);
    RegisterSubXactCallback(internal__subxact, nullptr);
}

}  // namespace wd_host
