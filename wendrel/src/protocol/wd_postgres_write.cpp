// Writers: each appends one complete message to a byte buffer, so that a
// reply of several messages costs one stream write.
#include <string.h>

#include "protocol/wd_postgres.hpp"

static bool internal__put(wd_buffer *buffer, const void *data, size_t size) {
    return wd_buffer_append(buffer, wd_memref_make(data, size));
}

// A NULL text is written as an empty string, a single zero byte. The writers for Parse, Bind and
// Execute depend on this for unnamed statements and portals.
static bool internal__put_text(wd_buffer *buffer, const char *text) {
    if (!text)
        text = "";
    return internal__put(buffer, text, strlen(text) + 1);
}

static bool internal__put_u32(wd_buffer *buffer, uint32_t v) {
    uint8_t b[4];
    wd_postgres_put_u32(b, v);
    return internal__put(buffer, b, sizeof b);
}

// High byte first, as the protocol wants integers in network order: 258 becomes 1, 2.
static bool internal__put_u16(wd_buffer *buffer, uint16_t v) {
    uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    return internal__put(buffer, b, sizeof b);
}

// Appends the type byte and four zero bytes that hold the place of the length, which is unknown
// until the body is written. The start is kept as an offset because later appends may move the
// buffer's storage.
bool wd_postgres_packet_init_write(wd_buffer *buffer, char type, size_t *start) {
    wd_assert(buffer != NULL && start != NULL);
    *start = buffer->size;
    const char head[5] = {type, 0, 0, 0, 0};
    return internal__put(buffer, head, sizeof head);
}

// Fills in the length of the message begun at start, and has to run before another message is
// appended. The length covers itself and the body but not the type byte: a ReadyForQuery at offset
// 0 ends at size 6, so 6 - 0 - 1 = 5 is stored at offset 1.
void wd_postgres_packet_finish_write(wd_buffer *buffer, size_t start) {
    wd_assert(buffer != NULL && start + 5 <= buffer->size);
    wd_postgres_put_u32(buffer->ptr + start + 1, (uint32_t)(buffer->size - start - 1));
}

// Runs `body` between the head and the length of one message.
template <class Body>
static bool internal__message(wd_buffer *buffer, char type, Body body) {
    wd_assert(buffer != NULL);
    size_t start;
    // When the head or the body cannot be appended, the length stays zero and the bytes already
    // written remain in the buffer. A buffer that got a false result must therefore not be sent as
    // it is.
    if (!wd_postgres_packet_init_write(buffer, type, &start) || !body())
        return false;
    wd_postgres_packet_finish_write(buffer, start);
    return true;
}

// The index order matters beyond the names: wd_postgres_write_status_response treats positions 0
// to 2 as errors, so a new entry must not shift them.
static const char *internal__severity_text(int severity) {
    static const char *const names[] = {"PANIC",  "FATAL", "ERROR", "WARNING",
                                        "NOTICE", "DEBUG", "INFO",  "LOG"};
    return severity >= 0 && severity < 8 ? names[severity] : "UNKNOWN";
}

