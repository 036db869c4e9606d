// The router's handling of what arrives on a link: the hello check with the
// merge of crossing links, the registry of the link used for each node, and
// requests from other nodes, which this node answers with the router's own
// "no available workers" error while it has no executor workers to give
// them to.
#include "host/pg.hpp"

// Turns each complete message read from a link into a handshake step, a route delivery or a queued
// answer. netDispatchMessage is the entry: flow control is offered the message first, then an
// unfinished link goes to the handshake, and a connected one goes by route to a process, a pending
// job or a new job. A hello request may stop twice, for the disk write and for the node list, and
// retryWaitingHello then runs the same handshake again from its saved copy. The table of remotes,
// one link per address and port, decides whether crossing links are merged. Failures are raised as
// errors rather than returned.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/elog.h"
#include "utils/memutils.h"
CRV_PG_END

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/router/flow_control.hpp"
#include "weft/link/hello.hpp"
#include "weft/link/peers.hpp"
#include "weft/router/routes.hpp"
#include "weft/link/links.hpp"
#include "weft/shm/weft_state.hpp"

namespace quillet {

namespace {

// Hashed and compared as raw bytes, so it must hold no padding: port is widened to 32 bits for
// that. The ip is in network byte order, as check_real_address compares the same value with
// sin_addr.s_addr, while the port is in host order.
struct RemoteKey {
    uint32_t ip;
    uint32_t port;
};
// The key has to stay the first member, because dynahash finds it at the start of the entry. The
// entry only points at the link, so it must be removed or replaced before the link record is used
// for another node.
struct RemoteEntry {
    RemoteKey key;
    WeftConnect *cn;
};
// Two 4-byte fields make the 8-byte key, and the 8-byte pointer brings the entry to 16. A field
// that added padding would put undefined bytes into the hashed key, and the build stops here
// first.
static_assert(sizeof(RemoteKey) == 8 && sizeof(RemoteEntry) == 16);

HTAB *remotes = nullptr;

// Creates the table on first use, so lookups need no set-up call. The 1000 is a starting estimate
// and not a limit, since a table in local memory grows.
HTAB *remote_table() {
    if (remotes == nullptr) {
        HASHCTL ctl{};
        ctl.keysize = sizeof(RemoteKey);
        ctl.entrysize = sizeof(RemoteEntry);
        // The table has to outlive the message being handled, so it is never put in the current
        // memory context.
        ctl.hcxt = DPGMemoryContext != nullptr ? DPGMemoryContext : TopMemoryContext;
        remotes =
            hash_create("MP remote connections", 1000, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
    }
    return remotes;
}

// Returns null when the node has no link. The pointer leads into the table itself and is good only
// until that entry is removed, so callers look it up again after anything that may close a link.
RemoteEntry *find_remote(uint32_t ip, uint16_t port) {
    RemoteKey key{ip, port};
    return static_cast<RemoteEntry *>(hash_search(remote_table(), &key, HASH_FIND, nullptr));
}

// Registers the link used for a node. Registering the same link again changes nothing, while a
// different link for a known node raises an error and leaves the old entry in place; a replacement
// therefore needs the old entry removed first.
void createRemote(uint32_t ip, uint16_t port, WeftConnect *cn) {
    RemoteKey key{ip, port};
    bool found;
    auto *entry = static_cast<RemoteEntry *>(hash_search(remote_table(), &key, HASH_ENTER, &found));
    if (!found) {
        // dynahash fills in only the key of a new entry, so the pointer is undefined until this
        // assignment.
        entry->cn = cn;
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] create remote %u.%u.%u.%u:%u", IP_OCTETS(ip), port);
        return;
    }
    if (entry->cn != cn)
        ereport(ERROR, (errmsg_internal("failed to register remote connection"),
                        errdetail_internal("Trying to register second connection to the same "
                                           "remote (old: %u.%u.%u.%u:%u, new: %u.%u.%u.%u:%u).",
                                           IP_OCTETS(entry->cn->reg_ipn), entry->cn->reg_port,
                                           IP_OCTETS(ip), port)));
}

// Raises ERROR and so leaves the whole dispatch; the callers rely on that and have no return after
// it. The texts are passed through "%s" so that a percent sign in them is not read as a format.
[[noreturn]] void handshake_failed(const char *message, const char *detail) {
    ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg_internal("%s", message),
                    errdetail_internal("%s", detail)));
    pg_unreachable();
}

