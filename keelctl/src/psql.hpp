// SQL through the server's psql.
#pragma once

#include <string>

#include "keelctl.hpp"

namespace keelctl {

struct PsqlTarget {
    std::string host;  // host name or socket folder
    int port = -1;
    std::string dbname;
    bool as_replication_user = false;
};

// Runs sql with output to the terminal; 0 on success.
int keelctl_psql(const Context &ctx, const PsqlTarget &to, const std::string &sql,
                 bool table_output = false);
// Runs sql and copies its output (trailing line ends cut) into result, which
// holds at most size - 1 bytes; 0 on success.
int keelctl_psql(const Context &ctx, const PsqlTarget &to, const std::string &sql,
                 std::string &result, int size);
// Runs the statements read from standard input, so that nothing of them
// shows on a command line; 0 on success.
int keelctl_psql_stdin(const Context &ctx, const PsqlTarget &to, const std::string &script);

// "SHOW name" on the leader's keel_db; exits on failure.
std::string keelctl_show(const Context &ctx, const PsqlTarget &leader, const char *name, int size);

}  // namespace keelctl
