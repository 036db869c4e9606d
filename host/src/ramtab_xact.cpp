// Host-numbered transaction callbacks over stock RegisterXactCallback, and
// the autonomous-transaction depth, which is always 0 on a stock server.
#include "host/ramtab_xact.hpp"

namespace crv::host {

namespace {

struct Registration {
    CrvXactCallback callback;
    void *arg;
};

// A library registers a handful of callbacks at load time; a fixed table
// avoids allocating in the postmaster before memory contexts matter.
constexpr int kMaxRegistrations = 8;
Registration registrations[kMaxRegistrations];
int registered = 0;

void deliver(XactEvent event, void *arg) {
    auto *r = static_cast<Registration *>(arg);
    r->callback(crv_xact_event_from_stock(event), r->arg);
}

}  // namespace

void CrvRegisterXactCallback(CrvXactCallback callback, void *arg, int level) {
    (void)level;  // see the header: no start events on a stock server
    if (registered == kMaxRegistrations)
        elog(ERROR, "too many host transaction callbacks");
    Registration *r = &registrations[registered++];
    r->callback = callback;
    r->arg = arg;
    RegisterXactCallback(deliver, r);
}

int suspendedXactNum() { return 0; }

}  // namespace crv::host