// `answered_nonce` is the nonce of this node's own request when the hello
// is the reply to it, else 0.
void checkRemoteVersion(const MpHello &hello, uint64_t answered_nonce) {
    // Comes back to the caller only when the identity is proven. The listed failures raise ERROR,
    // so the code after a call may rely on the proof without testing a result.
    switch (weft_hello_check_identity(hello, cluster_uuid, answered_nonce)) {
    case HelloIdentity::Ok: return;
    case HelloIdentity::BadVersion:
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("remote PostgreSQL version \"%d\" does not match local one \"%d\"",
                               static_cast<int>(hello.version), WEFT_SERVER_VERSION)));
        break;
    case HelloIdentity::BadLocalUuid:
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("local \"quillet.cluster_uuid\" parameter value is incorrect"),
                        errhint("Check your config, \"quillet.cluster_uuid\" should be %d bytes "
                                "long.",
                                static_cast<int>(WEFT_CLUSTER_UUID_LEN))));
        break;
    case HelloIdentity::ClusterMismatch:
        // Neither identity travels: the hello carries only a proof of it.
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("remote cluster UUID does not match local one"),
                        errdetail("The \"hello\" from %u.%u.%u.%u:%u was not made with this "
                                  "node's \"quillet.cluster_uuid\"%s.",
                                  IP_OCTETS(hello.header.origin_ip), hello.header.origin_port,
                                  answered_nonce != 0 ? " for this node's own \"hello\"" : "")));
        break;
    }
}

// The requests taken within the window outlive the router (a restart, of
// it or of the node): kept in the data directory, written before a request
// is answered.
const char *const kSeenFile = "quillet_weft_hellos";
const char *const kSeenTemp = "quillet_weft_hellos.tmp";

// False when the file could not be read whole: what it held is lost.
bool load_seen(WeftHelloSeen *seen) {
    // Starts from an empty list, so each early return leaves a usable one.
    seen->count = 0;
    int fd = OpenTransientFile(kSeenFile, O_RDONLY | PG_BINARY);
    if (fd < 0) {
        // No file is the normal state of a node that has never taken a request: nothing was lost,
        // so this counts as success and no request is refused for it.
        if (errno == ENOENT)
            return true;
        ereport(WARNING,
                (errcode_for_file_access(), errmsg("could not open file \"%s\": %m", kSeenFile)));
        return false;
    }
    // The file holds the count, then all the stamps, then all the nonces: with 3 requests, one
    // int, 3 stamps and 3 nonces. The count is checked against WEFT_HELLO_SEEN_MAX before it sizes
    // the reads, otherwise a damaged value would write past the arrays.
    int count = 0;
    bool ok = read(fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count)) &&
              count >= 0 && count <= WEFT_HELLO_SEEN_MAX;
    if (ok) {
        auto stamps = static_cast<ssize_t>(sizeof(seen->stamps[0]) * count);
        auto nonces = static_cast<ssize_t>(sizeof(seen->nonces[0]) * count);
        ok = read(fd, seen->stamps, stamps) == stamps && read(fd, seen->nonces, nonces) == nonces;
    }
    CloseTransientFile(fd);
    // A failed read may have filled part of the arrays; a count of 0 makes those entries
    // invisible.
    seen->count = ok ? count : 0;
    if (!ok)
        ereport(WARNING, (errmsg("file \"%s\" is damaged; \"hello\" requests made before "
                                 "this start are refused",
                                 kSeenFile)));
    return ok;
}

// Writes the list to a temporary file and then renames it over the real one, so a failure at any
// step before the rename leaves the previous list whole. The layout must stay the one load_seen
// reads.
void save_seen(const WeftHelloSeen *seen) {
    int fd = OpenTransientFile(kSeenTemp, O_WRONLY | O_CREAT | O_TRUNC | PG_BINARY);
    if (fd < 0)
        ereport(ERROR,
                (errcode_for_file_access(), errmsg("could not create file \"%s\": %m", kSeenTemp)));
    auto stamps = static_cast<ssize_t>(sizeof(seen->stamps[0]) * seen->count);
    auto nonces = static_cast<ssize_t>(sizeof(seen->nonces[0]) * seen->count);
    bool ok =
        write(fd, &seen->count, sizeof(seen->count)) == static_cast<ssize_t>(sizeof(seen->count)) &&
        write(fd, seen->stamps, stamps) == stamps && write(fd, seen->nonces, nonces) == nonces &&
        pg_fsync(fd) == 0;
    // Closing the file may change errno, and the "%m" in the message below needs the value the
    // failed write or sync left.
    int saved_errno = errno;
    CloseTransientFile(fd);
    if (!ok) {
        errno = saved_errno;
        ereport(ERROR,
                (errcode_for_file_access(), errmsg("could not write file \"%s\": %m", kSeenTemp)));
    }
    // The contents were synced above, before the name changes, so after a crash the file is either
    // the old list or the complete new one.
    durable_rename(kSeenTemp, kSeenFile, ERROR);
}

