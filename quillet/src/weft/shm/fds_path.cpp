// Names of the descriptor hand-over socket (see fds_path.hpp).
#include "weft/shm/fds_path.hpp"

#include <cstdio>

namespace quillet {

namespace {

// The address field also holds the terminating NUL, so at most 107 characters are kept.
std::string cut(std::string path) {
    if (path.size() > FDS_PATH_SIZE - 1)
        path.resize(FDS_PATH_SIZE - 1);
    return path;
}

}  // namespace

FdsPaths fds_paths(const char *socket_dirs, const char *tmpdir, int postmaster_pid) {
    std::string base;
    if (socket_dirs != nullptr && socket_dirs[0] != '\0')
        base = socket_dirs;
    else if (tmpdir != nullptr)
        base = tmpdir;
    else
        base = "/tmp";
    char name[64];
    std::snprintf(name, sizeof(name), "/.weftroad-fds-%d", postmaster_pid);
    // With base /tmp and pid 42 the directory is /tmp/.weftroad-fds-42.d, and the socket inside it
    // repeats the name: /tmp/.weftroad-fds-42.d/.weftroad-fds-42.sock.
    std::string directory = base + name + ".d";
    return {cut(directory), cut(directory + name + ".sock")};
}

}  // namespace quillet
