// CacheDB's main thread "wd_redis_main": it owns the working store, is the
// only place where the cache and the table registry change and where SQL is
// sent.  Client coroutines on the worker threads hand it operations through
// its queue and wait for the hand-off's completion and for their thread to
// adopt a store version that holds the effect; a publisher coroutine clones
// the working store after every change and each worker's version listener
// adopts the clone.
#pragma once

#include <stdint.h>

#include "cachedb/wd_rc_value.hpp"
#include "cachedb/wd_rs_store.hpp"
#include "cachedb/wd_rt_tabregistry.hpp"
#include "collections/wd_buffer.hpp"
#include "collections/wd_memref.hpp"
#include "collections/wd_vector.hpp"
#include "coroutines/wd_completion.hpp"
#include "coroutines/wd_condvar.hpp"
#include "coroutines/wd_mutex.hpp"
#include "coroutines/wd_queue_thread.hpp"

class wd_redis_metric;

enum : uint32_t {
    WRCR_GET = 1,
    WRCR_SET = 2,
    WRCR_DEL = 3,
};

// One client command's request, on the client coroutine's stack.
struct wd_redis_crud_req {
    uint32_t cr_type;
    wd_buffer cr_path_key_buffer;  // database, relation and JSON key texts
    wd_rc_key cr_key;
    ::cr_table_key cr_table_key;
    wd_memref cr_body;  // SET only: the row as JSON
    // The table's key has a column whose values have many spellings
    // (numeric, uuid, timestamps, citext, bpchar, domains, ...): its rows
    // are read through to SQL every time and never cached, as two spellings
    // of one key would be cached apart.
    bool cr_uncached;
    // The table has AFTER triggers of writes, which may change the row
    // after the statement returned it: a write's row is handed to no GET.
    bool cr_after_writes;
    bool cr_name_cut;  // a name of the key was longer than 63 bytes and cut
    // The table's OID: one row keeps one order of statements also while its
    // table is learned again under a new table id.
    uint32_t cr_relid;
};

// Statuses of a hand-off besides the object statuses: the server refused
// its statement for a reason the client is told in words.
enum : uint32_t {
    // The table is no longer the one its statements were built for.
    WD_REDIS_TABLE_CHANGED = 100,
    // The statement waited wendrel.cachedb_lock_timeout for a lock.
    WD_REDIS_LOCK_TIMEOUT = 101,
    // The statement ran wendrel.cachedb_statement_timeout.
    WD_REDIS_STATEMENT_TIMEOUT = 102,
    // The server refused the statement; the hand-off's value is a string
    // with the server's code and message.
    WD_REDIS_SQL_ERROR = 103,
};

struct wd_redis_crud_call;
using wd_redis_crud_fn = void (*)(wd_redis_crud_call *call);

// A hand-off to the main thread, on the waiting coroutine's stack.
struct wd_redis_crud_call {
    wd_redis_crud_fn fn;
    wd_redis_crud_req *cr_request;
    wd_completion done;
    uint64_t version;     // store version holding the effect; 0: none to wait for
    wd_ro_hdr *cr_value;  // retained for the waiter, or null
    uint32_t status;
};

struct wd_redis_main_t {
    wd_queue_thread served;  // the thread and its queue of (operation, argument)
    wd_completion started;
    wd_mutex lock;  // guards `published`
    wd_condvar published_changed;
    wd_rs_store *published;
    wd_rs_store *working;
    wd_vec meta_in_flight;  // wd_redis_crud_call *, sorted by table key
    wd_vec crud_in_flight;  // wd_redis_crud_call *, sorted by value key, arrival order
    wd_redis_metric *metric;
    bool publisher_running;
};

// One per worker thread: the store version its clients read.
struct wd_rs_local_version {
    wd_rs_store *lv_store;
    wd_condvar changed;
};

wd_rs_local_version *wd_rs_local_version_get();

// The store, value and string types, registered once before any CacheDB
// thread starts.
void wd_redis_register_types();

// The process's main object (set by wd_redis_main_new, cleared by delete).
wd_redis_main_t *wd_redis_main_get();

wd_redis_main_t *wd_redis_main_new();
void wd_redis_main_delete(wd_redis_main_t *main);
bool wd_redis_main_start(wd_redis_main_t *main);
bool wd_redis_main_stop(wd_redis_main_t *main);

// The publisher coroutine's body (argument: the main object).
void wd_redis_main_publisher(void *main);

// On the calling worker thread; failures are fatal.
void wd_redis_start_version_listener();
void wd_redis_start_refcnt_snapshotter();

// Hands fn(request) to the main thread and waits for it and for the store
// version that holds its effect.  0 with *out (a reference, or null), or
// the failure's status with *out (a reference to what explains it, or
// null).
int wd_redis_crud_pass_to_main(wd_redis_crud_req *request, wd_redis_crud_fn fn, wd_ro_hdr **out);
// Completes a hand-off once; later calls do nothing.
void wd_redis_crud_finish(wd_redis_crud_call *call, uint32_t status, wd_ro_hdr *value);
void wd_redis_crud_run(wd_redis_crud_call *call);

// Queue operations are (function, argument) pairs.
using wd_redis_main_op = wd_queue_call;
int wd_redis_main_push(wd_redis_main_t *main, wd_redis_main_op op, void *argument);
int wd_redis_main_push_with_node(wd_redis_main_t *main, wd_redis_main_op op, void *argument,
                                 wd_mpsc_node *node);

// The operations of the coalescing layer (wd_redis_coalesce.cpp).
void wd_redis_main_meta_request(wd_redis_crud_call *call);
void wd_redis_main_get_request(wd_redis_crud_call *call);
void wd_redis_main_crud_request(wd_redis_crud_call *call);
// Order of the statements of rows: the table's OID, then the key bytes
// (shorter first on a common prefix); the table id is left out.
int wd_redis_row_order_cmp(const wd_redis_crud_req *a, const wd_redis_crud_req *b);
// Working store changed: version += 1 and wake the publisher.
void wd_redis_main_bump_version(wd_redis_main_t *main);
// Completes every hand-off of both in-flight vectors with status.
void wd_redis_main_cancel_in_flight(wd_redis_main_t *main, uint32_t status);
