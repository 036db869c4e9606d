// Server side of the message format (see msgformat_server.hpp).
#include "weft/message/msgformat_server.hpp"

// Turns the outcomes of the plain format checks into host errors and gives streams and request
// readers their way into the format. A received message goes through weftmsg_check_received, which
// runs the whole-message check and then the typed rules, and passes the first failure to
// weftmsg_raise_check. That function picks the wording for each outcome and leaves through
// ereport, so code after it runs only when nothing was raised. On the sending side,
// StreamFillMessageHeader takes the addressing, channel and tracing choice from the stream entry.
CRV_PG_BEGIN
#include "libpq/pqformat.h"
#include "miscadmin.h"
CRV_PG_END

#include <cstring>

#include "quillet.hpp"

namespace quillet {

namespace {

// Both texts go through "%s", so a percent sign in them is never taken as a format. ereport(ERROR)
// does not return to the caller.
void raise_protocol(const char *message, const char *detail) {
    ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg_internal("%s", message),
                    errdetail_internal("%s", detail)));
}

}  // namespace

void StreamFillMessageHeader(const StreamEntry *stream, MpMessage *msg, uint16 type,
                             uint32 payload_len, uint16 flags) {
    if (stream == nullptr)
        ereport(ERROR, (errmsg("cannot fill message header: stream does not exist")));
    if (msg == nullptr)
        ereport(ERROR, (errmsg("cannot fill message header: given message ptr is NULL")));
    weftmsg_fill_header(msg, stream->destination, stream->channel, type, payload_len, flags,
                        stream->traced);
}

// Takes the next size bytes at the message cursor and moves it past them. They are read in native
// order, not network order: on a little-endian host the bytes 2C 01 with size 2 give 300.
uint32 weftmsg_copyint(StringInfo msg, int size) {
    unsigned char bytes[4];
    uint32 value;
    // Keeps the copy inside the 4-byte buffer and leaves only sizes that weftmsg_read_native
    // accepts, which is why its result can be ignored below.
    if (size != 1 && size != 2 && size != 4)
        elog(ERROR, "unsupported integer size %d", size);
    // pq_copymsgbytes raises when the body is shorter than asked.
    pq_copymsgbytes(msg, reinterpret_cast<char *>(bytes), size);
    weftmsg_read_native(bytes, size, &value);
    return value;
}

void weftmsg_raise_check(MpCheck check, const void *buf, const MpHeader &h, size_t size) {
    char *detail;
    uint16 type = 0;
    // Only this outcome needs the type for its text. The length checks come earlier in the order
    // of MpCheck, so the two bytes after the header are there; memcpy copes with an unaligned buf.
    if (check == MpCheck::TracepointsOnError)
        memcpy(&type, static_cast<const char *>(buf) + MP_HEADER_SIZE, sizeof(type));
    switch (check) {
    // NeedMore is no error, so a stream reader has to handle it itself: this call simply returns.
    case MpCheck::Ok:
    case MpCheck::NeedMore: return;
    // The header may not have arrived whole, so only size is reported and no field of h.
    case MpCheck::TooShort:
        raise_protocol("message too short", psprintf("Got less than header: %zu.", size));
        break;
    case MpCheck::LengthMismatch:
        raise_protocol("message length mismatch", psprintf("Got %zu vs %u expected.", size, h.len));
        break;
    case MpCheck::BadMagic:
        raise_protocol("message magic word mismatch",
                       psprintf("Got 0x%x instead of 0x%x.", h.magic, MP_MAGIC));
        break;
    case MpCheck::BadSize:
        detail = psprintf("It should be >= %zu and <= %d.", MP_HEADER_SIZE, weft_max_message);
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg_internal("wrong message size (%u)", h.len),
                        errdetail_internal("%s", detail)));
        break;
    // Each IP_OCTETS supplies four arguments, lowest byte first: 0x0302010A prints as 10.1.2.3.
    case MpCheck::BadAddressing:
        raise_protocol(
            "wrong message addressing",
            psprintf("None of \"origin_ip\" (%u.%u.%u.%u), \"origin_port\" (%u), "
                     "\"target_ip\" (%u.%u.%u.%u), \"target_port\" (%u) can be zero.",
                     IP_OCTETS(h.origin_ip), h.origin_port, IP_OCTETS(h.target_ip), h.target_port));
        break;
    case MpCheck::ShortTyped:
        raise_protocol("unexpected message length",
                       psprintf("Expects at least %zu bytes (got %u).", MP_TYPED_SIZE, h.len));
        break;
    case MpCheck::ShortTracepoints:
        raise_protocol("unexpected message length", psprintf("Expects at least %zu bytes (got %u).",
                                                             MP_TRACED_BODY_OFFSET, h.len));
        break;
    case MpCheck::ShortError:
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg_internal("message length (%u) < minimal error message length (%zu)",
                                        h.len, MP_ERROR_MIN_SIZE)));
        break;
    // The error flag decides before the type does: flags 0x0210 give "MpError message" even when
    // the type is MT_ABORT.
    case MpCheck::TracepointsOnError:
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg_internal("got %s for %u.%u.%u.%u:%u:%u with tracepoints block",
                                        (h.flags & MpFlag_Error) ? "MpError message"
                                        : type == MT_ABORT       ? "ABORT message"
                                                                 : "remote error",
                                        IP_OCTETS(h.origin_ip), h.origin_port, h.channel_id)));
        break;
    case MpCheck::TracepointsOnPlancache:
        // The internal-check form: a stream never accepts such a record.
        ereport(ERROR, (errmsg_internal("Failed \"%s\": %s; File: \"%s\", Line: %d, PID: %d",
                                        "(usermsg->header.flags & MpFlag_WithTracepoints) == 0",
                                        "cannot attach tracepoints to MT_PLANCACHE_RECORD",
                                        __FILE__, __LINE__, MyProcPid)));
        break;
    case MpCheck::UnterminatedError:
        raise_protocol("malformed error message",
                       psprintf("Its strings run past its length (%u).", h.len));
        break;
    }
}

MpHeader weftmsg_check_received(const void *buf, size_t size, uint32 max_message) {
    MpHeader header = {};
    if (max_message == 0)
        max_message = static_cast<uint32>(weft_max_message);
    // The typed rules read past the header, so they run only once the size and header checks have
    // passed.
    MpCheck check = weftmsg_check_whole(buf, size, max_message, &header);
    if (check == MpCheck::Ok)
        check = weftmsg_check_typed(buf, header);
    weftmsg_raise_check(check, buf, header, size);
    return header;
}

}  // namespace quillet
