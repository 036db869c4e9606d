// Construction and destruction of interconnect messages, and the hand-over of
// payloads to and from PostgreSQL packets.
#include "interconnect/wd_wendrel_message.hpp"

#include <string.h>

#include "interconnect/wd_wire_le.hpp"
#include "memory/wd_allocator.hpp"
#include "protocol/wd_postgres.hpp"

namespace {

// Types 2, 4, 5 and 8 to 11 carry a payload; 14 carries none.
constexpr bool internal__need_payload[WD_WENDREL_MESSAGE_TYPE__COUNT] = {
    false, false, true, false, true,  true,  false, false,
    true,  true,  true, true,  false, false, false};

// Size of one 64-bit total. The writer and the reader below share it, so they must change
// together.
constexpr size_t k_consumed_size = 8;

constexpr size_t k_open_req_capacity = 1024;

// A packet's data becomes the payload of a type 8, 9 or 11 message.
wd_wendrel_message *internal__create_from_packet(uint32_t type, wd_postgres_packet *packet) {
    wd_assert(packet != NULL && packet->data != NULL);
    // Lengths outside 1..16 MiB have no wire form; the caller keeps the packet.
    size_t size = wd_buffer_get_size(packet->data);
    if (size == 0 || size > WD_WENDREL_MESSAGE_MAX_LENGTH)
        return NULL;
    // Nothing has been taken from the packet yet, so a NULL from here or from the length check
    // leaves it whole with the caller. No later step can fail.
    wd_wendrel_message *message = wd_wendrel_message_create(type);
    if (!message)
        return NULL;
    message->payload = packet->data;
    message->packet_id = packet->id;
    // Cleared before the packet is destroyed, otherwise the buffer the message now holds would be
    // freed with it.
    packet->data = NULL;
    wd_postgres_packet_destroy(packet);
    return message;
}

}  // namespace

// The range test must come first: a type at or past the count would index outside the table. Type
// 2 gives true, type 3 false.
bool wd_wendrel_message_type_has_payload(uint32_t type) {
    return type < WD_WENDREL_MESSAGE_TYPE__COUNT && internal__need_payload[type];
}

// The zeroed memory leaves the payload null and the ack and packet id 0. Both channel ids get the
// no-channel value instead, so a message meant for a channel needs them set by the caller.
wd_wendrel_message *wd_wendrel_message_create(uint32_t type) {
    auto *message = static_cast<wd_wendrel_message *>(wd_calloc(sizeof(wd_wendrel_message)));
    if (!message)
        return NULL;
    // An initialised link counts as empty, which wd_wendrel_message_destroy insists on even for a
    // message that was never queued.
    wd_list_init(&message->link);
    message->message_type = type;
    message->src_channel_id = WD_WENDREL_NO_CHANNEL;
    message->dst_channel_id = WD_WENDREL_NO_CHANNEL;
    return message;
}

wd_wendrel_message *wd_wendrel_message_create_disconnect() {
    return wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_DISCONNECT);
}

wd_wendrel_message *wd_wendrel_message_create_ack() {
    return wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_ACK);
}

wd_wendrel_message *wd_wendrel_message_create_sync_ack() {
    return wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_SYNC_ACK);
}

// The receiving client reads both channel ids from this answer, so the sender must fill them in
// after creation.
wd_wendrel_message *wd_wendrel_message_create_channel_open_resp() {
    return wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_CHANNEL_OPEN_RESP);
}

wd_wendrel_message *wd_wendrel_message_create_channel_close() {
    return wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_CHANNEL_CLOSE);
}

// The payload is the client's generation followed by the server's, 16 bytes each. Nothing but this
// order tells them apart, so a reader must split it the same way.
wd_wendrel_message *wd_wendrel_message_create_sync(uint64_t ack, const uint8_t *client_generation,
                                                   const uint8_t *server_generation) {
    wd_assert(client_generation != NULL && server_generation != NULL);
    wd_wendrel_message *message = wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_SYNC);
    if (!message)
        return NULL;
    message->ack = ack;
    message->payload = wd_buffer_create(2 * WD_WENDREL_GENERATION_SIZE);
    if (!message->payload ||
        !wd_buffer_append(message->payload, wd_memref{client_generation, 16}) ||
        !wd_buffer_append(message->payload, wd_memref{server_generation, 16})) {
        // Destroying copes with each stage of failure: no payload at all, or one filled in part.
        wd_wendrel_message_destroy(message);
        return NULL;
    }
    return message;
}

