// What a backend needs of the frontend it serves: the client side of a
// relayed session.  The frontend classes implement these slots; the fields
// below are common to every frontend.
//
// This folder holds the client side of the pooler: this base, the local
// frontend (one client on a client port, its start-up and its relay) and the
// registry that finds a local frontend by its cancel key.  Backends, pools
// and the router see a frontend only through this base.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "object/wd_i_object.hpp"
#include "collections/wd_buffer.hpp"
#include "collections/wd_list.hpp"
#include "utils/wd_refcount.hpp"

struct wd_base_backend;
struct wd_coroutine;
struct wd_io_peer_address;
struct wd_pg_traffic_parser;
struct wd_postgres_packet;
struct wd_thread;
struct wd_varcache;

// Who the client is: pointers to the frontend's own fields.
struct wd_frontend_connection_info {
    const char *user;
    const char *database;
    const wd_io_peer_address *address;
};

// The event record passed to every notify method.
struct wd_object_event {
    uint32_t kind;
    void *data;
};

// Event kinds a frontend hears from its backend or from a cancel request.
constexpr uint32_t WD_FRONTEND_EVENT_PARAMETER_STATUS = 1;  // data: wd_postgres_parameter_packet
constexpr uint32_t WD_FRONTEND_EVENT_CANCEL = 4;

// Event kind that tells a backend to close.
constexpr uint32_t WD_BACKEND_EVENT_CLOSE = 0;

// Session modes: where the router sends a session's requests.
constexpr uint32_t WD_SESSION_MODE_P2L = 0;    // proxy to leader: the read-write node
constexpr uint32_t WD_SESSION_MODE_P2F = 1;    // proxy to follower: one chosen by the load balancer
constexpr uint32_t WD_SESSION_MODE_LOCAL = 2;  // this node's server

// Execution states of a frontend's main coroutine, and of its write coroutine.
constexpr uint32_t WD_FRONTEND_CREATED = 0;
constexpr uint32_t WD_FRONTEND_RUNNING = 1;
constexpr uint32_t WD_FRONTEND_ENDED = 2;

// The settings a frontend is created with.
struct wd_frontend_settings {
    uint32_t session_mode;
    uint32_t algorithm_index;
};

class wd_base_frontend : public wd_i_object {
public:
    wd_list link{};
    // Starts at 1; the last unref deletes the frontend.  The counter knows
    // its frontend, for the release action.
    struct frontend_refcount : wd_refcount {
        wd_base_frontend *owner;
    } refs{};
    wd_coroutine *main_coroutine = nullptr;
    uint8_t main_running = 0;
    wd_coroutine *write_coroutine = nullptr;
    uint32_t write_state = WD_FRONTEND_CREATED;
    // Set by either session coroutine or by the backend events when the
    // session must end.
    uint8_t failed = 0;
    wd_base_backend *backend = nullptr;
    uint8_t releasing = 0;          // set while the write side gives the backend back
    uint8_t terminate = 0;          // the client sent Terminate
    uint8_t pool_wait_expired = 0;  // a pool gave up waiting for a place for it
    // A pool gives it a server session started for it, not an idle one.
    uint8_t wants_new_session = 0;
    // The server's ErrorResponse, as it came, when it refused to start a
    // server session for this client: the client reads the server's words.
    wd_buffer server_refusal{};
    uint32_t session_mode = WD_SESSION_MODE_P2L;
    uint32_t balancer_algorithm = 0;  // the load balancer's index when the session began
    // Unique for the pooler's life: a server session knows whether the
    // client it is given is the one it served last.
    uint64_t serial = 0;
    // Counted against its role's and database's connection limits.
    uint8_t login_slot = 0;
    // The role or the database has a connection limit: the session's idle
    // server sessions are closed when it ends.
    uint8_t connection_limited = 0;
    // The login role is a superuser (whatever role the session then takes).
    uint8_t superuser_login = 0;
    // The version of its login's defaults in this node's catalog when it
    // logged in here (pool/wd_defaults_version.hpp); 0: not read yet.
    uint64_t defaults_version = 0;
    // The values its start-up gave the synchronised slots (owned; NULL: it
    // gave none here): a server session handed to it takes them as its own
    // defaults, so RESET and DISCARD ALL bring them back as at a direct login.
    wd_varcache *client_defaults = nullptr;

