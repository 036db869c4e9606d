#include "extension/wd_router_steps.hpp"

#include "extension/wd_global.hpp"
#include "guc/wd_guc.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "router/wd_load_balancer.hpp"
#include "router/wd_router.hpp"

void wd_router_publish_parts() {
    if (!global) {
        wd_router_set_parts(nullptr);
        return;
    }
    wd_router_parts parts{global->cluster_manager,
                          static_cast<wd_load_balancer *>(global->load_balancer),
                          static_cast<wd_base_backend_pool *>(global->local_backend_pool),
                          static_cast<wd_base_backend_pool *>(global->remote_backend_pool)};
    wd_router_set_parts(&parts);
}

// Step 10: the algorithm is read here only; a changed setting takes effect
// the next time the steps run.
bool wd_step_create_load_balancer_ctx(void *) {
    char *algorithm = wd_guc_dup_s(wd_gucs.load_balancer_algorithm);
    global->load_balancer_ctx =
        wd_load_balancer_ctx_create_from(global->cluster_manager, algorithm);
    wd_free(algorithm);
    return global->load_balancer_ctx != nullptr;
}

void wd_step_free_load_balancer_ctx(void *) {
    wd_load_balancer_ctx_free(static_cast<wd_load_balancer_ctx *>(global->load_balancer_ctx));
    global->load_balancer_ctx = nullptr;
}

bool wd_step_create_load_balancer(void *) {
    global->load_balancer =
        wd_load_balancer_new(static_cast<wd_load_balancer_ctx *>(global->load_balancer_ctx));
    if (!global->load_balancer) {
        wd_log_error("[load balancer: create]: failed to create instance");
        return false;
    }
    wd_router_publish_parts();
    return true;
}

void wd_step_delete_load_balancer(void *) {
    auto *balancer = static_cast<wd_load_balancer *>(global->load_balancer);
    global->load_balancer = nullptr;
    // The pools are gone already and the cluster manager goes next: the
    // router keeps none of them.  No session routes any more (the worker
    // threads have stopped).
    wd_router_set_parts(nullptr);
    wd_load_balancer_delete(balancer);
}
