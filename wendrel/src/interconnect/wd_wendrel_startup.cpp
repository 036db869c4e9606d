// Writing, reading and parsing the start-up message.  The reader trusts no
// length it receives: L is bounded before anything is allocated, every
// record must lie within L with at least its head, and a record of a known
// version must hold the body that version needs.
#include "interconnect/wd_wendrel_startup.hpp"

#include <string.h>

#include "stream/wd_i_stream.hpp"
#include "interconnect/wd_wire_le.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"

namespace {

// Builds, sends, receives and searches the message that opens a connection. A sender makes records
// with the builders and passes pointers to them to the write function, which frames them in one
// gathered write. At the other end the read function takes in the length word, then the body, and
// indexes the records in place; the find functions then search that index for a version or a
// ticket. The record pointers lead into the message's own buffer, so they hold only until the
// message is destroyed.
constexpr uint32_t k_port_record_length = 10;
constexpr uint32_t k_index_record_length = 12;

bool internal__read_exact(wd_i_stream *stream, void *destination, size_t n) {
    // A short read counts as a failure too, so callers do not go on with a partly filled buffer.
    size_t count = 0;
    return stream->read(destination, n, n, NULL, &count) == WD_OBJECT_OK && count == n;
}

// The record length a known version needs; 0 for versions this pooler does
// not know (their bodies are not looked at).
uint32_t internal__body_need(uint32_t version) {
    // These are minimums, not exact sizes: a longer record of a known version passes and its extra
    // bytes are not looked at. A ticket record gets 0 here like an unknown version, which is why
    // the ticket search checks the length itself.
    switch (version) {
    case 1: return k_index_record_length;
    case 2:
    case 3: return k_port_record_length;
    default: return 0;
    }
}

// Splits the L bytes into records; false (logged) when they do not form
// exactly `count` well-formed records.
bool internal__parse(wd_wendrel_startup_message *message) {
    // Offsets count from the start of data, whose first 4 bytes are the record count. With one
    // port record and one ticket, L is 4 + 10 + 40 = 54: at goes 4, 14, 54 and ends equal to L.
    // Being 64 bits wide, it cannot wrap when a received 32-bit length is added.
    uint64_t at = 4;
    for (uint32_t i = 0; i < message->records_count; ++i) {
        // The head must lie inside the buffer before its length and version are read from it.
        if (at + WD_WENDREL_STARTUP_RECORD_HEAD > message->length) {
            wd_log_error("failed to parse wendrel startup message: incorrect records length");
            return false;
        }
        const uint8_t *record = message->data + at;
        uint32_t length = wd_wendrel_startup_record_length(record);
        // The lower bound keeps at moving forward past the head; a length of 0 would index the
        // same bytes again.
        if (length < WD_WENDREL_STARTUP_RECORD_HEAD || at + length > message->length) {
            wd_log_error("failed to parse wendrel startup message: incorrect records length");
            return false;
        }
        if (length < internal__body_need(wd_wendrel_startup_record_version(record))) {
            wd_log_error("failed to parse wendrel startup message: record (index = %u) too short",
                         i);
            return false;
        }
        message->records[i] = record;
        at += length;
    }
    if (at != message->length) {
        wd_log_error("failed to parse wendrel startup message: extra data present");
        return false;
    }
    return true;
}

}  // namespace

wd_wendrel_startup_record wd_wendrel_startup_record_port(uint32_t version, uint16_t port) {
    // The array has room for a ticket, but the length word of 10 makes the writer send just the
    // first 10 bytes.
    wd_wendrel_startup_record r = {};
    wd_put_u32_le(r.bytes, k_port_record_length);
    wd_put_u32_le(r.bytes + 4, version);
    wd_put_u16_le(r.bytes + 8, port);
    return r;
}

wd_wendrel_startup_record wd_wendrel_startup_record_index(uint32_t index) {
    wd_wendrel_startup_record r = {};
    wd_put_u32_le(r.bytes, k_index_record_length);
    wd_put_u32_le(r.bytes + 4, 1);
    wd_put_u32_le(r.bytes + 8, index);
    return r;
}

wd_wendrel_startup_record wd_wendrel_startup_record_ticket(const uint8_t *ticket) {
    wd_wendrel_startup_record r = {};
    wd_put_u32_le(r.bytes, sizeof r.bytes);
    wd_put_u32_le(r.bytes + 4, WD_WENDREL_STARTUP_TICKET_RECORD);
    memcpy(r.bytes + WD_WENDREL_STARTUP_RECORD_HEAD, ticket, WD_WENDREL_STARTUP_TICKET_SIZE);
    return r;
}

const uint8_t *wd_wendrel_startup_message_find_ticket(const wd_wendrel_startup_message *message) {
    for (uint32_t i = 0; i < message->records_count; ++i) {
        const uint8_t *record = message->records[i];
        // The parser lets a ticket record of 8 bytes or more through, so the full 40 are required
        // here before a pointer to the body goes out. A shorter one is passed over and the search
        // goes on.
        if (wd_wendrel_startup_record_version(record) == WD_WENDREL_STARTUP_TICKET_RECORD &&
            wd_wendrel_startup_record_length(record) >=
                WD_WENDREL_STARTUP_RECORD_HEAD + WD_WENDREL_STARTUP_TICKET_SIZE)
            return record + WD_WENDREL_STARTUP_RECORD_HEAD;
    }
    return nullptr;
}

uint32_t wd_wendrel_startup_record_length(const uint8_t *record) { return wd_get_u32_le(record); }

uint32_t wd_wendrel_startup_record_version(const uint8_t *record) {
    return wd_get_u32_le(record + 4);
}