// The requests taken within the window, read from the file at the first
// request after the start.
WeftHelloSeen *seen = nullptr;

// A request is taken once: a copy of one seen on the wire, sent again on
// another link, is refused (a reply is bound to its request's nonce).  A
// fresh one is remembered at once and answered once the list is on disk:
// false while it waits for that write, which the loop makes once per turn
// for every request of the turn (rememberTakenHellos), so a slow disk costs
// one write and sync per turn, not one per request.
bool take_fresh_request(const MpHello &hello, WeftConnect *cn) {
    // With the list of requests taken before this start lost, any request
    // made before the start may have been taken: refused, as a replay.
    static int64_t lost_before_us = 0;
    // The list is allocated zeroed in a long-lived context and kept for the life of the process.
    // The file is read just this once; after that the copy in memory is the authority and the file
    // follows it.
    if (seen == nullptr) {
        seen = static_cast<WeftHelloSeen *>(MemoryContextAllocZero(
            DPGMemoryContext != nullptr ? DPGMemoryContext : TopMemoryContext,
            sizeof(WeftHelloSeen)));
        if (!load_seen(seen))
            lost_before_us = weft_router_started_us();
    }
    // The stamp test below comes before weft_hello_admit, so a request refused for a lost list is
    // not recorded either. While the file was read whole, the limit stays 0 and the test refuses
    // no ordinary stamp.
    const MpHeader &h = hello.header;
    int64_t now = weft_wallclock_us();
    if (weft_hello_stamp(hello) < lost_before_us)
        handshake_failed("weftroad handshake failed",
                         psprintf("The \"hello\" from %u.%u.%u.%u:%u was made before this node's "
                                  "router started, and the \"hello\" requests taken before the "
                                  "start are lost (file \"%s\" damaged or unreadable).",
                                  IP_OCTETS(h.origin_ip), h.origin_port, kSeenFile));
    const char *detail = nullptr;
    // No case returns true: a fresh request returns false and the others end in an error. The work
    // that follows this call in the handshake is therefore reached on the retry, with hello_proved
    // set. A retry without that flag would be admitted a second time and meet its own record.
    switch (weft_hello_admit(seen, hello, now)) {
    case HelloFreshness::Fresh:
        // The message lies in the link's read buffer, which moves on once the dispatch returns, so
        // the hello is kept in the link. MpHello must fit the 80 bytes of waiting_hello.
        memcpy(cn->waiting_hello, &hello, sizeof(hello));
        waitDurableHello(cn);
        return false;
    case HelloFreshness::OutOfWindow:
        // Stamps are in microseconds, so the difference is divided by 1000. A hello stamped
        // 90,000,000 us ahead of this clock is reported as 90000 ms, and one from the past gives a
        // negative number.
        detail = psprintf(
            "The \"hello\" from %u.%u.%u.%u:%u was made %lld ms away from this "
            "node's clock, more than %d s: check the nodes' clocks.",
            IP_OCTETS(h.origin_ip), h.origin_port,
            static_cast<long long>((weft_hello_stamp(hello) - now) / 1000),
            static_cast<int>(WEFT_HELLO_WINDOW_US / 1000000));
        break;
    case HelloFreshness::Replayed:
        detail = psprintf(
            "The \"hello\" from %u.%u.%u.%u:%u was taken once already (a "
            "replayed \"hello\").",
            IP_OCTETS(h.origin_ip), h.origin_port);
        break;
    case HelloFreshness::TooMany:
        detail = psprintf(
            "Too many \"hello\" requests within %d s; \"hello\" from "
            "%u.%u.%u.%u:%u refused.",
            static_cast<int>(WEFT_HELLO_WINDOW_US / 1000000), IP_OCTETS(h.origin_ip),
            h.origin_port);
        break;
    }
    handshake_failed("weftroad handshake failed", detail);
}

// A hello is taken only from the address it claims.
void check_real_address(const MpHello &hello, WeftConnect *cn) {
    // Only the address is compared. The source port of an incoming connection is normally picked
    // by the peer's system and says nothing about the port its router listens on.
    const MpHeader &h = hello.header;
    if (cn->address.sin_addr.s_addr != h.origin_ip)
        handshake_failed(
            "weftroad handshake failed",
            psprintf("Got \"hello\" for %u.%u.%u.%u:%u from %u.%u.%u.%u.", IP_OCTETS(h.origin_ip),
                     h.origin_port, IP_OCTETS(cn->address.sin_addr.s_addr)));
}

