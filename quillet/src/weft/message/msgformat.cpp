// The transport message's layout and receive checks (see msgformat.hpp).
#include "weft/message/msgformat.hpp"

#include <cstring>
#include <initializer_list>

namespace quillet {

namespace {

// Builds, checks and reads transport messages in raw byte buffers, holding no state but this
// constant name table. weftmsg_check_stream and weftmsg_check_whole establish a message's bounds
// and copy out its header. The later steps take that copy and rely on its len as the number of
// readable bytes in the buffer, so one of those two checks has to come first. Error messages have
// a layout of their own, written by weftmsg_fill_error_body and read back by weftmsg_read_error.
constexpr const char *kTypeNames[] = {
    "MT_ECHO_WORM",
    "MT_ECHO_ROUNDTRIP",
    "MT_SPI",
    "MT_TUPLES",
    "MT_BIG_TUPLE",
    "MT_EOT",
    "MT_EOS",
    "MT_ABORT",
    "MT_ERROR",
    "MT_LIST_CONNECTIONS",
    "MT_HELLO",
    "MT_CRV_STATS",
    "MT_GET_RELATION_STATS",
    "MT_SET_RELATION_STATS",
    "MT_PLANCACHE_REQUEST",
    "MT_PLANCACHE_RECORD",
    "MT_BIG_VECTOR_FIRST",
    "MT_BIG_VECTOR_NEXT",
};
// Catches a type added without a name, but not names in the wrong order: entries are indexed by
// type value.
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) == MT_LAST + 1);

// Copies the bytes since buf may be unaligned; the caller must have made sure that MP_TYPED_SIZE
// bytes are there.
uint16_t read_type(const void *buf) {
    uint16_t type;
    memcpy(&type, static_cast<const char *>(buf) + MP_HEADER_SIZE, sizeof(type));
    return type;
}

// The three strings of an error body, each ending inside the message.
bool find_error_strings(const char *msg, size_t len, const char *out[3]) {
    size_t pos = MP_ERROR_FIXED_SIZE;
    for (int i = 0; i < 3; i++) {
        // Tested before memchr so that len - pos cannot wrap when the previous string ended on the
        // last byte.
        if (pos >= len)
            return false;
        const void *nul = memchr(msg + pos, '\0', len - pos);
        if (nul == nullptr)
            return false;
        out[i] = msg + pos;
        // Continues just past the NUL; an empty string takes one byte. Bytes after the third
        // string are not looked at.
        pos = static_cast<size_t>(static_cast<const char *>(nul) - msg) + 1;
    }
    return true;
}

}  // namespace

const char *weftmsg_type_name(uint16_t type) {
    return type <= MT_LAST ? kTypeNames[type] : "UNKNOWN";
}

// payload_len counts what follows the type, so 100 bytes of payload give a len of 134. Addresses
// and ports are copied without changing their byte order, and MpFlag_Wait4Worker is added whatever
// the caller passes.
void weftmsg_fill_header(MpMessage *msg, const DestinationContext &dest, uint32_t channel,
                         uint16_t type, uint32_t payload_len, uint16_t flags, bool traced) {
    MpHeader &h = msg->header;
    h.magic = MP_MAGIC;
    h.origin_ip = dest.origin_ip;
    h.target_ip = dest.target_ip;
    h.origin_port = dest.origin_port;
    h.target_port = dest.target_port;
    h.channel_id = channel;
    msg->MT_TYPE = type;
    h.len = payload_len + static_cast<uint32_t>(MP_TYPED_SIZE);
    h.flags = static_cast<uint16_t>(flags | MpFlag_Wait4Worker | (traced ? MpFlag_Tracelog : 0));
}

// Widens a value of 1, 2 or 4 bytes in the machine's own byte order. Another size returns false
// and leaves *value alone.
bool weftmsg_read_native(const unsigned char *bytes, int size, uint32_t *value) {
    switch (size) {
    case 1: *value = bytes[0]; return true;
    case 2: {
        uint16_t v;
        memcpy(&v, bytes, sizeof(v));
        *value = v;
        return true;
    }
    case 4: memcpy(value, bytes, sizeof(*value)); return true;
    default: return false;
    }
}

MpCheck weftmsg_check_stream(const void *buf, size_t avail, uint32_t max_message,
                             MpHeader *header) {
    // The magic word is judged once its 4 bytes are in and the size once its
    // 4 are: a stranger's few wrong bytes are refused without waiting for a
    // whole header that may never come.
    memset(header, 0, sizeof(*header));
    // Bytes not yet received stay zero, so each field may be judged only once avail covers it.
    memcpy(header, buf, avail < MP_HEADER_SIZE ? avail : MP_HEADER_SIZE);
    if (avail >= 4 && header->magic != MP_MAGIC)
        return MpCheck::BadMagic;
    // A bad length is refused here, before the caller waits for bytes that a too long message
    // would need.
    if (avail >= 8 && (header->len < MP_HEADER_SIZE || header->len > max_message))
        return MpCheck::BadSize;
    // With a len of 100, 60 bytes give NeedMore and 150 give Ok; the extra 50 are left for the
    // caller to treat as the next message.
    if (avail < MP_HEADER_SIZE || avail < header->len)
        return MpCheck::NeedMore;
    return MpCheck::Ok;
}

