// Where the router's descriptor hand-over socket lives.  Router and backends
// compute the same names from the same setting and environment, so they meet
// without any other agreement.
#pragma once

#include <cstddef>
#include <string>

namespace quillet {

// The size of a UNIX socket address path.
inline constexpr size_t FDS_PATH_SIZE = 108;

struct FdsPaths {
    std::string directory;  // private to the server's user: only it may enter
    std::string socket;
};

// socket_dirs is the whole unix_socket_directories value, taken as one
// directory name (a comma-separated list names no directory, and binding
// then fails plainly); empty or null falls back to tmpdir, then "/tmp".
// Paths longer than a socket address allows are cut to fit.
FdsPaths fds_paths(const char *socket_dirs, const char *tmpdir, int postmaster_pid);

}  // namespace quillet
