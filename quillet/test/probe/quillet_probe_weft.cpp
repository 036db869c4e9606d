// Test-only SQL entry points into the transport's message checks, latches
// and queues as a server backend runs them: the protocol errors of received
// messages, integer reads of request bodies, a queue in a dynamic shared
// memory segment (both sides in this backend, nowait) and the latch paths
// that only log.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "catalog/pg_type.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "storage/dsm.h"
#include "storage/proc.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"

PGDLLEXPORT Datum weft_check_message(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_copyint(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_queue_roundtrip(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_queue_send_size(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_latch_init_here(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_latch_set_unsent(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(weft_check_message);
PG_FUNCTION_INFO_V1(weft_copyint);
PG_FUNCTION_INFO_V1(weft_queue_roundtrip);
PG_FUNCTION_INFO_V1(weft_queue_send_size);
PG_FUNCTION_INFO_V1(weft_latch_init_here);
PG_FUNCTION_INFO_V1(weft_latch_set_unsent);
PGDLLEXPORT Datum weft_attach(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_router_state(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(weft_attach);
PG_FUNCTION_INFO_V1(weft_router_state);
PGDLLEXPORT Datum weft_wakeup_fd(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(weft_wakeup_fd);
PGDLLEXPORT Datum weft_wait_incoming(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(weft_wait_incoming);
PGDLLEXPORT Datum weft_send(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_receive(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(weft_send);
PGDLLEXPORT Datum weft_send_body(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(weft_send_body);
PG_FUNCTION_INFO_V1(weft_receive);
CRV_PG_END

#include <algorithm>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "quillet.hpp"
#include "storage/latch.h"
#include "weft/link/net.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/attach.hpp"
#include "weft/shm/efd_latch.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/shm/shm_mqe.hpp"
#include "weft/shm/weft_state.hpp"

using namespace quillet;

namespace {

// Latches are the router's to make: take its role for the call.
void init_latch_as_router(efd_latch *latch, int32 initial, int32 mode) {
    int saved = weft_worker_type;
    weft_worker_type = SW_MP;
    PG_TRY();
    {
        efd_latch_init(latch, initial, mode);
    }
    PG_FINALLY();
    {
        weft_worker_type = saved;
    }
    PG_END_TRY();
    latch->fd_owner = latch->fd_router;
}

uint64 drain(const efd_latch *latch) {
    pollfd pfd = {latch->fd_router, POLLIN, 0};
    eventfd_t value = 0;
    if (poll(&pfd, 1, 0) == 1)
        eventfd_read(latch->fd_router, &value);
    return value;
}

struct QueueSegment {
    efd_latch latches[2];      // 0: receiver's (pulse), 1: sender's (sticky)
    alignas(8) char queue[8];  // the queue's memory runs on from here
};

}  // namespace

Datum weft_check_message(PG_FUNCTION_ARGS) {
    bytea *msg = PG_GETARG_BYTEA_PP(0);
    // A private aligned copy, as a queue would hand it over.
    size_t size = VARSIZE_ANY_EXHDR(msg);
    char *copy = static_cast<char *>(palloc(size + 1));
    memcpy(copy, VARDATA_ANY(msg), size);
    MpHeader h = weftmsg_check_received(copy, size);
    PG_RETURN_INT32(static_cast<int32>(h.len));
}

Datum weft_copyint(PG_FUNCTION_ARGS) {
    bytea *body = PG_GETARG_BYTEA_PP(0);
    ArrayType *sizes = PG_GETARG_ARRAYTYPE_P(1);
    Datum *elems;
    bool *nulls;
    int n;
    deconstruct_array_builtin(sizes, INT4OID, &elems, &nulls, &n);
    StringInfoData buf;
    initStringInfo(&buf);
    appendBinaryStringInfo(&buf, VARDATA_ANY(body), static_cast<int>(VARSIZE_ANY_EXHDR(body)));
    Datum *out = static_cast<Datum *>(palloc(sizeof(Datum) * (n + 1)));
    for (int i = 0; i < n; i++)
        out[i] = Int64GetDatum(weftmsg_copyint(&buf, DatumGetInt32(elems[i])));
    PG_RETURN_ARRAYTYPE_P(construct_array_builtin(out, n, INT8OID));
}

// Sends and receives messages of the given sizes through a queue of `ring`
// bytes in a new segment, this backend on both sides, then unmaps the
// segment.  Returns how many messages came back intact and whether the
// unmapping woke the other side.
Datum weft_queue_roundtrip(PG_FUNCTION_ARGS) {
    ArrayType *sizes_arr = PG_GETARG_ARRAYTYPE_P(0);
    int32 ring = PG_GETARG_INT32(1);
    Datum *elems;
    bool *nulls;
    int n;
    deconstruct_array_builtin(sizes_arr, INT4OID, &elems, &nulls, &n);

    size_t qsize = static_cast<size_t>(ring) + 72;
    dsm_segment *seg = dsm_create(offsetof(QueueSegment, queue) + qsize, 0);
    auto *area = static_cast<QueueSegment *>(dsm_segment_address(seg));
    init_latch_as_router(&area->latches[0], 0, EFD_LATCH_PULSE);
    init_latch_as_router(&area->latches[1], 1, 0);
    shm_mqe *mq = shm_mqe_create(area->queue, qsize, &area->latches[1], &area->latches[0]);
    shm_mqe_set_receiver(mq, MyProc);
    shm_mqe_set_sender(mq, MyProc);
    shm_mqe_handle *writer = shm_mqe_attach(mq, seg, nullptr);
    shm_mqe_handle *reader = shm_mqe_attach(mq, nullptr, nullptr);

    int intact = 0;
    for (int i = 0; i < n; i++) {
        size_t len = static_cast<size_t>(DatumGetInt32(elems[i]));
        char *msg = static_cast<char *>(palloc(len + 1));
        for (size_t k = 0; k < len; k++)
            msg[k] = static_cast<char>(k * 7 + i);
        shm_mqe_iovec iov = {msg, len};
        size_t got_len = 0;
        void *got = nullptr;
        shm_mqe_result r;
        while ((r = shm_mqe_sendv_impl(writer, &iov, 1, true)) == SHM_MQE_WOULD_BLOCK) {
            if (shm_mqe_receive_impl(reader, &got_len, &got, true) != SHM_MQE_WOULD_BLOCK)
                elog(ERROR, "a message not wholly written was handed out");
        }
        if (r != SHM_MQE_SUCCESS ||
            shm_mqe_receive_impl(reader, &got_len, &got, true) != SHM_MQE_SUCCESS)
            elog(ERROR, "message %d was not exchanged", i);
        if (got_len == len && memcmp(got, msg, len) == 0)
            intact++;
    }
    // The reader goes without detaching (as a process that is gone), so the
    // writer's segment callback below is what marks the queue.
    if (reader->mqh_buffer != nullptr)
        pfree(reader->mqh_buffer);
    pfree(reader);
    drain(&area->latches[0]);
    drain(&area->latches[1]);
    // Unmapping runs the writer's detach callback: the queue is marked and
    // the counterparty's latch set (this backend is the sender: the
    // receiver's latch).
    efd_latch latches[2] = {};
    latches[0].fd_router = area->latches[0].fd_router;
    latches[1].fd_router = area->latches[1].fd_router;
    dsm_detach(seg);
    bool woken = drain(&latches[0]) > 0;
    close(latches[0].fd_router);
    close(latches[1].fd_router);
    pfree(writer);
    PG_RETURN_TEXT_P(cstring_to_text(psprintf("intact=%d woken=%s", intact, woken ? "t" : "f")));
}

// Offers a message of `total` bytes (in 1 MiB chunks over one buffer) to a
// small queue: the size check refuses more than the allocation limit.
Datum weft_queue_send_size(PG_FUNCTION_ARGS) {
    int64 total = PG_GETARG_INT64(0);
    constexpr size_t kChunk = 1 << 20;
    char *chunk = static_cast<char *>(palloc0(kChunk));
    int count = static_cast<int>((total + kChunk - 1) / kChunk);
    auto *iov = static_cast<shm_mqe_iovec *>(palloc(sizeof(shm_mqe_iovec) * (count + 1)));
    for (int i = 0; i < count; i++)
        iov[i] = {chunk, std::min<size_t>(kChunk, static_cast<size_t>(total) - i * kChunk)};
    auto *area = static_cast<QueueSegment *>(palloc0(offsetof(QueueSegment, queue) + 4096));
    init_latch_as_router(&area->latches[0], 0, EFD_LATCH_PULSE);
    init_latch_as_router(&area->latches[1], 1, 0);
    shm_mqe *mq = shm_mqe_create(area->queue, 4096, &area->latches[1], &area->latches[0]);
    shm_mqe_set_receiver(mq, MyProc);
    shm_mqe_handle *writer = shm_mqe_attach(mq, nullptr, nullptr);
    volatile int r = -1;
    PG_TRY();
    {
        r = shm_mqe_sendv_impl(writer, iov, count, true);
    }
    PG_FINALLY();
    {
        close(area->latches[0].fd_router);
        close(area->latches[1].fd_router);
    }
    PG_END_TRY();
    PG_RETURN_INT32(r);
}

Datum weft_latch_init_here(PG_FUNCTION_ARGS) {
    efd_latch latch;
    efd_latch_init(&latch, 0, 0);
    close(latch.fd_router);
    PG_RETURN_VOID();
}

// A backend sets a latch whose descriptor it never received.
Datum weft_latch_set_unsent(PG_FUNCTION_ARGS) {
    efd_latch latch;
    init_latch_as_router(&latch, 0, EFD_LATCH_PULSE);
    latch.fd_owner = -1;
    set_efd_latch(&latch);
    close(latch.fd_router);
    PG_RETURN_VOID();
}

// Attaches this backend to the router and proves both queues usable: the
// router's ends are registered in them and the process's own ends are live.
Datum weft_attach(PG_FUNCTION_ARGS) {
    ensure_backend_attached();
    WeftAttachment &att = weft_attachment;
    shm_mqe *out = shm_mqe_get_queue(att.outgoing);
    shm_mqe *in = shm_mqe_get_queue(att.incoming);
    if (shm_mqe_get_receiver(out) == nullptr || shm_mqe_get_sender(in) == nullptr ||
        shm_mqe_is_detached(att.outgoing) || shm_mqe_is_detached(att.incoming))
        ereport(ERROR, (errmsg_internal("queues of backend %d are not ready", att.backend_id)));
    PG_RETURN_INT32(att.backend_id);
}

// "ready activity-text" of the router.
Datum weft_router_state(PG_FUNCTION_ARGS) {
    WeftState *state = weft_state();
    PG_RETURN_TEXT_P(cstring_to_text(
        psprintf("%u %s", state->router_ready, weft_activity_text(state->router_activity))));
}

// This process's descriptor of its wake-up latch: a new hand-over gives a
// new one, so it tells whether the last attach asked the router again.
Datum weft_wakeup_fd(PG_FUNCTION_ARGS) {
    efd_latch *latch = get_backend_latch();
    if (latch == nullptr)
        PG_RETURN_NULL();
    PG_RETURN_INT32(latch->fd_owner);
}

// Attaches, works for delay_ms without looking at interrupts (as any stretch
// between two checks), then blocks for a message from the router, which
// sends none: only an interrupt ends the call.
Datum weft_wait_incoming(PG_FUNCTION_ARGS) {
    int32 delay_ms = PG_GETARG_INT32(0);
    ensure_backend_attached();
    // Wake-ups the router left on the latch (say, from the slot's earlier
    // holder) would end the wait below at once: take them first.
    efd_latch *latch = get_backend_latch();
    pollfd pfd = {latch->fd_owner, POLLIN, 0};
    eventfd_t pending;
    if (poll(&pfd, 1, 0) == 1)
        eventfd_read(latch->fd_owner, &pending);
    pg_usleep(static_cast<long>(delay_ms) * 1000L);
    size_t size = 0;
    void *data = nullptr;
    shm_mqe_result r = shm_mqe_receive_impl(weft_attachment.incoming, &size, &data, false);
    PG_RETURN_INT32(r == SHM_MQE_SUCCESS ? static_cast<int32>(size) : -static_cast<int32>(r));
}

// Sends a 34-byte MT_SPI request from this node to the node whose transport
// listens on this node's address and target_port; channel 0 takes a new one.
// Returns the channel.
Datum weft_send(PG_FUNCTION_ARGS) {
    int32 target_port = PG_GETARG_INT32(0);
    int32 flags = PG_GETARG_INT32(1);
    uint32 channel = static_cast<uint32>(PG_GETARG_INT32(2));
    ensure_backend_attached();
    if (channel == 0)
        channel = weft_next_channel_id();
    // This module has its own copies of the library's variables: the node's
    // address comes from the settings.
    uint32 own_ip =
        static_cast<uint32>(resolve_hostname(GetConfigOption("quillet.weft_use_ip", false, false)));
    uint16 own_port =
        static_cast<uint16>(atoi(GetConfigOption("quillet.weft_use_port", false, false)));
    MpMessage msg{};
    DestinationContext dest{own_ip, own_ip, own_port, static_cast<uint16>(target_port)};
    weftmsg_fill_header(&msg, dest, channel, MT_SPI, 0, 0, false);
    msg.header.flags = static_cast<uint16>(flags);
    shm_mqe_iovec iov = {reinterpret_cast<const char *>(&msg), MP_TYPED_SIZE};
    if (shm_mqe_sendv_impl(weft_attachment.outgoing, &iov, 1, false) != SHM_MQE_SUCCESS)
        ereport(ERROR, (errmsg_internal("router queue detached")));
    PG_RETURN_INT32(static_cast<int32>(channel));
}

// weft_send with the message type and the body given byte for byte (at
// most one message).
Datum weft_send_body(PG_FUNCTION_ARGS) {
    int32 target_port = PG_GETARG_INT32(0);
    int32 flags = PG_GETARG_INT32(1);
    uint32 channel = static_cast<uint32>(PG_GETARG_INT32(2));
    bytea *body = PG_GETARG_BYTEA_PP(3);
    auto type = static_cast<uint16>(PG_GETARG_INT32(4));
    ensure_backend_attached();
    if (channel == 0)
        channel = weft_next_channel_id();
    uint32 own_ip =
        static_cast<uint32>(resolve_hostname(GetConfigOption("quillet.weft_use_ip", false, false)));
    uint16 own_port =
        static_cast<uint16>(atoi(GetConfigOption("quillet.weft_use_port", false, false)));
    MpMessage msg{};
    DestinationContext dest{own_ip, own_ip, own_port, static_cast<uint16>(target_port)};
    weftmsg_fill_header(&msg, dest, channel, type, static_cast<uint32>(VARSIZE_ANY_EXHDR(body)), 0,
                        false);
    msg.header.flags = static_cast<uint16>(flags);
    shm_mqe_iovec iov[2] = {{reinterpret_cast<const char *>(&msg), MP_TYPED_SIZE},
                            {VARDATA_ANY(body), VARSIZE_ANY_EXHDR(body)}};
    if (shm_mqe_sendv_impl(weft_attachment.outgoing, iov, 2, false) != SHM_MQE_SUCCESS)
        ereport(ERROR, (errmsg_internal("router queue detached")));
    PG_RETURN_INT32(static_cast<int32>(channel));
}

// The next message the router wrote for this backend, or NULL after
// timeout_ms without one.
Datum weft_receive(PG_FUNCTION_ARGS) {
    int32 timeout_ms = PG_GETARG_INT32(0);
    ensure_backend_attached();
    TimestampTz deadline = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), timeout_ms);
    for (;;) {
        size_t size = 0;
        void *data = nullptr;
        shm_mqe_result r = shm_mqe_receive_impl(weft_attachment.incoming, &size, &data, true);
        if (r == SHM_MQE_SUCCESS) {
            bytea *out = static_cast<bytea *>(palloc(VARHDRSZ + size));
            SET_VARSIZE(out, VARHDRSZ + size);
            memcpy(VARDATA(out), data, size);
            PG_RETURN_BYTEA_P(out);
        }
        if (r == SHM_MQE_DETACHED)
            ereport(ERROR, (errmsg_internal("router queue detached")));
        long left = TimestampDifferenceMilliseconds(GetCurrentTimestamp(), deadline);
        if (left <= 0)
            PG_RETURN_NULL();
        int fd = get_backend_latch()->fd_owner;
        int rc = WaitLatchOrSocket(
            MyLatch, WL_LATCH_SET | WL_SOCKET_READABLE | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, fd, left,
            0);
        if (rc & WL_LATCH_SET)
            ResetLatch(MyLatch);
        if (rc & WL_SOCKET_READABLE) {
            eventfd_t value;
            eventfd_read(fd, &value);
        }
        CHECK_FOR_INTERRUPTS();
    }
}
