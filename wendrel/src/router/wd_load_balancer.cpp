/*
 * Picks the index of a follower for a session, by rotation or at random. A context holds the
 * follower count, the configured algorithm and the rotation counter as atomics, and each balancer
 * refers to such a context without owning it. A balancer creates one object per algorithm, both
 * reading that context, and a selection is sent to the one the caller names. Reloading stores a
 * new follower count in the context, so the next selection through it uses the new range. The
 * context must outlive the balancers built on it.
 */
#include "router/wd_load_balancer.hpp"

#include <string.h>

#include "cluster/wd_i_cluster_manager.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_random.hpp"

namespace {

const wd_typeid k_algo_parents[] = {&wd_i_load_balancer_algo__vtable, &wd_i_object__vtable,
                                    nullptr};

class wd_round_robin_algo final : public wd_i_load_balancer_algo {
public:
    const wd_class_record *wd_class() const override { return &wd_round_robin_algo__vtable; }
    // Concurrent sessions on any worker get successive counter values.
    int node_id_get(uint32_t *index) override {
        // The counter just keeps growing and is reduced only here: with three followers, turns 0,
        // 1, 2, 3 give 0, 1, 2, 0. When it wraps at 32 bits the rotation may repeat or skip an
        // index once, but the result stays in range.
        uint32_t turn = ctx->round_robin_counter.fetch_add(1);
        // Loaded once into a local, because a reload may change the count between the zero test
        // and the modulo. With no followers the index is 0 and the status is still OK.
        uint32_t count = ctx->followers_count.load();
        *index = count == 0 ? 0 : turn % count;
        return WD_OBJECT_OK;
    }
};

class wd_random_algo final : public wd_i_load_balancer_algo {
public:
    const wd_class_record *wd_class() const override { return &wd_random_algo__vtable; }
    int node_id_get(uint32_t *index) override {
        // One load serves both the zero test and the bound, so a concurrent reload cannot turn the
        // bound into zero.
        uint32_t count = ctx->followers_count.load();
        *index = count == 0 ? 0 : wd_rand_u32n(count);
        return WD_OBJECT_OK;
    }
};

// The algorithm object borrows the context. The pointer is set after construction, so a new
// algorithm class must not use ctx in its constructor.
template <class Algo>
wd_i_load_balancer_algo *internal__algo_new(wd_load_balancer_ctx *ctx) {
    Algo *algo = wd_object_new<Algo>();
    if (algo)
        algo->ctx = ctx;
    return algo;
}

}  // namespace

const wd_class_record wd_round_robin_algo__vtable = {k_algo_parents, "wd_round_robin_algo_t",
                                                     "round robin algorithm"};
const wd_class_record wd_random_algo__vtable = {k_algo_parents, "wd_random_algo_t",
                                                "random algorithm"};

wd_load_balancer_ctx *wd_load_balancer_ctx_new(uint32_t followers_count, uint32_t algorithm) {
    void *memory = wd_calloc(sizeof(wd_load_balancer_ctx));
    if (!memory)
        return nullptr;
    // Placement new starts the lifetime of the atomic members in the raw memory. The counterpart
    // is the explicit destructor call plus wd_free in wd_load_balancer_ctx_free, not a plain
    // delete.
    auto *ctx = new (memory) wd_load_balancer_ctx();
    ctx->followers_count.store(followers_count);
    ctx->algorithm.store(algorithm);
    ctx->round_robin_counter.store(0);
    return ctx;
}

void wd_load_balancer_ctx_free(wd_load_balancer_ctx *ctx) {
    if (!ctx)
        return;
    ctx->~wd_load_balancer_ctx();
    wd_free(ctx);
}

