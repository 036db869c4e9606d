// Parsers of the server messages the pooler reads (ParameterStatus,
// BackendKeyData, DataRow, the SQLSTATE of an ErrorResponse), the SQLSTATE
// table and the StartupMessage builder.  Every parser stays within the
// payload it is given: malformed server input makes it return false.
#include <string.h>

#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "protocol/wd_postgres.hpp"
#include "utils/wd_string.hpp"

// In the order of PostgreSQL's error code list.
static const char *const g_sqlstates[WD_POSTGRES_SQLSTATE_COUNT] = {
    "00000", "01000", "0100C", "01008", "01003",
    "01007", "01006", "01004", "01P01", "02000",  // 0-9
    "02001", "03000", "08000", "08003", "08006",
    "08001", "08004", "08007", "08P01", "09000",  // 10-19
    "0A000", "0B000", "0F000", "0F001", "0L000",
    "0LP01", "0P000", "0Z000", "0Z002", "20000",  // 20-29
    "21000", "22000", "2202E", "22021", "22008",
    "22012", "22005", "2200B", "22022", "22015",  // 30-39
    "2201E", "22014", "22016", "2201F", "2201G",
    "22018", "22007", "22019", "2200D", "22025",  // 40-49
    "22P06", "22010", "22023", "22013", "2201B",
    "2201W", "2201X", "2202H", "2202G", "22009",  // 50-59
    "2200C", "2200G", "22004", "22002", "22003",
    "2200H", "22026", "22001", "22011", "22027",  // 60-69
    "22024", "2200F", "22P01", "22P02", "22P03",
    "22P04", "22P05", "2200L", "2200M", "2200N",  // 70-79
    "2200S", "2200T", "22030", "22031", "22032",
    "22033", "22034", "22035", "22036", "22037",  // 80-89
    "22038", "22039", "2203A", "2203B", "2203C",
    "2203D", "2203E", "2203F", "2203G", "23000",  // 90-99
    "23001", "23502", "23503", "23505", "23514",
    "23P01", "24000", "25000", "25001", "25002",  // 100-109
    "25008", "25003", "25004", "25005", "25006",
    "25007", "25P01", "25P02", "25P03", "26000",  // 110-119
    "27000", "28000", "28P01", "2B000", "2BP01",
    "2D000", "2F000", "2F005", "2F002", "2F003",  // 120-129
    "2F004", "34000", "38000", "38001", "38002",
    "38003", "38004", "39000", "39001", "39004",  // 130-139
    "39P01", "39P02", "39P03", "3B000", "3B001",
    "3D000", "3F000", "40000", "40002", "40001",  // 140-149
    "40003", "40P01", "42000", "42601", "42501",
    "42846", "42803", "42P20", "42P19", "42830",  // 150-159
    "42602", "42622", "42939", "42804", "42P18",
    "42P21", "42P22", "42809", "428C9", "42703",  // 160-169
    "42883", "42P01", "42P02", "42704", "42701",
    "42P03", "42P04", "42723", "42P05", "42P06",  // 170-179
    "42P07", "42712", "42710", "42702", "42725",
    "42P08", "42P09", "42P10", "42611", "42P11",  // 180-189
    "42P12", "42P13", "42P14", "42P15", "42P16",
    "42P17", "44000", "53000", "53100", "53200",  // 190-199
    "53300", "53400", "54000", "54001", "54011",
    "54023", "55000", "55006", "55P02", "55P03",  // 200-209
    "55P04", "57000", "57014", "57P01", "57P02",
    "57P03", "57P04", "57P05", "58000", "58030",  // 210-219
    "58P01", "58P02", "72000", "F0000", "F0001",
    "HV000", "HV005", "HV002", "HV010", "HV021",  // 220-229
    "HV024", "HV007", "HV008", "HV004", "HV006",
    "HV091", "HV00B", "HV00C", "HV00D", "HV090",  // 230-239
    "HV00A", "HV009", "HV014", "HV001", "HV00P",
    "HV00J", "HV00K", "HV00Q", "HV00R", "HV00L",  // 240-249
    "HV00M", "HV00N", "P0000", "P0001", "P0002",
    "P0003", "P0004", "XX000", "XX001", "XX002",  // 250-259
};

