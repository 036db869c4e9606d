// Limits of the cluster-wide settings: values outside them would stop the
// cluster (a quorum no election can reach, a worker that sleeps for weeks),
// so the SQL functions refuse them and a node ignores them in a peer's
// heartbeat.
#pragma once

#include <cstdint>

namespace keel {

// The worker serves management requests once per heartbeat period, and a
// caller gives up after 30 s: the period stays well below that.
inline constexpr int32_t kMaxHeartbeatSendPeriodMs = 10000;
// The longest silence after which a node counts as lost (period x max
// lost), and the longest time without WAL a follower may show.
inline constexpr int32_t kMaxLossDetectionMs = 600000;

enum class KeelSetting {
    kNquorum,
    kMinnodes,
    kHbSendPeriod,
    kHbMaxLost,
    kNoWalOnFollower,
    kSyncStandbysMin,
    kSyncStandbysCount
};

// What the bounds depend on: the configured node count and the heartbeat
// settings in force.
struct KeelBoundsContext {
    int32_t node_count;
    int32_t hb_send_period;
    int32_t hb_max_lost;
};

struct KeelBound {
    int32_t min;
    int32_t max;
};

// The values this setting may take now.  The lower bounds are those the
// setting has always had; the upper ones follow from the context.
KeelBound keel_setting_bound(KeelSetting setting, const KeelBoundsContext &ctx);

inline bool keel_setting_in_bounds(KeelSetting setting, int32_t value,
                                   const KeelBoundsContext &ctx) {
    KeelBound b = keel_setting_bound(setting, ctx);
    return value >= b.min && value <= b.max;
}

}  // namespace keel
