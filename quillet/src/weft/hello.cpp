// The hello between routers (see hello.hpp).
#include "hello.hpp"

#include <cstring>

namespace quillet {

namespace {

// Builds the 8 bytes by which two nodes are ordered. The address keeps its bytes as stored, and
// the port follows low byte first: 5432 (0x1538) becomes 38 15 00 00.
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

}  // namespace

void weft_hello_build(MpHello *hello, uint32_t own_ip, uint16_t own_port, uint32_t reg_ip,
                      uint16_t reg_port, uint64_t link_token, const char *cluster_uuid) {
    // Clears the whole struct first, so fields not set below go out as zero.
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
    memcpy(hello->cluster_uuid, cluster_uuid, WEFT_CLUSTER_UUID_LEN);
}

bool weft_is_primary_link(uint32_t own_ip, uint16_t own_port, uint32_t remote_ip,
                          uint16_t remote_port, bool is_outgoing) {
    unsigned char own[8], remote[8];
    link_key(own_ip, own_port, own);
    link_key(remote_ip, remote_port, remote);
    bool own_smaller = memcmp(own, remote, sizeof(own)) < 0;
    return own_smaller ? is_outgoing : !is_outgoing;
}

bool weft_equal_constant_time(const void *a, const void *b, size_t n) {
    const volatile unsigned char *x = static_cast<const volatile unsigned char *>(a);
    const volatile unsigned char *y = static_cast<const volatile unsigned char *>(b);
    // Differing bits gather in diff and no byte ends the loop early. With n of zero the result is
    // true.
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++)
        diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
    return diff == 0;
}

HelloIdentity weft_hello_check_identity(const MpHello &hello, const char *local_uuid) {
    if (hello.version != WEFT_PROTOCOL_VERSION)
        return HelloIdentity::BadVersion;
    // The length test comes before the comparison, which reads WEFT_CLUSTER_UUID_LEN bytes of
    // local_uuid whatever its terminator.
    if (local_uuid == nullptr || strlen(local_uuid) != WEFT_CLUSTER_UUID_LEN)
        return HelloIdentity::BadLocalUuid;
    if (!weft_equal_constant_time(hello.cluster_uuid, local_uuid, WEFT_CLUSTER_UUID_LEN))
        return HelloIdentity::ClusterMismatch;
    return HelloIdentity::Ok;
}

}  // namespace quillet
