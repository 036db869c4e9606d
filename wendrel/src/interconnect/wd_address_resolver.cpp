// The address resolver thread: it pops requests in queue order and completes
// each one.  A request lives on its requester's stack, which stays valid
// because the requester does not return before the completion is set; so
// every request that got into the queue is answered, also those queued
// behind the stop request.
#include "interconnect/wd_address_resolver.hpp"

#include <atomic>
#include <new>

#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "netid/wd_netid.hpp"
#include "utils/wd_assert.hpp"

namespace {

std::atomic<wd_address_resolver *> g_process_resolver{nullptr};

void internal__answer(wd_address_request *request) {
    wd_netid *result = wd_netid_resolve(request->name);
    if (!wd_completion_start_set(&request->completion)) {
        wd_netid_destroy(result);
        return;
    }
    request->result = result;
    wd_completion_finish_set(&request->completion);
}

void internal__resolver_main(void *argument) {
    auto *resolver = static_cast<wd_address_resolver *>(argument);
    // What got in behind the stop request is answered too, so no requester
    // stays parked.
    wd_queue_serve(
        &resolver->served.queue,
        [](const wd_mpsc_item &item) {
            auto *request = static_cast<wd_address_request *>(item.data);
            if (!request->name)
                return false;
            internal__answer(request);
            return true;
        },
        [](const wd_mpsc_item &item) {
            auto *request = static_cast<wd_address_request *>(item.data);
            if (request->name)
                internal__answer(request);
        });
}

}  // namespace

wd_address_resolver *wd_address_resolver_create() {
    auto *resolver = static_cast<wd_address_resolver *>(wd_calloc(sizeof(wd_address_resolver)));
    if (!resolver)
        return nullptr;
    new (resolver) wd_address_resolver();
    if (!wd_queue_thread_init(&resolver->served)) {
        wd_free(resolver);
        return nullptr;
    }
    if (!wd_queue_thread_start(&resolver->served, "address-resolver", internal__resolver_main,
                               resolver)) {
        wd_queue_thread_deinit(&resolver->served);
        wd_free(resolver);
        return nullptr;
    }
    return resolver;
}

void wd_address_resolver_destroy(wd_address_resolver *resolver) {
    wd_assert(resolver != nullptr);
    // The stop request needs no answer: joining the thread is the wait.
    wd_address_request stop = {nullptr, nullptr, {}};
    wd_mpsc_item stop_item = {0, &stop};
    if (!wd_queue_thread_stop(&resolver->served, &stop_item))
        wd_log_error("address resolver: failed to join its thread");
    wd_queue_thread_deinit(&resolver->served);
    wd_free(resolver);
}

wd_netid *wd_address_resolver_request(wd_address_resolver *resolver, const char *name) {
    wd_assert(resolver != nullptr);
    if (!name)
        return nullptr;
    wd_address_request request = {name, nullptr, {}};
    if (wd_mpsc_queue_push(&resolver->served.queue, 0, &request) != WD_MPSC_OK)
        return nullptr;
    // No deadline and not cancellable: the request must outlive its answer.
    wd_completion_wait(&request.completion, 0, 0);
    return request.result;
}

wd_netid *wd_address_resolver_getaddr(wd_address_resolver *resolver, const char *address) {
    wd_assert(resolver != nullptr);
    if (!address)
        return nullptr;
    if (wd_netid_is_ipv4_literal(address) || wd_netid_is_ipv6_literal(address))
        return wd_netid_getaddr(address);
    return wd_address_resolver_request(resolver, address);
}

void wd_address_resolver_set_process(wd_address_resolver *resolver) {
    g_process_resolver.store(resolver);
}

wd_netid *wd_address_resolver_lookup(const char *address) {
    wd_address_resolver *resolver = g_process_resolver.load();
    if (resolver)
        return wd_address_resolver_getaddr(resolver, address);
    if (!address || !(wd_netid_is_ipv4_literal(address) || wd_netid_is_ipv6_literal(address)))
        return nullptr;
    return wd_netid_getaddr(address);
}