    virtual int start(wd_thread *) { return WD_OBJECT_NOT_SUPPORTED; }
    virtual int stop() { return WD_OBJECT_NOT_SUPPORTED; }
    virtual int execution_state(uint32_t *) { return WD_OBJECT_NOT_SUPPORTED; }
    // Writes one whole message to the client; the packet is destroyed.
    virtual int write(wd_postgres_packet *) { return WD_OBJECT_NOT_SUPPORTED; }
    virtual int notify(const wd_object_event *event) = 0;
    virtual int buffered_write(const void *bytes, size_t size) = 0;
    virtual int flush() = 0;
    virtual int setup_backend_parser(wd_pg_traffic_parser *parser, wd_base_backend *backend) = 0;
    // WD_OBJECT_CLOSED once the client's connection is known to be closed,
    // else OK (a pool stops waiting for a client that went away).
    virtual int get_connection_state() = 0;
    virtual int get_connection_info(wd_frontend_connection_info *info) {
        (void)info;
        return WD_OBJECT_NOT_SUPPORTED;
    }
    // The client's connection carries TLS (pg_hba's hostssl and hostnossl
    // lines).
    virtual bool client_tls() const { return false; }
};

// Sets the common fields: reference count 1 (the last unref deletes the
// frontend), the mode and the balancer index.
// A serial no frontend had: a client as the server sessions tell clients apart.
uint64_t wd_base_frontend_next_serial();
int wd_base_frontend__ctor(wd_base_frontend *frontend, const wd_frontend_settings *settings);
void wd_base_frontend__dtor(wd_base_frontend *frontend);

inline void wd_base_frontend_ref(wd_base_frontend *frontend) { wd_refcount_ref(&frontend->refs); }
inline bool wd_base_frontend_unref(wd_base_frontend *frontend) {
    return wd_refcount_unref(&frontend->refs);
}

// The start and stop slots of a frontend whose main coroutine was created
// detached: moved onto the thread's scheduler (held by a reference while it
// gets there) / cancelled and waited for.
int wd_base_frontend_start_main(wd_base_frontend *frontend, wd_thread *thread);
int wd_base_frontend_stop_main(wd_base_frontend *frontend);
// Points the backend's output at the frontend: the session-variable sync
// handlers first for a backend not yet synchronised, the relay ones after.
// A session that serves another node passes the dedicated markers on.
int wd_base_frontend_attach_parser(wd_base_frontend *frontend, wd_pg_traffic_parser *parser,
                                   wd_base_backend *backend, bool to_node = false);

// At the session's end: a backend the session still holds may be inside a
// request or a transaction, so it is closed and destroyed, never pooled
// (its server session ends and rolls back whatever was open).
void wd_base_frontend_drop_backend(wd_base_frontend *frontend);

// The main coroutine of a new frontend, created detached (start moves it
// onto a thread); false when it cannot be made.
bool wd_base_frontend_create_main(wd_base_frontend *frontend, const char *name,
                                  void (*body)(void *));
// Creates the write coroutine on the calling thread and waits until it
// runs; false (logged as "<who>: ...") when it cannot be created or did not
// start.
bool wd_base_frontend_start_writer(wd_base_frontend *frontend, const char *name,
                                   void (*body)(void *), const char *who);
// The write coroutine's first steps: set up the parser of the backend's
// output and report the writer running.  False (logged under tag, the
// frontend failed, the writer ended) when the parser cannot be set up.
bool wd_base_frontend_writer_begin(wd_base_frontend *frontend, wd_pg_traffic_parser *parser,
                                   const char *tag);

// Yield until the main coroutine has started / ended.
void wd_base_frontend_wait_started(wd_base_frontend *frontend);
void wd_base_frontend_wait_stopped(wd_base_frontend *frontend);
// Yield until the write coroutine has started (its state, then) / ended.
uint32_t wd_base_frontend_wait_writer_started(wd_base_frontend *frontend);
void wd_base_frontend_wait_writer_stopped(wd_base_frontend *frontend);
