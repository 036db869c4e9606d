// Encoding and decoding of control-protocol messages.  Every read is bounded
// by the message: a short or damaged message yields an error text or an
// "incomplete" answer, never a read past its end.
#include "core/protocol_codec.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/crc.hpp"

namespace keel {

namespace {

// A message bigger than this cannot be one of ours; waiting for it would let
// a peer make the receive buffer grow without bound.
constexpr uint32_t kKcpMaxBodyLength = 1u << 20;

constexpr const char *kShortRead = "insufficient data left in message";

// Kept across messages, so that a peer whose every heartbeat carries a larger config causes one
// warning and not one per heartbeat; kcp_reset_once_warnings arms it again.
bool g_bigger_config_warned = false;

// Most significant byte first: with bytes 2, 0x1234 is shifted by 8 and then by 0, which gives
// 0x12 0x34. Higher bits of v are dropped, and bytes must not exceed 8, the size of out.
void put_be(KcpWriter &buf, uint64_t v, int bytes) {
    uint8_t out[8];
    for (int i = 0; i < bytes; i++)
        out[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
    buf.append(out, static_cast<size_t>(bytes));
}

void put32(KcpWriter &buf, uint32_t v) { put_be(buf, v, 4); }
void put64(KcpWriter &buf, uint64_t v) { put_be(buf, v, 8); }

// Overwrites four bytes already in a buffer: the encoders fill in lengths and the CRC with it once
// these are known, and decode_header blanks the CRC field.
void store32(uint8_t *at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// Bounded big-endian reader; the first failed read sets ok to false and every
// later read returns 0.
struct Reader {
    const uint8_t *buf;
    size_t len;
    size_t pos;
    bool ok = true;

    uint64_t get(int bytes) {
        // The test len < pos has to come before the subtraction: decode_heartbeat moves pos
        // forward by lengths taken from the message, and with pos past len the difference would
        // wrap to a huge value and let the read through.
        if (!ok || len < pos || len - pos < static_cast<size_t>(bytes)) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; i++)
            v = v << 8 | buf[pos + static_cast<size_t>(i)];
        pos += static_cast<size_t>(bytes);
        return v;
    }
    int32_t i32() { return static_cast<int32_t>(get(4)); }
    uint32_t u32() { return static_cast<uint32_t>(get(4)); }
    uint64_t u64() { return get(8); }
    // A NUL-terminated string inside the bounds; null when there is none.
    const char *str(size_t *slen) {
        if (!ok || pos >= len) {
            ok = false;
            return nullptr;
        }
        // The search ends at len, so a string whose terminator lies beyond the message fails
        // instead of running on.
        const void *nul = memchr(buf + pos, 0, len - pos);
        if (nul == nullptr) {
            ok = false;
            return nullptr;
        }
        // Points into the message buffer and is no copy; read_node_list copies it, terminator
        // included.
        const char *s = reinterpret_cast<const char *>(buf + pos);
        *slen = static_cast<size_t>(static_cast<const uint8_t *>(nul) - (buf + pos));
        pos += *slen + 1;
        return s;
    }
    // Gives 0 when pos was moved past len, so size checks built on it fail instead of wrapping.
    size_t left() const { return pos <= len ? len - pos : 0; }
};

void logf(const KcpEnv &env, KcpLogLevel level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Text beyond 255 characters is cut before it reaches env.log.
void logf(const KcpEnv &env, KcpLogLevel level, const char *fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    env.log(env.ctx, level, line);
}

const char *fail(KcpError *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Hands back err->text so that a decoder can fail in one statement. The decoders return null for
// success, and the text lives only as long as the caller's KcpError.
const char *fail(KcpError *err, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err->text, sizeof err->text, fmt, ap);
    va_end(ap);
    return err->text;
}

// Ends a fixed-size decode: a short read fails, otherwise the cursor moves
// past what was read.
const char *finish_decode(const Reader &rd, size_t *cursor, KcpError *err) {
    if (!rd.ok)
        return fail(err, "%s", kShortRead);
    *cursor = rd.pos;
    return nullptr;
}

// Field order and widths must match read_node_list. A null host goes out as an empty string, a
// lone terminator, because the reader fails on a string without one.
void put_node_list(KcpWriter &buf, const KcpHeartbeat &hb) {
    put32(buf, static_cast<uint32_t>(hb.nnodes));
    for (int i = 0; i < hb.nnodes; i++) {
        const KcpNodeInfo &n = hb.nodes[i];
        put32(buf, static_cast<uint32_t>(n.id));
        const char *host = n.host ? n.host : "";
        buf.append(host, strlen(host) + 1);
        put_be(buf, n.keel_port, 2);
        put_be(buf, n.pg_port, 2);
        put64(buf, static_cast<uint64_t>(n.mode));
    }
}

// The node list of TLVs 2 and 6; false on a short read.
bool read_node_list(const KcpEnv &env, Reader &rd, KcpHeartbeat *out) {
    // The 17 bytes are 4 for the id, 1 for the terminator of an empty host, 2 for each port and 8
    // for the mode. With 40 bytes left a count of 3 fails, as 40 / 17 is 2.
    int32_t count = rd.i32();
    // Each node takes at least 17 bytes: a bad count fails here, before it
    // can size an allocation.
    if (!rd.ok || count < 0 || static_cast<size_t>(count) > rd.left() / 17) {
        rd.ok = false;
        return false;
    }
    // A count of 0 still asks for one element, so the allocator is not asked for zero bytes.
    auto *nodes = static_cast<KcpNodeInfo *>(
        env.alloc(env.ctx, sizeof(KcpNodeInfo) * (count > 0 ? static_cast<size_t>(count) : 1)));
    // out stays untouched until every node has been read, so a failure leaves an earlier list in
    // place. Blocks taken from env.alloc are not given back here, neither on failure nor when a
    // list is replaced.
    for (int32_t i = 0; i < count; i++) {
        KcpNodeInfo &n = nodes[i];
        n.id = rd.i32();
        size_t slen = 0;
        const char *host = rd.str(&slen);
        // Must come before the copy: host is null after a failed read.
        if (!rd.ok)
            return false;
        n.host = static_cast<char *>(env.alloc(env.ctx, slen + 1));
        memcpy(n.host, host, slen + 1);
        n.keel_port = static_cast<uint16_t>(rd.get(2));
        n.pg_port = static_cast<uint16_t>(rd.get(2));
        n.mode = static_cast<int64_t>(rd.u64());
        if (!rd.ok)
            return false;
    }
    // A later list replaces any list decoded before.
    out->nnodes = count;
    out->nodes = nodes;
    return true;
}

// The five settings that open both cluster-config TLVs, in the order encode_heartbeat writes them.
void read_settings(Reader &rd, KcpHeartbeat *out) {
    out->nquorum = rd.i32();
    out->minnodes = rd.i32();
    out->hb_send_period = rd.i32();
    out->hb_max_lost = rd.i32();
    out->no_wal_on_follower = rd.i32();
}

}  // namespace

// The writer must be empty, because finish_message and encode_heartbeat patch the header at
// offsets from the start of the buffer. The fields add up to 56 bytes, with the body length at 12,
// the CRC at 16, the version at 20 and the fixed-part length at 40.
void encode_header(KcpWriter &buf, int32_t sender_id, KcpType type) {
    put32(buf, kKcpMagic);
    put32(buf, static_cast<uint32_t>(sender_id));
    put32(buf, type);
    put32(buf, 0);  // body length, filled by finish_message
    put32(buf, 0);  // CRC, filled by finish_message
    put32(buf, static_cast<uint32_t>(kKcpVersion));
    put64(buf, 0);
    put64(buf, 0);
    put32(buf, 0);  // fixed-part length
    put32(buf, 0);
    put64(buf, 0);
}

// Has to be the last step of an encoder: a byte added or changed afterwards would no longer agree
// with the stored body length or CRC.
void finish_message(KcpWriter &buf) {
    uint8_t *bytes = buf.bytes();
    // The header does not count: a vote request has a body of 4 + 4 + 8 = 16 bytes.
    store32(bytes + 12, static_cast<uint32_t>(buf.length() - kKcpHeaderSize));
    // The CRC covers the whole message with its own field at zero, and decode_header blanks the
    // same four bytes before it compares.
    store32(bytes + 16, 0);
    store32(bytes + 16, crc32c(bytes, buf.length()));
}

void encode_heartbeat(KcpWriter &buf, int32_t sender_id, const KcpHeartbeat &hb) {
    encode_header(buf, sender_id, KCP_HEARTBEAT);
    put32(buf, static_cast<uint32_t>(hb.node_id));
    put32(buf, static_cast<uint32_t>(hb.term));
    put32(buf, static_cast<uint32_t>(hb.hb_number));
    // The state is sign-extended to 8 bytes; the decoder keeps the low 32 bits, which restores the
    // same number.
    put64(buf, static_cast<uint64_t>(static_cast<int64_t>(hb.state)));
    // The fixed part is the four fields above, 4 + 4 + 4 + 8 = 20 bytes. decode_heartbeat refuses
    // a heartbeat whose stored size differs from what it read.
    store32(buf.bytes() + 40, kKcpHbFixedSize);

    // Writes a zero length, lets body append, then patches the length. The place is kept as an
    // offset and bytes() is asked again, so nothing depends on the storage staying where it was.
    // The length leaves out the type and itself: the leader status gets 4 + 1 = 5.
    auto tlv = [&](KcpTlv type, auto &&body) {
        put32(buf, type);
        size_t len_at = buf.length();
        put32(buf, 0);
        body();
        store32(buf.bytes() + len_at, static_cast<uint32_t>(buf.length() - len_at - 4));
    };
    tlv(TLV_LEADER_STATUS, [&] {
        put32(buf, static_cast<uint32_t>(hb.leader_id));
        put_be(buf, hb.leader_alive ? 1 : 0, 1);
    });
    tlv(TLV_LSN_INFO, [&] {
        put64(buf, hb.current_lsn);
        put64(buf, hb.redo_lsn);
    });
    tlv(TLV_CLUSTER_CONFIG_EXT, [&] {
        put32(buf, static_cast<uint32_t>(hb.nquorum));
        put32(buf, static_cast<uint32_t>(hb.minnodes));
        put32(buf, static_cast<uint32_t>(hb.hb_send_period));
        put32(buf, static_cast<uint32_t>(hb.hb_max_lost));
        put32(buf, static_cast<uint32_t>(hb.no_wal_on_follower));
        put32(buf, static_cast<uint32_t>(hb.node_priority));
        put_be(buf, hb.can_be_leader ? 1 : 0, 1);
        put_be(buf, hb.can_vote ? 1 : 0, 1);
        put_node_list(buf, hb);
        // These three are the optional tail of the TLV. The decoder tells them apart by position
        // alone, so a new field can only go after them.
        put32(buf, static_cast<uint32_t>(hb.sync_standbys_min));
        put32(buf, static_cast<uint32_t>(hb.wendrel_status));
        put32(buf, static_cast<uint32_t>(hb.sync_standbys_count));
    });
    // No count is written: the decoder divides the TLV length by the 20 bytes of an entry.
    tlv(TLV_TIMELINE_HISTORY, [&] {
        for (int i = 0; i < hb.nhistory; i++) {
            put32(buf, hb.history[i].tli);
            put64(buf, hb.history[i].begin);
            put64(buf, hb.history[i].end);
        }
    });
    tlv(TLV_SYSTEM_ID, [&] { put64(buf, hb.system_id); });
    // Without an answer the TLV is left out, and the decoder's zeroed answers flag stays false.
    if (hb.answers)
        tlv(TLV_HB_ANSWER, [&] { put32(buf, static_cast<uint32_t>(hb.answered_hb)); });
    finish_message(buf);
}

// The parameters are not in wire order: the term goes first, then the candidate and its LSN, as
// decode_vote_request reads them.
void encode_vote_request(KcpWriter &buf, int32_t sender_id, int32_t candidate_id,
                         uint64_t candidate_lsn, int32_t term) {
    encode_header(buf, sender_id, KCP_VOTE_REQUEST);
    put32(buf, static_cast<uint32_t>(term));
    put32(buf, static_cast<uint32_t>(candidate_id));
    put64(buf, candidate_lsn);
    finish_message(buf);
}

// The flag goes out as exactly 0 or 1, since decode_vote_reply refuses other values.
void encode_vote_reply(KcpWriter &buf, int32_t sender_id, int32_t term, bool granted) {
    encode_header(buf, sender_id, KCP_VOTE_REPLY);
    put32(buf, static_cast<uint32_t>(term));
    put_be(buf, granted ? 1 : 0, 1);
    finish_message(buf);
}

void encode_leader_offering(KcpWriter &buf, int32_t sender_id, int32_t node_id) {
    encode_header(buf, sender_id, KCP_LEADER_OFFERING);
    put32(buf, static_cast<uint32_t>(node_id));
    finish_message(buf);
}

// Sets *header and moves the cursor to the body only with kKcpValid. After kKcpIncomplete the
// caller can therefore try again from the same cursor once more bytes have arrived, while
// kKcpInvalid means that more bytes will not help.
KcpDecodeResult decode_header(const KcpEnv &env, KcpHeader *header, uint8_t *buf, size_t len,
                              size_t *cursor) {
    size_t start = *cursor;
    Reader rd{buf, len, start};
    // Short input waits for more bytes: the rest of the header may be on its
    // way.
    if (rd.left() < 4) {
        logf(env, KcpLogLevel::kTransportWarn, "The message is too short!");
        return kKcpIncomplete;
    }
    uint32_t magic = rd.u32();
    // Four bytes are enough to turn away foreign data at once, instead of waiting for a full
    // header that may never come.
    if (magic != kKcpMagic) {
        logf(env, KcpLogLevel::kTransportWarn, "Message header is incorrect!");
        logf(env, KcpLogLevel::kTransportDetails, "Got 0x%08X as invalid magic", magic);
        return kKcpInvalid;
    }
    if (rd.left() < kKcpLegacyHeaderSize - 4) {
        logf(env, KcpLogLevel::kTransportWarn, "The message is too short!");
        return kKcpIncomplete;
    }
    KcpHeader h{};
    h.magic = magic;
    h.sender_id = rd.i32();
    h.type = rd.u32();
    h.body_length = rd.u32();
    h.crc = rd.u32();
    h.version = rd.i32();
    // A different version only warns; a negative one is refused below. Versions above 2 are read
    // with the layout of version 2.
    if (h.version != kKcpVersion) {
        logf(env, KcpLogLevel::kTransportWarn,
             "Current KCP version is %d but received header has version %d", kKcpVersion,
             h.version);
        if (h.version == 0)
            logf(env, KcpLogLevel::kTransportWarn,
                 "You cannot use referee node or perform autorewind reliably. Upgrade node %d to "
                 "Keel 1.3 at least!",
                 h.sender_id);
    }
    if (h.version < 0 || h.body_length > kKcpMaxBodyLength) {
        logf(env, KcpLogLevel::kTransportWarn, "Message header is incorrect!");
        return kKcpInvalid;
    }
    // The header of versions 0 and 1 ends after the version field; from version 2 on, the reserved
    // words and the fixed-part length follow.
    size_t header_size = h.version <= 1 ? kKcpLegacyHeaderSize : kKcpHeaderSize;
    if (h.version >= 2) {
        if (len - start < kKcpHeaderSize) {
            logf(env, KcpLogLevel::kTransportWarn, "The message is too short!");
            return kKcpIncomplete;
        }
        h.reserved1 = rd.u64();
        h.reserved2 = rd.u64();
        h.fixed_part_length = rd.u32();
        // Skips the 4 + 8 bytes that encode_header writes as zeros at the end.
        rd.pos += 12;
    }
    // The checks above have shown that the header is present, so the subtraction cannot wrap.
    if (len - start - header_size < h.body_length)
        return kKcpIncomplete;
    size_t total = header_size + h.body_length;
    // Changes the caller's buffer, and so waits until the whole message is there: blanked before
    // an incomplete answer, the CRC would be lost to the next try. The same bytes cannot be put
    // through this check again, as their stored CRC now reads 0.
    store32(buf + start + 16, 0);
    uint32_t crc = crc32c(buf + start, total);
    if (crc != h.crc) {
        logf(env, KcpLogLevel::kTransportWarn, "Message hash is incorrect!");
        return kKcpInvalid;
    }
    *header = h;
    *cursor = start + header_size;
    return kKcpValid;
}

void kcp_reset_once_warnings() { g_bigger_config_warned = false; }

// Reads the fixed part, then TLVs in whatever order they come up to the end of the body. The
// message must start at buf[0], because its end is computed as an offset from there, and the
// cursor must stand just after the header. On failure the cursor stays put, but out may be partly
// filled.
const char *decode_heartbeat(const KcpEnv &env, const KcpHeader &header, const uint8_t *buf,
                             size_t len, size_t *cursor, KcpHeartbeat *out, KcpError *err) {
    memset(out, 0, sizeof *out);
    out->header = header;
    // These values hold when the heartbeat has no TLV_CLUSTER_CONFIG_EXT; zero would make such a
    // peer unable to vote or lead.
    out->node_priority = -1;
    out->can_be_leader = true;
    out->can_vote = true;

    size_t consumed = *cursor;
    if (consumed != 0 && consumed != kKcpLegacyHeaderSize && consumed != kKcpHeaderSize)
        return fail(err, "HB beginning is incorrect!");
    Reader rd{buf, len, *cursor};
    out->node_id = rd.i32();
    out->term = rd.i32();
    out->hb_number = rd.i32();
    out->state = static_cast<int32_t>(rd.u64());
    if (!rd.ok)
        return fail(err, "%s", kShortRead);
    size_t fixed = rd.pos - consumed;
    // A legacy header carries no fixed-part length: the bytes read count.
    size_t fixed_len = header.version >= 2 ? header.fixed_part_length : fixed;
    if (fixed != fixed_len)
        return fail(err, "HB fixed part is incorrect!");
    // With fixed equal to fixed_len this is the cursor the call began with, which is the header
    // size for a message at buf[0].
    size_t header_size = rd.pos - fixed_len;
    if (header_size != kKcpLegacyHeaderSize && header_size != kKcpHeaderSize)
        return fail(err, "HB variable part is incorrect!");
    size_t end = header_size + header.body_length;
    if (end > len)
        return fail(err, "%s", kShortRead);
    // Bytes of a following message may already be in the buffer; the narrower bound keeps the TLVs
    // from reading into them.
    rd.len = end;

    while (rd.pos < end) {
        uint32_t type = rd.u32();
        uint32_t tlen = rd.u32();
        if (!rd.ok)
            return fail(err, "%s", kShortRead);
        size_t tstart = rd.pos;
        switch (type) {
        case TLV_LEADER_STATUS:
            if (tlen != 5)
                return fail(err, "Leader status is incorrect!");
            out->leader_id = rd.i32();
            out->leader_alive = rd.get(1) != 0;
            break;
        case TLV_LSN_INFO:
            if (tlen != 16)
                return fail(err, "LSN info is incorrect!");
            out->current_lsn = rd.u64();
            out->redo_lsn = rd.u64();
            break;
        case TLV_CLUSTER_CONFIG:
            // The node list is bounded by the message and not by this TLV, so its size is compared
            // after reading. It must match exactly here, whereas the EXT form may have more fields
            // behind the list.
            read_settings(rd, out);
            if (!read_node_list(env, rd, out) || rd.pos - tstart != tlen)
                return fail(err, "Cluster config is incorrect!");
            break;
        case TLV_TIMELINE_HISTORY: {
            if (tlen % 20 != 0)
                return fail(err, "Timeline history length is incorrect!");
            // An entry takes 4 + 8 + 8 bytes, so a length of 60 gives 3 entries.
            size_t n = tlen / 20;
            // A length that goes beyond the message must fail before it sizes the allocation.
            if (n > rd.left() / 20)
                return fail(err, "%s", kShortRead);
            auto *hist = static_cast<KcpTimelineEntry *>(
                env.alloc(env.ctx, sizeof(KcpTimelineEntry) * (n > 0 ? n : 1)));
            for (size_t i = 0; i < n; i++) {
                hist[i].tli = rd.u32();
                hist[i].begin = rd.u64();
                hist[i].end = rd.u64();
            }
            out->nhistory = static_cast<int>(n);
            out->history = hist;
            break;
        }
        case TLV_SYSTEM_ID:
            if (tlen != 8)
                return fail(err, "System ID is incorrect!");
            out->system_id = rd.u64();
            break;
        case TLV_HB_ANSWER:
            if (tlen != 4)
                return fail(err, "Heartbeat answer is incorrect!");
            // The separate flag is needed because answered_hb is 0 both without an answer and for
            // an answer to heartbeat 0.
            out->answers = true;
            out->answered_hb = rd.i32();
            break;
        case TLV_SYNC_STANDBYS_MIN:
            if (tlen != 4)
                return fail(err, "minimal number of synchronous standbys is incorrect!");
            // The same field as in the tail of TLV_CLUSTER_CONFIG_EXT; if both are present, the
            // later one wins.
            out->sync_standbys_min = rd.i32();
            break;
        case TLV_CLUSTER_CONFIG_EXT: {
            read_settings(rd, out);
            out->node_priority = rd.i32();
            out->can_be_leader = rd.get(1) != 0;
            out->can_vote = rd.get(1) != 0;
            if (!read_node_list(env, rd, out) || rd.pos - tstart > tlen)
                return fail(err, "%s part %d is incorrect!", "Cluster config", 1);
            // Cannot wrap, as the check above refuses a list that ran past tlen.
            size_t remain = tlen - (rd.pos - tstart);
            struct {
                const char *name;
                int part;
                int32_t *dst;
            } const tail[] = {
                {"minimal number of synchronous standbys", 2, &out->sync_standbys_min},
                {"wendrel status", 3, &out->wendrel_status},
                {"sync_standbys_count", 2, &out->sync_standbys_count},
            };
            // A sender may stop after any of these fields, and the rest keep their values. With 4
            // bytes left only sync_standbys_min is set; with 6 the first field is read and the 2
            // bytes over fail as part 3.
            for (const auto &field : tail) {
                if (remain == 0)
                    break;
                if (remain < 4)
                    return fail(err, "%s part %d is incorrect!", field.name, field.part);
                *field.dst = rd.i32();
                remain -= 4;
            }
            if (remain > 0) {
                if (!g_bigger_config_warned) {
                    g_bigger_config_warned = true;
                    logf(env, KcpLogLevel::kWarning,
                         "The cluster config is bigger than expected, is this a new version?");
                }
                // Fields behind the known ones are skipped, so a longer config from a peer can
                // still be read.
                rd.pos += remain;
            }
            break;
        }
        default:
            logf(env, KcpLogLevel::kLog, "Unknown TLV type %d, skipping it",
                 static_cast<int>(type));
            // An unknown type is stepped over by its length, which lets peers add TLVs without
            // breaking this decoder.
            rd.pos += tlen;
            break;
        }
        // Catches what the cases leave open: a failed read only clears ok, and the skips move pos
        // without a bounds test.
        if (!rd.ok || rd.pos > end)
            return fail(err, "%s", kShortRead);
    }
    *cursor = end;
    return nullptr;
}

// The fields are assigned before the check, and after a short read the missing ones are 0, so out
// counts only when the result is null.
const char *decode_vote_request(const KcpHeader &header, const uint8_t *buf, size_t len,
                                size_t *cursor, KcpVoteRequest *out, KcpError *err) {
    Reader rd{buf, len, *cursor};
    out->header = header;
    out->term = rd.i32();
    out->candidate_id = rd.i32();
    out->candidate_lsn = rd.u64();
    return finish_decode(rd, cursor, err);
}

const char *decode_vote_reply(const KcpHeader &header, const uint8_t *buf, size_t len,
                              size_t *cursor, KcpVoteReply *out, KcpError *err) {
    Reader rd{buf, len, *cursor};
    out->header = header;
    out->term = rd.i32();
    uint64_t granted = rd.get(1);
    if (!rd.ok)
        return fail(err, "%s", kShortRead);
    // Stricter than the other flags, which take any nonzero byte as true: a 2 here is an error and
    // not a granted vote.
    if (granted > 1)
        return fail(err, "Vote reply is incorrect!");
    out->granted = granted == 1;
    *cursor = rd.pos;
    return nullptr;
}

// The cursor must already stand on the body, where decode_header leaves it; the same holds for the
// vote and bool decoders.
const char *decode_leader_offering(const KcpHeader &header, const uint8_t *buf, size_t len,
                                   size_t *cursor, KcpLeaderOffering *out, KcpError *err) {
    Reader rd{buf, len, *cursor};
    out->header = header;
    out->node_id = rd.i32();
    return finish_decode(rd, cursor, err);
}

const char *decode_bool_message(const KcpHeader &header, const uint8_t *buf, size_t len,
                                size_t *cursor, KcpBoolMessage *out, KcpError *err) {
    Reader rd{buf, len, *cursor};
    out->header = header;
    // Any nonzero byte is true; a missing byte gives false together with the error.
    out->value = rd.get(1) != 0;
    return finish_decode(rd, cursor, err);
}

}  // namespace keel
