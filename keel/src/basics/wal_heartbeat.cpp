// The WAL heartbeat buffer: one writer (the start-up process), one reader (the
// keel worker), synchronised by the buffer's sequence counter.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "replication/message.h"
CRV_PG_END

#include <cstring>

#include "basics/wal_heartbeat.hpp"
#include "basics/shmem.hpp"

namespace keel {

void keel_hb_receive(const char *data, Size prefix_size, Size message_size) {
    if (!AmStartupProcess() || keel_shared == nullptr || prefix_size != 2 ||
        memcmp(data, "H", 2) != 0)
        return;
    KeelHbBuffer &hb = keel_shared->hb;
    // A longer message is cut; its decoding then finds it incomplete.
    Size n = Min(message_size, static_cast<Size>(kKeelHbBufferSize));
    keel_seq_begin(&hb.seq);
    memcpy(hb.data, data + prefix_size, n);
    hb.length = n;
    pg_atomic_write_u32(&keel_shared->hb_new, 1);
    keel_seq_end(&hb.seq);
    Latch *latch = keel_shared->worker_latch;
    if (latch != nullptr)
        SetLatch(latch);
}

void keel_write_wal_heartbeat(const char *message, size_t size) {
    LogLogicalMessage("H", message, size, false, false);
}

bool keel_hb_take(char *buf, size_t *len) {
    uint32 expected = 1;
    if (!pg_atomic_compare_exchange_u32(&keel_shared->hb_new, &expected, 0))
        return false;
    auto *copy = static_cast<KeelHbBuffer *>(palloc(sizeof(KeelHbBuffer)));
    keel_seq_read(&keel_shared->hb.seq, copy, &keel_shared->hb, sizeof(KeelHbBuffer));
    *len = copy->length;
    memcpy(buf, copy->data, copy->length);
    pfree(copy);
    return true;
}

}  // namespace keel
