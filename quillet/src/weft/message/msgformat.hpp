// The transport message: the one unit that travels through weft, between a
// process and its router over the shared-memory queues and between routers
// over TCP.  This header holds the layout (32-byte header, 16-bit type,
// optional trace-point block, error body), the size rules and the checks a
// receiver runs before it trusts a single field.  It has no server code, so
// the unit tests compile it on its own; msgformat_server.cpp raises the
// protocol errors.
//
// Every integer is in the sender's native byte order (little-endian here);
// the two IPv4 fields hold the address as the socket layer keeps it, first
// octet at the lowest address.  Buffers that arrive from outside may be
// unaligned: the readers below copy fields out with memcpy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet {

inline constexpr uint32_t MP_MAGIC = 0xBADC0DED;

// The octets of an address field from its lowest byte to its highest, for
// "%u.%u.%u.%u" in log lines.
#define IP_OCTETS(ip) (ip) & 0xFF, ((ip) >> 8) & 0xFF, ((ip) >> 16) & 0xFF, ((ip) >> 24) & 0xFF

// Sizes of the fixed parts.
inline constexpr size_t MP_HEADER_SIZE = 32;  // header alone: flow-control packets
inline constexpr size_t MP_TYPED_SIZE = 34;   // header and type: every other message
inline constexpr size_t MP_TRACEPOINT_SLOTS = 22;
inline constexpr size_t MP_TRACEPOINTS_SIZE = MP_TRACEPOINT_SLOTS * 8;
inline constexpr size_t MP_TRACED_BODY_OFFSET = MP_TYPED_SIZE + MP_TRACEPOINTS_SIZE;  // 210
inline constexpr size_t MP_ERROR_FIXED_SIZE = 52;  // header, type and error fields
inline constexpr size_t MP_ERROR_MIN_SIZE = MP_ERROR_FIXED_SIZE + 3;  // three empty strings
inline constexpr size_t MP_HELLO_SIZE = 80;

struct MpHeader {
    uint32_t magic;
    uint32_t len;  // whole message: header, type, trace points and body
    uint16_t reserved1;
    uint16_t flags;
    uint32_t reserved2;
    uint32_t channel_id;
    uint32_t origin_ip;
    uint32_t target_ip;
    uint16_t origin_port;
    uint16_t target_port;
};
static_assert(sizeof(MpHeader) == MP_HEADER_SIZE);
static_assert(offsetof(MpHeader, flags) == 10 && offsetof(MpHeader, channel_id) == 16 &&
              offsetof(MpHeader, origin_ip) == 20 && offsetof(MpHeader, target_port) == 30);

// A message as it lies in an aligned buffer of its own; the trace-point block
// (when flagged) and the body follow the type.
struct MpMessage {
    MpHeader header;
    uint16_t MT_TYPE;
};
static_assert(offsetof(MpMessage, MT_TYPE) == MP_HEADER_SIZE);

enum MpMessageType : uint16_t {
    MT_ECHO_WORM = 0,
    MT_ECHO_ROUNDTRIP = 1,
    MT_SPI = 2,
    MT_TUPLES = 3,
    MT_BIG_TUPLE = 4,
    MT_EOT = 5,
    MT_EOS = 6,
    MT_ABORT = 7,
    MT_ERROR = 8,
    MT_LIST_CONNECTIONS = 9,
    MT_HELLO = 10,
    MT_CRV_STATS = 11,
    MT_GET_RELATION_STATS = 12,
    MT_SET_RELATION_STATS = 13,
    MT_PLANCACHE_REQUEST = 14,
    MT_PLANCACHE_RECORD = 15,
    MT_BIG_VECTOR_FIRST = 16,
    MT_BIG_VECTOR_NEXT = 17,
};
inline constexpr uint16_t MT_LAST = MT_BIG_VECTOR_NEXT;

enum MpFlag : uint16_t {
    MpFlag_Reuse = 0x0001,
    MpFlag_Closing = 0x0002,
    MpFlag_Error = 0x0010,
    MpFlag_FlowControl = 0x0020,
    MpFlag_Wait4Worker = 0x0040,
    MpFlag_Urgent = 0x0080,
    MpFlag_InfoRequest = 0x0100,
    MpFlag_WithTracepoints = 0x0200,
    MpFlag_Tracelog = 0x0400,
};