// An index outside the table gives "_UNK_", which has five characters like a real SQLSTATE, so
// callers can write or compare the result without a NULL check. The string is static and must not
// be freed.
const char *wd_postgres_sqlstate(int index) {
    return index >= 0 && index < WD_POSTGRES_SQLSTATE_COUNT ? g_sqlstates[index] : "_UNK_";
}

void wd_postgres_parameter_packet_init(wd_postgres_parameter_packet *out) {
    wd_assert(out != NULL);
    *out = wd_postgres_parameter_packet{0, NULL, NULL};
}

// Setting both pointers to NULL after the free lets the same struct be filled again or
// deinitialized twice. The size field is left as it was.
void wd_postgres_parameter_packet_deinit(wd_postgres_parameter_packet *out) {
    wd_assert(out != NULL);
    wd_free(out->name);
    wd_free(out->value);
    out->name = NULL;
    out->value = NULL;
}

// Makes a NUL-terminated copy of n bytes that need not be terminated themselves; the extra byte in
// the allocation holds the terminator. Returns NULL when allocation fails, and the caller owns the
// result.
static char *internal__copy_text(const char *p, size_t n) {
    auto *copy = static_cast<char *>(wd_malloc(n + 1));
    if (copy) {
        memcpy(copy, p, n);
        copy[n] = '\0';
    }
    return copy;
}

// Splits a payload of two consecutive C strings into owned copies. The target must have been
// initialized or filled before, because its old strings are freed here. For "TimeZone\0UTC\0" the
// size is 13, the name takes 8 bytes, the value starts at offset 9 and has 3 bytes.
bool wd_parameter_status_packet_create(wd_postgres_parameter_packet *out, const void *payload,
                                       size_t size) {
    wd_assert(out != NULL);
    const char *p = static_cast<const char *>(payload);
    // The size is tested first, since p[size - 1] with a zero size would read before the payload.
    // The required final NUL is what bounds the strlen below.
    if (size == 0 || p == NULL || p[size - 1] != '\0')
        return false;
    // The stored size is that of the wire length field, which counts its own four bytes: a 13-byte
    // payload gives 17.
    out->size = size + 4;
    wd_postgres_parameter_packet_deinit(out);
    size_t name_len = strlen(p);  // stops at the final NUL at the latest
    if (name_len + 1 == size)
        return false;  // a name without a value
    const char *value = p + name_len + 1;
    // The value has size - name_len - 1 bytes left, including its NUL. Anything after the first
    // NUL in that range is ignored.
    size_t value_len = strnlen(value, size - name_len - 1);
    out->name = internal__copy_text(p, name_len);
    out->value = internal__copy_text(value, value_len);
    // Both copies are attempted before the check, so one may exist while the other failed; the
    // deinit releases whichever was made and leaves no half-filled packet.
    if (!out->name || !out->value) {
        wd_postgres_parameter_packet_deinit(out);
        return false;
    }
    return true;
}

// The packet type is a precondition that the caller must have checked, not an input error reported
// by the return value. The strings in the result are copies, so they outlive the packet.
bool wd_postgres_convert_to_parameter_status_packet(const wd_postgres_packet *packet,
                                                    wd_postgres_parameter_packet *out) {
    wd_assert(wd_postgres_packet_type(packet) == WD_POSTGRES_BACKEND_PARAMETER_STATUS);
    wd_memref payload = wd_postgres_packet_payload(packet);
    return wd_parameter_status_packet_create(out, payload.ptr, payload.size);
}

void wd_postgres_backend_key_data_packet_init(wd_postgres_backend_key_data_packet *out) {
    wd_assert(out != NULL);
    out->pid = -2;
    out->key = 0;
}

void wd_postgres_backend_key_data_packet_deinit(wd_postgres_backend_key_data_packet *out) {
    wd_assert(out != NULL);
}

