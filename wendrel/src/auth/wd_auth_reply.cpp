// The messages the pooler sends a client while authenticating it.
#include <stdio.h>

#include "auth/wd_auth.hpp"
#include "stream/wd_i_stream.hpp"
#include "logger/wd_log.hpp"
#include "protocol/wd_postgres.hpp"

namespace {

constexpr int k_severity_fatal = 1;

// Takes over the buffer: it is released whether or not the write succeeded, so callers must not
// touch it afterwards. Callers release it themselves only when building the message failed.
bool internal__send(wd_i_stream *stream, wd_buffer *buffer) {
    bool ok = stream->write(buffer->ptr, buffer->size) == WD_OBJECT_OK;
    wd_buffer_deinit(buffer);
    return ok;
}

}  // namespace

// Code 0 with no payload is AuthenticationOk, which tells the client that its login was accepted;
// send it only after the chosen method has succeeded.
bool wd_auth_frontend_send_accept(wd_i_stream *stream) {
    wd_buffer buffer;
    if (!wd_buffer_init(&buffer, 1024)) {
        wd_log_error("wd_auth_frontend_send_accept(): failed to initialize buffer");
        return false;
    }
    if (!wd_postgres_write_auth_message(&buffer, 0, NULL, 0)) {
        wd_buffer_deinit(&buffer);
        wd_log_error("wd_auth_frontend_send_accept(): failed to write OK authentication message");
        return false;
    }
    if (!internal__send(stream, &buffer)) {
        wd_log_error("wd_auth_frontend_send_accept(): failed to send formed packets");
        return false;
    }
    return true;
}

// Every refusal sent through here carries the invalid-password SQLSTATE and no detail, so what the
// client learns about the cause is just the message text.
bool wd_auth_frontend_send_forbidden(wd_i_stream *stream, const char *message, const char *file,
                                     int line, const char *routine) {
    return wd_auth_frontend_send_error(stream, WD_POSTGRES_ERRCODE_INVALID_PASSWORD, message, NULL,
                                       file, line, routine);
}

bool wd_auth_frontend_send_error(wd_i_stream *stream, int code, const char *message,
                                 const char *detail, const char *file, int line,
                                 const char *routine) {
    wd_buffer buffer;
    if (!wd_buffer_init(&buffer, 1024)) {
        wd_log_error("wd_auth_frontend_send_forbidden(): failed to initialize buffer");
        return false;
    }
    // Status fields travel as text, so the line number is printed first. Sixteen bytes hold any
    // 32-bit int: -2147483648 takes 11 characters and the NUL.
    char line_text[16];
    snprintf(line_text, sizeof line_text, "%d", line);
    // Zeroed so that optional fields not set below, and a null detail, stay null. The strings are
    // borrowed and need to live only until the message has been built.
    wd_postgres_status_response_data data = {};
    data.severity = k_severity_fatal;
    data.code = code;
    data.message = message;
    data.detail = detail;
    data.file = file;
    data.line = line_text;
    data.routine = routine;
    if (!wd_postgres_write_status_response(&buffer, &data)) {
        wd_buffer_deinit(&buffer);
        wd_log_error(
            "wd_auth_frontend_send_forbidden(): failed to write INVALID PASSWORD status message");
        return false;
    }
    if (!internal__send(stream, &buffer)) {
        wd_log_error("wd_auth_frontend_send_forbidden(): failed to send formed packets");
        return false;
    }
    return true;
}

// The payload is passed on as raw bytes with its length, so it may contain NULs, as a list of SASL
// names does. A failed write returns false without a log line from here; the SASL loop logs it for
// its continue and final messages.
bool wd_auth_send_request(wd_i_stream *stream, int32_t code, const void *data, size_t length) {
    wd_buffer buffer;
    if (!wd_buffer_init(&buffer, 256)) {
        wd_log_error("wd_auth_send_request(): failed to initialize buffer");
        return false;
    }
    if (!wd_postgres_write_auth_message(&buffer, code, data, length)) {
        wd_buffer_deinit(&buffer);
        wd_log_error("wd_auth_send_request(): failed to write authentication message");
        return false;
    }
    return internal__send(stream, &buffer);
}
