// The interconnect message: what crosses a node-to-node connection after the
// start-up exchange.  One heap record per message; the link layer queues it
// through `link`, the channel owners receive the payloads of types 8, 9 and
// 11 as PostgreSQL packets.  Reading and writing live in wd_wendrel_message_io.
#pragma once

#include <stdint.h>

#include "collections/wd_buffer.hpp"
#include "collections/wd_list.hpp"

struct wd_postgres_packet;

enum : uint32_t {
    WD_WENDREL_MESSAGE_TYPE_DISCONNECT = 0,
    WD_WENDREL_MESSAGE_TYPE_ACK = 1,
    WD_WENDREL_MESSAGE_TYPE_SYNC = 2,
    WD_WENDREL_MESSAGE_TYPE_SYNC_ACK = 3,
    WD_WENDREL_MESSAGE_TYPE_RESERVED = 4,
    WD_WENDREL_MESSAGE_TYPE_CHANNEL_OPEN_REQ = 5,
    WD_WENDREL_MESSAGE_TYPE_CHANNEL_OPEN_RESP = 6,
    WD_WENDREL_MESSAGE_TYPE_CHANNEL_CLOSE = 7,
    WD_WENDREL_MESSAGE_TYPE_POSTGRES_TRAFFIC = 8,
    WD_WENDREL_MESSAGE_TYPE_VARCACHE_SYNC = 9,
    // On a channel: the receiver of its traffic has taken this many payload
    // bytes in all (u64 little-endian), so its sender may send more.
    WD_WENDREL_MESSAGE_TYPE_CHANNEL_CONSUMED = 10,
    // A varcache sync for a client new to the channel: the serving session
    // also drops what the previous client left in it (currval, lastval).
    WD_WENDREL_MESSAGE_TYPE_VARCACHE_SYNC_NEW_CLIENT = 11,
    // Liveness of a running link, outside the numbering (seqn 0, never
    // acknowledged nor resent): a link that has heard nothing for a while
    // asks, and the peer's own loop answers (wd_link_liveness.hpp).
    WD_WENDREL_MESSAGE_TYPE_LINK_PING = 12,
    WD_WENDREL_MESSAGE_TYPE_LINK_PONG = 13,
    // A client new to the channel whose session parameters are those the
    // channel's session already has (no payload): the serving session drops
    // what the previous client left in it and keeps its parameters.
    WD_WENDREL_MESSAGE_TYPE_NEW_CLIENT = 14,
    WD_WENDREL_MESSAGE_TYPE__COUNT = 15,
};

// The header stores the payload length minus one in 24 bits.
constexpr size_t WD_WENDREL_MESSAGE_MAX_LENGTH = 16777216;
constexpr size_t WD_WENDREL_MESSAGE_HEADER_SIZE = 44;
// A channel id that names no channel (or one the sender does not know yet).
constexpr uint64_t WD_WENDREL_NO_CHANNEL = ~(uint64_t)0;
// The 16-byte generations a SYNC carries, client's first.
constexpr size_t WD_WENDREL_GENERATION_SIZE = 16;

struct wd_wendrel_message {
    wd_list link;        // points to itself while in no list
    uint64_t wake_seqn;  // taken when queued for sending; never sent
    uint32_t message_type;
    uint64_t src_channel_id;
    uint64_t seqn;
    uint64_t ack;
    uint64_t dst_channel_id;
    uint64_t packet_id;
    wd_buffer *payload;  // owned; present exactly for the payload types
};

// Whether messages of this type carry a payload (types 2, 4, 5, 8 to 11).
bool wd_wendrel_message_type_has_payload(uint32_t type);

// Constructors: NULL when out of memory.  Any thread may call them.
wd_wendrel_message *wd_wendrel_message_create(uint32_t type);
wd_wendrel_message *wd_wendrel_message_create_disconnect();
wd_wendrel_message *wd_wendrel_message_create_ack();
wd_wendrel_message *wd_wendrel_message_create_sync_ack();
wd_wendrel_message *wd_wendrel_message_create_channel_open_resp();
wd_wendrel_message *wd_wendrel_message_create_channel_close();
wd_wendrel_message *wd_wendrel_message_create_sync(uint64_t ack, const uint8_t *client_generation,
                                                   const uint8_t *server_generation);
wd_wendrel_message *wd_wendrel_message_create_channel_open_req(const char *user,
                                                               const char *database);
// Take over the packet's data (the packet is destroyed) on success; on
// failure (no memory, data above the maximum length or empty) the packet
// stays with the caller.
wd_wendrel_message *wd_wendrel_message_create_postgres_traffic(wd_postgres_packet *packet);
wd_wendrel_message *wd_wendrel_message_create_varcache_sync(wd_postgres_packet *packet);
wd_wendrel_message *wd_wendrel_message_create_varcache_sync_new_client(wd_postgres_packet *packet);
wd_wendrel_message *wd_wendrel_message_create_new_client();
wd_wendrel_message *wd_wendrel_message_create_channel_consumed(uint64_t total);
// The total a CHANNEL_CONSUMED message carries; false when its payload is not one.
bool wd_wendrel_message_consumed_total(const wd_wendrel_message *message, uint64_t *total);

// The message must be in no list.
void wd_wendrel_message_destroy(wd_wendrel_message *message);

// The payload wrapped as a packet with the message's packet id; the message
// is always destroyed.  NULL when out of memory or there is no payload.
wd_postgres_packet *wd_wendrel_message_to_postgres_packet(wd_wendrel_message *message);
