// Who may change the cluster from SQL.
#pragma once

namespace keel {

inline constexpr const char *kClusterManagementRole = "keel_cluster_management_role";

// Superusers and members of the cluster management role; anyone else gets
// an insufficient-privilege error.
void keel_require_cluster_manager();

}  // namespace keel
