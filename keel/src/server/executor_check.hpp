// The executor-start check that refuses queries a node must not serve.
#pragma once

namespace keel {

void keel_install_executor_check();

}  // namespace keel
