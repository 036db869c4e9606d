// A CacheDB SQL connection: a frontend without a client socket.  CacheDB
// code queues SQL requests on it; its main coroutine writes them to one
// pooled server session as extended-protocol messages (Parse once per
// statement and session, then Bind, Execute, Sync), and the DataRows of each
// request are collected until its ReadyForQuery completes it.  Every request
// queued is completed exactly once, also when the session dies.
#pragma once

#include <stdint.h>

#include "cachedb/wd_redis_prepare_sent.hpp"
#include "cachedb/wd_redis_query.hpp"
#include "collections/wd_blob.hpp"
#include "collections/wd_vector.hpp"
#include "coroutines/wd_condvar.hpp"
#include "coroutines/wd_mpsc_queue.hpp"
#include "frontend/wd_base_frontend.hpp"
#include "protocol/wd_pg_traffic_parser.hpp"

class wd_redis_frontend;
struct wd_varcache;

extern const wd_class_record wd_redis_frontend__vtable;

// Owned by the caller, alive until rf_callback has run.
struct wd_redis_frontend_response {
    void (*rf_callback)(wd_redis_frontend_response *response);
    void *rf_context;
    uint32_t rf_status;   // the first non-zero status stays
    wd_vec rf_rows;       // wd_blob * per DataRow body, in arrival order
    char rf_sqlstate[6];  // the server's error code when it refused the request, else empty
    // The server's message when it refused the request (cut to fit, never
    // in the middle of a UTF-8 character), else empty.
    char rf_message[256];
};

void wd_redis_frontend_response_init(wd_redis_frontend_response *response);
// Frees every row blob and the vector.
void wd_redis_frontend_response_free_rows(wd_redis_frontend_response *response);

// A queued request: the message bytes (owned) and the caller's response.
// A request that carries its statement's Parse remembers the id, so that a
// Parse the server refused is forgotten and sent again by a later request.
struct wd_redis_frontend_query {
    char *bytes;
    size_t length;
    wd_redis_frontend_response *response;
    uint64_t parse_id;
    bool parse_sent;
    bool parse_done;  // ParseComplete arrived
};

using wd_redis_frontend_invalidation = void (*)(wd_redis_frontend *frontend);

class wd_redis_frontend final : public wd_base_frontend {
public:
    uint32_t state = WD_FRONTEND_CREATED;
    wd_varcache *varcache = nullptr;
    char *db_user = nullptr;
    char *db_name = nullptr;
    wd_mpsc_queue queue{};
    bool queue_ready = false;
    wd_vec in_flight{};  // wd_redis_frontend_query *, oldest first
    wd_redis_prepare_sent prepared{};
    bool prepared_ready = false;
    wd_pg_traffic_parser traffic{};
    bool traffic_ready = false;
    wd_redis_frontend_invalidation invalidation = nullptr;
    wd_simple_condvar writer_wake{};

    ~wd_redis_frontend() override;
    const wd_class_record *wd_class() const override { return &wd_redis_frontend__vtable; }
    int start(wd_thread *thread) override;
    int stop() override;
    int execution_state(uint32_t *out) override;
    int write(wd_postgres_packet *packet) override;
    int notify(const wd_object_event *event) override;
    int get_connection_state() override { return WD_OBJECT_OK; }
    int get_connection_info(wd_frontend_connection_info *) override {
        return WD_OBJECT_NOT_SUPPORTED;
    }
    int buffered_write(const void *bytes, size_t size) override;
    int flush() override { return WD_OBJECT_OK; }
    int setup_backend_parser(wd_pg_traffic_parser *parser, wd_base_backend *backend) override;
};

// mode: low 32 bits the session mode, high 32 bits a node id.  NULL (logged)
// on failure.
wd_redis_frontend *wd_redis_frontend_new(const char *db_name, const char *db_user,
                                         wd_redis_frontend_invalidation invalidation,
                                         uint64_t mode);

// 0: queued, the callback runs later (exactly once); otherwise not queued
// and the callback never runs (5 NO_MEMORY, 10 CANCELED).
int wd_redis_frontend_put_query(wd_redis_frontend *frontend, const wd_redis_query *query,
                                wd_redis_frontend_response *response);

// Closes the session's statements of the given ids that it prepared (a
// table's statements once the table was learned again under a new id):
// nothing else would ever free them on the server.  Queued like a request;
// false when it could not be queued (the statements then stay).
bool wd_redis_frontend_close_statements(wd_redis_frontend *frontend, const uint64_t *ids,
                                        size_t count);
// Queues one simple-protocol statement of the frontend's own (a setting of
// its session); false when it could not be queued.
bool wd_redis_frontend_put_simple(wd_redis_frontend *frontend, const char *sql);
// Requests queued or sent and not yet answered (the main thread's view).
size_t wd_redis_frontend_pending(wd_redis_frontend *frontend);

// Sets the status when none is set yet, runs the callback, frees the item.
void wd_redis_frontend_complete(wd_redis_frontend_query *item, uint32_t status);

// Process-wide count of live CacheDB frontends (the pooler's statistics add
// it to the local frontends).
void wd_redis_frontend_set_live_counter(std::atomic<uint32_t> *counter);

// Coroutine bodies (argument: the frontend).
void wd_redis_frontend_main(void *frontend);
void wd_redis_frontend_write_main(void *frontend);
