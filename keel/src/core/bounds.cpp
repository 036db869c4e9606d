/*
 * Derives a setting's inclusive range from the node count and the heartbeat settings in force, so
 * that an accepted period times max lost stays within kMaxLossDetectionMs.
 */
#include "core/bounds.hpp"

#include <algorithm>

namespace keel {

KeelBound keel_setting_bound(KeelSetting setting, const KeelBoundsContext &ctx) {
    // A node always counts itself, configured or not.
    const int32_t nodes = std::max(ctx.node_count, 1);
    // At least 1, since both values divide below.
    const int32_t period = std::max(ctx.hb_send_period, 1);
    const int32_t lost = std::max(ctx.hb_max_lost, 1);
    switch (setting) {
    case KeelSetting::kNquorum:
    case KeelSetting::kMinnodes: return {1, nodes};
    case KeelSetting::kHbSendPeriod:
        // With 100 lost heartbeats allowed, the period may reach 600000 / 100 = 6000 ms.
        return {500, std::min(kMaxHeartbeatSendPeriodMs, kMaxLossDetectionMs / lost)};
    case KeelSetting::kHbMaxLost: return {3, kMaxLossDetectionMs / period};
    case KeelSetting::kNoWalOnFollower: return {5000, kMaxLossDetectionMs};
    case KeelSetting::kSyncStandbysMin: return {0, nodes - 1};
    case KeelSetting::kSyncStandbysCount: return {1, std::max(nodes - 1, 1)};
    }
    // An empty range, which no value satisfies.
    return {0, -1};
}

}  // namespace keel
