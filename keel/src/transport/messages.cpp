// Sending and decoding control-protocol messages inside the keel worker.
#include "host/pg.hpp"

#include "transport/messages.hpp"
#include "basics/settings.hpp"
#include "basics/wal_heartbeat.hpp"
#include "basics/log.hpp"
#include "transport/transport.hpp"

namespace keel {

namespace {

// palloc raises an error instead of returning null, so the codec never sees a failed allocation.
// The memory belongs to whichever context is current when the decoder runs.
void *server_alloc(void *, size_t size) { return palloc(size); }

// The text is passed as an argument to "%s", so a percent sign inside it is printed and not read
// as a format.
void server_log(void *, KcpLogLevel level, const char *message) {
    switch (level) {
    case KcpLogLevel::kTransportWarn: KT_LOG(KcpTransportWarn, nullptr, "%s", message); break;
    case KcpLogLevel::kTransportDetails: KT_LOG(KcpTransportDetails, nullptr, "%s", message); break;
    case KcpLogLevel::kLog: KT_MSG(LOG, nullptr, "%s", message); break;
    case KcpLogLevel::kWarning: KT_MSG(WARNING, nullptr, "%s", message); break;
    }
}

const KcpEnv kServerEnv{server_alloc, server_log, nullptr};

// ereport at ERROR does not return, so the code after a call runs only for a message that decoded.
// A body already allocated is left to its memory context.
void raise_decode_error(const char *error) {
    ereport(ERROR, (errmsg_internal("%s", error), errhidestmt(true), errhidecontext(true)));
}

}  // namespace

const KcpEnv &kcp_server_env() { return kServerEnv; }

// One encoding serves both uses: the bytes broadcast to the peers are the bytes written to the
// WAL, header included, which is why kcp_decode_wal_heartbeat starts with decode_header.
void kcp_send_heartbeat(KcpTransport *kt, const KcpHeartbeat &hb, bool write_to_wal) {
    KcpStringWriter w;
    encode_heartbeat(w, keel_id, hb);
    kt_broadcast(kt, w.bytes(), w.length());
    if (write_to_wal)
        keel_write_wal_heartbeat(reinterpret_cast<const char *>(w.bytes()), w.length());
    // The writer has no destructor that frees its buffer, so it is released by hand, after the
    // last use of bytes().
    w.release();
}

void kcp_send_vote_request(KcpTransport *kt, int32 candidate_id, uint64 lsn, int32 term) {
    KcpStringWriter w;
    encode_vote_request(w, keel_id, candidate_id, lsn, term);
    kt_broadcast(kt, w.bytes(), w.length());
    w.release();
}

// Unlike the other three senders, the reply goes to a single node through kt_send; it is not
// broadcast.
void kcp_send_vote_reply(KcpTransport *kt, int32 node_id, int32 term, bool granted) {
    KcpStringWriter w;
    encode_vote_reply(w, keel_id, term, granted);
    kt_send(kt, node_id, w.bytes(), w.length());
    w.release();
}

void kcp_send_leader_offering(KcpTransport *kt, int32 node_id) {
    KcpStringWriter w;
    encode_leader_offering(w, keel_id, node_id);
    kt_broadcast(kt, w.bytes(), w.length());
    w.release();
}

// The cursor is a by-value copy: the decoders advance it, but the caller's offset stays where it
// was. Each case allocates its own struct, so the caller must cast the result by header.type.
void *kcp_decode_body(const KcpHeader &header, const uint8_t *msg, size_t len, size_t cursor) {
    KcpError err;
    const char *error = nullptr;
    void *body = nullptr;
    switch (header.type) {
    case KCP_BOOL: {
        auto *m = static_cast<KcpBoolMessage *>(palloc(sizeof(KcpBoolMessage)));
        error = decode_bool_message(header, msg, len, &cursor, m, &err);
        body = m;
        break;
    }
    case KCP_HEARTBEAT: {
        auto *m = static_cast<KcpHeartbeat *>(palloc(sizeof(KcpHeartbeat)));
        error = decode_heartbeat(kServerEnv, header, msg, len, &cursor, m, &err);
        body = m;
        break;
    }
    case KCP_VOTE_REQUEST: {
        auto *m = static_cast<KcpVoteRequest *>(palloc(sizeof(KcpVoteRequest)));
        error = decode_vote_request(header, msg, len, &cursor, m, &err);
        body = m;
        break;
    }
    case KCP_VOTE_REPLY: {
        auto *m = static_cast<KcpVoteReply *>(palloc(sizeof(KcpVoteReply)));
        error = decode_vote_reply(header, msg, len, &cursor, m, &err);
        body = m;
        break;
    }
    case KCP_LEADER_OFFERING: {
        auto *m = static_cast<KcpLeaderOffering *>(palloc(sizeof(KcpLeaderOffering)));
        error = decode_leader_offering(header, msg, len, &cursor, m, &err);
        body = m;
        break;
    }
    default: KEEL_MSG(WARNING, "Message with unknown body type %u", header.type); return nullptr;
    }
    if (error != nullptr)
        raise_decode_error(error);
    return body;
}

// The two failures differ: a bad header gives null and the caller can go on, while a bad body
// behind a valid header raises an error.
KcpHeartbeat *kcp_decode_wal_heartbeat(uint8_t *msg, size_t len) {
    KcpHeader header;
    size_t cursor = 0;
    if (decode_header(kServerEnv, &header, msg, len, &cursor) != kKcpValid) {
        KEEL_MSG(WARNING, "Received invalid message. dropping it");
        return nullptr;
    }
    // The WAL carries heartbeats only, whatever the type field says.
    auto *hb = static_cast<KcpHeartbeat *>(palloc(sizeof(KcpHeartbeat)));
    KcpError err;
    const char *error = decode_heartbeat(kServerEnv, header, msg, len, &cursor, hb, &err);
    if (error != nullptr)
        raise_decode_error(error);
    return hb;
}

}  // namespace keel
