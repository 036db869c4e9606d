// keel_pg_restart: restarts a keel node's server from outside it.  The keel
// worker cannot restart the server it runs in, so it starts this program in a
// session of its own and is ended by the stop.
//
//   keel_pg_restart restart DATADIR BINDIR   fast stop, start
//   keel_pg_restart demote DATADIR BINDIR    fast stop, standby.signal, start
//
// BINDIR is the folder of the server's programs, where pg_ctl is.  The
// server started again writes to this program's standard error, which is the
// one the stopped server had.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kProgram = "keel_pg_restart";
constexpr const char *kWaitSeconds = "300";

// Runs a program with these arguments (no shell) and returns its exit code,
// or -1 when it could not run or ended by a signal.
int run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "%s: could not fork: %s\n", kProgram, strerror(errno));
        return -1;
    }
    if (pid == 0) {
        execv(argv[0], argv.data());
        fprintf(stderr, "%s: could not run \"%s\": %s\n", kProgram, argv[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_standby_signal(const std::string &datadir) {
    std::string path = datadir + "/standby.signal";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || fsync(fd) != 0) {
        fprintf(stderr, "%s: could not create \"%s\": %s\n", kProgram, path.c_str(),
                strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "restart") != 0 && strcmp(argv[1], "demote") != 0) ||
        argv[2][0] != '/' || argv[3][0] != '/') {
        fprintf(stderr, "usage: %s restart|demote DATADIR BINDIR (absolute paths)\n", kProgram);
        return 2;
    }
    const bool demote = strcmp(argv[1], "demote") == 0;
    const std::string datadir = argv[2];
    const std::string pg_ctl = std::string(argv[3]) + "/pg_ctl";

    fprintf(stderr, "%s: %s of the server in \"%s\"\n", kProgram, argv[1], datadir.c_str());
    int rc = run({pg_ctl, "-D", datadir, "-m", "fast", "-w", "-t", kWaitSeconds, "stop"});
    // pg_ctl status answers 3 when no server runs.
    if (rc != 0 && run({pg_ctl, "-D", datadir, "status"}) != 3) {
        fprintf(stderr, "%s: the server did not stop; nothing changed\n", kProgram);
        return 1;
    }
    if (demote && !write_standby_signal(datadir))
        return 1;
    rc = run({pg_ctl, "-D", datadir, "-w", "-t", kWaitSeconds, "start"});
    if (rc != 0) {
        fprintf(stderr, "%s: pg_ctl start ended with code %d\n", kProgram, rc);
        return 1;
    }
    return 0;
}