[[noreturn]] void unknown_peer(const MpHeader &h) {
    handshake_failed("weftroad handshake failed",
                     psprintf("Got \"hello\" from %u.%u.%u.%u:%u, which is not the transport "
                              "address of a replication group's server.",
                              IP_OCTETS(h.origin_ip), h.origin_port));
}

// A hello is taken only from a node of this cluster's catalog.  A node added
// a moment ago may not be in the router's list yet: its proven hello waits,
// under the handshake deadline, while the list is read again, rather than
// failing the first query of the new node.  False while it waits.
bool known_peer_or_wait(const MpHello &hello, WeftConnect *cn) {
    // Once the node is found, the wait flag and its poll timer are cleared together; a flag left
    // set would make netDispatchMessage refuse the next message on the link.
    const MpHeader &h = hello.header;
    if (weft_peer_is_known(h.origin_ip, h.origin_port)) {
        if (cn->hello_waits_for_peers) {
            cn->hello_waits_for_peers = false;
            ev_timer_stop(EV_DEFAULT, &cn->peers_poll_timer);
        }
        return true;
    }
    // Asked for on each unsuccessful try, while the copy and the timer start below happen only on
    // the first one.
    weft_request_peer_refresh();
    if (!cn->hello_waits_for_peers) {
        memcpy(cn->waiting_hello, &hello, sizeof(hello));
        cn->hello_waits_for_peers = true;
        ev_timer_start(EV_DEFAULT, &cn->peers_poll_timer);
    }
    return false;
}

// The port setting is wider than the 16 bits a header carries, so it is narrowed before the
// comparison.
bool is_own(uint32_t ip, uint16_t port) {
    return ip == WeftIdentityAddress && port == static_cast<uint16_t>(weft_use_port);
}

// The state is set before the write event is raised, so that the write work finds a connected link
// and can send what was queued during the handshake.
void complete(WeftConnect *cn) {
    cn->connectState = C_CONNECTED;
    raiseCnWriteEvent(cn);
}

// Accepts the peer's link as the one to use. Without a registered link it answers and registers
// this one; with an outgoing link still in its handshake, that link's routes and messages are
// moved here before it is closed.
void answer_primary(const MpHello &hello, WeftConnect *cn, RemoteEntry *remote) {
    const MpHeader &h = hello.header;
    cn->reg_ipn = h.origin_ip;
    cn->reg_port = h.origin_port;
    // Must be set before SendHello: a nonzero value makes the hello a reply bound to the peer's
    // request, and 0 would make it a request.
    cn->answered_nonce = weft_hello_nonce(hello);
    // Sent before the old link's messages are moved over, because the peer accepts nothing but a
    // hello as the first message on a link.
    SendHello(cn);
    WEFT_TRACE(TRACE_ROUTING,
               "[%s%s%s] \"hello\" reply sent to incoming primary connection (%u.%u.%u.%u:%u)",
               IP_OCTETS(h.origin_ip), h.origin_port);
    if (remote != nullptr) {
        WeftConnect *old = remote->cn;
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] merging connections");
        // Payload already sent on the old link could arrive out of order with what goes out on the
        // new one, so a link past its handshake cannot be merged.
        if (old->connectState != C_IN_PROGRESS)
            ereport(FATAL, (errmsg_internal("Failed \"old->connectState == C_IN_PROGRESS\": "
                                            "secondary connection already sent payload; File: "
                                            "\"%s\", Line: %d, PID: %d",
                                            __FILE__, __LINE__, MyProcPid)));
        // Nothing of the old link was sent yet: its routes and its queued
        // messages move over, the messages in their order.
        if (old->out_count != 0)
            WEFT_TRACE(TRACE_ROUTING,
                       "[%s%s%s] transferring %d routes cause no real payload was sent yet",
                       old->out_count);
        long n;
        // The loop removes keys from old->route_refs, so it walks a copy of them and not the table
        // itself.
        RouteKey *keys = copyRouteKeys(old->route_refs, &n);
        for (long i = 0; i < n; i++) {
            RouteEntry *route = lookupRoute(keys[i]);
            if (route == nullptr)
                ereport(FATAL, (errmsg_internal("Failed \"route\": internal error: route of a "
                                                "merged connection is missing; File: \"%s\", "
                                                "Line: %d, PID: %d",
                                                __FILE__, __LINE__, MyProcPid)));
            // Adding a member may allocate a new set. It has to live as long as the route, so the
            // allocation is made in the context of the present set, which cannot be null here
            // because it holds the old link's index.
            MemoryContext cxt = MemoryContextSwitchTo(GetMemoryChunkContext(route->cn_refs));
            // Example: with old at index 3 and cn at index 9, a route with links {3, 7} ends with
            // {7, 9}.
            route->cn_refs = bms_add_member(bms_del_member(route->cn_refs, old->index), cn->index);
            MemoryContextSwitchTo(cxt);
            // The reference moves from one link's table to the other's, so closing the old link no
            // longer finds this route among its own.
            hash_search(old->route_refs, &keys[i], HASH_REMOVE, nullptr);
            hash_search(cn->route_refs, &keys[i], HASH_ENTER, nullptr);
        }
        pfree(keys);
        // Taking from the head and adding at the tail keeps the order. The counters move with each
        // message: a 300-byte router answer takes 300 from both out_len and answers_len of the old
        // link and adds 300 to both here. Ordinary messages leave answers_len alone, as it decides
        // when reading pauses.
        while (!dlist_is_empty(&old->outgoing)) {
            auto *m = node_owner<QueuedMessage>(dlist_pop_head_node(&old->outgoing));
            dlist_push_tail(&cn->outgoing, &m->node);
            cn->out_len += m->len;
            cn->out_count++;
            if (m->router_answer) {
                cn->answers_len += m->len;
                old->answers_len -= m->len;
            }
            old->out_len -= m->len;
            old->out_count--;
        }
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] dispose secondary (outgoing) connection after merge");
        // Comes after the move, when the old link holds no routes or messages, and before
        // createRemote, which raises an error if the node's entry still names the old link. The
        // null error marks a planned close.
        onDisconnect(old, nullptr);
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] merge end");
    }
    createRemote(h.origin_ip, h.origin_port, cn);
    complete(cn);
}

