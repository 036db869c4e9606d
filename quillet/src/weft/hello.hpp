// The hello that a router sends first on every link to another router, and
// the rules by which a router reads one: which of two crossing links between
// the same pair of nodes is the primary one, and whether the peer speaks this
// protocol version and belongs to this cluster.  No server code: the unit
// tests compile it on its own; the router raises the errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msgformat.hpp"

namespace quillet {

inline constexpr uint32_t WEFT_PROTOCOL_VERSION = 17000501;
inline constexpr int WEFT_SERVER_VERSION = 170005;
inline constexpr size_t WEFT_CLUSTER_UUID_LEN = 36;

struct MpHello {
    MpHeader header;
    uint64_t link_token;  // names the sending link inside the sending router
    uint32_t version;
    char cluster_uuid[WEFT_CLUSTER_UUID_LEN];  // no terminator
};
static_assert(sizeof(MpHello) == MP_HELLO_SIZE);
static_assert(offsetof(MpHello, link_token) == 32 && offsetof(MpHello, version) == 40 &&
              offsetof(MpHello, cluster_uuid) == 44);

// Fills an 80-byte hello (every byte not named is zero).  The UUID must be
// WEFT_CLUSTER_UUID_LEN characters long (the caller checks it).
void weft_hello_build(MpHello *hello, uint32_t own_ip, uint16_t own_port, uint32_t reg_ip,
                      uint16_t reg_port, uint64_t link_token, const char *cluster_uuid);

// The link dialled by the node with the smaller key is the primary one on
// both ends.  A key is the address in network order followed by the port as
// a little-endian 32-bit value, compared bytewise.
bool weft_is_primary_link(uint32_t own_ip, uint16_t own_port, uint32_t remote_ip,
                          uint16_t remote_port, bool is_outgoing);

// Compares n bytes in time independent of where they differ.
bool weft_equal_constant_time(const void *a, const void *b, size_t n);

enum class HelloIdentity {
    Ok,
    BadVersion,       // the peer speaks another protocol version
    BadLocalUuid,     // this node's own setting is not 36 characters
    ClusterMismatch,  // the peer belongs to another cluster
};
// The identity checks of a received hello, in this order.  The cluster
// identities are compared in constant time, so a stranger cannot learn the
// local one byte by byte from how fast it is refused.
HelloIdentity weft_hello_check_identity(const MpHello &hello, const char *local_uuid);

}  // namespace quillet