// Takes the follower count from the cluster config as it is now; later changes arrive through
// wd_load_balancer_reload. The name must match exactly, and a missing or unknown one gives nullptr
// instead of a default.
wd_load_balancer_ctx *wd_load_balancer_ctx_create_from(wd_i_cluster_manager *manager,
                                                       const char *algorithm_name) {
    wd_cluster_config *config = nullptr;
    if (!manager || manager->get_cluster_config(&config) != WD_OBJECT_OK || !config) {
        wd_log_error("[load balancer ctx: create]: failed to get cluster config");
        return nullptr;
    }
    uint32_t algorithm;
    if (algorithm_name && strcmp(algorithm_name, "round-robin") == 0) {
        algorithm = WD_LOAD_BALANCER_ROUND_ROBIN;
    } else if (algorithm_name && strcmp(algorithm_name, "random") == 0) {
        algorithm = WD_LOAD_BALANCER_RANDOM;
    } else {
        wd_log_error("[load balancer ctx: create]: unknown load balancer algorithm %s",
                     algorithm_name ? algorithm_name : "(none)");
        return nullptr;
    }
    wd_load_balancer_ctx *ctx =
        wd_load_balancer_ctx_new((uint32_t)config->ro_nodes_count, algorithm);
    if (!ctx)
        wd_log_error("[load balancer ctx: create]: failed to create context");
    return ctx;
}

wd_load_balancer *wd_load_balancer_new(wd_load_balancer_ctx *ctx) {
    auto *balancer = static_cast<wd_load_balancer *>(wd_calloc(sizeof(wd_load_balancer)));
    if (!balancer)
        return nullptr;
    balancer->ctx = ctx;
    balancer->round_robin = internal__algo_new<wd_round_robin_algo>(ctx);
    // The second object is attempted only if the first exists, so testing random alone covers both
    // failures. The zeroed struct lets the delete function release whatever was made.
    balancer->random = balancer->round_robin ? internal__algo_new<wd_random_algo>(ctx) : nullptr;
    if (!balancer->random) {
        wd_load_balancer_delete(balancer);
        return nullptr;
    }
    return balancer;
}

// Frees the two algorithm objects but not the context, which other balancers may share and which
// is released separately.
void wd_load_balancer_delete(wd_load_balancer *balancer) {
    if (!balancer)
        return;
    if (balancer->round_robin)
        wd_delete(balancer->round_robin);
    if (balancer->random)
        wd_delete(balancer->random);
    wd_free(balancer);
}

uint32_t wd_load_balancer_get_algorithm(const wd_load_balancer *balancer) {
    return balancer->ctx->algorithm.load();
}

// The algorithm is an argument and is not read from the context, so a caller who wants the
// configured one passes the result of wd_load_balancer_get_algorithm. An unknown value fails
// before *index is written.
int wd_load_balancer_node_id_get(wd_load_balancer *balancer, uint32_t algorithm, uint32_t *index) {
    wd_i_load_balancer_algo *algo = algorithm == WD_LOAD_BALANCER_ROUND_ROBIN
                                        ? balancer->round_robin
                                    : algorithm == WD_LOAD_BALANCER_RANDOM ? balancer->random
                                                                           : nullptr;
    if (!algo || !wd_is(algo, wd_i_load_balancer_algo))
        return WD_OBJECT_NESTED_CALL_FAILED;
    return algo->node_id_get(index) == WD_OBJECT_OK ? WD_OBJECT_OK : WD_OBJECT_NESTED_CALL_FAILED;
}

// Updates only the follower count; the algorithm and the rotation counter keep their values. If
// the config cannot be read, the old count stays in use.
void wd_load_balancer_reload(wd_load_balancer *balancer, wd_i_cluster_manager *manager) {
    wd_cluster_config *config = nullptr;
    int status = manager ? manager->get_cluster_config(&config) : WD_OBJECT_FAILED;
    if (status != WD_OBJECT_OK || !config) {
        // A manager may report OK and still give no config; that case is logged as a failure,
        // since the status name for OK would mislead.
        wd_log_error("failed to reload config in load balancer: %s",
                     wd_object_status_name(status == WD_OBJECT_OK ? WD_OBJECT_FAILED : status));
        return;
    }
    balancer->ctx->followers_count.store((uint32_t)config->ro_nodes_count);
}
