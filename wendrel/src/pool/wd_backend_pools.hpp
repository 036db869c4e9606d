// The two pools of a pooler: local backends on this node's server, remote
// backends on other nodes.  Their limits and idle interval are read from the
// settings mirror at every use.
#pragma once

#include "pool/wd_backend_pool.hpp"

extern const wd_class_record wd_base_backend_pool__vtable;
extern const wd_class_record wd_local_backend_pool__vtable;
extern const wd_class_record wd_remote_backend_pool__vtable;

class wd_local_backend_pool final : public wd_base_backend_pool {
public:
    ~wd_local_backend_pool() override { wd_base_backend_pool_close(this); }
    const wd_class_record *wd_class() const override { return &wd_local_backend_pool__vtable; }
    int internal__create_backend(wd_backend_pool_bucket *bucket, wd_base_backend **out,
                                 wd_buffer *refusal) override;
    const char *internal__get_type() const override { return "local"; }
    uint64_t internal__get_bucket_limit() const override;
    uint64_t internal__get_total_limit() const override;
    double internal__get_overdue_interval() const override;
    bool internal__wakes_stalled_waiters() const override { return true; }
};

class wd_remote_backend_pool final : public wd_base_backend_pool {
public:
    ~wd_remote_backend_pool() override { wd_base_backend_pool_close(this); }
    const wd_class_record *wd_class() const override { return &wd_remote_backend_pool__vtable; }
    int internal__create_backend(wd_backend_pool_bucket *bucket, wd_base_backend **out,
                                 wd_buffer *refusal) override;
    const char *internal__get_type() const override { return "remote"; }
    uint64_t internal__get_bucket_limit() const override;
    uint64_t internal__get_total_limit() const override;
    double internal__get_overdue_interval() const override;
    // The remote session's channel is closed before the pool lets go of it.
    void internal__before_purge(wd_base_backend *backend) override;
};

// NULL when the pool cannot be made (its purge coroutine, its map).
wd_base_backend_pool *wd_local_backend_pool_new();
wd_base_backend_pool *wd_remote_backend_pool_new();
// Destroys a pool made by one of the above (NULL is ignored).
void wd_backend_pool_delete(wd_base_backend_pool *pool);