// Handles a hello in one of three ways: the reply on a link this node dialled, a request this node
// sent to itself, or a request from another node. It runs from the top again for a hello that
// waited, so nothing before the two waits may have an effect that cannot be repeated.
void netDispatchServiceMessage(const void *msg, const MpHeader &h, WeftConnect *cn) {
    weft_state()->router_activity = RA_HELLO;
    WEFT_TRACE(TRACE_ROUTING,
               "[%s%s%s] dispatching service message from %u.%u.%u.%u:%u to %u.%u.%u.%u:%u (it "
               "seems to be %s)",
               IP_OCTETS(h.origin_ip), h.origin_port, IP_OCTETS(h.target_ip), h.target_port,
               is_own(h.origin_ip, h.origin_port) ? "own" : "foreign");
    // A connected link comes here only with a flow-control message that takeFlowMessage did not
    // take, and ends with this error.
    if (cn->connectState != C_IN_PROGRESS)
        handshake_failed("unexpected weftroad handshake",
                         "Got \"hello\" but connectState != C_IN_PROGRESS.");
    if (!(h.flags & MpFlag_FlowControl))
        handshake_failed("expected handshake",
                         "The first message should be a handshake with "
                         "\"MpFlag_FlowControl\" set.");
    // Checked before the copy below, which reads sizeof(MpHello) bytes whatever length the message
    // claims.
    if (h.len != MP_HELLO_SIZE)
        handshake_failed(
            "invalid handshake message size",
            psprintf("Got %u (expected %zu), \"origin_ip\": %u.%u.%u.%u, \"origin_port\": %u, "
                     "\"target_ip\": %u.%u.%u.%u, \"target_port\": %u (likely, remote software is "
                     "outdated).",
                     h.len, MP_HELLO_SIZE, IP_OCTETS(h.origin_ip), h.origin_port,
                     IP_OCTETS(h.target_ip), h.target_port));
    MpHello hello;
    memcpy(&hello, msg, sizeof(hello));

    // A reply is expected only on the primary link, since the accepting side leaves a secondary
    // one unanswered. It must come from the node that was dialled and name this node as its
    // target.
    if (cn->isOutgoing) {
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] got \"hello\" roundtrip for outgoing");
        if (!weft_is_primary_link(WeftIdentityAddress, static_cast<uint16_t>(weft_use_port),
                                  cn->reg_ipn, cn->reg_port, true))
            handshake_failed("weftroad handshake failed",
                             psprintf("Got direct \"hello\" reply in secondary connection from "
                                      "%u.%u.%u.%u:%u (reg: %u.%u.%u.%u:%u).",
                                      IP_OCTETS(h.origin_ip), h.origin_port, IP_OCTETS(cn->reg_ipn),
                                      cn->reg_port));
        if (h.origin_ip != cn->reg_ipn || h.origin_port != cn->reg_port)
            handshake_failed("weftroad handshake failed",
                             psprintf("Misconfigured asymmetric cluster or protocol error: got "
                                      "\"hello\" reply from %u.%u.%u.%u:%u, expected "
                                      "%u.%u.%u.%u:%u.",
                                      IP_OCTETS(h.origin_ip), h.origin_port, IP_OCTETS(cn->reg_ipn),
                                      cn->reg_port));
        if (!is_own(h.target_ip, h.target_port))
            handshake_failed("weftroad handshake failed",
                             psprintf("Misconfigured asymmetric cluster or protocol error: got "
                                      "\"hello\" reply for %u.%u.%u.%u:%u, expected "
                                      "%u.%u.%u.%u:%d.",
                                      IP_OCTETS(h.target_ip), h.target_port,
                                      IP_OCTETS(WeftIdentityAddress), weft_use_port));
        // Checked against the nonce of this link's own hello, so a reply made for another request
        // does not pass. The deadline stops only after this succeeds.
        checkRemoteVersion(hello, cn->hello_nonce);
        ev_timer_stop(EV_DEFAULT, &cn->hello_timer);
        complete(cn);
        return;
    }

    if (is_own(h.origin_ip, h.origin_port)) {
        // This node may dial itself, and then both ends of the connection are in this process. The
        // token in the hello is the address of the dialling link's record: it must equal the link
        // registered for the target, and that link must not be the accepting one.
        RemoteEntry *remote = find_remote(h.target_ip, h.target_port);
        if (remote != nullptr && remote->cn != cn &&
            reinterpret_cast<uintptr_t>(remote->cn) == hello.link_token) {
            if (!cn->hello_proved) {
                checkRemoteVersion(hello, 0);
                if (!take_fresh_request(hello, cn))
                    return;
            }
            WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] got loopback connection for %u.%u.%u.%u:%u",
                       IP_OCTETS(h.target_ip), h.target_port);
            cn->reg_ipn = h.origin_ip;
            cn->reg_port = h.origin_port;
            // No reply is sent on a loopback, so the dialling end would wait until its deadline.
            // Both timers are stopped and both ends are completed here.
            ev_timer_stop(EV_DEFAULT, &cn->hello_timer);
            ev_timer_stop(EV_DEFAULT, &remote->cn->hello_timer);
            complete(remote->cn);
            complete(cn);
            return;
        }
        handshake_failed("weftroad handshake failed",
                         psprintf("Misconfigured asymmetric cluster or protocol error: got "
                                  "\"hello\" request from %u.%u.%u.%u:%u and this is not a "
                                  "loopback.",
                                  IP_OCTETS(h.origin_ip), h.origin_port));
    }

    if (!is_own(h.target_ip, h.target_port))
        handshake_failed("weftroad handshake failed",
                         psprintf("Misconfigured asymmetric cluster or protocol error: got "
                                  "\"hello\" request for %u.%u.%u.%u:%u, expected "
                                  "%u.%u.%u.%u:%u.",
                                  IP_OCTETS(h.target_ip), h.target_port,
                                  IP_OCTETS(WeftIdentityAddress), weft_use_port));
    // Who the peer is, before anything is answered or dialled.  The proof
    // first: a stranger is refused at once and never waits for the list.
    check_real_address(hello, cn);
    // Skipped on a retry, when the proof and freshness were already settled; the address check
    // above and the catalog check below are made each time.
    if (!cn->hello_proved) {
        checkRemoteVersion(hello, 0);
        if (!take_fresh_request(hello, cn))
            return;
    }
    if (!known_peer_or_wait(hello, cn))
        return;
    // Stopped only here, so the handshake deadline also covers the time spent waiting for the disk
    // and for the node list.
    ev_timer_stop(EV_DEFAULT, &cn->hello_timer);
    // Looked up after the waits, because a link to this node may have been registered or closed
    // meanwhile. An outgoing link can be a crossing one and is handled below; a registered
    // incoming one means the node already has its link, and this second one is refused.
    RemoteEntry *remote = find_remote(h.origin_ip, h.origin_port);
    if (remote != nullptr && !remote->cn->isOutgoing)
        handshake_failed(
            "weftroad handshake failed",
            psprintf("Misconfigured asymmetric cluster or protocol error: got "
                     "\"hello\" from %u.%u.%u.%u:%u (real address is "
                     "%u.%u.%u.%u:%u), but we have registered one (real address "
                     "%u.%u.%u.%u:%u).",
                     IP_OCTETS(h.origin_ip), h.origin_port, IP_OCTETS(cn->address.sin_addr.s_addr),
                     ntohs(cn->address.sin_port), IP_OCTETS(remote->cn->address.sin_addr.s_addr),
                     ntohs(remote->cn->address.sin_port)));
    if (weft_is_primary_link(WeftIdentityAddress, static_cast<uint16_t>(weft_use_port), h.origin_ip,
                             h.origin_port, false)) {
        answer_primary(hello, cn, remote);
        return;
    }
    // The peer's link is the secondary one: it stays unanswered until the
    // peer closes it, and this node dials the primary one unless it has.
    // Its deadline runs again so it cannot stay for ever.
    ev_timer_set(&cn->hello_timer, weft_hello_timeout, 0.);
    // The link stays in C_IN_PROGRESS and is not registered, so new messages for the node are not
    // directed to it.
    ev_timer_start(EV_DEFAULT, &cn->hello_timer);
    if (remote == nullptr) {
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] create counter primary connection for %u.%u.%u.%u:%u",
                   IP_OCTETS(h.origin_ip), h.origin_port);
        // Registered at once, while still connecting, so that the next lookup finds this link and
        // does not dial a second one. When an outgoing link already exists, nothing is dialled.
        WeftConnect *counter = connectTo(h.origin_ip, h.origin_port);
        createRemote(h.origin_ip, h.origin_port, counter);
    }
}

}  // namespace

