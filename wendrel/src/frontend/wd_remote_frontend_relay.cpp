// The session of a client on another node: its main coroutine, and its
// relay hooks: the client's bytes arrive on the interconnect channel (new
// session parameters on the way), its backends come from a request with
// this node's defaults, and a refusal goes back on the channel.
#include <stdio.h>

#include "backend/wd_base_backend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "frontend/wd_local_frontend_startup.hpp"
#include "frontend/wd_remote_frontend.hpp"
#include "interconnect/wd_channel.hpp"
#include "logger/wd_log.hpp"
#include "pool/wd_backend_pool_request.hpp"
#include "pool/wd_defaults_epoch.hpp"
#include "pool/wd_defaults_version.hpp"
#include "protocol/wd_postgres.hpp"
#include "services/wd_testpoint.hpp"
#include "varcache/wd_varcache.hpp"

namespace {

wd_remote_frontend *internal__frontend(void *argument) {
    return static_cast<wd_remote_frontend *>(argument);
}

bool internal__testpoint_fields(wd_buffer *payload, void *argument) {
    wd_remote_frontend *frontend = internal__frontend(argument);
    return wd_testpoint_add_uint(payload, "channel", frontend->io.channel_id) &&
           wd_testpoint_add_string(payload, "database", frontend->database) &&
           wd_testpoint_add_string(payload, "user", frontend->user) &&
           wd_testpoint_add_string(payload, "type", "remote");
}

// The server refused to start a session for this user and database (no
// such role, no LOGIN, no CONNECT, database closed): its ErrorResponse goes
// back to the client on the other node before the channel closes.
void internal__send_refusal(wd_base_frontend *frontend) {
    wd_buffer *refusal = &frontend->server_refusal;
    if (refusal->size == 0)
        return;
    if (frontend->buffered_write(refusal->ptr, refusal->size) == WD_OBJECT_OK)
        (void)frontend->flush();
    refusal->size = 0;
}

// The next entry of the channel; new session parameters are adopted on the
// way.  NULL at the end of input or when the wait failed.
wd_postgres_packet *internal__next_message(wd_remote_frontend *frontend) {
    for (;;) {
        if (!wd_remote_channel_io_has_input(&frontend->io) && frontend->backend &&
            frontend->backend->flush() != WD_OBJECT_OK) {
            wd_log_error("remote frontend: cannot flush backend output buffer");
            return nullptr;
        }
        wd_mpsc_item item;
        if (!wd_remote_channel_io_pop_entry(&frontend->io, &item)) {
            wd_log_error("remote frontend: pop new interconnector message failed");
            return nullptr;
        }
        if (item.value == WD_REMOTE_ENTRY_TRAFFIC)
            return static_cast<wd_postgres_packet *>(item.data);
        if (item.value != WD_REMOTE_ENTRY_NEW_CLIENT) {
            wd_varcache_delete(frontend->varcache);
            frontend->varcache = static_cast<wd_varcache *>(item.data);
        }
        // Another client of the peer's node takes over the channel: to the
        // server sessions here it is a new client (their reset runs), and
        // it logged in with the defaults this node's catalog holds now.
        if (item.value != WD_REMOTE_ENTRY_VARCACHE) {
            frontend->serial = wd_base_frontend_next_serial();
            frontend->defaults_version =
                wd_defaults_version_now(frontend->user, frontend->database);
        }
    }
}

// The channel's next traffic message; the one fed before goes first.
bool internal__read(wd_relay_session *relay, wd_relay_input *input) {
    wd_remote_frontend *frontend = internal__frontend(relay->frontend);
    if (input->held)
        wd_postgres_packet_destroy(static_cast<wd_postgres_packet *>(input->held));
    auto *message = internal__next_message(frontend);
    input->held = message;
    if (!message)
        return false;
    input->data = message->data->ptr;
    input->size = message->data->size;
    return true;
}

void internal__read_end(wd_relay_session *, wd_relay_input *input) {
    if (input->held)
        wd_postgres_packet_destroy(static_cast<wd_postgres_packet *>(input->held));
    input->held = nullptr;
}

// A client of another node logged in there: this node's defaults as they
// are now.
bool internal__pool_request(wd_base_frontend *base, wd_backend_pool_request *request) {
    wd_remote_frontend *frontend = internal__frontend(base);
    if (!wd_backend_pool_request_init(request, WD_BACKEND_POOL_REQUEST_UNROUTED,
                                      WD_BACKEND_POOL_NODE_UNROUTED, frontend->user,
                                      WD_OWNERSHIP_NONE, frontend->database, WD_OWNERSHIP_NONE,
                                      &frontend->varcache->uniq, WD_OWNERSHIP_NONE))
        return false;
    wd_backend_pool_request_set_defaults_epoch(
        request, wd_defaults_epoch_now(frontend->user, frontend->database));
    wd_backend_pool_request_set_defaults_version(request, frontend->defaults_version);
    return true;
}

wd_varcache *internal__varcache(wd_base_frontend *frontend) {
    return internal__frontend(frontend)->varcache;
}

}  // namespace

const wd_relay_kind wd_remote_frontend_relay_kind = {
    .name = "remote frontend",
    .read_tag = "remote frontend (read)",
    .write_tag = "remote frontend (write)",
    .read = internal__read,
    .read_end = internal__read_end,
    .pool_request = internal__pool_request,
    .varcache = internal__varcache,
    .send_refusal = internal__send_refusal,
    .measures_hold = false,
};

void wd_remote_frontend_write_main(void *frontend) {
    wd_relay_write_main(&internal__frontend(frontend)->relay);
}

void wd_remote_frontend_main(void *argument) {
    wd_remote_frontend *frontend = internal__frontend(argument);
    frontend->main_running = 1;
    __atomic_store_n(&frontend->state, WD_FRONTEND_RUNNING, __ATOMIC_RELEASE);
    wd_log_info("remote frontend: new frontend connection, session mode = %s",
                wd_session_mode_name(frontend->session_mode));
    wd_testpoint("frontend-started", internal__testpoint_fields, frontend);
    frontend->defaults_version = wd_defaults_version_now(frontend->user, frontend->database);
    if (wd_base_frontend_start_writer(frontend, "remote frontend (write coro)",
                                      wd_remote_frontend_write_main, "remote frontend")) {
        wd_relay_read_loop(&frontend->relay);
        if (__atomic_load_n(&frontend->write_state, __ATOMIC_ACQUIRE) != WD_FRONTEND_ENDED) {
            wd_coroutine_cancel(frontend->write_coroutine);
            wd_base_frontend_wait_writer_stopped(frontend);
        }
    }
    wd_testpoint("frontend-stopped", internal__testpoint_fields, frontend);
    frontend->main_running = 0;
    // A session that ended here (Terminate, the server refused, a failure)
    // ends on the client's node too: its client is not left waiting.
    // A channel the peer closed first is gone already.
    if (wd_channel *channel = wd_wendrel_interconnector_channel_lookup(frontend->io.channel_id)) {
        wd_channel_destroy(channel);
        wd_wendrel_interconnector_channel_close(frontend->io.channel_id);
    }
    __atomic_store_n(&frontend->state, WD_FRONTEND_ENDED, __ATOMIC_RELEASE);
    wd_base_frontend_unref(frontend);
}
