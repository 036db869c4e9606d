// The hello between routers (see hello.hpp).
#include "weft/link/hello.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace quillet {

namespace {

// Gives each node a fixed 8-byte sort key for weft_is_primary_link. Port 5433 (0x1539) is stored
// as 39 15 00 00, so ports are ordered by their low byte first, not by their numeric value.
void link_key(uint32_t ip, uint16_t port, unsigned char key[8]) {
    uint32_t wide = port;
    memcpy(key, &ip, 4);
    // The port's stored bytes, low byte first: both ends compute the same
    // order, which is all the rule needs.
    key[4] = static_cast<unsigned char>(wide & 0xFF);
    key[5] = static_cast<unsigned char>((wide >> 8) & 0xFF);
    key[6] = 0;
    key[7] = 0;
}

// The proof over bytes 0-59 and the answered nonce; false only when the
// library fails, which the callers treat as a proof that does not match.
bool hello_mac(const MpHello &hello, uint64_t answered_nonce, const char *key,
               unsigned char out[EVP_MAX_MD_SIZE]) {
    // The answered nonce is appended to the signed bytes, so a proof made for one nonce doesn't
    // match when checked against another. The message is 60 + 8 = 68 bytes.
    unsigned char message[offsetof(MpHello, mac) + sizeof(answered_nonce)];
    memcpy(message, &hello, offsetof(MpHello, mac));
    memcpy(message + offsetof(MpHello, mac), &answered_nonce, sizeof(answered_nonce));
    unsigned int len = 0;
    // The cluster UUID is the HMAC key, and exactly WEFT_CLUSTER_UUID_LEN bytes of it are read.
    // The caller must supply at least that many.
    return HMAC(EVP_sha256(), key, static_cast<int>(WEFT_CLUSTER_UUID_LEN), message,
                sizeof(message), out, &len) != nullptr &&
           len >= WEFT_HELLO_MAC_LEN;
}

}  // namespace

int64_t weft_hello_stamp(const MpHello &hello) {
    int64_t stamp;
    memcpy(&stamp, hello.stamp, sizeof(stamp));
    return stamp;
}

uint64_t weft_hello_nonce(const MpHello &hello) {
    uint64_t nonce;
    memcpy(&nonce, hello.nonce, sizeof(nonce));
    return nonce;
}

// Fills a hello and signs it last. The cluster UUID serves only as the key and isn't written into
// the message.
void weft_hello_build(MpHello *hello, uint32_t own_ip, uint16_t own_port, uint32_t reg_ip,
                      uint16_t reg_port, uint64_t link_token, int64_t stamp_us, uint64_t nonce,
                      uint64_t answered_nonce, const char *cluster_uuid) {
    memset(hello, 0, sizeof(*hello));
    hello->header.magic = MP_MAGIC;
    hello->header.len = static_cast<uint32_t>(MP_HELLO_SIZE);
    hello->header.flags = MpFlag_FlowControl;
    hello->header.origin_ip = own_ip;
    hello->header.target_ip = reg_ip;
    hello->header.origin_port = own_port;
    hello->header.target_port = reg_port;
    hello->link_token = link_token;
    hello->version = WEFT_PROTOCOL_VERSION;
    memcpy(hello->stamp, &stamp_us, sizeof(hello->stamp));
    memcpy(hello->nonce, &nonce, sizeof(hello->nonce));
    unsigned char mac[EVP_MAX_MD_SIZE];
    // The proof covers every byte before mac, so all those fields must be set by now; a change
    // made later would break the match. If the library fails, mac keeps the zeros from the memset.
    if (hello_mac(*hello, answered_nonce, cluster_uuid, mac))
        memcpy(hello->mac, mac, WEFT_HELLO_MAC_LEN);
}

bool weft_is_primary_link(uint32_t own_ip, uint16_t own_port, uint32_t remote_ip,
                          uint16_t remote_port, bool is_outgoing) {
    unsigned char own[8], remote[8];
    link_key(own_ip, own_port, own);
    link_key(remote_ip, remote_port, remote);
    // The comparison is strict, so with equal keys neither end counts as smaller and the incoming
    // link is taken as primary.
    bool own_smaller = memcmp(own, remote, sizeof(own)) < 0;
    return own_smaller ? is_outgoing : !is_outgoing;
}

bool weft_equal_constant_time(const void *a, const void *b, size_t n) {
    const volatile unsigned char *x = static_cast<const volatile unsigned char *>(a);
    const volatile unsigned char *y = static_cast<const volatile unsigned char *>(b);
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++)
        diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
    return diff == 0;
}

// Recomputes the proof with the local UUID as key and compares it with the one received. A peer
// with another UUID, a changed field or a different answered nonce all end as ClusterMismatch.
HelloIdentity weft_hello_check_identity(const MpHello &hello, const char *local_uuid,
                                        uint64_t answered_nonce) {
    if (hello.version != WEFT_PROTOCOL_VERSION)
        return HelloIdentity::BadVersion;
    if (local_uuid == nullptr || strlen(local_uuid) != WEFT_CLUSTER_UUID_LEN)
        return HelloIdentity::BadLocalUuid;
    unsigned char expected[EVP_MAX_MD_SIZE];
    if (!hello_mac(hello, answered_nonce, local_uuid, expected) ||
        !weft_equal_constant_time(hello.mac, expected, WEFT_HELLO_MAC_LEN))
        return HelloIdentity::ClusterMismatch;
    return HelloIdentity::Ok;
}

// Decides whether a hello is new, using the list in seen, which the caller keeps between calls. It
// doesn't check the proof; that is the work of weft_hello_check_identity.
HelloFreshness weft_hello_admit(WeftHelloSeen *seen, const MpHello &hello, int64_t now_us) {
    // Forget what has left the window: its time alone refuses it now.
    int kept = 0;
    // Compacts in place; kept never passes i, so no unread entry is overwritten. With a window of
    // 500 and now at 1000, stamps 100 and 900 become just 900 at index 0.
    for (int i = 0; i < seen->count; i++) {
        if (seen->stamps[i] < now_us - WEFT_HELLO_WINDOW_US)
            continue;
        seen->stamps[kept] = seen->stamps[i];
        seen->nonces[kept] = seen->nonces[i];
        kept++;
    }
    seen->count = kept;
    int64_t stamp = weft_hello_stamp(hello);
    // Both edges are accepted. A stamp one full window ahead is therefore remembered for up to two
    // windows, until its time alone refuses it.
    if (stamp < now_us - WEFT_HELLO_WINDOW_US || stamp > now_us + WEFT_HELLO_WINDOW_US)
        return HelloFreshness::OutOfWindow;
    uint64_t nonce = weft_hello_nonce(hello);
    for (int i = 0; i < seen->count; i++)
        if (seen->nonces[i] == nonce)
            return HelloFreshness::Replayed;
    // A full list refuses the newcomer instead of dropping an old entry, because a forgotten nonce
    // still inside the window could be accepted again.
    if (seen->count == WEFT_HELLO_SEEN_MAX)
        return HelloFreshness::TooMany;
    // Recorded only after every test has passed, so a refused hello takes no place in the list.
    seen->stamps[seen->count] = stamp;
    seen->nonces[seen->count] = nonce;
    seen->count++;
    return HelloFreshness::Fresh;
}

}  // namespace quillet
