// The local frontend's main coroutine: the start-up of a client session,
// cancel requests, and the relay's set-up and end.
#include <atomic>
#include <stdio.h>
#include <string.h>

#include "auth/wd_auth.hpp"
#include "auth/wd_auth_deadline.hpp"
#include "auth/wd_auth_host.hpp"
#include "auth/wd_login_slots.hpp"
#include "pool/wd_defaults_epoch.hpp"
#include "stream/wd_coroutine_stream.hpp"
#include "stream/wd_ssl_stream.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "utils/wd_current.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "frontend/wd_local_frontend.hpp"
#include "frontend/wd_local_frontend_startup.hpp"
#include "frontend/wd_login_session_settings.hpp"
#include "frontend/wd_login_start.hpp"
#include "guc/wd_guc.hpp"
#include "logger/wd_log.hpp"
#include "metrics/wd_clients_metric.hpp"
#include "pool/wd_backend_pool_request.hpp"
#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"
#include "router/wd_router.hpp"
#include "services/wd_testpoint.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_string.hpp"

namespace {

constexpr const char *k_fill = "internal__fill_up_varcache";
std::atomic<bool> g_stopping{false};
// How long the refusal of a login cut by the pooler's stop may wait for
// room in the client's socket.
constexpr double k_stop_refusal_seconds = 1.0;
// The server checks a client's session_authorization at login, then keeps
// the login role: the session is the login role's, whatever the value.
constexpr size_t k_session_authorization_slot = 5;

enum class startup_result { session, cancel, failed };

struct cancel_target {
    uint32_t pid;
    uint32_t key;
};

uint32_t internal__code(const wd_postgres_startup_packet *startup) {
    if (wd_buffer_get_size(&startup->buffer) < sizeof(wd_postgres_startup_packet_header_t))
        return WD_POSTGRES_STARTUP_UNDEFINED;
    return wd_postgres_get_u32(wd_buffer_get_data(&startup->buffer) + 4);
}

// Answers an SSLRequest; false ends the session.
bool internal__answer_tls(wd_local_frontend *frontend) {
    bool enabled = wd_guc_get_b(wd_gucs.ssl_enabled);
    if (!enabled) {
        wd_log_info("local frontend: TLS/SSL request denied");
        return frontend->stream->write("N", 1) == WD_OBJECT_OK;
    }
    wd_log_info("local frontend: TLS/SSL request accepted");
    if (frontend->stream->write("S", 1) != WD_OBJECT_OK)
        return false;
    wd_ssl_stream *tls = wd_ssl_stream_new(frontend->plain_stream, 0);
    if (!tls) {
        wd_log_error("local frontend: cannot create SSL stream");
        return false;
    }
    // The TLS stream owns the plain one from here on.
    frontend->tls_stream = tls;
    frontend->plain_stream = nullptr;
    if (wd_ssl_stream_authenticate_as_server(tls) != WD_OBJECT_OK) {
        wd_log_error("local frontend: SSL handshake failed");
        return false;
    }
    frontend->stream = tls;
    return true;
}

// A FATAL error before the session began; the session then ends.
void internal__refuse(wd_local_frontend *frontend, int code, const char *message) {
    wd_log_info("local frontend: login refused: %s", message);
    (void)wd_auth_frontend_send_error(frontend->stream, code, message, nullptr, __FILE__, __LINE__,
                                      "internal__read_startup");
}

// A newer 3.x minor version or protocol options: the server's answer is a
// NegotiateProtocolVersion (3.0, none of the options), then the session.
bool internal__negotiate(wd_local_frontend *frontend, const wd_postgres_startup_packet *startup,
                         uint32_t code) {
    wd_buffer out;
    if (!wd_buffer_init(&out, 128))
        return false;
    bool ok = wd_local_frontend_write_negotiation(&out, startup, code) &&
              (out.size == 0 || frontend->stream->write(out.ptr, out.size) == WD_OBJECT_OK);
    wd_buffer_deinit(&out);
    return ok;
}

// Step 2 and 3: read startup packets until a session or a cancel request.
startup_result internal__read_startup(wd_local_frontend *frontend,
                                      wd_postgres_startup_packet *startup, cancel_target *cancel) {
    for (;;) {
        wd_buffer_deinit(&startup->buffer);
        if (!wd_postgres_startup_packet_init(startup) ||
            !wd_postgres_read_startup_packet(frontend->stream, startup)) {
            wd_log_error("local frontend: failed to read startup packet");
            return startup_result::failed;
        }
        uint32_t code = internal__code(startup);
        size_t payload =
            wd_buffer_get_size(&startup->buffer) - sizeof(wd_postgres_startup_packet_header_t);
        if (code == WD_POSTGRES_STARTUP_SSL && frontend->tls_stream == nullptr) {
            if (!internal__answer_tls(frontend))
                return startup_result::failed;
            continue;
        }
        if (code == WD_POSTGRES_STARTUP_CANCEL) {
            wd_log_debug("local frontend: version(decimal)=%d, payload_size=%zu",
                         static_cast<int>(code), payload);
            uint32_t pid = 0, key = 0;
            if (!wd_local_frontend_cancel_request(startup, &pid, &key)) {
                wd_log_error("local frontend: failed to process startup packet");
                return startup_result::failed;
            }
            *cancel = {pid, key};
            return startup_result::cancel;
        }
        if (code == WD_POSTGRES_STARTUP_GSS) {
            // As a server without GSSAPI encryption: refused, go on in the clear.
            wd_log_info("local frontend: GSSAPI encryption request denied");
            if (frontend->stream->write("N", 1) != WD_OBJECT_OK)
                return startup_result::failed;
            continue;
        }
        if ((code >> 16) == 3) {
            wd_log_debug("local frontend: version(decimal)=%d, payload_size=%zu",
                         static_cast<int>(code), payload);
            if (wd_local_frontend_asks_replication(startup)) {
                internal__refuse(
                    frontend, WD_POSTGRES_ERRCODE_FEATURE_NOT_SUPPORTED,
                    "wendrel: replication connections are not served by the pooler; connect to "
                    "the server's own port");
                return startup_result::failed;
            }
            if (!internal__negotiate(frontend, startup, code))
                return startup_result::failed;
            if (!wd_local_frontend_read_params(startup, frontend->client_varcache, &frontend->user,
                                               &frontend->database)) {
                char word[256];
                if (wd_local_frontend_stray_option(startup, word, sizeof word)) {
                    char message[320];
                    snprintf(message, sizeof message,
                             "invalid command-line argument for server process: %s", word);
                    internal__refuse(frontend, WD_POSTGRES_ERRCODE_SYNTAX_ERROR, message);
                }
                return startup_result::failed;
            }
            if (const char *reserved =
                    wd_local_frontend_reserved_parameter(frontend->client_varcache)) {
                char message[320];
                snprintf(message, sizeof message, "unrecognized configuration parameter \"%.256s\"",
                         reserved);
                internal__refuse(frontend, WD_POSTGRES_ERRCODE_UNDEFINED_OBJECT, message);
                return startup_result::failed;
            }
            int code = 0;
            char message[320];
            if (wd_local_frontend_fixed_parameter(frontend->client_varcache, &code, message,
                                                  sizeof message)) {
                internal__refuse(frontend, code, message);
                return startup_result::failed;
            }
            return startup_result::session;
        }
        wd_log_error("local frontend: startup packet with type '%s' not supported, yet",
                     wd_postgres_startup_packet_type_name(code));
        wd_log_error("local frontend: failed to process startup packet");
        if (code < WD_POSTGRES_STARTUP_CANCEL) {
            char message[128];
            snprintf(message, sizeof message,
                     "unsupported frontend protocol %u.%u: server supports 3.0 to 3.0", code >> 16,
                     code & 0xffffu);
            if ((code >> 16) >= 3) {
                internal__refuse(frontend, WD_POSTGRES_ERRCODE_FEATURE_NOT_SUPPORTED, message);
            } else {
                // An older client reads the error in the old form, as the
                // server writes it: 'E', the text, a newline and a NUL.
                char old_form[160];
                int length = snprintf(old_form, sizeof old_form, "EFATAL:  %s\n", message);
                (void)frontend->stream->write(old_form, static_cast<size_t>(length) + 1);
            }
        }
        return startup_result::failed;
    }
}

// The server's SQLSTATE text as the writer's index (XX000 if unknown).
int internal__sqlstate_index(const char *text) {
    for (int i = 0; i < WD_POSTGRES_SQLSTATE_COUNT; ++i)
        if (strcmp(wd_postgres_sqlstate(i), text) == 0)
            return i;
    return WD_POSTGRES_ERRCODE_INTERNAL_ERROR;
}

// The server's own FATAL error of a direct login with these settings.
void internal__refuse_as_server(wd_local_frontend *frontend, const wd_login_start *start) {
    wd_log_info("local frontend: login refused: %s", start->message ? start->message : "");
    wd_buffer out;
    if (!wd_buffer_init(&out, 512))
        return;
    wd_postgres_status_response_data data = {};
    data.severity = 1;  // FATAL
    data.code = internal__sqlstate_index(start->sqlstate);
    data.message = start->message ? start->message : "invalid start-up setting";
    data.detail = start->detail;
    data.hint = start->hint;
    if (wd_postgres_write_status_response(&out, &data))
        (void)frontend->stream->write(out.ptr, out.size);
    wd_buffer_deinit(&out);
}

// What the server does at a direct login's start, before the session: the
// client's start-up settings go through its check (a bad one ends the login
// with the server's error, not at the first query), and what the session
// then needs is read (login event triggers, the default application_name).
bool internal__login_start(wd_local_frontend *frontend, const wd_postgres_startup_packet *startup,
                           wd_login_start *start) {
    wd_variables settings;
    if (!wd_local_frontend_startup_settings(startup, &settings)) {
        wd_log_error("local frontend: failed to allocate memory for the start-up settings");
        return false;
    }
    start->user = frontend->user;
    start->database = frontend->database;
    start->settings = &settings;
    bool read = wd_login_start_read(start);
    start->settings = nullptr;
    // The values as the server shows them, in its order (the last one wins).
    bool kept = true;
    for (size_t i = 0; read && !start->refused && kept && i < wd_variables_count(&settings); ++i) {
        const wd_variable *setting = wd_variables_at(&settings, i);
        kept = wd_varcache_update(frontend->client_varcache, setting->key, setting->value);
    }
    wd_variables_clear(&settings);
    if (!read) {
        wd_log_error("local frontend: the server did not check the login's start");
        return false;
    }
    if (start->refused) {
        internal__refuse_as_server(frontend, start);
        return false;
    }
    if (!kept)
        wd_log_error(
            "local frontend: failed to keep the start-up settings as the server shows them");
    return kept;
}

// A session_authorization in the startup packet: only a superuser may take
// another role's name, as the server says at a direct login.  The login
// role counts, not the role a start-up `role` setting makes current (the
// server sessions report that one as is_superuser).
bool internal__authorization_refused(wd_local_frontend *frontend) {
    const char *asked = wd_varcache_get(frontend->client_varcache, 5);
    if (asked == nullptr || frontend->superuser_login)
        return false;
    wd_buffer raw = {};
    bool same = wd_varcache_append_raw(&raw, asked) && wd_buffer_append(&raw, wd_memref{"", 1}) &&
                strcmp(raw.ptr, frontend->user) == 0;
    if (!same && raw.size > 0) {
        char message[320];
        snprintf(message, sizeof message,
                 "permission denied to set session authorization \"%.256s\"", raw.ptr);
        internal__refuse(frontend, WD_POSTGRES_ERRCODE_INSUFFICIENT_PRIVILEGE, message);
    }
    wd_buffer_deinit(&raw);
    return !same;
}

// Step 5: the client's session parameters, completed from the server's.
bool internal__fill_up_varcache(wd_local_frontend *frontend, const wd_login_start *start) {
    wd_varcache *client = frontend->client_varcache;
    // Defaults changed since the pool's sessions started are not theirs: a
    // login after the change takes sessions started after it.
    frontend->defaults_epoch = wd_defaults_epoch_now(frontend->user, frontend->database);
    // A direct login without an application name shows its role's or
    // database's default (else the server's), not the name the pooler's own
    // server sessions start with.
    const char *unnamed = start->default_application_name ? start->default_application_name : "";
    // Taken before a login trigger's values: RESET at a direct login goes
    // back to the start-up values, not to what a trigger set.
    frontend->client_defaults = wd_login_client_defaults(client, unnamed);
    if (!frontend->client_defaults) {
        wd_log_error("%s: failed to keep the start-up values", k_fill);
        return false;
    }
    uint32_t carried = 0;
    if (start->login_triggers && !wd_login_session_carry(client, unnamed, &carried)) {
        wd_log_error("%s: failed to carry the start-up settings", k_fill);
        return false;
    }
    wd_backend_pool_request request;
    if (!wd_local_frontend_pool_request(frontend, &request))
        return false;
    bool ok = false;
    // Login event triggers run when a server session starts: this login
    // gets one of its own, so they run (and may refuse it) once per login,
    // as for a direct one.
    wd_varcache own;
    wd_varcache_init(&own);
    wd_varcache *initial = start->login_triggers
                               ? wd_router_start_login_session(&request, frontend, &own)
                               : wd_router_get_initial_varcache(&request, frontend);
    // The client takes its own login session's values when it had one.
    const wd_varcache *source = start->login_triggers ? &own : initial;
    wd_varcache_diff_for_backend diff;
    wd_varcache_diff_for_backend_init(&diff);
    bool named = wd_varcache_get(client, 0) != nullptr;
    // What the client did not set comes from the server session's own
    // start: its role's and database's defaults (ALTER ROLE / DATABASE ...
    // SET), so a read-only role or database stays read-only here too.
    if (!initial) {
        wd_local_frontend_send_no_backend_error(frontend);
        wd_log_error("%s: failed to get initial varcache", k_fill);
    } else if (internal__authorization_refused(frontend)) {
        wd_log_info("%s: session_authorization refused", k_fill);
    } else if (!wd_varcache_forget(client, k_session_authorization_slot) ||
               !wd_login_session_take(client, source, carried) ||
               !wd_varcache_fill_missing(client, source)) {
        wd_log_error("%s: failed to fill gaps in varcache", k_fill);
    } else if (!named && !wd_varcache_update(client, "application_name", unnamed)) {
        wd_log_error("%s: failed to update parameter 'application_name'", k_fill);
    } else if (!wd_varcache_protect_startup_params()) {
        ok = true;
    } else if (!wd_varcache_get_diff_for_backend(client, initial, &diff)) {
        wd_log_error("%s: failed to get varcache diff", k_fill);
    } else {
        ok = true;
        // Slot 0 (application_name) never splits a pool; a carried slot
        // already keys the client's bucket.
        for (size_t slot = 1; ok && diff.count > 0 && slot < WD_VARCACHE_SYNC_SIZE; ++slot) {
            if (!wd_varcache_diff_for_backend_get_var(&diff, slot) || (carried & (1u << slot)))
                continue;
            ok = wd_varcache_push_uniq_var(client, wd_varcache_name(slot),
                                           wd_varcache_get(client, slot));
        }
    }
    wd_varcache_diff_for_backend_deinit(&diff);
    wd_varcache_deinit(&own);
    wd_backend_pool_request_deinit(&request);
    if (!ok)
        wd_log_error("local frontend: failed to fill up varcache");
    return ok;
}

bool internal__welcome(wd_local_frontend *frontend) {
    wd_buffer out;
    if (!wd_buffer_init(&out, 1024)) {
        wd_log_error("local frontend (welcome msg): failed to initialize buffer");
        return false;
    }
    bool ok = wd_local_frontend_write_welcome(&out, frontend->client_varcache, frontend->fake_pid,
                                              frontend->self.cancel_key);
    if (ok && frontend->stream->write(out.ptr, out.size) != WD_OBJECT_OK) {
        wd_log_error("local frontend (welcome msg): failed to parameter status packets");
        ok = false;
    }
    wd_buffer_deinit(&out);
    return ok;
}

// Fields of "frontend-started" and "frontend-stopped".
bool internal__testpoint_fields(wd_buffer *payload, void *argument) {
    auto *frontend = static_cast<wd_local_frontend *>(argument);
    char address[64] = "";
    if (frontend->address)
        wd_sockaddr_to_text(address, sizeof address,
                            reinterpret_cast<const sockaddr *>(&frontend->address->address), true);
    return wd_testpoint_add_string(payload, "address", address) &&
           wd_testpoint_add_string(payload, "database", frontend->database) &&
           wd_testpoint_add_string(payload, "user", frontend->user) &&
           wd_testpoint_add_string(payload, "type", "local");
}

void internal__metric_connected(int delta) {
    if (wd_clients_metric *metric = wd_clients_metric_instance.load())
        metric->connected.fetch_add(static_cast<uint64_t>(static_cast<int64_t>(delta)));
}

// Step 9: the write coroutine, the read loop, and the end of both.
void internal__relay(wd_local_frontend *frontend) {
    if (!wd_base_frontend_start_writer(frontend, "local-frontend-write",
                                       wd_local_frontend_write_main, "local frontend"))
        return;
    wd_testpoint("frontend-started", internal__testpoint_fields, frontend);
    internal__metric_connected(1);
    wd_relay_read_loop(&frontend->relay);
    if (__atomic_load_n(&frontend->write_state, __ATOMIC_ACQUIRE) != WD_FRONTEND_ENDED) {
        wd_coroutine_cancel(frontend->write_coroutine);
        wd_base_frontend_wait_writer_stopped(frontend);
    }
    wd_testpoint("frontend-stopped", internal__testpoint_fields, frontend);
    internal__metric_connected(-1);
}

// The startup packets get the time the server gives a client to
// authenticate: a client that stalls or trickles bytes is dropped.
startup_result internal__read_startup_in_time(wd_local_frontend *frontend,
                                              wd_postgres_startup_packet *startup,
                                              cancel_target *cancel) {
    const wd_auth_host *host = wd_auth_host_get();
    wd_auth_deadline deadline;
    wd_auth_deadline_start(&deadline, host ? host->deadline_seconds : 0);
    startup_result result = internal__read_startup(frontend, startup, cancel);
    wd_auth_deadline_stop(&deadline);
    if (deadline.expired) {
        wd_log_info("local frontend: startup packet not received in time, connection dropped");
        return startup_result::failed;
    }
    return result;
}

// Whether the session was cancelled by the pooler's stop (a deadline that
// ran out cancels its own session only).  The stop of the system thread
// cancels the sessions visiting it for a server call before their worker
// thread stops: the flag, set before either, tells them.
bool internal__pooler_stops() { return wd_coroutine_is_canceled() && g_stopping.load(); }

// A login the stopping pooler can no longer finish is told so, as a server
// that shuts down tells a new client, rather than finding its connection
// closed: a client with other hosts to try (libpq) takes 57P03 as "try the
// next one".  A cancelled coroutine writes nothing, so the cancellation is
// lifted for this one message; the deadline puts it back should the client
// not take it.  Nothing is written into a TLS handshake the stop cut.
void internal__refuse_at_stop(wd_local_frontend *frontend) {
    if (frontend->tls_stream && frontend->stream != frontend->tls_stream)
        return;
    wd_coroutine *self = wd_coroutine_current();
    self->canceled.store(false);
    wd_auth_deadline deadline;
    wd_auth_deadline_start(&deadline, k_stop_refusal_seconds);
    internal__refuse(frontend, WD_POSTGRES_ERRCODE_CANNOT_CONNECT_NOW, WD_LOCAL_FRONTEND_STOPPING);
    wd_auth_deadline_stop(&deadline);
    self->canceled.store(true);
}

// False when the client still waits for the answer to its login: the
// session ended before its welcome.
bool internal__session(wd_local_frontend *frontend, wd_postgres_startup_packet *startup) {
    cancel_target cancel{};
    startup_result started = internal__read_startup_in_time(frontend, startup, &cancel);
    if (started == startup_result::cancel) {
        wd_local_frontend_cancel(cancel.pid, cancel.key);
        return true;  // no reply is due
    }
    if (started != startup_result::session)
        return false;
    if (wd_auth(frontend, frontend->stream) != 0) {
        wd_log_error("local frontend: cannot auth new frontend connection");
        return false;
    }
    wd_login_start start = {};
    bool filled = internal__login_start(frontend, startup, &start) &&
                  internal__fill_up_varcache(frontend, &start);
    wd_login_start_deinit(&start);
    if (!filled)
        return false;
    if (!wd_local_frontend_create_fake_pid(&frontend->fake_pid)) {
        wd_log_error("local frontend: failed to create a fake pid");
        return false;
    }
    wd_lfrontend_registry *registry = wd_local_frontend_registry();
    if (!registry || !wd_lfrontend_registry_reg(registry, &frontend->self)) {
        wd_log_error("local frontend: failed to reg");
        return false;
    }
    bool welcomed = internal__welcome(frontend);
    if (welcomed)
        internal__relay(frontend);
    else
        wd_log_error("local frontend: failed to send welcome message");
    wd_lfrontend_registry_unreg(registry, frontend->self.cancel_key);
    return welcomed;
}

}  // namespace

