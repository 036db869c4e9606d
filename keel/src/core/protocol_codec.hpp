// The control-protocol message format: header, bodies and heartbeat TLVs.
// Encoders and decoders work on plain byte buffers and report through the
// caller's environment (allocation, log lines), so they run in the server and
// in unit tests alike.  All integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keel {

inline constexpr uint32_t kKcpMagic = 0x4B65656C;  // "Keel"
inline constexpr int32_t kKcpVersion = 2;
inline constexpr size_t kKcpHeaderSize = 56;
inline constexpr size_t kKcpLegacyHeaderSize = 24;
inline constexpr uint32_t kKcpHbFixedSize = 20;

enum KcpType : uint32_t {
    KCP_BOOL = 0,
    KCP_HEARTBEAT = 1,
    KCP_VOTE_REQUEST = 2,
    KCP_VOTE_REPLY = 3,
    KCP_LEADER_OFFERING = 4,
};

enum KcpTlv : uint32_t {
    TLV_LEADER_STATUS = 0,
    TLV_LSN_INFO = 1,
    TLV_CLUSTER_CONFIG = 2,
    TLV_TIMELINE_HISTORY = 3,
    TLV_SYSTEM_ID = 4,
    TLV_SYNC_STANDBYS_MIN = 5,
    TLV_CLUSTER_CONFIG_EXT = 6,
    TLV_HB_ANSWER = 7,
};

enum KcpDecodeResult { kKcpValid = 0, kKcpInvalid = 1, kKcpIncomplete = 2 };

enum class KcpLogLevel { kTransportWarn, kTransportDetails, kLog, kWarning };

// What the codec needs from its caller.  alloc must not return null (the
// server's allocator raises instead); log receives finished lines.
struct KcpEnv {
    void *(*alloc)(void *ctx, size_t size);
    void (*log)(void *ctx, KcpLogLevel level, const char *message);
    void *ctx;
};

// A growable output buffer of the caller's kind.
class KcpWriter {
public:
    virtual void append(const void *data, size_t len) = 0;
    virtual uint8_t *bytes() = 0;
    virtual size_t length() const = 0;

protected:
    ~KcpWriter() = default;
};

struct KcpHeader {
    uint32_t magic;
    int32_t sender_id;
    uint32_t type;
    uint32_t body_length;
    uint32_t crc;
    int32_t version;
    uint64_t reserved1;
    uint64_t reserved2;
    uint32_t fixed_part_length;
};

struct KcpNodeInfo {
    int32_t id;
    char *host;
    uint16_t keel_port;
    uint16_t pg_port;
    int64_t mode;
};

struct KcpTimelineEntry {
    uint32_t tli;
    uint64_t begin;
    uint64_t end;
};

// A heartbeat: decoded, or the fields the encoder sends.
struct KcpHeartbeat {
    KcpHeader header;
    int32_t node_id;
    int32_t term;
    int32_t hb_number;
    int32_t state;  // low 32 bits of the 64-bit field
    int32_t leader_id;
    bool leader_alive;
    uint64_t current_lsn;
    uint64_t redo_lsn;
    int32_t nquorum;
    int32_t minnodes;
    int32_t hb_send_period;
    int32_t hb_max_lost;
    int32_t no_wal_on_follower;
    int32_t node_priority;  // -1 when absent
    bool can_be_leader;     // true when absent
    bool can_vote;          // true when absent
    int nnodes;
    KcpNodeInfo *nodes;
    int nhistory;
    KcpTimelineEntry *history;
    uint64_t system_id;
    int32_t sync_standbys_min;
    int32_t wendrel_status;
    int32_t sync_standbys_count;
    // The number of the newest heartbeat the sender received from the node
    // it names its leader; absent (answers false) when it received none.
    bool answers;
    int32_t answered_hb;
};

struct KcpVoteRequest {
    KcpHeader header;
    int32_t term;
    int32_t candidate_id;
    uint64_t candidate_lsn;
};

struct KcpVoteReply {
    KcpHeader header;
    int32_t term;
    bool granted;
};

struct KcpLeaderOffering {
    KcpHeader header;
    int32_t node_id;
};

struct KcpBoolMessage {
    KcpHeader header;
    bool value;
};

// Encoders: each writes a whole message (header with length and CRC).
void encode_header(KcpWriter &buf, int32_t sender_id, KcpType type);
void finish_message(KcpWriter &buf);
void encode_heartbeat(KcpWriter &buf, int32_t sender_id, const KcpHeartbeat &hb);
void encode_vote_request(KcpWriter &buf, int32_t sender_id, int32_t candidate_id,
                         uint64_t candidate_lsn, int32_t term);
void encode_vote_reply(KcpWriter &buf, int32_t sender_id, int32_t term, bool granted);
void encode_leader_offering(KcpWriter &buf, int32_t sender_id, int32_t node_id);

// Checks the header at *cursor of a message of len bytes.  Valid: the cursor
// is past the header.  The CRC field in buf is zeroed for the check.
KcpDecodeResult decode_header(const KcpEnv &env, KcpHeader *header, uint8_t *buf, size_t len,
                              size_t *cursor);

// Body decoders: buf holds the whole message, *cursor is just past its
// header.  They return null on success, else the error text (in err).
struct KcpError {
    char text[160];
};
const char *decode_heartbeat(const KcpEnv &env, const KcpHeader &header, const uint8_t *buf,
                             size_t len, size_t *cursor, KcpHeartbeat *out, KcpError *err);
// decode_heartbeat warns once per process about a config bigger than it
// knows; this makes the next one warn again (for tests).
void kcp_reset_once_warnings();
const char *decode_vote_request(const KcpHeader &header, const uint8_t *buf, size_t len,
                                size_t *cursor, KcpVoteRequest *out, KcpError *err);
const char *decode_vote_reply(const KcpHeader &header, const uint8_t *buf, size_t len,
                              size_t *cursor, KcpVoteReply *out, KcpError *err);
const char *decode_leader_offering(const KcpHeader &header, const uint8_t *buf, size_t len,
                                   size_t *cursor, KcpLeaderOffering *out, KcpError *err);
const char *decode_bool_message(const KcpHeader &header, const uint8_t *buf, size_t len,
                                size_t *cursor, KcpBoolMessage *out, KcpError *err);

}  // namespace keel
