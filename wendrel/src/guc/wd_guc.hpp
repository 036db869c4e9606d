// The pooler's settings twice over: the server's variables (defined by the
// extension in every process) and a typed mirror that every pooler thread
// reads without calling the server.  The server's assign hooks keep the
// mirror current; in the pooler worker, subscribers hear of each change.
#pragma once

#include <atomic>
#include <pthread.h>
#include <stdint.h>

enum wd_guc_type : int {
    WD_GUC_VALUE_TYPE_BOOL = 0,
    WD_GUC_VALUE_TYPE_INT = 1,
    WD_GUC_VALUE_TYPE_DOUBLE = 2,
    WD_GUC_VALUE_TYPE_STRING = 3,
};

// With which server context a setting is registered; NONE: not at all.
enum wd_guc_context : int {
    WD_GUC_CONTEXT_NONE = -1,
    WD_GUC_CONTEXT_INTERNAL = 0,
    WD_GUC_CONTEXT_POSTMASTER = 1,
    WD_GUC_CONTEXT_RELOAD = 2,
};

struct wd_guc;
using wd_guc_callback = void (*)(wd_guc *mirror, void *subscriber);

struct wd_guc_subscription {
    void *subscriber;
    wd_guc_callback callback;
    wd_guc_subscription *next;
};

struct wd_guc {
    const char *name;
    const char *description;
    int context;
    wd_guc_type type;
    // The server's variable: bool *, int *, double * or char **.
    void *host_variable;
    // Default and range as defined.
    union {
        bool b;
        int i;
        double d;
        const char *s;
    } boot;
    double min;
    double max;
    // The mirrored value: numbers are single words read without a lock;
    // the string is read under value_lock (stage 2).
    std::atomic<bool> b;
    std::atomic<int> i;
    std::atomic<double> d;
    char *s;
    int stage;
    pthread_rwlock_t value_lock;
    pthread_mutex_t subscriber_lock;  // held while callbacks run
    wd_guc_subscription *subscriptions;
    wd_guc *next;
};

// One handle per setting, in definition order.
struct wd_guc_handles {
    wd_guc *enabled;
    wd_guc *version;
    wd_guc *address;
    wd_guc *port;
    wd_guc *p2f_port;
    wd_guc *load_balancer_algorithm;
    wd_guc *services_port;
    wd_guc *services_enabled;
    wd_guc *services_debug_enabled;
    wd_guc *services_metrics_enabled;
    wd_guc *ssl_enabled;
    wd_guc *ssl_key;
    wd_guc *ssl_cert;
    wd_guc *ssl_trusted_certs_dir;
    wd_guc *workers;
    wd_guc *p2p_ssl_enabled;
    wd_guc *p2p_auth_methods;
    wd_guc *p2p_token_file;
    wd_guc *p2p_allow_trust;
    wd_guc *p2p_peer_lost_timeout;
    wd_guc *backend_pool_local_total_limit;
    wd_guc *backend_pool_local_bucket_limit;
    wd_guc *backend_pool_local_overdue_interval;
    wd_guc *backend_pool_remote_total_limit;
    wd_guc *backend_pool_remote_bucket_limit;
    wd_guc *backend_pool_remote_overdue_interval;
    wd_guc *cluster_mode;
    wd_guc *cluster_config;
    wd_guc *cluster_node_id;
    wd_guc *log_level;
    wd_guc *cachedb_enabled;
    wd_guc *cachedb_port;
    wd_guc *cachedb_address;
    wd_guc *cachedb_username;
    wd_guc *cachedb_dbname;
    wd_guc *cachedb_connections_to_pg;
    wd_guc *cachedb_memory_limit;
    wd_guc *cachedb_max_clients;
    wd_guc *cachedb_max_request_size;
    wd_guc *cachedb_lock_timeout;
    wd_guc *cachedb_statement_timeout;
    wd_guc *debug_log_path;
    wd_guc *debug_startup_delay;
    wd_guc *protect_startup_params;
};

extern const wd_guc_handles wd_gucs;
constexpr int WD_GUC_COUNT = 44;

// The mirrors in definition order (index 0 to WD_GUC_COUNT - 1).
wd_guc *wd_guc_at(int index);
wd_guc *wd_guc_first();

// 0 loaded, 1 every setting defined, 2 mirrors copied in the pooler worker.
int wd_guc_init_stage();
// Puts every mirror back to its default, unlinked, at stage 0 (unit tests).
void wd_guc_reset_for_tests();

// Builds each record and logs its initial value; `define` then registers
// the setting with the server (not called for settings that stay
// unregistered).  Stage 1 afterwards.
void wd_guc_define_all(void (*define)(wd_guc *mirror));

bool wd_guc_get_b(wd_guc *handle);
int wd_guc_get_i(wd_guc *handle);
double wd_guc_get_d(wd_guc *handle);
// Bracket every use of a string value; the pointer is valid until unlock.
void wd_guc_get_s_lock(wd_guc *handle);
const char *wd_guc_get_s(wd_guc *handle);
void wd_guc_get_s_unlock(wd_guc *handle);
const char *wd_guc_name(wd_guc *handle);
wd_guc_type wd_guc_type_of(wd_guc *handle);
// A copy of a string value made under its lock (pooler allocator); NULL for
// no value or out of memory.
char *wd_guc_dup_s(wd_guc *handle);
// Whether a string setting holds exactly `text`.
bool wd_guc_s_equals(wd_guc *handle, const char *text);

// Stage 2 only.
bool wd_guc_changed_subscribe(wd_guc *handle, void *subscriber, wd_guc_callback callback,
                              bool call_now);
void wd_guc_changed_unsubscribe(wd_guc *handle, void *subscriber, wd_guc_callback callback);

// The assign hooks' work.  The string form returns false when the copy
// cannot be made (logged; the mirror keeps its old value).
void wd_guc_assign_b(wd_guc *mirror, bool value);
void wd_guc_assign_i(wd_guc *mirror, int value);
void wd_guc_assign_d(wd_guc *mirror, double value);
bool wd_guc_assign_s(wd_guc *mirror, const char *value);

// Copies the server's variables into the mirrors, once, in the pooler
// worker before any other pooler thread exists.  Stage 2 afterwards.
void wd_guc_sync_from_host();