void wd_local_frontend_set_stopping(bool stopping) { g_stopping.store(stopping); }

void wd_local_frontend_main(void *argument) {
    auto *frontend = static_cast<wd_local_frontend *>(argument);
    frontend->main_running = 1;
    __atomic_store_n(&frontend->state, WD_FRONTEND_RUNNING, __ATOMIC_RELEASE);
    wd_log_info("local frontend: new frontend connection, session mode = %s",
                wd_session_mode_name(frontend->session_mode));
    wd_postgres_startup_packet startup;
    memset(&startup, 0, sizeof startup);
    if (!internal__session(frontend, &startup) && internal__pooler_stops())
        internal__refuse_at_stop(frontend);
    // The server counts idle sessions against a connection limit: the ones
    // this client left must not keep a direct login out (its slot is given
    // back first, so the login's other clients keep theirs).
    if (frontend->login_slot)
        wd_login_slot_give(frontend->user, frontend->database);
    frontend->login_slot = 0;
    if (frontend->connection_limited)
        wd_router_close_idle_of(frontend->user, frontend->database);
    wd_buffer_deinit(&startup.buffer);
    frontend->main_running = 0;
    __atomic_store_n(&frontend->state, WD_FRONTEND_ENDED, __ATOMIC_RELEASE);
    wd_base_frontend_unref(frontend);
}

void wd_local_frontend_cancel(uint32_t pid, uint32_t key) {
    wd_lfrontend_registry *registry = wd_local_frontend_registry();
    if (!registry)
        return;
    auto *found =
        static_cast<wd_local_frontend_self *>(wd_lfrontend_registry_lookup_start(registry, key));
    if (found && found->frontend->fake_pid == pid) {
        wd_local_frontend *target = found->frontend;
        wd_coroutine *main = target->main_coroutine;
        pthread_mutex_lock(&main->mutex);
        wd_scheduler *scheduler = main->scheduler;
        pthread_mutex_unlock(&main->mutex);
        if (scheduler)
            (void)wd_scheduler_transfer(scheduler, wd_coroutine_current());
        if (scheduler && scheduler == wd_scheduler_current()) {
            wd_object_event cancel{WD_FRONTEND_EVENT_CANCEL, nullptr};
            int status = target->notify(&cancel);
            if (status != WD_OBJECT_OK)
                wd_log_info("Frontend (cancel): failded to cancel backend, err %s",
                            wd_object_status_name(status));
        } else {
            wd_log_info(
                "Frontend (cancel): cancel request failed. Has the read coroutine run away?");
        }
    }
    wd_lfrontend_registry_lookup_end(found);
}