// User "bob" and database "app" become 8 bytes: three letters and a NUL, twice. The first NUL is
// what separates the names, and an empty name still takes one byte.
wd_wendrel_message *wd_wendrel_message_create_channel_open_req(const char *user,
                                                               const char *database) {
    wd_assert(user != NULL && database != NULL);
    wd_wendrel_message *message =
        wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_CHANNEL_OPEN_REQ);
    if (!message)
        return NULL;
    // Both names with their terminating NUL.
    message->payload = wd_buffer_create(k_open_req_capacity);
    if (!message->payload ||
        !wd_buffer_append(message->payload, wd_memref{user, strlen(user) + 1}) ||
        !wd_buffer_append(message->payload, wd_memref{database, strlen(database) + 1})) {
        wd_wendrel_message_destroy(message);
        return NULL;
    }
    return message;
}

// On success the packet is used up and must not be touched again; on NULL it still belongs to the
// caller.
wd_wendrel_message *wd_wendrel_message_create_postgres_traffic(wd_postgres_packet *packet) {
    return internal__create_from_packet(WD_WENDREL_MESSAGE_TYPE_POSTGRES_TRAFFIC, packet);
}

wd_wendrel_message *wd_wendrel_message_create_varcache_sync(wd_postgres_packet *packet) {
    return internal__create_from_packet(WD_WENDREL_MESSAGE_TYPE_VARCACHE_SYNC, packet);
}

wd_wendrel_message *wd_wendrel_message_create_varcache_sync_new_client(wd_postgres_packet *packet) {
    return internal__create_from_packet(WD_WENDREL_MESSAGE_TYPE_VARCACHE_SYNC_NEW_CLIENT, packet);
}

wd_wendrel_message *wd_wendrel_message_create_new_client() {
    return wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_NEW_CLIENT);
}

// The total is written lowest byte first: 258 becomes 02 01 and six zero bytes.
wd_wendrel_message *wd_wendrel_message_create_channel_consumed(uint64_t total) {
    wd_wendrel_message *message =
        wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_CHANNEL_CONSUMED);
    if (!message)
        return NULL;
    uint8_t bytes[k_consumed_size];
    wd_put_u64_le(bytes, total);
    message->payload = wd_buffer_create(k_consumed_size);
    if (!message->payload || !wd_buffer_append(message->payload, wd_memref{bytes, sizeof bytes})) {
        wd_wendrel_message_destroy(message);
        return NULL;
    }
    return message;
}

// Any size but exactly 8 bytes is refused, so a short payload is not read past its end. On false,
// total is left as it was.
bool wd_wendrel_message_consumed_total(const wd_wendrel_message *message, uint64_t *total) {
    if (message->message_type != WD_WENDREL_MESSAGE_TYPE_CHANNEL_CONSUMED || !message->payload ||
        wd_buffer_get_size(message->payload) != k_consumed_size)
        return false;
    *total = wd_get_u64_le(reinterpret_cast<const uint8_t *>(wd_buffer_get_data(message->payload)));
    return true;
}

void wd_wendrel_message_destroy(wd_wendrel_message *message) {
    if (!message)
        return;
    // A message still in a list must be unlinked first, or its neighbours would point to freed
    // memory.
    wd_assert(wd_list_empty(&message->link));
    if (message->payload)
        wd_buffer_destroy(message->payload);
    wd_free(message);
}

// Uses up the message in both outcomes, unlike the conversion from a packet, which leaves its
// input alone on failure. A message without payload gives NULL.
wd_postgres_packet *wd_wendrel_message_to_postgres_packet(wd_wendrel_message *message) {
    wd_assert(message != NULL);
    wd_postgres_packet *packet =
        message->payload ? wd_postgres_packet_create_with_data(message->payload) : NULL;
    if (packet) {
        packet->id = message->packet_id;
        // The buffer now belongs to the packet, so it is detached before the message is destroyed.
        // If no packet was made, it stays attached and is freed with the message.
        message->payload = NULL;
    }
    wd_wendrel_message_destroy(message);
    return packet;
}
