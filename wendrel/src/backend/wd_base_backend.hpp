// The pooler's end of one session on a PostgreSQL server backend: the
// interface every backend class implements and the fields every backend
// carries.
//
// This folder holds the backends: this base, the local backend (a session on
// this node's own server, with its token handshake) and the backend events
// read from a backend's replies.  Pools create and keep backends; the router
// hands them to frontends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frontend/wd_base_frontend.hpp"
#include "object/wd_i_object.hpp"
#include "collections/wd_list.hpp"
#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"
#include "utils/wd_refcount.hpp"

class wd_base_backend_pool;
struct wd_backend_pool_bucket;

// sync_state
constexpr uint32_t WD_BACKEND_SYNC_SENT = 0;
constexpr uint32_t WD_BACKEND_SYNC_RUNNING = 1;
constexpr uint32_t WD_BACKEND_SYNC_RELAY = 2;
constexpr uint32_t WD_BACKEND_SYNC_FAILED = 3;

// copy_mode
constexpr uint32_t WD_BACKEND_COPY_NONE = 0;
constexpr uint32_t WD_BACKEND_COPY_IN = 1;
constexpr uint32_t WD_BACKEND_COPY_OUT = 2;
constexpr uint32_t WD_BACKEND_COPY_BOTH = 3;

// Event kinds a backend hears.
constexpr uint32_t WD_BACKEND_EVENT_CANCEL = 3;

struct wd_base_backend;

// A list link that knows its backend (a backend is not standard-layout, so
// the link cannot be turned back into it by offset).
struct wd_backend_link : wd_list {
    wd_base_backend *backend;
};

inline wd_base_backend *wd_backend_of(wd_list *link) {
    return static_cast<wd_backend_link *>(link)->backend;
}

struct wd_base_backend : public wd_i_object {
    wd_base_backend_pool *pool = nullptr;
    wd_backend_link pool_link{};
    wd_backend_pool_bucket *pool_bucket = nullptr;
    wd_backend_link bucket_link{};
    wd_backend_link busy_link{};
    double idle_since = 0;
    // The thread that gave it back last (set under the pool lock): its
    // socket is in that thread's kernel set, so a request of that thread
    // takes it first and no other thread's loop is woken by its replies.
    struct wd_scheduler *released_on = nullptr;
    // The serial of the client served last (0: none yet).  A session taken by
    // another client first drops what the last one left in it.
    uint64_t served_client = 0;
    // The connection limits' epoch of its login when it was created.
    uint64_t limits_epoch = 0;
    // The reference counter knows its backend, for the release action.
    struct backend_refcount : wd_refcount {
        wd_base_backend *owner;
    } refs{};
    wd_base_frontend *frontend = nullptr;
    wd_varcache *varcache = nullptr;
    uint32_t sync_state = WD_BACKEND_SYNC_SENT;
    uint32_t copy_mode = WD_BACKEND_COPY_NONE;
    uint8_t dedicated = 0;
    uint8_t fresh = 0;  // set at creation; the relay clears it when a session takes it
    uint64_t rfq_pending_count = 0;
    // The status byte of the server's last ReadyForQuery ('I' idle, 'T' in a
    // transaction block, 'E' in a failed one).
    uint8_t rfq_status = 'I';
    // Extended-protocol messages went out after the last message that the
    // server answers with ReadyForQuery: the server may hold an open
    // transaction or skip everything until a Sync, so the session is not idle.
    uint8_t unsynced = 0;
    // The server ignores a Sync that reaches it while it reads COPY data.
    // The client's messages after its last Query or Execute, up to its
    // CopyDone or CopyFail, may be such: their Syncs are counted in
    // copy_window_syncs and taken back when the server answers CopyInResponse;
    // from then on until CopyDone or CopyFail the client's Syncs count not.
    uint8_t copy_window_open = 0;
    uint8_t copy_window_extended = 0;  // opened by Execute
    uint8_t client_in_copy = 0;
    uint64_t copy_window_syncs = 0;
    // CopyDone or CopyFail sent before the server's CopyInResponse (the
    // client may send its COPY data at once): that CopyInResponse starts a
    // COPY the client has already ended, so it must not mark one running.
    uint64_t copy_ends_ahead = 0;

    wd_base_backend() {
        refs.owner = this;
        pool_link.backend = bucket_link.backend = busy_link.backend = this;
        wd_list_init(&pool_link);
        wd_list_init(&bucket_link);
        wd_list_init(&busy_link);
    }

    // Hands over the next chunk of server traffic; the caller destroys it.
    virtual int read(wd_postgres_packet **out) = 0;
    // Sends one whole message (backends that only buffer return NOT_SUPPORTED).
    virtual int write(const wd_postgres_packet *) { return WD_OBJECT_NOT_SUPPORTED; }
    virtual int notify(const wd_object_event *event) = 0;
    // Brings the server session to the frontend's session parameters.
    virtual int sync(const wd_varcache *frontend_varcache) = 0;
    virtual int buffered_write(const void *bytes, size_t size) = 0;
    virtual int flush() = 0;
    // WD_OBJECT_CLOSED when the connection is known to be closed, else OK.
    virtual int get_connection_state() = 0;
    // Called by its pool as it goes idle, on the releasing thread.
    virtual void watch_while_idle() {}
};

// Sets the fields every backend starts with; WD_OBJECT_FAILED (nothing set)
// when the varcache cannot be had.
int wd_base_backend__ctor(wd_base_backend *backend, wd_backend_pool_bucket *bucket);
void wd_base_backend__dtor(wd_base_backend *backend);

// Notes the attached client as the one served; true when another client
// (or none) was served before, so the session must drop what it left.
bool wd_base_backend_note_client(wd_base_backend *backend);

// A backend is in its pool while any of its three links is in a list.
bool wd_base_backend_is_linked(const wd_base_backend *backend);

inline void wd_base_backend_ref(wd_base_backend *backend) { wd_refcount_ref(&backend->refs); }
// True when this was the last reference (the backend is gone).
inline bool wd_base_backend_unref(wd_base_backend *backend) {
    return wd_refcount_unref(&backend->refs);
}