// The trace-point block: microseconds since the epoch, 0 while unrecorded.
struct MpTracepoints {
    int64_t slots[MP_TRACEPOINT_SLOTS];
};
static_assert(sizeof(MpTracepoints) == MP_TRACEPOINTS_SIZE);

// The error body of MT_ERROR, MT_ABORT and router-made errors; the three
// NUL-terminated strings (message, detail, context) start at `data`.
struct MpErrorMessage {
    MpHeader header;
    uint16_t MT_TYPE;
    uint16_t reserved1;
    int32_t pid;
    uint32_t node_ip;
    uint16_t node_port;
    uint16_t reserved2;
    int32_t sqlerrcode;
};
static_assert(sizeof(MpErrorMessage) == MP_ERROR_FIXED_SIZE);
static_assert(offsetof(MpErrorMessage, pid) == 36 && offsetof(MpErrorMessage, node_ip) == 40 &&
              offsetof(MpErrorMessage, node_port) == 44 &&
              offsetof(MpErrorMessage, sqlerrcode) == 48);

// Where a stream sends: copied into every header it fills.
struct DestinationContext {
    uint32_t origin_ip;
    uint32_t target_ip;
    uint16_t origin_port;
    uint16_t target_port;
};

// Text of a type for traces and statistics; "UNKNOWN" above MT_LAST.
const char *weftmsg_type_name(uint16_t type);

// Fills the 34 bytes of header and type of a message about to be sent; the
// reserved bytes keep what the caller put there (callers start zeroed).
void weftmsg_fill_header(MpMessage *msg, const DestinationContext &dest, uint32_t channel,
                         uint16_t type, uint32_t payload_len, uint16_t flags, bool traced);

// Reads size (1, 2 or 4) bytes in native order; false for any other size.
bool weftmsg_read_native(const unsigned char *bytes, int size, uint32_t *value);

// What is wrong with a received message, if anything.  The order of the
// checks is the order of this list: no field is read before the bytes that
// hold it are known to be there.
enum class MpCheck {
    Ok,
    NeedMore,  // a stream reader has fewer bytes than the header or `len` asks
    TooShort,  // a whole message shorter than the header
    BadMagic,
    BadSize,           // `len` below 32 or above the largest message
    LengthMismatch,    // a whole message whose size is not its `len`
    BadAddressing,     // an address or port is zero
    ShortTyped,        // under 34 bytes without being a flow-control packet
    ShortTracepoints,  // flagged with trace points but shorter than 210 bytes
    ShortError,        // an error shorter than 55 bytes
    TracepointsOnError,
    TracepointsOnPlancache,
    UnterminatedError,  // an error whose strings run past its end
};

// Header of the next message in a byte stream (TCP): rejects a bad magic
// word once 4 bytes are there and a bad size once 8 are, and answers
// NeedMore until the header and `len` bytes have arrived.
MpCheck weftmsg_check_stream(const void *buf, size_t avail, uint32_t max_message, MpHeader *header);
// One whole message as a queue hands it over: `size` must be its `len`.
MpCheck weftmsg_check_whole(const void *buf, size_t size, uint32_t max_message, MpHeader *header);
// Addressing of a message that is to be routed: no zero address or port.
MpCheck weftmsg_check_addressing(const MpHeader &header);
// The typed-message rules a receiver applies after the header checks: the
// minimal lengths, the trace-point block only where allowed.
MpCheck weftmsg_check_typed(const void *buf, const MpHeader &header);

// Offset and length of the body of a message whose checks passed.
size_t weftmsg_body_offset(const MpHeader &header);

bool weftmsg_is_error(const MpHeader &header, uint16_t type);

// An error body read from a checked message: pointers into that message.
struct MpErrorView {
    int32_t pid;
    uint32_t node_ip;
    uint16_t node_port;
    int32_t sqlerrcode;
    const char *message;
    const char *detail;
    const char *context;
};
// False (and nothing read past `len`) unless all three strings end inside it.
bool weftmsg_read_error(const void *buf, const MpHeader &header, MpErrorView *out);

// Size of an error message with these strings, and its filling into a
// zeroed buffer of at least that size (header addressing, flags and type are
// the caller's).
size_t weftmsg_error_size(const char *message, const char *detail, const char *context);
void weftmsg_fill_error_body(MpErrorMessage *msg, int32_t pid, uint32_t node_ip, uint16_t node_port,
                             int32_t sqlerrcode, const char *message, const char *detail,
                             const char *context);

}  // namespace quillet