void rememberTakenHellos() {
    // The list is null until the first request arrives, and saving nothing then keeps the existing
    // file from being overwritten before it was read. A failed write raises ERROR to the caller.
    if (seen != nullptr)
        save_seen(seen);
}

void forgetTakenHello(const MpHello &hello) {
    if (seen == nullptr)
        return;
    uint64_t nonce = weft_hello_nonce(hello);
    // The nonce alone identifies the entry; an unknown one leaves the list as it is.
    for (int i = seen->count - 1; i >= 0; i--) {
        if (seen->nonces[i] != nonce)
            continue;
        // The count drops first, so count - i is the number of entries behind the removed one.
        // With 5 entries and i = 2 the count becomes 4 and entries 3 and 4 move to 2 and 3. Both
        // arrays shift alike, as a stamp and its nonce share an index.
        seen->count--;
        memmove(&seen->stamps[i], &seen->stamps[i + 1],
                sizeof(seen->stamps[0]) * (seen->count - i));
        memmove(&seen->nonces[i], &seen->nonces[i + 1],
                sizeof(seen->nonces[0]) * (seen->count - i));
        return;
    }
}

void retryWaitingHello(WeftConnect *cn) {
    MpHello hello;
    // waiting_hello is a plain char array, so the bytes are copied into a properly aligned
    // MpHello. Going straight to the handshake also passes by the checks in netDispatchMessage
    // that refuse messages while a hello waits.
    memcpy(&hello, cn->waiting_hello, sizeof(hello));
    netDispatchServiceMessage(&hello, hello.header, cn);
}

