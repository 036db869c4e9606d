// Opening a local backend: the token exchange with the host (or, on a server
// without the host's token functions, the pooler secret in the startup
// packet), then the server's start-up replies up to ReadyForQuery.
#include "backend/wd_local_backend_startup.hpp"

#include <string.h>

#include "backend/wd_be_events.hpp"
#include "pool/wd_backend_pool_bucket.hpp"
#include "backend/wd_wendrel_token.hpp"
#include "stream/wd_coroutine_stream.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "logger/wd_log.hpp"

namespace {

// The length counts its own four bytes as well as the token packet, as lengths in the PostgreSQL
// protocol do, but not the startup packet that follows it in the same write.
constexpr uint32_t k_first_client_packet_length = 4 + WD_TOKEN_PACKET_SIZE;
// Here the four extra bytes are the authentication request code in front of the server's token
// packet; the message's type and length lie outside the payload.
constexpr size_t k_token_reply_payload = 4 + WD_TOKEN_PACKET_SIZE;

// Runs a host token step on the system thread: the host may only be called
// there.
struct host_step {
    // Zero means success. The value also lands in the context's `result`, which is how it gets
    // back from the system thread.
    int (*function)(wd_token_context *);
    wd_token_context *context;
};

// The scheduler takes a function without a return value, so the step's answer travels through the
// context.
void internal__run_host_step(void *argument) {
    auto *step = static_cast<host_step *>(argument);
    step->context->result = step->function(step->context);
}

// The step lives in this frame and the result is read right after the call, so this depends on
// wd_scheduler_invoke returning only once the step has run. Without a system scheduler the step
// runs on the calling thread. The -1 for a stopping pooler counts as a failed step, since both
// callers test for nonzero.
int internal__on_system_thread(int (*function)(wd_token_context *), wd_token_context *context) {
    host_step step{function, context};
    wd_scheduler *system = wd_wendrel_token_system_scheduler();
    if (!system)
        internal__run_host_step(&step);
    else if (!wd_scheduler_invoke(system, internal__run_host_step, &step))
        return -1;  // the pooler is stopping
    return context->result;
}

// The StartupMessage: user, database, application_name and the bucket's
// pass-through variables (the client's startup parameters outside the
// session-parameter cache, and with protect_startup_params the cached ones
// the client set); `secret` adds the pooler secret.
bool internal__append_startup(wd_local_backend *backend, wd_buffer *out, const char *secret) {
    const wd_backend_pool_request &request = backend->pool_bucket->request;
    // The secret's pair stands last so that a shorter count leaves it out: the token exchange
    // passes a null `secret` and six strings (three pairs) are used, the secret exchange passes
    // the hex text and all eight are.
    const char *strings[8] = {"user",
                              request.user,
                              "database",
                              request.database,
                              "application_name",
                              "wendrel",
                              WD_POOLER_SECRET_PARAMETER,
                              secret};
    // A bucket without pass-through variables has a null pointer here; an empty set takes its
    // place.
    wd_variables none = {};
    const wd_variables *vars = request.vars ? request.vars : &none;
    wd_postgres_startup_packet startup;
    if (!wd_postgres_startup_packet_init(&startup))
        return false;
    bool ok = wd_postgres_build_startup_packet(&startup, secret ? 8 : 6, strings, vars);
    if (!ok) {
        // A failure from here on must not return early: the wipe and the deinit below have to run
        // on that path too.
        wd_log_error("local backend startup: failed to build startup packet.");
    } else if (!wd_buffer_append(out, wd_memref{startup.buffer.ptr, startup.buffer.size})) {
        wd_log_error("local backend startup: failed to append startup packet into output buffer.");
        ok = false;
    }
    // The packet may hold the secret: wipe it before it goes back to the allocator.
    if (startup.buffer.ptr)
        explicit_bzero(startup.buffer.ptr, startup.buffer.capacity);
    // `out` holds its own copy of the bytes by now, so the packet can go whether or not the append
    // worked.
    wd_postgres_startup_packet_deinit(&startup);
    if (!ok)
        wd_log_error("local backend startup: failed build startup packet");
    return ok;
}

// Sends what `out` holds and turns a stream failure into the start-up's own status, which callers
// can return unchanged. The buffer keeps its content, so a caller that uses it again must reset
// the size first.
int internal__write(wd_local_backend *backend, const wd_buffer *out, const char *failure) {
    if (backend->stream->write(out->ptr, out->size) == WD_OBJECT_OK)
        return WD_OBJECT_OK;
    wd_log_error("%s", failure);
    return WD_OBJECT_BACKEND_CREATION_FAILED;
}

// The server's error that ends the start-up, kept whole for the client
// the session was for: it reads the server's own words, not a bare close.
int internal__refused(const wd_postgres_packet *packet, wd_buffer *refusal) {
    // Keeping the error is a courtesy to the client: a null `refusal` or a failed append changes
    // nothing in the status returned. The size is reset first so that earlier content does not end
    // up in front of the server's message.
    if (refusal) {
        refusal->size = 0;
        if (!wd_buffer_append(refusal, wd_memref{packet->data->ptr, packet->data->size}))
            wd_log_error("local backend startup: no memory to keep the server's error.");
    }
    wd_log_warning("local backend startup: the server refused the session.");
    return WD_OBJECT_BACKEND_CREATION_FAILED;
}

// The first reply: ErrorResponse 53300 means the server is full.
int internal__unexpected_first_reply(const wd_postgres_packet *packet, wd_buffer *refusal) {
    char type = wd_postgres_packet_type(packet);
    // This case is tested before the general 'E' because it has a status of its own, by which the
    // caller can tell a full server from a refusal. `refusal` stays untouched here.
    if (type == 'E' && wd_postgres_is_too_many_connections(packet)) {
        wd_log_warning("local backend startup: too many backend connections");
        return WD_OBJECT_BACKEND_CREATION_LIMIT;
    }
    if (type == 'E')
        return internal__refused(packet, refusal);
    wd_log_error(
        "local backend startup: unexpected packet type received (expected 'R', received '%c').",
        type);
    return WD_OBJECT_BACKEND_CREATION_FAILED;
}

// Steps of the host's token exchange, up to the second client message.
int internal__token_exchange(wd_local_backend *backend, const wd_wendrel_token_host *host,
                             wd_token_context *context, wd_postgres_packet *packet, wd_buffer *out,
                             wd_buffer *refusal) {
    // One packet area inside `context` serves the whole exchange. The host writes the first client
    // token there, the server's reply is copied over it, and the second client token is then taken
    // from the same place. Each step therefore needs the one before it finished, and a token must
    // be in `out` before the next one replaces it.
    if (host->create_first_client_packet(context) != 0) {
        wd_log_error("local backend startup: failed to create first client wendrel token packet.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    // The length, the token and the startup packet are gathered in `out` in this order and leave
    // in one write.
    uint8_t length[4];
    wd_postgres_put_u32(length, k_first_client_packet_length);
    if (!wd_buffer_append(out, wd_memref{length, sizeof length})) {
        wd_log_error(
            "local backend startup: failed to append first client wendrel token packet length into "
            "output buffer.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    if (!wd_buffer_append(out, wd_memref{wd_token_packet(context), WD_TOKEN_PACKET_SIZE})) {
        wd_log_error(
            "local backend startup: failed to append first client wendrel token packet into output "
            "buffer.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    // No secret goes into this startup packet: the tokens prove who is connecting.
    if (!internal__append_startup(backend, out, nullptr))
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    int status = internal__write(
        backend, out, "local backend startup: failed to write first client startup packet.");
    if (status != WD_OBJECT_OK)
        return status;

    if (!wd_postgres_read_packet(backend->stream, packet, WD_POSTGRES_TOKEN_REPLY_MAX_LENGTH)) {
        wd_log_error("local backend startup: failed to read first server wendrel token packet.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    if (wd_postgres_packet_type(packet) != 'R')
        return internal__unexpected_first_reply(packet, refusal);
    wd_memref payload = wd_postgres_packet_payload(packet);
    // The exact size is checked before anything is read from the payload, so the code and the
    // token copied below both lie within what was received.
    if (payload.size != k_token_reply_payload) {
        wd_log_error(
            "local backend startup: unexpected wendrel token packet size (expected %zu, received "
            "%zu).",
            k_token_reply_payload, payload.size);
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    if (wd_postgres_get_u32(payload.ptr) != WD_POSTGRES_STARTUP_WENDREL_TOKEN) {
        wd_log_error("local backend startup: unexpected auth request type.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    // The token starts after the four-byte request code. It replaces the first client token, which
    // has already been sent.
    memcpy(wd_token_packet(context), static_cast<const char *>(payload.ptr) + 4,
           WD_TOKEN_PACKET_SIZE);
    if (host->accept_first_server_packet(context) != 0) {
        wd_log_error("local backend startup: failed to process first server wendrel token packet.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    // A stopping pooler also ends up here, through the -1 of the system thread call.
    if (internal__on_system_thread(host->check_server_proof, context) != 0) {
        wd_log_error("local backend startup: server proof is incorrect.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    // The second token is made after the server's proof has passed; a server that fails the proof
    // gets no further message.
    if (internal__on_system_thread(host->create_second_client_packet, context) != 0) {
        wd_log_error("local backend startup: failed to create second clinet wendrel token packet.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    // Without this reset the first token and the startup packet would be sent again in front of
    // the second token.
    out->size = 0;
    if (!wd_postgres_write_wendrel_token_message(out, wd_token_packet(context),
                                                 WD_TOKEN_PACKET_SIZE)) {
        wd_log_error("local backend startup: failed to format second client startup packet.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    // The server's answer to this message is not awaited here: internal__read_until_ready takes
    // it, be it AuthenticationOk or an error.
    return internal__write(backend, out,
                           "local backend startup: failed to write second client startup packet.");
}

// Without the host's token functions: the startup packet carries the
// server's pooler secret, and the first reply must be AuthenticationOk.
int internal__secret_exchange(wd_local_backend *backend, const wd_local_backend_target *target,
                              wd_postgres_packet *packet, wd_buffer *out, wd_buffer *refusal) {
    // Tested before the first write, so a target without a secret sends nothing to the server.
    if (!target->has_secret) {
        wd_log_error("local backend startup: no pooler secret to open a session with.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    bool built = internal__append_startup(backend, out, target->secret_hex);
    int status = built ? internal__write(
                             backend, out,
                             "local backend startup: failed to write first client startup packet.")
                       : WD_OBJECT_BACKEND_CREATION_FAILED;
    // The wipe comes before the status check and before the wait for the reply, so the secret does
    // not stay in the buffer after a failed build or write, nor while the server is slow to
    // answer. It covers the capacity, not just the size.
    explicit_bzero(out->ptr, out->capacity);
    out->size = 0;
    if (status != WD_OBJECT_OK)
        return status;
    if (!wd_postgres_read_packet(backend->stream, packet, WD_POSTGRES_SASL_MAX_LENGTH)) {
        wd_log_error("local backend startup: packet read fail");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    if (wd_postgres_packet_type(packet) != 'R')
        return internal__unexpected_first_reply(packet, refusal);
    // AuthenticationOk is the four-byte code 0 and nothing more. The size is compared first, so
    // the code is read only when four bytes are there.
    wd_memref payload = wd_postgres_packet_payload(packet);
    // Anything but AuthenticationOk means the server wants a password: the
    // rules for the pooler's local connections do not admit it.
    if (payload.size != 4 || wd_postgres_get_u32(payload.ptr) != 0) {
        wd_log_error("local backend startup: unexpected auth request type.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    return WD_OBJECT_OK;
}

// The bucket's initial session parameters come from its first backend.
int internal__fill_initial_varcache(wd_local_backend *backend) {
    // Runs at ReadyForQuery, when the backend's varcache has taken in the parameters the server
    // reported during start-up.
    wd_backend_pool_bucket *bucket = backend->pool_bucket;
    if (!wd_varcache_is_empty(&bucket->initial_varcache))
        return WD_OBJECT_OK;
    wd_mutex_lock_ex(&bucket->initial_varcache_lock);
    // Two backends of one bucket may start together and both find the cache empty, so it is looked
    // at again under the lock: the second finds the first one's copy and keeps it. The copy is
    // deep, so the bucket's values do not follow later changes in this backend's session.
    bool ok = !wd_varcache_is_empty(&bucket->initial_varcache) ||
              wd_varcache_deep_copy(&bucket->initial_varcache, backend->varcache);
    wd_mutex_unlock_ex(&bucket->initial_varcache_lock);
    if (!ok) {
        wd_log_error("local backend startup: failed to initialize varcache.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    return WD_OBJECT_OK;
}

// The server's replies up to ReadyForQuery.
int internal__read_until_ready(wd_local_backend *backend, wd_postgres_packet *packet,
                               wd_buffer *refusal) {
    for (;;) {
        // One packet serves all replies. The first pass also drops the authentication reply that
        // the exchange left in it.
        packet->data->size = 0;
        if (!wd_postgres_read_packet(backend->stream, packet, WD_POSTGRES_SASL_MAX_LENGTH)) {
            wd_log_error("local backend startup: packet read fail");
            return WD_OBJECT_BACKEND_CREATION_FAILED;
        }
        // An empty packet has no type byte to switch on.
        if (packet->data->size == 0)
            continue;
        switch (wd_postgres_packet_type(packet)) {
        case 'S': {
            wd_postgres_parameter_packet parameter;
            wd_postgres_parameter_packet_init(&parameter);
            bool ok = wd_postgres_convert_to_parameter_status_packet(packet, &parameter) &&
                      wd_varcache_update(backend->varcache, parameter.name, parameter.value);
            // With no frontend attached the value just goes into the varcache. With one, a failed
            // notify ends the start-up like a malformed message does.
            if (ok && backend->sync_state != WD_BACKEND_SYNC_RUNNING && backend->frontend) {
                wd_object_event event{WD_FRONTEND_EVENT_PARAMETER_STATUS, &parameter};
                ok = backend->frontend->notify(&event) == WD_OBJECT_OK;
            }
            // Released before the check so that both outcomes pass through it; the event above
            // points at this parameter, so the notify has to come first.
            wd_postgres_parameter_packet_deinit(&parameter);
            if (!ok)
                return WD_OBJECT_BACKEND_CREATION_FAILED;
            break;
        }
        case 'K': {
            wd_postgres_backend_key_data_packet key;
            wd_postgres_backend_key_data_packet_init(&key);
            bool ok = wd_postgres_convert_to_backend_key_data_packet(packet, &key);
            // notify() in the local backend signals this process to cancel a query. If no key data
            // arrives the pid stays 0, and cancel requests are then turned down.
            if (ok)
                backend->pid = key.pid;  // the cancel key is not kept
            wd_postgres_backend_key_data_packet_deinit(&key);
            if (!ok)
                return WD_OBJECT_BACKEND_CREATION_FAILED;
            break;
        }
        // The one successful way out of the loop; a failure to fill the bucket's cache still fails
        // the start-up.
        case 'Z': return internal__fill_initial_varcache(backend);
        case ENTER_DEDICATED:
            // A login event trigger left session state (a setting this
            // pooler does not replay): the session is its client's alone.
            if (wd_be_event_enter_dedicated(backend, nullptr) != WD_OBJECT_OK)
                return WD_OBJECT_BACKEND_CREATION_FAILED;
            // Leaves the switch, not the loop: ReadyForQuery is still to come.
            break;
        case 'E':
            // A startup option or right the server refused: it closes next.
            return internal__refused(packet, refusal);
        default: break;  // AuthenticationOk, notices
        }
    }
}

}  // namespace

int wd_local_backend_startup(wd_local_backend *backend, const wd_local_backend_target *target,
                             wd_buffer *refusal) {
    // The host's functions decide the method. When they exist the token exchange is used even if
    // the target has a secret.
    const wd_wendrel_token_host *host = wd_wendrel_token_host_get();
    wd_token_context context;
    memset(&context, 0, sizeof context);
    if (host && host->context_init(&context, 1) != 0) {
        wd_log_error("local backend startup: failed to initialize wendrel token context.");
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
    // Stays in force when the packet or the output buffer cannot be set up, as neither exchange
    // runs then.
    int status = WD_OBJECT_BACKEND_CREATION_FAILED;
    wd_postgres_packet packet;
    wd_buffer out = {};
    if (!wd_postgres_packet_init(&packet)) {
        wd_log_error("local backend startup: failed to initialize postgres packet.");
    } else {
        if (!wd_buffer_init(&out, 256))
            wd_log_error("local backend startup: failed to initialize output buffer.");
        else if (host)
            status = internal__token_exchange(backend, host, &context, &packet, &out, refusal);
        else
            status = internal__secret_exchange(backend, target, &packet, &out, refusal);
        // Both exchanges end with the server's remaining replies unread, so this part is common to
        // them.
        if (status == WD_OBJECT_OK)
            status = internal__read_until_ready(backend, &packet, refusal);
        wd_buffer_deinit(&out);
        wd_postgres_packet_deinit(&packet);
    }
    if (host)
        host->context_deinit(&context);
    // Wiped after context_deinit, which still needs the content. explicit_bzero is used because a
    // plain memset of a variable about to go out of scope may be optimized away.
    explicit_bzero(&context, sizeof context);
    // On failure the socket and stream stay with the backend; wd_local_backend_new deletes it, and
    // that closes them.
    return status;
}
