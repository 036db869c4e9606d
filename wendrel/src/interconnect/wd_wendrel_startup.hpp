// The start-up message with which both ends of a new interconnect connection
// agree on a protocol version, before any message flows.  All integers are
// little-endian: u32 length L of what follows, u32 record count, then the
// records, each u32 record length (the whole record), u32 version and a
// body: versions 2 and 3 carry the u16 interconnect port of the sender's
// node, version 1 the u32 index of the sender's node in the configuration.
#pragma once

#include <stddef.h>
#include <stdint.h>

class wd_i_stream;

constexpr uint32_t WD_WENDREL_STARTUP_MESSAGE_MAX_RECORDS = 16;
constexpr uint32_t WD_WENDREL_STARTUP_MESSAGE_MAX_LENGTH = 65536;
constexpr uint32_t WD_WENDREL_STARTUP_RECORD_HEAD = 8;
// The highest version this pooler speaks.
constexpr uint32_t WD_WENDREL_PROTOCOL_VERSION_MAX = 3;

// A record numbered 4 is no protocol version: it carries the client's
// start-up ticket (32 bytes, wd_p2p_token.hpp) beside its version records.
// A pooler that does not know it skips it as a version it does not speak.
constexpr uint32_t WD_WENDREL_STARTUP_TICKET_RECORD = 4;
constexpr uint32_t WD_WENDREL_STARTUP_TICKET_SIZE = 32;

// A record of versions 2 and 3 (10 bytes), 1 (12 bytes) or a ticket (40
// bytes), as on the wire.
struct wd_wendrel_startup_record {
    uint8_t bytes[WD_WENDREL_STARTUP_RECORD_HEAD + WD_WENDREL_STARTUP_TICKET_SIZE];
};

// Builders of the records a pooler sends.
wd_wendrel_startup_record wd_wendrel_startup_record_port(uint32_t version, uint16_t port);
wd_wendrel_startup_record wd_wendrel_startup_record_index(uint32_t index);
wd_wendrel_startup_record wd_wendrel_startup_record_ticket(const uint8_t *ticket);

// Accessors of a record inside a read message (checked by the reader: the
// body a known version needs is there).
uint32_t wd_wendrel_startup_record_length(const uint8_t *record);
uint32_t wd_wendrel_startup_record_version(const uint8_t *record);
uint16_t wd_wendrel_startup_record_port_of(const uint8_t *record);   // versions 2, 3
uint32_t wd_wendrel_startup_record_index_of(const uint8_t *record);  // version 1

struct wd_wendrel_startup_message {
    uint32_t records_count;
    const uint8_t **records;  // into data
    uint8_t *data;            // the L received bytes, owned
    uint32_t length;
};

// records: count (1 to 16) pointers to records; each record's first
// record-length bytes are written.
bool wd_wendrel_startup_message_write(wd_i_stream *stream, const uint8_t *const *records,
                                      uint32_t count);
wd_wendrel_startup_message *wd_wendrel_startup_message_read(wd_i_stream *stream);
// The record of the highest version from 1 to 3 (the first of equals), or NULL.
const uint8_t *wd_wendrel_startup_message_find_max_supported(
    const wd_wendrel_startup_message *message);
// The ticket of the first ticket record long enough to hold one, or NULL.
const uint8_t *wd_wendrel_startup_message_find_ticket(const wd_wendrel_startup_message *message);
void wd_wendrel_startup_message_destroy(wd_wendrel_startup_message *message);
