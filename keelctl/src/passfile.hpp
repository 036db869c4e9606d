// The password file read as libpq reads it, so that the password init gives
// keel_replication_user is the one libpq sends at every later login.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keelctl {

// A login as libpq looks it up: host, port, database and user.
struct PassfileKey {
    std::string host, port, dbname, user;
};

// The password of the first line whose first four fields match the key:
// each field is "*" (anything) or the value itself, "\:" and "\\" standing
// for ":" and "\".  Lines starting with "#" are comments.
std::optional<std::string> passfile_lookup(std::string_view text, const PassfileKey &key);

}  // namespace keelctl