// Reads two big-endian 32-bit values, the pid at offset 0 and the key at offset 4. A payload
// shorter than 8 bytes returns false and leaves the output untouched; bytes beyond the first 8 are
// ignored.
bool wd_postgres_convert_to_backend_key_data_packet(const wd_postgres_packet *packet,
                                                    wd_postgres_backend_key_data_packet *out) {
    wd_assert(out != NULL);
    wd_assert(wd_postgres_packet_type(packet) == WD_POSTGRES_BACKEND_KEY_DATA);
    wd_memref payload = wd_postgres_packet_payload(packet);
    if (payload.size < 8)
        return false;
    const char *p = static_cast<const char *>(payload.ptr);
    out->pid = (int32_t)wd_postgres_get_u32(p);
    out->key = (int32_t)wd_postgres_get_u32(p + 4);
    return true;
}

// Walks the fields of an error payload, each a code byte followed by a NUL-terminated text, until
// the zero byte that ends the list. In "SFATAL\0C53300\0\0" the 'S' field is skipped and the 'C'
// text is compared. The packet type is not checked here, so the caller has to pass an
// ErrorResponse.
bool wd_postgres_is_too_many_connections(const wd_postgres_packet *packet) {
    wd_memref payload = wd_postgres_packet_payload(packet);
    const char *p = static_cast<const char *>(payload.ptr);
    const char *end = p + payload.size;
    while (p < end && *p != '\0') {
        char code = *p++;
        // Finding the terminator inside the payload first is what allows the strcmp below to run
        // without a length; a field cut off before its NUL ends the search with false.
        const char *text_end = static_cast<const char *>(memchr(p, '\0', (size_t)(end - p)));
        if (!text_end)
            return false;
        // The first 'C' field decides the answer, and later fields are not looked at.
        if (code == 'C')
            return strcmp(p, wd_postgres_sqlstate(WD_POSTGRES_ERRCODE_TOO_MANY_CONNECTIONS)) == 0;
        p = text_end + 1;
    }
    return false;
}

// Walks a DataRow from its first column: a cursor within the payload.
struct internal__row_cursor {
    const char *p;
    const char *end;
};

// Reads the next column into *column; logs as `who` when the row is short.
static bool internal__next_column(internal__row_cursor *c, wd_memref *column, const char *who) {
    // The remaining room is compared by subtraction, so no pointer beyond the end of the payload
    // is ever formed.
    if (c->end - c->p < 4) {
        wd_log_error("%s: failed to get column len", who);
        return false;
    }
    int32_t len = (int32_t)wd_postgres_get_u32(c->p);
    c->p += 4;
    // A length of -1 marks an SQL NULL and has no data bytes after it. It comes back as a NULL
    // pointer, while an empty string has size 0 and a non-NULL pointer, so callers must test the
    // pointer to tell them apart.
    if (len == -1) {
        *column = wd_memref{NULL, 0};
        return true;
    }
    // Other negative lengths are malformed. The sign test comes first, so the later cast to size_t
    // only sees values from 0 up to the bytes that remain.
    if (len < 0 || len > c->end - c->p) {
        wd_log_error("%s: failed to get column of %d len", who, len);
        return false;
    }
    *column = wd_memref{c->p, (size_t)len};
    c->p += len;
    return true;
}

// Reads the 16-bit column count and puts the cursor right behind it. The count is the server's
// claim and is not checked against the payload size; a row that promises more columns than it
// holds fails later, in internal__next_column.
static bool internal__row_start(wd_memref payload, int *count, internal__row_cursor *c,
                                const char *who) {
    if (payload.size < 2) {
        wd_log_error("%s: failed to get column number", who);
        return false;
    }
    const char *p = static_cast<const char *>(payload.ptr);
    *count = wd_postgres_get_u16(p);
    *c = internal__row_cursor{p + 2, p + payload.size};
    return true;
}

bool wd_postgres_data_row_get_column_num(wd_memref payload, int *count) {
    wd_assert(count != NULL);
    internal__row_cursor c;
    return internal__row_start(payload, count, &c, "wd_postgres_data_row_get_column_num");
}

