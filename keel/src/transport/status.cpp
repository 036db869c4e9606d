// The transport status mirror in the shared state: written by the keel
// worker under the area's change counter from the transport's peers and
// connections, read by keel_kt_status in any backend.
#include "host/pg.hpp"

#include <cstring>

#include "basics/settings.hpp"
#include "basics/shmem.hpp"
#include "transport/internal.hpp"
#include "transport/transport.hpp"

namespace keel {

namespace {

// Both callers run this between keel_seq_begin and keel_seq_end, because it rewrites the entry
// field by field.
void status_entry_fill(KtStatusEntry &e, int32 node_id, const char *host, int32 port, int32 state,
                       int64 since, int32 established) {
    e.node_id = node_id;
    // The area keeps at most 254 characters of a host.
    const char *src = host ? host : "";
    // The cap is two below the array size and the whole array is zeroed first, so the copy always
    // ends in zero bytes. A host of 300 characters is cut to 254.
    size_t n = strnlen(src, kKeelStatusHostSize - 2);
    char *dst = e.host;
    memset(dst, 0, kKeelStatusHostSize);
    memcpy(dst, src, n);
    e.port = port;
    e.state = state;
    e.since = since;
    e.established = established;
}

// A peer without a connection is still listed, with KT_NO_CONNECTION here and -1 from since_of.
int state_number_of(KcpTransport *kt, int32 node_id) {
    KcpConnection *conn = transport::find_connection(kt, node_id);
    return conn ? conn->state->number : KT_NO_CONNECTION;
}

int64 since_of(KcpTransport *kt, int32 node_id) {
    KcpConnection *conn = transport::find_connection(kt, node_id);
    return conn ? conn->since : -1;
}

}  // namespace

// Only the count is cleared. Old entries stay in the array, but the loops here stop at count.
void kt_status_reset() {
    KtSharedStatus &st = keel_shared->kt_status;
    keel_seq_begin(&st.seq);
    st.count = 0;
    keel_seq_end(&st.seq);
}

// A node already listed keeps its entry unchanged; new values for it go through kt_status_update.
// So adding a node that kt_status_start has listed does nothing.
void kt_status_add(int32 node_id, const char *host, int32 port, int32 state, int64 since,
                   int32 established) {
    KtSharedStatus &st = keel_shared->kt_status;
    for (int i = 0; i < st.count; i++)
        if (st.entries[i].node_id == node_id)
            return;
    // Peers beyond the area's room are left out of it.
    if (st.count >= kKeelMaxNodes)
        return;
    // The entry and the count change inside one window, so the new count is not published apart
    // from its entry.
    keel_seq_begin(&st.seq);
    status_entry_fill(st.entries[st.count], node_id, host, port, state, since, established);
    st.count++;
    keel_seq_end(&st.seq);
}

// A node that is not listed is ignored, never added.
void kt_status_update(int32 node_id, const char *host, int32 port, int32 state, int64 since,
                      int32 established) {
    KtSharedStatus &st = keel_shared->kt_status;
    for (int i = 0; i < st.count; i++) {
        KtStatusEntry &e = st.entries[i];
        if (e.node_id != node_id)
            continue;
        // Unchanged values return before the counter is touched, so a refresh without news does
        // not disturb readers.
        if (e.state == state && e.since == since && e.established == established && e.port == port)
            return;
        keel_seq_begin(&st.seq);
        status_entry_fill(e, node_id, host, port, state, since, established);
        keel_seq_end(&st.seq);
        return;
    }
}

void kt_status_remove(int32 node_id) { keel_seq_remove_node(keel_shared->kt_status, node_id); }

// The area is first copied whole into private memory under the counter, and only that copy is used
// afterwards. With 5 entries and a capacity of 3, the first 3 are returned.
int kt_status_read(KtStatusEntry *out, int capacity) {
    auto *copy = static_cast<KtSharedStatus *>(palloc(sizeof(KtSharedStatus)));
    keel_seq_read(&keel_shared->kt_status.seq, copy, &keel_shared->kt_status,
                  sizeof(KtSharedStatus));
    int n = Min(copy->count, capacity);
    memcpy(out, copy->entries, sizeof(KtStatusEntry) * static_cast<size_t>(n));
    pfree(copy);
    return n;
}

void transport::kt_status_start(KcpTransport *kt) {
    kt_status_reset();
    foreach_ptr(KcpPeer, p, kt->peers) {
        if (p->node_id != keel_id)
            kt_status_add(p->node_id, p->host, p->port, state_number_of(kt, p->node_id),
                          since_of(kt, p->node_id), p->established);
    }
}

// This only updates, so a peer left out for lack of room stays out until the next kt_status_start.
void transport::kt_status_refresh(KcpTransport *kt) {
    foreach_ptr(KcpPeer, p, kt->peers) {
        if (p->node_id != keel_id)
            kt_status_update(p->node_id, p->host, p->port, state_number_of(kt, p->node_id),
                             since_of(kt, p->node_id), p->established);
    }
}

}  // namespace keel
