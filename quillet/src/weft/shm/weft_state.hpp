// The transport's fixed block in the server's main shared memory: per
// process number, the four latches and the two queue segments through which
// that process talks to the router, and the router's ready flag and activity.
#pragma once

#include <atomic>
#include <cstdint>

#include "weft/shm/efd_latch.hpp"

struct LWLock;

namespace quillet {

// The server's bound on process numbers (2^18 - 1 slots, numbers 0..262142),
// independent of the configured number of backends.
inline constexpr int32_t WEFT_NUM_SLOTS = 262143;
inline constexpr int32_t WEFT_MAX_PROC_NUMBER = WEFT_NUM_SLOTS - 1;

struct WeftBackendSlot {
    efd_latch latches[4];
    uint32_t in_queue_handle;   // the owner writes, the router reads; 0 = none yet
    uint32_t out_queue_handle;  // the router writes, the owner reads; 0 = none yet
};

// Transport addresses of the replication groups' servers in the catalog: the
// only nodes whose hello the router accepts.
inline constexpr int32_t WEFT_MAX_KNOWN_PEERS = 1024;
struct WeftPeer {
    uint32_t ip;  // network order
    uint16_t port;
};

struct WeftState {
    LWLock *lock;
    std::atomic<uint32_t> next_channel_id;
    WeftBackendSlot slots[WEFT_NUM_SLOTS];
    volatile uint32_t router_ready;
    volatile uint32_t router_activity;
    // Written under `lock` by the router's catalog reader.
    int32_t known_peer_count;  // -1 until read once
    WeftPeer known_peers[WEFT_MAX_KNOWN_PEERS];
};

// Router activity codes (weft_get_state shows their texts).
enum RouterActivity : uint32_t {
    RA_INIT = 0,
    RA_IDLE = 1,
    RA_SENDING_HELLO = 2,
    RA_HELLO = 3,
    RA_ACCEPTING = 4,
    RA_CONNECTING = 5,
    RA_NETWORK_MESSAGE = 6,
    RA_SIGHUP = 7,
    RA_NOTIFY = 8,
    RA_IO_EVENTS = 9,
    RA_WEFTINFO = 10,
    RA_QUEUE_MESSAGE = 11,
    RA_WRITING_TO_BACKEND = 12,
    RA_FDS_REQUEST = 13,
    RA_TERMINATING = 14,
};

// The block of this process: attached on first use, so a module that links
// the transport's code on its own finds the block made at server start.
WeftState *weft_state();
const char *weft_activity_text(uint32_t code);
uint32_t weft_next_channel_id();

}  // namespace quillet
