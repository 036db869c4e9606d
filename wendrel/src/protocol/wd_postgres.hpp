// The PostgreSQL frontend/backend protocol 3.0 as the pooler speaks it: the
// message object, the startup packet, readers that take one message from a
// stream under a length limit, writers that append one complete message to a
// byte buffer, and parsers of the few server messages the pooler reads.
// Integers on the wire are big-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "collections/wd_buffer.hpp"
#include "collections/wd_memref.hpp"
#include "collections/wd_list.hpp"
#include "protocol/wd_variables.hpp"

class wd_i_stream;

// Startup-phase codes.
constexpr uint32_t WD_POSTGRES_STARTUP_UNDEFINED = 0;
constexpr uint32_t WD_POSTGRES_STARTUP_3_0 = 196608;
constexpr uint32_t WD_POSTGRES_STARTUP_CANCEL = 80877102;
constexpr uint32_t WD_POSTGRES_STARTUP_SSL = 80877103;
constexpr uint32_t WD_POSTGRES_STARTUP_GSS = 80877104;
constexpr uint32_t WD_POSTGRES_STARTUP_WENDREL_TOKEN = 80877111;

constexpr char WD_POSTGRES_BACKEND_PARAMETER_STATUS = 'S';
constexpr char WD_POSTGRES_BACKEND_KEY_DATA = 'K';
// Pooler-private server messages with an empty payload.
constexpr char ENTER_DEDICATED = '[';
constexpr char LEAVE_DEDICATED = ']';

// Length limits the callers pass to wd_postgres_read_packet.
constexpr int32_t WD_POSTGRES_PASSWORD_MAX_LENGTH = 65535;
constexpr int32_t WD_POSTGRES_SASL_MAX_LENGTH = 1073741822;
constexpr int32_t WD_POSTGRES_TOKEN_REPLY_MAX_LENGTH = 2147483647;

// A startup packet is at least its 8-byte head and less than this.
constexpr uint32_t WD_POSTGRES_STARTUP_MAX_LENGTH = 10000;

struct wd_postgres_packet_header_t {
    char type;
    uint8_t length[4];
} __attribute__((packed));

struct wd_postgres_startup_packet_header_t {
    uint8_t length[4];
    uint8_t code[4];
};

// One complete regular message, head included.
struct wd_postgres_packet {
    wd_buffer *data;  // owned
    wd_list link;     // queues messages without further allocation
    uint64_t id;      // tags trace lines; the first message gets 1
};

struct wd_postgres_startup_packet {
    wd_buffer buffer;  // the whole packet, head included
};

struct wd_postgres_parameter_packet {
    size_t size;  // the message's length field: payload size + 4
    char *name;
    char *value;
};

struct wd_postgres_backend_key_data_packet {
    int32_t pid;
    int32_t key;
};

// Input of the ErrorResponse/NoticeResponse writer.  NULL texts are left out.
struct wd_postgres_status_response_data {
    int severity;         // 0 PANIC .. 7 LOG
    int code;             // index into the SQLSTATE table
    const char *message;  // required
    const char *detail;
    const char *hint;
    const char *position;
    const char *internal_position;  // set together with internal_query
    const char *internal_query;
    const char *where;
    const char *schema_name;
    const char *table_name;
    const char *column_name;
    const char *data_type_name;
    const char *constraint_name;
    const char *file;
    const char *line;
    const char *routine;
};

struct wd_postgres_parse_params {
    const char *query;
    const char *statement;
    int16_t num_types;
    const uint32_t *types;
};

struct wd_postgres_bind_msg {
    const char *portal;
    const char *statement;
    int16_t num_param_format_codes;
    const int16_t *param_format_codes;
    int16_t num_params;
    const wd_memref *params;  // a NULL pointer is SQL NULL
    int16_t num_res_format_codes;
    const int16_t *res_format_codes;
};

// SQLSTATE indexes the pooler writes or compares against.
constexpr int WD_POSTGRES_ERRCODE_PROTOCOL_VIOLATION = 18;          // 08P01
constexpr int WD_POSTGRES_ERRCODE_FEATURE_NOT_SUPPORTED = 20;       // 0A000
constexpr int WD_POSTGRES_ERRCODE_INVALID_AUTHORIZATION = 121;      // 28000
constexpr int WD_POSTGRES_ERRCODE_INVALID_PASSWORD = 122;           // 28P01
constexpr int WD_POSTGRES_ERRCODE_SYNTAX_ERROR = 153;               // 42601
constexpr int WD_POSTGRES_ERRCODE_INSUFFICIENT_PRIVILEGE = 154;     // 42501
constexpr int WD_POSTGRES_ERRCODE_UNDEFINED_OBJECT = 173;           // 42704
constexpr int WD_POSTGRES_ERRCODE_OUT_OF_MEMORY = 199;              // 53200
constexpr int WD_POSTGRES_ERRCODE_TOO_MANY_CONNECTIONS = 200;       // 53300
constexpr int WD_POSTGRES_ERRCODE_NOT_IN_PREREQUISITE_STATE = 206;  // 55000
constexpr int WD_POSTGRES_ERRCODE_CANT_CHANGE_RUNTIME_PARAM = 208;  // 55P02
constexpr int WD_POSTGRES_ERRCODE_CANNOT_CONNECT_NOW = 215;         // 57P03
constexpr int WD_POSTGRES_ERRCODE_INTERNAL_ERROR = 257;             // XX000
constexpr int WD_POSTGRES_SQLSTATE_COUNT = 260;

