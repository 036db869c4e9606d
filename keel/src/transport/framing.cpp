// Framing of the control channel's byte stream: reads into the connection's
// input buffer, cuts it into whole control-protocol messages for the
// transport's receiver, and writes messages out whole.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
CRV_PG_END

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/messages.hpp"
#include "basics/settings.hpp"
#include "transport/internal.hpp"
#include "transport/tls.hpp"
#include "transport/transport.hpp"

namespace keel {

namespace transport {

namespace {

constexpr size_t kKtReadSize = 1024;

// Hands one whole message to the transport's receiver; false when it was
// refused (the error is reported here).
bool handle_message(KcpTransport *kt, KcpConnection *conn, const KcpHeader &header,
                    const uint8_t *copy, size_t total, size_t header_size) {
    volatile bool ok = true;
    PG_TRY();
    {
        if (void *body = kcp_decode_body(header, copy, total, header_size))
            kt->receive(kt->receiver, conn->node_id, header.type, body);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(kt->msg_cxt);
        KT_MSG(WARNING, conn, "Keel message %u parsing from %d failed", header.type,
               header.sender_id);
        EmitErrorReport();
        FlushErrorState();
        ok = false;
    }
    PG_END_TRY();
    return ok;
}

enum class Dispatch {
    kKeep,  // every whole message handled; keep reading
    kDrop,  // a bad message: the caller resets the connection
    kGone,  // a handler closed or removed the connection: leave it alone
};

// Handles every whole message in the input buffer.  After each handler the
// connection may have been closed (its buffer emptied) or its node removed,
// so the loop stops there instead of reading on from a stale position.
Dispatch dispatch_messages(KcpTransport *kt, KcpConnection *conn) {
    MemoryContext old = MemoryContextSwitchTo(kt->msg_cxt);
    bool ok = true;
    bool gone = false;
    uint32 closes = conn->closes;
    conn->dispatching = true;
    StringInfo in = &conn->input;
    // The smallest header is the legacy one; the decoder tells whether the
    // rest of a message is still missing.
    while (ok && static_cast<size_t>(in->len - in->cursor) >= kKcpLegacyHeaderSize) {
        int start = in->cursor;
        size_t cursor = static_cast<size_t>(start);
        KcpHeader header;
        auto *bytes = reinterpret_cast<uint8_t *>(in->data);
        KcpDecodeResult rc =
            decode_header(kcp_server_env(), &header, bytes, static_cast<size_t>(in->len), &cursor);
        if (rc == kKcpInvalid) {
            // A TLS record (content type 20-23, major version 3) from a
            // peer that has keel.use_ssl on.
            bool tls_like = bytes[start] >= 0x14 && bytes[start] <= 0x17 && bytes[start + 1] == 3;
            ereport(WARNING,
                    (errmsg_internal("[Keel KCP %d %s] received invalid message, dropping it",
                                     kt_conn_node_id(conn), kt_conn_state_name(conn)),
                     tls_like ? errhint("The peer speaks TLS: keel.use_ssl must be the same on "
                                        "every node of the cluster.")
                              : 0,
                     errhidestmt(true), errhidecontext(true)));
            ok = false;
            break;
        }
        if (rc == kKcpIncomplete)
            break;
        KT_LOG(KcpTransportDebug, conn, "parsing info: %u, %d, %u", static_cast<unsigned>(rc),
               header.sender_id, header.type);
        if (conn->node_id == -1 && !identify_connection(kt, conn, header.sender_id)) {
            ok = false;
            break;
        }
        // A connection speaks for one node only.
        if (header.sender_id != conn->node_id) {
            KT_MSG(WARNING, conn, "received a message from node %d on this connection",
                   header.sender_id);
            ok = false;
            break;
        }
        size_t header_size = cursor - static_cast<size_t>(start);
        size_t total = header_size + header.body_length;
        auto *copy = static_cast<uint8_t *>(palloc(total));
        memcpy(copy, bytes + start, total);
        if (!handle_message(kt, conn, header, copy, total, header_size))
            ok = false;
        pfree(copy);
        if (conn->removed || conn->closes != closes) {
            gone = true;
            break;
        }
        in->cursor = start + static_cast<int>(total);
    }
    conn->dispatching = false;
    MemoryContextSwitchTo(old);
    MemoryContextReset(kt->msg_cxt);
    if (conn->removed) {
        connection_free(conn);
        return Dispatch::kGone;
    }
    if (gone)
        return Dispatch::kGone;
    if (ok && in->cursor > 0) {
        int left = in->len - in->cursor;
        memmove(in->data, in->data + in->cursor, static_cast<size_t>(left));
        in->len = left;
        in->data[left] = '\0';
        in->cursor = 0;
    }
    return ok ? Dispatch::kKeep : Dispatch::kDrop;
}

// One read of at most 1024 bytes into the input buffer.  With TLS, bytes
// the record already holds decrypted are taken as well: the socket does not
// announce them again.
ssize_t read_input(KcpConnection *conn) {
    ssize_t total = 0;
    do {
        enlargeStringInfo(&conn->input, kKtReadSize);
        char *at = conn->input.data + conn->input.len;
        ssize_t n = conn->conn_ssl ? keel_tls_read(conn->conn_ssl, at, kKtReadSize)
                                   : read(conn->sock, at, kKtReadSize);
        if (n <= 0)
            return total > 0 ? total : n;
        conn->input.len += static_cast<int>(n);
        conn->input.data[conn->input.len] = '\0';
        total += n;
    } while (conn->conn_ssl != nullptr && keel_tls_pending(conn->conn_ssl));
    return total;
}

void kt_write(KcpConnection *conn, const uint8_t *bytes, size_t len) {
    if (conn == nullptr || conn->state->number != KT_ACTIVE)
        return;
    size_t done = 0;
    while (done < len) {
        ssize_t n = conn->conn_ssl ? keel_tls_write(conn->conn_ssl, bytes + done, len - done)
                                   : send(conn->sock, bytes + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            continue;
        if (errno == EINTR) {
            CHECK_FOR_INTERRUPTS();
            continue;
        }
        // A full socket buffer counts as an error too: a peer that does not
        // read is dropped rather than waited for.
        KT_LOG(KcpTransportDetails, conn, "failed to send to socket %d: '%m'", conn->sock);
        bool dialled = is_dialled(conn);
        close_connection(conn);
        if (dialled)
            set_state(conn, KT_INIT);
        return;
    }
}

}  // namespace

void process_active_conn(KcpTransport *kt, KcpConnection *conn) {
    bool readable = (conn->occurred & kKtReadable) != 0;
    // An accepted connection has until its deadline to name its node in a
    // whole message: bytes trickled by a stranger do not keep the slot.
    if (expired(conn->deadline) && (!readable || conn->node_id == -1)) {
        KT_LOG(KcpTransportDetails, conn, "data receive timeout has been reached");
        connection_reset(kt, conn);
        return;
    }
    if (!readable) {
        keep_waiting(conn);
        return;
    }
    KT_LOG(KcpTransportDebug, conn, "reading message from %s", conn->host ? conn->host : "unknown");
    if (conn->node_id != -1)
        conn->deadline = now_sec() + kt->recv_timeout;
    ssize_t n = read_input(conn);
    int read_errno = errno;
    KT_LOG(KcpTransportDebug, conn, "read return %zd on socket %d", n, conn->sock);
    if (n == 0) {
        KT_LOG(KcpTransportWarn, conn, "broken connection on socket %d", conn->sock);
        connection_reset(kt, conn);
        return;
    }
    if (n < 0) {
        if (read_errno == EINTR || read_errno == EAGAIN) {
            KT_LOG(KcpTransportDebug, conn, "non-critical read error on socket %d: '%s'",
                   conn->sock, strerror(read_errno));
            keep_waiting(conn);
        } else {
            KT_LOG(KcpTransportDebug, conn, "read error on socket %d: '%s'", conn->sock,
                   strerror(read_errno));
            connection_reset(kt, conn);
        }
        return;
    }
    switch (dispatch_messages(kt, conn)) {
    case Dispatch::kKeep: keep_waiting(conn); break;
    case Dispatch::kDrop: connection_reset(kt, conn); break;
    case Dispatch::kGone: break;
    }
}

}  // namespace transport

using namespace transport;

void kt_send(KcpTransport *kt, int32 node_id, const uint8_t *bytes, size_t len) {
    KcpConnection *conn = find_connection(kt, node_id);
    if (conn == nullptr)
        KT_MSG(ERROR, nullptr, "message sending failed: connection does not exist");
    kt_write(conn, bytes, len);
}

void kt_broadcast(KcpTransport *kt, const uint8_t *bytes, size_t len) {
    // An accepted connection hears the cluster only once its peer has been
    // checked to be the node it names.
    foreach_ptr(KcpConnection, c, kt->connections) {
        if (c->node_id != -1)
            kt_write(c, bytes, len);
    }
}

}  // namespace keel
