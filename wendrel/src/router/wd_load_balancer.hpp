// The load balancer of "proxy to follower" sessions: two algorithms that
// pick a follower index, and the context they share (followers count,
// chosen algorithm, round-robin counter).
#pragma once

#include <atomic>
#include <stdint.h>

#include "object/wd_i_object.hpp"

class wd_i_cluster_manager;

constexpr uint32_t WD_LOAD_BALANCER_ROUND_ROBIN = 0;
constexpr uint32_t WD_LOAD_BALANCER_RANDOM = 1;
constexpr uint32_t WD_LOAD_BALANCER_ALGORITHMS = 2;

struct wd_load_balancer_ctx {
    // Sequentially consistent stores: a full fence follows each change.
    std::atomic<uint32_t> followers_count;
    std::atomic<uint32_t> algorithm;
    std::atomic<uint32_t> round_robin_counter;  // wraps
};

class wd_i_load_balancer_algo : public wd_i_object {
public:
    wd_load_balancer_ctx *ctx = nullptr;
    // A follower index below the context's followers count (0 when there
    // are none).
    virtual int node_id_get(uint32_t *index) = 0;
};

extern const wd_class_record wd_round_robin_algo__vtable;
extern const wd_class_record wd_random_algo__vtable;

struct wd_load_balancer {
    wd_i_load_balancer_algo *round_robin;
    wd_i_load_balancer_algo *random;
    wd_load_balancer_ctx *ctx;
};

wd_load_balancer_ctx *wd_load_balancer_ctx_new(uint32_t followers_count, uint32_t algorithm);
void wd_load_balancer_ctx_free(wd_load_balancer_ctx *ctx);
// The context of the start-up: the followers of the manager's configuration
// and the algorithm named by `algorithm_name` ("round-robin" or "random").
// NULL, logged, on failure.
wd_load_balancer_ctx *wd_load_balancer_ctx_create_from(wd_i_cluster_manager *manager,
                                                       const char *algorithm_name);

wd_load_balancer *wd_load_balancer_new(wd_load_balancer_ctx *ctx);
// The context stays the caller's.
void wd_load_balancer_delete(wd_load_balancer *balancer);
uint32_t wd_load_balancer_get_algorithm(const wd_load_balancer *balancer);
int wd_load_balancer_node_id_get(wd_load_balancer *balancer, uint32_t algorithm, uint32_t *index);
// After a topology change: the followers count of the manager's current
// configuration.  The algorithm stays.
void wd_load_balancer_reload(wd_load_balancer *balancer, wd_i_cluster_manager *manager);