// For a message delivered in one piece: len must equal size exactly, so trailing bytes are refused
// here, unlike in weftmsg_check_stream. The equality also keeps len from being below the header
// size.
MpCheck weftmsg_check_whole(const void *buf, size_t size, uint32_t max_message, MpHeader *header) {
    if (size < MP_HEADER_SIZE)
        return MpCheck::TooShort;
    memcpy(header, buf, MP_HEADER_SIZE);
    if (header->len != size)
        return MpCheck::LengthMismatch;
    if (header->magic != MP_MAGIC)
        return MpCheck::BadMagic;
    if (header->len > max_message)
        return MpCheck::BadSize;
    return MpCheck::Ok;
}

// Zero counts as unset. Whether the target is this node is not examined.
MpCheck weftmsg_check_addressing(const MpHeader &header) {
    if (header.origin_ip == 0 || header.origin_port == 0 || header.target_ip == 0 ||
        header.target_port == 0)
        return MpCheck::BadAddressing;
    return MpCheck::Ok;
}

// Any one of the three signs is enough, so an error flag makes a message an error whatever its
// type.
bool weftmsg_is_error(const MpHeader &header, uint16_t type) {
    return (header.flags & MpFlag_Error) != 0 || type == MT_ERROR || type == MT_ABORT;
}

MpCheck weftmsg_check_typed(const void *buf, const MpHeader &header) {
    // Flow-control packets are read by their own readers (the hello carries a
    // token where others carry the type).  A router's error that answers one
    // keeps its flags and is read as an error, so it gets the error rules.
    if ((header.flags & MpFlag_FlowControl) && !(header.flags & MpFlag_Error))
        return MpCheck::Ok;
    // Must come before read_type, which reads the two bytes after the header.
    if (header.len < MP_TYPED_SIZE)
        return MpCheck::ShortTyped;
    // Information requests and answers carry a 32-bit kind or count where
    // others carry the type: a kind of 7 or 8 is no error message.
    if ((header.flags & MpFlag_InfoRequest) && !(header.flags & MpFlag_Error))
        return MpCheck::Ok;
    uint16_t type = read_type(buf);
    bool traced = (header.flags & MpFlag_WithTracepoints) != 0;
    if (weftmsg_is_error(header, type)) {
        if (header.len < MP_ERROR_MIN_SIZE)
            return MpCheck::ShortError;
        // The error strings are searched from a fixed offset that leaves no room for a trace-point
        // block.
        if (traced)
            return MpCheck::TracepointsOnError;
        const char *strings[3];
        if (!find_error_strings(static_cast<const char *>(buf), header.len, strings))
            return MpCheck::UnterminatedError;
        return MpCheck::Ok;
    }
    if (traced && type == MT_PLANCACHE_RECORD)
        return MpCheck::TracepointsOnPlancache;
    // Guarantees that weftmsg_body_offset never lies beyond len, so subtracting it from len cannot
    // wrap.
    if (traced && header.len < MP_TRACED_BODY_OFFSET)
        return MpCheck::ShortTracepoints;
    return MpCheck::Ok;
}

size_t weftmsg_body_offset(const MpHeader &header) {
    return (header.flags & MpFlag_WithTracepoints) ? MP_TRACED_BODY_OFFSET : MP_TYPED_SIZE;
}

// The three strings in out point into buf and live only as long as it does. The length and the
// terminators are checked again here, and out is untouched when the result is false.
bool weftmsg_read_error(const void *buf, const MpHeader &header, MpErrorView *out) {
    if (header.len < MP_ERROR_MIN_SIZE)
        return false;
    const char *strings[3];
    if (!find_error_strings(static_cast<const char *>(buf), header.len, strings))
        return false;
    MpErrorMessage fixed;
    memcpy(&fixed, buf, sizeof(fixed));
    out->pid = fixed.pid;
    out->node_ip = fixed.node_ip;
    out->node_port = fixed.node_port;
    out->sqlerrcode = fixed.sqlerrcode;
    out->message = strings[0];
    out->detail = strings[1];
    out->context = strings[2];
    return true;
}

// Only the strlen values are added, so MP_ERROR_MIN_SIZE must already include the three NULs.
// "abc", "" and "x" add 4 bytes. Null pointers are not accepted.
size_t weftmsg_error_size(const char *message, const char *detail, const char *context) {
    return MP_ERROR_MIN_SIZE + strlen(message) + strlen(detail) + strlen(context);
}

// The caller provides a buffer of weftmsg_error_size bytes for the same strings. It sets the final
// len, so weftmsg_fill_header, which also writes len, has to run before it.
void weftmsg_fill_error_body(MpErrorMessage *msg, int32_t pid, uint32_t node_ip, uint16_t node_port,
                             int32_t sqlerrcode, const char *message, const char *detail,
                             const char *context) {
    msg->header.len = static_cast<uint32_t>(weftmsg_error_size(message, detail, context));
    msg->pid = pid;
    msg->node_ip = node_ip;
    msg->node_port = node_port;
    msg->sqlerrcode = sqlerrcode;
    char *p = reinterpret_cast<char *>(msg) + MP_ERROR_FIXED_SIZE;
    for (const char *s : {message, detail, context}) {
        // The NUL is copied even for an empty string, because find_error_strings expects exactly
        // three terminators.
        size_t n = strlen(s) + 1;
        memcpy(p, s, n);
        p += n;
    }
}

}  // namespace quillet
