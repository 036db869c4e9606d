// Host name resolution for every pooler thread.  A look-up blocks, and each
// pooler thread runs many coroutines, so names are resolved one at a time
// on a thread of their own, "address-resolver"; a caller parks only its own
// coroutine until the answer is there.  Numeric addresses never go there.
#pragma once

#include "coroutines/wd_completion.hpp"
#include "coroutines/wd_queue_thread.hpp"

struct wd_netid;

struct wd_address_resolver {
    wd_queue_thread served;  // items: (0, request on the requester's stack)
};

// A request lives on the requester's stack until its completion is set.
struct wd_address_request {
    const char *name;  // borrowed; NULL marks the stop request
    wd_netid *result;  // filled by the resolver thread, then the requester's
    wd_completion completion;
};

wd_address_resolver *wd_address_resolver_create();
// Stops the thread after it has answered every request queued before.
void wd_address_resolver_destroy(wd_address_resolver *resolver);
// Any name through the resolver thread; NULL for a NULL name, a stopped
// resolver, no memory or a name that does not resolve.  Parks the calling
// coroutine (not cancellable) until answered.  The caller owns the result.
wd_netid *wd_address_resolver_request(wd_address_resolver *resolver, const char *name);
// Numeric IPv4 and IPv6 literals are converted at once on the calling
// thread; other names go through wd_address_resolver_request.
wd_netid *wd_address_resolver_getaddr(wd_address_resolver *resolver, const char *address);

// The pooler's resolver, for code that has no other way to reach it (the
// cluster managers); set by the start-up step that creates it.
void wd_address_resolver_set_process(wd_address_resolver *resolver);
// wd_address_resolver_getaddr on the pooler's resolver; before there is one
// (and in code run outside the pooler) literals only.
wd_netid *wd_address_resolver_lookup(const char *address);
