// Control-protocol messages in the worker: sending through the transport and
// the WAL, and decoding what arrives for the transport's receiver.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
CRV_PG_END

#include "core/protocol_codec.hpp"

namespace keel {

struct KcpTransport;

// A KcpWriter over a StringInfo in the current memory context.
class KcpStringWriter final : public KcpWriter {
public:
    KcpStringWriter() { initStringInfo(&buf_); }
    void append(const void *data, size_t len) override {
        appendBinaryStringInfo(&buf_, data, static_cast<int>(len));
    }
    uint8_t *bytes() override { return reinterpret_cast<uint8_t *>(buf_.data); }
    size_t length() const override { return static_cast<size_t>(buf_.len); }
    void release() { pfree(buf_.data); }

private:
    StringInfoData buf_;
};

// The codec's environment in the server: memory from the current context,
// log lines at the transport categories' levels.
const KcpEnv &kcp_server_env();

void kcp_send_heartbeat(KcpTransport *kt, const KcpHeartbeat &hb, bool write_to_wal);
void kcp_send_vote_request(KcpTransport *kt, int32 candidate_id, uint64 lsn, int32 term);
void kcp_send_vote_reply(KcpTransport *kt, int32 node_id, int32 term, bool granted);
void kcp_send_leader_offering(KcpTransport *kt, int32 node_id);

// The body of a message, raising an error when it does not decode; null
// (with a warning) for a type it does not know.  msg holds the whole
// message; cursor is just past its header.
void *kcp_decode_body(const KcpHeader &header, const uint8_t *msg, size_t len, size_t cursor);
// The heartbeat a message of the WAL carries, raising an error when it does
// not decode; null (with a warning) when its header is not valid.
KcpHeartbeat *kcp_decode_wal_heartbeat(uint8_t *msg, size_t len);

}  // namespace keel
