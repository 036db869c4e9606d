// The password of keel_replication_user, read once for init and wiped from
// memory on every way out of the program.
#pragma once

#include <string>

#include "keelctl.hpp"

namespace keelctl {

// From the password file (the line libpq would use to log in to keel_db on
// this node's host and `port`), else asked for twice without echo.  Exits
// on an empty or mistyped password.
std::string &read_password(const Context &ctx, const std::string &port);
void wipe(std::string &secret);
// After a failed login as keel_replication_user: where its password was
// looked for, since libpq itself says only "no password supplied".
void note_password_file(const Context &ctx);
void wipe_password();

}  // namespace keelctl