void failWaitingHello(WeftConnect *cn) {
    MpHello hello;
    memcpy(&hello, cn->waiting_hello, sizeof(hello));
    unknown_peer(hello.header);
}

// The router's own error answering a request it cannot serve.
void rejectCnMsg(const void *msg, const MpHeader &h, WeftConnect *cn, const char *detail) {
    WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] rejecting %u.%u.%u.%u:%u:%u, %s %s %s",
               IP_OCTETS(h.origin_ip), h.origin_port, h.channel_id, "no available workers", detail,
               "");
    const char *message = "no available workers";
    size_t size = weftmsg_error_size(message, detail, "");
    auto *err = static_cast<MpErrorMessage *>(palloc0(size));
    // The request's header is the base, so the answer keeps its origin and channel, by which the
    // peer finds the request it belongs to.
    memcpy(err, msg, MP_HEADER_SIZE);
    err->header.magic = MP_MAGIC;
    // For a request from the peer itself, origin and target are now the same address and port,
    // which is how netDispatchMessage on the other side tells a reply from a request.
    err->header.target_ip = cn->reg_ipn;
    err->header.target_port = cn->reg_port;
    // The request's other flags are kept. Closing and Error end the exchange, and the tracepoints
    // flag is cleared even if the request had it.
    err->header.flags = static_cast<uint16_t>(
        (h.flags | MpFlag_Reuse | MpFlag_Closing | MpFlag_Error | MpFlag_Urgent) &
        ~MpFlag_WithTracepoints);
    err->MT_TYPE = 0;
    weftmsg_fill_error_body(err, MyProcPid, WeftIdentityAddress,
                            static_cast<uint16_t>(weft_use_port),
                            MAKE_SQLSTATE('5', '3', '4', '0', '0'), message, detail, "");
    // The queue takes its own copy, so the buffer can be freed right after. Passing true counts
    // the bytes in answers_len, which pauses reading from a peer that sends requests without
    // draining the answers.
    queueOnConnect(cn, err, err->header.len, true);
    pfree(err);
}

