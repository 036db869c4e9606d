// The SASL driver: offers the mechanism's names, then feeds each client
// message to the mechanism and sends what it produced as
// AuthenticationSASLContinue or AuthenticationSASLFinal.
#include "auth/wd_auth_sasl.hpp"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "auth/wd_auth.hpp"
#include "stream/wd_i_stream.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_string.hpp"

namespace {

// Request codes of the PostgreSQL authentication message; by them the client tells the mechanism
// offer, a further challenge and the closing message apart.
constexpr int32_t k_sasl = 10;
constexpr int32_t k_sasl_continue = 11;
constexpr int32_t k_sasl_final = 12;
constexpr size_t k_report_size = 256;

// SASLInitialResponse: name NUL, Int32 length (-1: none), data.
bool internal__take_initial_response(wd_auth_sasl_context *context) {
    int iteration = (int)context->iteration;
    wd_memref payload = wd_postgres_packet_payload(context->input);
    const char *bytes = static_cast<const char *>(payload.ptr);
    // The search is bounded by the payload, so a name without its NUL is refused here instead of
    // being read past the end. The copy below relies on that NUL.
    const char *nul =
        payload.size ? static_cast<const char *>(memchr(bytes, '\0', payload.size)) : NULL;
    if (!nul) {
        wd_log_error("wd_auth_sasl(): (iteration: %i) failed to read selected name string view",
                     iteration);
        return false;
    }
    context->selected_name = wd_strdup(bytes);
    if (!context->selected_name) {
        wd_log_error("wd_auth_sasl(): (iteration: %i) failed to allocate memory for selected name",
                     iteration);
        return false;
    }
    // Runs after the name is stored, so the mechanism can see which of the offered names the
    // client picked, and before the client's data is parsed.
    if (!context->init(context)) {
        wd_log_error("wd_auth_sasl(): (iteration: %i) failed to initialize SASL state", iteration);
        return false;
    }
    // For the name SCRAM-SHA-256 the NUL is at 13, so the length field takes bytes 14 to 17 and
    // the data starts at 18. The NUL lies inside the payload, so the offset is at most its size
    // and the subtraction below cannot wrap.
    size_t offset = (size_t)(nul - bytes) + 1;
    if (payload.size - offset < 4) {
        wd_log_error("wd_auth_sasl(): (iteration: %i) failed to read input data length", iteration);
        return false;
    }
    int32_t length = (int32_t)wd_postgres_get_u32(bytes + offset);
    offset += 4;
    if (length == -1) {
        context->input_view = wd_memref{bytes + offset, 0};
        return true;
    }
    // Negative lengths other than -1 are refused, and the data has to fit in the bytes that
    // remain.
    if (length < 0 || (size_t)length > payload.size - offset) {
        wd_log_error("wd_auth_sasl(): (iteration: %i) failed to read input data view", iteration);
        return false;
    }
    // The view points into the input packet and is not a copy, so it must not be used once the
    // next message is read into that packet.
    context->input_view = wd_memref{bytes + offset, (size_t)length};
    return true;
}

// Empties the output even when the send failed. The driver takes a non-empty output as a message
// to send, so leftovers would go out again in the next round.
bool internal__send_output(wd_auth_sasl_context *context, int32_t code) {
    wd_buffer *out = context->output->data;
    bool ok = wd_auth_send_request(context->stream, code, out->ptr, out->size);
    out->size = 0;
    return ok;
}

}  // namespace

// Copies the mechanism's four functions and allocates the buffers, returning null if an allocation
// fails. The stream is not set here; the caller has to set it before running the exchange.
wd_auth_sasl_context *wd_auth_sasl_context_create(const wd_auth_sasl_mechanism *mechanism) {
    wd_assert(mechanism != NULL && mechanism->get_names && mechanism->init && mechanism->exchange &&
              mechanism->destroy_state);
    auto *context = static_cast<wd_auth_sasl_context *>(wd_calloc(sizeof(wd_auth_sasl_context)));
    if (!context)
        return NULL;
    context->get_names = mechanism->get_names;
    context->init = mechanism->init;
    context->exchange = mechanism->exchange;
    context->destroy_state = mechanism->destroy_state;
    context->input = wd_postgres_packet_create();
    context->output = wd_postgres_packet_create();
    context->reply = wd_postgres_packet_create();
    // A partly built context goes through the normal destroy, which skips packets that were not
    // created and a state that is still null.
    if (!wd_buffer_init(&context->names, 64) || !context->input || !context->output ||
        !context->reply) {
        wd_auth_sasl_context_destroy(context);
        return NULL;
    }
    return context;
}