// Builds an ErrorResponse or a NoticeResponse from one table of optional fields. Only the message
// is required; the internal position and the internal query must be both given or both absent.
bool wd_postgres_write_status_response(wd_buffer *buffer,
                                       const wd_postgres_status_response_data *data) {
    wd_assert(data != NULL && data->message != NULL);
    wd_assert((data->internal_position == NULL) == (data->internal_query == NULL));
    // PANIC, FATAL and ERROR go out as 'E'. Everything else is a notice, including a severity out
    // of range, which is sent with the text "UNKNOWN".
    char type = data->severity >= 0 && data->severity <= 2 ? 'E' : 'N';
    const char *severity = internal__severity_text(data->severity);
    // The table borrows the caller's strings and only lives for this call. 'S' and 'V' carry the
    // same text because the severity is not translated here.
    const struct {
        char code;
        const char *text;
    } fields[] = {
        {'S', severity},
        {'V', severity},
        {'C', wd_postgres_sqlstate(data->code)},
        {'M', data->message},
        {'D', data->detail},
        {'H', data->hint},
        {'P', data->position},
        {'p', data->internal_position},
        {'q', data->internal_query},
        {'W', data->where},
        {'s', data->schema_name},
        {'t', data->table_name},
        {'c', data->column_name},
        {'d', data->data_type_name},
        {'n', data->constraint_name},
        {'F', data->file},
        {'L', data->line},
        {'R', data->routine},
    };
    return internal__message(buffer, type, [&] {
        for (const auto &f : fields) {
            // A NULL text drops the whole field, code byte included. An empty string is different:
            // it is sent as a field with no text.
            if (f.text &&
                (!internal__put(buffer, &f.code, 1) || !internal__put_text(buffer, f.text)))
                return false;
        }
        // One zero byte in place of a field code ends the list; it is taken from the NUL of the
        // empty literal.
        return internal__put(buffer, "", 1);
    });
}

// The request code comes first, then data specific to it, copied without a terminator. With no
// data the length field is 8: four bytes for itself and four for the code.
bool wd_postgres_write_auth_message(wd_buffer *buffer, int32_t code, const void *data, size_t len) {
    wd_assert(len == 0 || data != NULL);
    return internal__message(buffer, 'R', [&] {
        return internal__put_u32(buffer, (uint32_t)code) && internal__put(buffer, data, len);
    });
}

bool wd_postgres_write_password_message(wd_buffer *buffer, const char *password) {
    wd_assert(password != NULL);
    return internal__message(buffer, 'p', [&] { return internal__put_text(buffer, password); });
}

// Shares the type byte 'p' with the password message, but the payload is copied by length with no
// NUL added, so it may contain zero bytes.
bool wd_postgres_write_wendrel_token_message(wd_buffer *buffer, const void *payload, size_t len) {
    wd_assert(len == 0 || payload != NULL);
    return internal__message(buffer, 'p', [&] { return internal__put(buffer, payload, len); });
}

bool wd_postgres_write_parameter_status_message(wd_buffer *buffer, const char *name,
                                                const char *value) {
    wd_assert(name != NULL && value != NULL);
    return internal__message(buffer, 'S', [&] {
        return internal__put_text(buffer, name) && internal__put_text(buffer, value);
    });
}

bool wd_postgres_write_ready_for_query(wd_buffer *buffer, char status) {
    return internal__message(buffer, 'Z', [&] { return internal__put(buffer, &status, 1); });
}

bool wd_postgres_write_backend_key_data_message(wd_buffer *buffer, int32_t pid, int32_t key) {
    return internal__message(buffer, 'K', [&] {
        return internal__put_u32(buffer, (uint32_t)pid) && internal__put_u32(buffer, (uint32_t)key);
    });
}

// The statement name and the query may be NULL and then go out empty. Each type is a 32-bit OID,
// and zero parameter types is valid, leaving the server to infer them.
bool wd_postgres_write_parse_message(wd_buffer *buffer, const wd_postgres_parse_params *params) {
    wd_assert(params != NULL && params->num_types >= 0);
    wd_assert(params->num_types == 0 || params->types != NULL);
    return internal__message(buffer, 'P', [&] {
        if (!internal__put_text(buffer, params->statement) ||
            !internal__put_text(buffer, params->query) ||
            !internal__put_u16(buffer, (uint16_t)params->num_types))
            return false;
        for (int i = 0; i < params->num_types; ++i)
            if (!internal__put_u32(buffer, params->types[i]))
                return false;
        return true;
    });
}

// Format codes are 0 for text and 1 for binary. A NULL array is accepted only with a count of
// zero.
static bool internal__format_codes_valid(int16_t count, const int16_t *codes) {
    if (count < 0 || (count > 0 && codes == NULL))
        return false;
    for (int i = 0; i < count; ++i)
        if (codes[i] != 0 && codes[i] != 1)
            return false;
    return true;
}