// Message object.
wd_postgres_packet *wd_postgres_packet_create();
bool wd_postgres_packet_init(wd_postgres_packet *packet);
void wd_postgres_packet_init_with_data(wd_postgres_packet *packet, wd_buffer *data);
wd_postgres_packet *wd_postgres_packet_create_with_data(wd_buffer *data);
void wd_postgres_packet_deinit(wd_postgres_packet *packet);
void wd_postgres_packet_destroy(wd_postgres_packet *packet);
void wd_postgres_packet_dump(const wd_postgres_packet *packet);
char wd_postgres_packet_type(const wd_postgres_packet *packet);
wd_memref wd_postgres_packet_payload(const wd_postgres_packet *packet);

// Startup packet.
bool wd_postgres_startup_packet_init(wd_postgres_startup_packet *startup);
void wd_postgres_startup_packet_deinit(wd_postgres_startup_packet *startup);
const char *wd_postgres_startup_packet_type_name(uint32_t code);

// Stream readers and writers.
bool wd_postgres_read_packet(wd_i_stream *stream, wd_postgres_packet *packet, int32_t max_length);
bool wd_postgres_read_startup_packet(wd_i_stream *stream, wd_postgres_startup_packet *startup);
bool wd_postgres_write_packet(wd_i_stream *stream, const wd_postgres_packet *packet);
bool wd_postgres_write_startup_packet(wd_i_stream *stream,
                                      const wd_postgres_startup_packet *startup);

// Buffer writers: each appends one complete message.  On false the buffer
// ends with a partial message, which the caller discards.
bool wd_postgres_packet_init_write(wd_buffer *buffer, char type, size_t *start);
void wd_postgres_packet_finish_write(wd_buffer *buffer, size_t start);
bool wd_postgres_write_status_response(wd_buffer *buffer,
                                       const wd_postgres_status_response_data *data);
bool wd_postgres_write_auth_message(wd_buffer *buffer, int32_t code, const void *data, size_t len);
bool wd_postgres_write_password_message(wd_buffer *buffer, const char *password);
bool wd_postgres_write_wendrel_token_message(wd_buffer *buffer, const void *payload, size_t len);
bool wd_postgres_write_parameter_status_message(wd_buffer *buffer, const char *name,
                                                const char *value);
bool wd_postgres_write_ready_for_query(wd_buffer *buffer, char status);
bool wd_postgres_write_backend_key_data_message(wd_buffer *buffer, int32_t pid, int32_t key);
bool wd_postgres_write_parse_message(wd_buffer *buffer, const wd_postgres_parse_params *params);
bool wd_postgres_write_bind_message(wd_buffer *buffer, const wd_postgres_bind_msg *msg);
bool wd_postgres_write_execute_message(wd_buffer *buffer, const char *portal, int32_t max_rows);
bool wd_postgres_write_sync_message(wd_buffer *buffer);
bool wd_postgres_write_startup_with_payload(wd_buffer *buffer, const void *payload, size_t len);

// Parsers.
void wd_postgres_parameter_packet_init(wd_postgres_parameter_packet *out);
void wd_postgres_parameter_packet_deinit(wd_postgres_parameter_packet *out);
bool wd_postgres_convert_to_parameter_status_packet(const wd_postgres_packet *packet,
                                                    wd_postgres_parameter_packet *out);
bool wd_parameter_status_packet_create(wd_postgres_parameter_packet *out, const void *payload,
                                       size_t size);
void wd_postgres_backend_key_data_packet_init(wd_postgres_backend_key_data_packet *out);
void wd_postgres_backend_key_data_packet_deinit(wd_postgres_backend_key_data_packet *out);
bool wd_postgres_convert_to_backend_key_data_packet(const wd_postgres_packet *packet,
                                                    wd_postgres_backend_key_data_packet *out);
bool wd_postgres_is_too_many_connections(const wd_postgres_packet *packet);
bool wd_postgres_data_row_get_column_num(wd_memref payload, int *count);
bool wd_postgres_data_row_get_column(wd_memref payload, int column_idx, wd_memref *column);
bool wd_postgres_data_row_get_columns(wd_memref payload, int ncolumns, wd_memref *columns);
const char *wd_postgres_sqlstate(int index);

// Builds a protocol 3.0 StartupMessage from `count` strings (alternating
// names and values) and the pass-through variables (may be NULL).
bool wd_postgres_build_startup_packet(wd_postgres_startup_packet *startup, int count,
                                      const char *const *strings, const wd_variables *vars);

// Big-endian helpers shared by the protocol code.
inline uint32_t wd_postgres_get_u32(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
inline uint16_t wd_postgres_get_u16(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint16_t)(b[0] << 8 | b[1]);
}
inline void wd_postgres_put_u32(void *p, uint32_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}
