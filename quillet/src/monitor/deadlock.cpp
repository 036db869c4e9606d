// The "deadlock detector" monitor task.
#include "monitor/monitor.hpp"

namespace quillet {

void DeadlockMonitorRegister() {}
void MonitorDeadlockDetector() {}

}  // namespace quillet