bool netDispatchMessage(const void *msg, const MpHeader &h, WeftConnect *cn) {
    weft_state()->router_activity = RA_NETWORK_MESSAGE;
    // A peer has to stay silent between its hello and the reply, so anything that arrives during
    // either wait ends the handshake.
    if (cn->hello_waits_for_peers)
        handshake_failed("unexpected weftroad handshake",
                         "Got a message while the \"hello\" waits for its node.");
    if (cn->hello_waits_durable)
        handshake_failed("unexpected weftroad handshake",
                         "Got a message before the \"hello\" was answered.");
    // Must come before the test below, which sends whatever still carries the flow-control flag to
    // the handshake.
    if (takeFlowMessage(msg, h, cn))
        return true;
    if (cn->connectState != C_CONNECTED || (h.flags & MpFlag_FlowControl)) {
        netDispatchServiceMessage(msg, h, cn);
        return true;
    }
    // The origin names the node that opened the channel. A message whose target is that same node
    // is on its way back: origin A with target A is a reply, origin A with target B a request.
    bool reply = h.origin_ip == h.target_ip && h.origin_port == h.target_port;
    WEFT_TRACE(TRACE_ROUTING,
               "[%s%s%s] CN: Channel %u.%u.%u.%u:%u:%u, target %u.%u.%u.%u:%u, reuse %d, route "
               "%u, %s.",
               IP_OCTETS(h.origin_ip), h.origin_port, h.channel_id, IP_OCTETS(h.target_ip),
               h.target_port, (h.flags & MpFlag_Reuse) ? 1 : 0, 0u, reply ? "reply" : "request");
    if (reply)
        return netDispatchReply(msg, h, cn);
    // The link's index is part of the key, so the same channel arriving over another link does not
    // match this link's route.
    RouteKey key{h.origin_ip, h.origin_port, h.channel_id, cn->index};
    RouteEntry *route = lookupRoute(key);
    if (route == nullptr) {
        // The flag says the channel was already in use, so without a route its earlier part is
        // gone and starting a job would run a fragment. Returning true removes the message from
        // the buffer.
        if (h.flags & MpFlag_Reuse) {
            WEFT_TRACE(TRACE_ROUTING,
                       "[%s%s%s] CN: Channel %u.%u.%u.%u:%u:%u does not exist, but reuse flag is "
                       "set. Stale message, dropping",
                       IP_OCTETS(h.origin_ip), h.origin_port, h.channel_id);
            return true;
        }
        assignNewJob(msg, h, cn, key);
        return true;
    }
    // A negative id means the route has no process yet, so the message is kept with the pending
    // job.
    if (route->backend_id < 0) {
        addToPendingJob(route, msg, h, cn);
        return true;
    }
    // The one path here besides netDispatchReply that passes on a false result, which keeps the
    // message first in the buffer for another try.
    return deliverToProcess(route, msg, h, cn);
}

// Returns null when no link is registered. A link that is returned may still be in its handshake.
WeftConnect *findRemoteLink(uint32_t ip, uint16_t port) {
    RemoteEntry *entry = find_remote(ip, port);
    return entry != nullptr ? entry->cn : nullptr;
}

// With a null link, forgets the node's entry.
void registerRemoteLink(uint32_t ip, uint16_t port, WeftConnect *cn) {
    // Removing a node that has no entry does nothing, so a repeated call does no harm.
    if (cn == nullptr) {
        RemoteKey key{ip, port};
        hash_search(remote_table(), &key, HASH_REMOVE, nullptr);
        return;
    }
    // Raises an error when another link is already registered for the node; forget that entry
    // first.
    createRemote(ip, port, cn);
}

}  // namespace quillet