// The result points into the payload and is valid only as long as that memory is. An index at or
// past the column count returns false without a log line, unlike a truncated row.
bool wd_postgres_data_row_get_column(wd_memref payload, int column_idx, wd_memref *column) {
    wd_assert(column != NULL && column_idx >= 0);
    static const char *const who = "wd_postgres_data_row_get_column";
    int count;
    internal__row_cursor c;
    if (!internal__row_start(payload, &count, &c, who) || column_idx >= count)
        return false;
    // Columns have variable length and there is no offset table, so all earlier ones must be read
    // to reach the wanted one. Each pass overwrites *column: for index 2 it holds columns 0, 1 and
    // then 2. After a failure it may still hold an earlier column.
    for (int i = 0; i <= column_idx; ++i)
        if (!internal__next_column(&c, column, who))
            return false;
    return true;
}

// Reads the first ncolumns columns in one pass, which avoids the repeated walk from the start that
// separate wd_postgres_data_row_get_column calls would make. Asking for fewer columns than the row
// has is allowed. When a column is malformed, the entries before it have already been filled, so
// the array is meaningful only on true.
bool wd_postgres_data_row_get_columns(wd_memref payload, int ncolumns, wd_memref *columns) {
    wd_assert(ncolumns >= 0 && (ncolumns == 0 || columns != NULL));
    static const char *const who = "wd_postgres_data_row_get_columns";
    int count;
    internal__row_cursor c;
    if (!internal__row_start(payload, &count, &c, who) || ncolumns > count)
        return false;
    for (int i = 0; i < ncolumns; ++i)
        if (!internal__next_column(&c, &columns[i], who))
            return false;
    return true;
}

// Measures everything first, then reserves once and writes. The count is of single strings, not of
// pairs, and they are written in the given order ahead of the variables; vars may be NULL. On
// false the packet has been deinitialized or was never set up.
bool wd_postgres_build_startup_packet(wd_postgres_startup_packet *startup, int count,
                                      const char *const *strings, const wd_variables *vars) {
    wd_assert(startup != NULL && count >= 0 && (count == 0 || strings != NULL));
    // Nine fixed bytes: four for the length, four for the protocol version and one for the zero
    // that ends the parameter list. With the strings "user" and "bob" the total is 9 + 5 + 4 = 18.
    size_t size = 9;
    for (int i = 0; i < count; ++i) {
        wd_assert(strings[i] != NULL);
        size += strlen(strings[i]) + 1;
    }
    size_t nvars = vars ? wd_variables_count(vars) : 0;
    for (size_t i = 0; i < nvars; ++i) {
        const wd_variable *v = wd_variables_at(vars, i);
        size += strlen(v->key) + strlen(v->value) + 2;
    }
    if (!wd_postgres_startup_packet_init(startup)) {
        wd_log_error("failed to initialize startup packet structure");
        return false;
    }
    wd_buffer *b = &startup->buffer;
    // The length field has 32 bits, so a larger total could not be represented in the header.
    if (size > UINT32_MAX || !wd_buffer_reserve(b, size)) {
        wd_log_error("failed to resize buffer from startup packet structure");
        wd_postgres_startup_packet_deinit(startup);
        return false;
    }
    // Everything fits in the reserved room, so the appends below cannot fail.
    uint8_t head[8];
    wd_postgres_put_u32(head, (uint32_t)size);
    wd_postgres_put_u32(head + 4, WD_POSTGRES_STARTUP_3_0);
    wd_buffer_append(b, wd_memref_make(head, sizeof head));
    // Copies the text together with its NUL, matching the + 1 per string in the size calculation.
    auto put = [b](const char *text) {
        wd_buffer_append(b, wd_memref_make(text, strlen(text) + 1));
    };
    for (int i = 0; i < count; ++i)
        put(strings[i]);
    for (size_t i = 0; i < nvars; ++i) {
        put(wd_variables_at(vars, i)->key);
        put(wd_variables_at(vars, i)->value);
    }
    // An empty string contributes just its NUL, which is the terminator of the list.
    put("");
    // The measuring loops and the writing loops must stay in step; a field added to one and not
    // the other shows up here.
    wd_assert(b->size == size);
    return true;
}
