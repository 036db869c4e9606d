// The server's programs keelctl runs, found beside keelctl itself.
#pragma once

#include <string>

#include "keelctl.hpp"

namespace keelctl {

// Path of the program in keelctl's own folder, its version checked against
// the server keelctl was built for.  Exits when missing or another version.
const std::string &find_program(const Context &ctx, const char *name);

// keelctl's own folder; empty when it cannot be found.
std::string own_directory();

}  // namespace keelctl
