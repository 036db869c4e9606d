// The read gate of a node that must not serve rows (executor_check.cpp).
#pragma once

namespace keel {

void keel_install_executor_check();

// Raises the gate's error when this session may not read on this node now.
void keel_refuse_gated_read();

}  // namespace keel
