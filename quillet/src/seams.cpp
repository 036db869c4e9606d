// Empty bodies of the points listed in seams.hpp.  A subsystem built on the
// sharding core replaces its entries here with calls into its own files.
#include "seams.hpp"

namespace quillet {

void InstallRiFkeyActionHook() {}

}  // namespace quillet