void wd_auth_sasl_context_destroy(wd_auth_sasl_context *context) {
    if (!context)
        return;
    wd_buffer_deinit(&context->names);
    wd_free(context->selected_name);
    // The messages held the client's proof and the server's signature.
    for (wd_postgres_packet *packet : {context->input, context->output, context->reply}) {
        // Wipes the full capacity, not just the current size: sending resets the size to 0 but
        // leaves the bytes in memory.
        if (packet && packet->data && packet->data->ptr)
            explicit_bzero(packet->data->ptr, packet->data->capacity);
        if (packet)
            wd_postgres_packet_destroy(packet);
    }
    if (context->state)
        context->destroy_state(context->state);
    wd_free(context);
}

// Logs the text and appends it to the reply packet as a status message. Nothing goes to the client
// until the reply is flushed, so several reports from one exchange leave together, in order.
void wd_auth_sasl_report(wd_auth_sasl_context *context, int severity, int error_index,
                         const char *format, ...) {
    char text[k_report_size];
    va_list args;
    va_start(args, format);
    // Text longer than 255 characters is cut, in the log and in the client's message alike.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (severity <= 2)
        wd_log_error("sasl report message: %s", text);
    else if (severity == 3)
        wd_log_warning("sasl report message: %s", text);
    else
        wd_log_info("sasl report message: %s", text);
    wd_postgres_status_response_data data = {};
    data.severity = severity;
    data.code = error_index;
    data.message = text;
    size_t before = context->reply->data->size;
    if (!wd_postgres_write_status_response(context->reply->data, &data))
        context->reply->data->size = before;  // drop the partial message
}

void wd_auth_sasl_flush_reply(wd_auth_sasl_context *context) {
    wd_buffer *reply = context->reply->data;
    if (reply->size == 0)
        return;
    context->stream->write(reply->ptr, reply->size);
    reply->size = 0;
}

// Returns true only when the mechanism reports success and its closing message, if it has one, was
// sent. In a two-round exchange, the first client message yields a challenge sent with code 11,
// and the second yields a final message sent with code 12 and ends the loop. AuthenticationOk is
// not sent here.
bool wd_auth_sasl(wd_auth_sasl_context *context) {
    if (!context->get_names(context))
        return false;
    if (!wd_auth_send_request(context->stream, k_sasl, context->names.ptr, context->names.size))
        return false;
    for (;;) {
        context->iteration += 1;
        int iteration = (int)context->iteration;
        // The size limit bounds what a client can make the pooler buffer before it is
        // authenticated. A failed read ends the login.
        if (!wd_postgres_read_packet(context->stream, context->input, WD_AUTH_SASL_MESSAGE_LIMIT)) {
            wd_log_error("wd_auth_sasl(): (iteration: %i) failed to read packet", iteration);
            return false;
        }
        char type = wd_postgres_packet_type(context->input);
        if (type != 'p') {
            wd_log_error("wd_auth_sasl(): (iteration: %i) unexpected message type '%c'", iteration,
                         type);
            return false;
        }
        // Initial and later responses share the type byte 'p', so only the round number tells them
        // apart. The first carries a name and a length; later ones are mechanism data from the
        // first byte.
        if (iteration == 1) {
            if (!internal__take_initial_response(context))
                return false;
        } else {
            context->input_view = wd_postgres_packet_payload(context->input);
        }
        // True for a length of -1 and for a length of 0, since both give an empty view.
        bool initial_without_data = iteration == 1 && context->input_view.size == 0;
        int result = context->exchange(context);
        // Flushed before the result is examined, so that reports queued by a failing exchange are
        // written before the function returns.
        wd_auth_sasl_flush_reply(context);
        // With no output, success needs no closing message and continue normally just waits for
        // the next client message.
        if (wd_buffer_empty(context->output->data)) {
            if (result == WD_AUTH_SASL_SUCCESS)
                return true;
            if (result != WD_AUTH_SASL_CONTINUE)
                return false;
            // A client that left out its initial data is asked for it with
            // an empty challenge (RFC 4422), rather than left waiting.
            if (initial_without_data && !internal__send_output(context, k_sasl_continue)) {
                wd_log_error("wd_auth_sasl(): (iteration: %i) failed to send continue SASL message",
                             iteration);
                return false;
            }
            continue;
        }
        // Output produced alongside a failure is withheld from the client and the login fails.
        if (result == WD_AUTH_SASL_FAILURE) {
            wd_log_error(
                "wd_auth_sasl(): (iteration: %i) output message found after SASL exchange failure",
                iteration);
            return false;
        }
        if (result == WD_AUTH_SASL_SUCCESS) {
            if (!internal__send_output(context, k_sasl_final)) {
                wd_log_error("wd_auth_sasl(): (iteration: %i) failed to send final SASL message",
                             iteration);
                return false;
            }
            return true;
        }
        if (!internal__send_output(context, k_sasl_continue)) {
            wd_log_error("wd_auth_sasl(): (iteration: %i) failed to send continue SASL message",
                         iteration);
            return false;
        }
    }
}