static bool internal__put_codes(wd_buffer *buffer, int16_t count, const int16_t *codes) {
    if (!internal__put_u16(buffer, (uint16_t)count))
        return false;
    for (int i = 0; i < count; ++i)
        if (!internal__put_u16(buffer, (uint16_t)codes[i]))
            return false;
    return true;
}

// The order of the body is fixed by the protocol: portal, statement, parameter formats, parameter
// values, result formats. Portal and statement may be NULL for the unnamed ones.
bool wd_postgres_write_bind_message(wd_buffer *buffer, const wd_postgres_bind_msg *msg) {
    wd_assert(msg != NULL);
    wd_assert(internal__format_codes_valid(msg->num_param_format_codes, msg->param_format_codes));
    wd_assert(internal__format_codes_valid(msg->num_res_format_codes, msg->res_format_codes));
    wd_assert(msg->num_params >= 0 && (msg->num_params == 0 || msg->params != NULL));
    // No format codes means text for all parameters and one code applies to all of them; any
    // larger number must match the parameters one to one. With three parameters, counts of 0, 1
    // and 3 are accepted and 2 is not.
    wd_assert(msg->num_param_format_codes <= 1 || msg->num_param_format_codes == msg->num_params);
    // The wire length is a signed 32-bit number, so a bigger size would be read as negative, and
    // the largest value would look like the NULL marker.
    for (int i = 0; i < msg->num_params; ++i)
        wd_assert(msg->params[i].size <= 2147483647u);
    return internal__message(buffer, 'B', [&] {
        if (!internal__put_text(buffer, msg->portal) ||
            !internal__put_text(buffer, msg->statement) ||
            !internal__put_codes(buffer, msg->num_param_format_codes, msg->param_format_codes) ||
            !internal__put_u16(buffer, (uint16_t)msg->num_params))
            return false;
        for (int i = 0; i < msg->num_params; ++i) {
            const wd_memref &p = msg->params[i];
            // A NULL pointer means SQL NULL, sent as length -1 with no data. An empty value needs
            // a non-NULL pointer and size 0.
            if (!p.ptr) {
                if (!internal__put_u32(buffer, 0xffffffffu))
                    return false;
                continue;
            }
            if (!internal__put_u32(buffer, (uint32_t)p.size) ||
                !internal__put(buffer, p.ptr, p.size))
                return false;
        }
        return internal__put_codes(buffer, msg->num_res_format_codes, msg->res_format_codes);
    });
}

// A row limit of 0 means no limit, and a NULL portal selects the unnamed one.
bool wd_postgres_write_execute_message(wd_buffer *buffer, const char *portal, int32_t max_rows) {
    wd_assert(max_rows >= 0);
    return internal__message(buffer, 'E', [&] {
        return internal__put_text(buffer, portal) && internal__put_u32(buffer, (uint32_t)max_rows);
    });
}

// Has no body, so the message is five bytes with a length of 4. The type 'S' is also that of
// ParameterStatus; the two differ by the direction they travel.
bool wd_postgres_write_sync_message(wd_buffer *buffer) {
    return internal__message(buffer, 'S', [] { return true; });
}

// A startup message has no type byte, so it cannot go through internal__message and writes its own
// head. The payload is copied as given and must already contain the zero that ends its parameter
// list. A 9-byte payload gets the length 17.
bool wd_postgres_write_startup_with_payload(wd_buffer *buffer, const void *payload, size_t len) {
    wd_assert(buffer != NULL);
    // The upper limit keeps len + 8 from wrapping around in the 32-bit length field.
    if (len == 0 || len > UINT32_MAX - 8)
        return false;
    uint8_t head[8];
    wd_postgres_put_u32(head, (uint32_t)(len + 8));
    wd_postgres_put_u32(head + 4, WD_POSTGRES_STARTUP_3_0);
    return internal__put(buffer, head, sizeof head) && internal__put(buffer, payload, len);
}
