// The hello that a router sends first on every link to another router, and
// the rules by which a router reads one: which of two crossing links between
// the same pair of nodes is the primary one, and whether the peer speaks this
// protocol version and knows this cluster's secret.  The secret
// (quillet.cluster_uuid) never travels: the last 36 bytes carry a time, a
// random nonce and an HMAC-SHA-256 keyed with it over the rest of the hello,
// so a hello seen on the wire can neither reveal the secret nor be used
// twice.  No server code: the unit tests compile it on their own; the
// router raises the errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "weft/message/msgformat.hpp"

namespace quillet {

inline constexpr uint32_t WEFT_PROTOCOL_VERSION = 17000501;
inline constexpr int WEFT_SERVER_VERSION = 170005;
inline constexpr size_t WEFT_CLUSTER_UUID_LEN = 36;

inline constexpr size_t WEFT_HELLO_MAC_LEN = 20;
// How far a request's time may be from the receiver's clock.
inline constexpr int64_t WEFT_HELLO_WINDOW_US = 60 * 1000000LL;

struct MpHello {
    MpHeader header;
    uint64_t link_token;  // names the sending link inside the sending router
    uint32_t version;
    // Where the cluster identity once travelled in clear.
    unsigned char stamp[8];  // sender's wall clock, microseconds since 1970
    unsigned char nonce[8];  // random, never used twice by a sender
    // HMAC-SHA-256 keyed with the cluster identity over bytes 0-59 followed
    // by the nonce of the request being answered (zeros in a request), cut
    // to its first 20 bytes.
    unsigned char mac[WEFT_HELLO_MAC_LEN];
};
static_assert(sizeof(MpHello) == MP_HELLO_SIZE);
static_assert(offsetof(MpHello, link_token) == 32 && offsetof(MpHello, version) == 40 &&
              offsetof(MpHello, stamp) == 44 && offsetof(MpHello, nonce) == 52 &&
              offsetof(MpHello, mac) == 60);

// Fills an 80-byte hello (every byte not named is zero).  The UUID must be
// WEFT_CLUSTER_UUID_LEN characters long (the caller checks it).  A reply
// names the nonce of the request it answers in `answered_nonce`, a request
// passes 0.
void weft_hello_build(MpHello *hello, uint32_t own_ip, uint16_t own_port, uint32_t reg_ip,
                      uint16_t reg_port, uint64_t link_token, int64_t stamp_us, uint64_t nonce,
                      uint64_t answered_nonce, const char *cluster_uuid);

int64_t weft_hello_stamp(const MpHello &hello);
uint64_t weft_hello_nonce(const MpHello &hello);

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
    ClusterMismatch,  // the proof was not made with this cluster's secret
};
// The identity checks of a received hello, in this order.  The proofs are
// compared in constant time.  `answered_nonce` is the nonce this node sent
// when the hello is a reply to it, else 0.
HelloIdentity weft_hello_check_identity(const MpHello &hello, const char *local_uuid,
                                        uint64_t answered_nonce);

// The requests a router has taken within the window: a request whose time
// is outside the window, or whose nonce was already taken, is refused, so a
// recorded hello cannot open a second link.  The router keeps the list
// across its restarts (on disk), so a peer's clock anywhere inside the
// window is taken right after a start too.
inline constexpr int WEFT_HELLO_SEEN_MAX = 4096;
struct WeftHelloSeen {
    int count;
    int64_t stamps[WEFT_HELLO_SEEN_MAX];
    uint64_t nonces[WEFT_HELLO_SEEN_MAX];
};
enum class HelloFreshness {
    Fresh,        // taken, and remembered until it leaves the window
    OutOfWindow,  // the sender's clock is more than the window away
    Replayed,     // this nonce was taken already
    TooMany,      // the list is full of requests still in the window
};
HelloFreshness weft_hello_admit(WeftHelloSeen *seen, const MpHello &hello, int64_t now_us);

}  // namespace quillet