uint16_t wd_wendrel_startup_record_port_of(const uint8_t *record) {
    return wd_get_u16_le(record + 8);
}

uint32_t wd_wendrel_startup_record_index_of(const uint8_t *record) {
    return wd_get_u32_le(record + 8);
}

bool wd_wendrel_startup_message_write(wd_i_stream *stream, const uint8_t *const *records,
                                      uint32_t count) {
    wd_assert(stream != NULL && records != NULL);
    wd_assert(count >= 1 && count <= WD_WENDREL_STARTUP_MESSAGE_MAX_RECORDS);
    // L leaves out its own 4 bytes but includes the record count: a single port record gives L =
    // 14 and 18 bytes on the wire. The 64-bit sum holds 16 lengths of any 32-bit value, so the
    // limit below is tested against the true total.
    uint64_t total = 4;
    for (uint32_t i = 0; i < count; ++i) {
        wd_assert(wd_wendrel_startup_record_length(records[i]) >= WD_WENDREL_STARTUP_RECORD_HEAD);
        total += wd_wendrel_startup_record_length(records[i]);
    }
    if (total > WD_WENDREL_STARTUP_MESSAGE_MAX_LENGTH) {
        wd_log_error("failed to write startup message: (length = %u) too big",
                     (unsigned)(total > UINT32_MAX ? UINT32_MAX : total));
        return false;
    }
    // One write: the peer's server finds the whole message at its first
    // read, and judges a connection that has spoken by it at once.
    uint8_t length[4], records_count[4];
    wd_put_u32_le(length, (uint32_t)total);
    wd_put_u32_le(records_count, count);
    wd_stream_piece pieces[2 + WD_WENDREL_STARTUP_MESSAGE_MAX_RECORDS] = {{length, 4},
                                                                          {records_count, 4}};
    for (uint32_t i = 0; i < count; ++i)
        pieces[2 + i] = {records[i], wd_wendrel_startup_record_length(records[i])};
    if (stream->writev(pieces, 2 + count) != WD_OBJECT_OK) {
        wd_log_error("failed to write startup message length");
        return false;
    }
    return true;
}

wd_wendrel_startup_message *wd_wendrel_startup_message_read(wd_i_stream *stream) {
    wd_assert(stream != NULL);
    uint8_t word[4];
    if (!internal__read_exact(stream, word, 4)) {
        wd_log_error("failed to read length of wendrel startup message");
        return NULL;
    }
    uint32_t length = wd_get_u32_le(word);
    if (length > WD_WENDREL_STARTUP_MESSAGE_MAX_LENGTH) {
        wd_log_error("too big wendrel startup message (received length: %u)", length);
        return NULL;
    }
    // The record count needs its 4 bytes.
    if (length < 4) {
        wd_log_error("too short wendrel startup message (received length: %u)", length);
        return NULL;
    }
    // Zeroed memory lets destroy run after any later failure: pointers not yet set are null, which
    // wd_free accepts.
    auto *message =
        static_cast<wd_wendrel_startup_message *>(wd_calloc(sizeof(wd_wendrel_startup_message)));
    if (!message) {
        wd_log_error("failed to read wendrel startup message: (1) out of memory");
        return NULL;
    }
    message->length = length;
    message->data = static_cast<uint8_t *>(wd_malloc(length));
    if (!message->data) {
        wd_log_error("failed to read wendrel startup message: (2) out of memory");
        wd_wendrel_startup_message_destroy(message);
        return NULL;
    }
    if (!internal__read_exact(stream, message->data, length)) {
        wd_log_error("failed to read wendrel startup message data");
        wd_wendrel_startup_message_destroy(message);
        return NULL;
    }
    message->records_count = wd_get_u32_le(message->data);
    // The count comes from the peer, so it is limited before it sizes the pointer array and drives
    // the parse loop.
    if (message->records_count > WD_WENDREL_STARTUP_MESSAGE_MAX_RECORDS) {
        wd_log_error("failed to parse wendrel startup message: too many records");
        wd_wendrel_startup_message_destroy(message);
        return NULL;
    }
    // A message without records (L = 4, count 0) is accepted. Asking for one slot even then keeps
    // a null from a zero-size allocation from being taken for lack of memory.
    message->records = static_cast<const uint8_t **>(
        wd_calloc(sizeof(const uint8_t *) * (message->records_count ? message->records_count : 1)));
    if (!message->records) {
        wd_log_error("failed to parse wendrel startup message: out of memory");
        wd_wendrel_startup_message_destroy(message);
        return NULL;
    }
    if (!internal__parse(message)) {
        wd_wendrel_startup_message_destroy(message);
        return NULL;
    }
    return message;
}

const uint8_t *wd_wendrel_startup_message_find_max_supported(
    const wd_wendrel_startup_message *message) {
    wd_assert(message != NULL);
    const uint8_t *best = NULL;
    uint32_t best_version = 0;
    for (uint32_t i = 0; i < message->records_count; ++i) {
        uint32_t version = wd_wendrel_startup_record_version(message->records[i]);
        // A ticket record drops out here because 4 is above the highest version, and the strict
        // comparison keeps the first of equals. Versions 2, 3, 3 select the second record and end
        // the loop there.
        if (version < 1 || version > WD_WENDREL_PROTOCOL_VERSION_MAX || version <= best_version)
            continue;
        best = message->records[i];
        best_version = version;
        if (version == WD_WENDREL_PROTOCOL_VERSION_MAX)
            break;
    }
    return best;
}

void wd_wendrel_startup_message_destroy(wd_wendrel_startup_message *message) {
    if (!message)
        return;
    // The array's entries point into data and are not blocks of their own, so only the array
    // itself is freed.
    wd_free(message->records);
    wd_free(message->data);
    wd_free(message);
}
