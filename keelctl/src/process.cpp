// Starts a program with fork/exec, feeds its standard input and collects or
// logs its output.
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace keelctl {

namespace {

// Runs one child program and reports how it ended. run_program opens the pipes and the log its
// request asks for, forks, feeds standard input to the end, drains the captured output and then
// waits for the exit status; a failed run with a log also gets the piece log_tail cuts from it.
// report_failed_run turns that result into a message. Pipes and log are opened close-on-exec, so
// the new program keeps just the copies dup2 made of them. Unused pipe ends stay at -1, which
// close_pair skips.
void close_pair(int fds[2]) {
    for (int i = 0; i < 2; i++)
        if (fds[i] >= 0)
            close(fds[i]);
}

// Writes the whole text; a program that stops reading early ends the feed.
void feed(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        // A write may take part of the text, so the next one starts at `done`.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// What a run appended to its log from `start` on: its last 4 kB.
std::string log_tail(const std::string &path, off_t start) {
    constexpr off_t kShown = 4096;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st{};
    std::string text;
    if (fstat(fd, &st) == 0 && st.st_size > start) {
        // With start 1000 and size 10000 this is max(1000, 5904), the last 4096 bytes; with size
        // 3000 it is max(1000, -1096), so the text of earlier runs stays out.
        off_t from = std::max(start, st.st_size - kShown);
        text.resize(static_cast<size_t>(st.st_size - from));
        ssize_t n = pread(fd, text.data(), text.size(), from);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    return text;
}

}  // namespace

RunResult run_program(const ProgramRun &run) {
    RunResult result;
    int out_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    int log_fd = -1;
    // Each early return hands back the initial status of -1, which callers see as a failed run.
    if (run.capture && pipe2(out_pipe, O_CLOEXEC) != 0)
        return result;
    if (run.input && pipe2(in_pipe, O_CLOEXEC) != 0) {
        close_pair(out_pipe);
        return result;
    }
    if (!run.log_path.empty()) {
        log_fd = open(run.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log_fd < 0) {
            fprintf(stderr, "could not open file \"%s\" for writing: '%s'\n", run.log_path.c_str(),
                    strerror(errno));
            close_pair(out_pipe);
            close_pair(in_pipe);
            return result;
        }
    }
    // The log may hold earlier runs; its end is noted before the child can write to it.
    const off_t log_start = log_fd >= 0 ? lseek(log_fd, 0, SEEK_END) : 0;
    std::vector<char *> argv;
    // The pointers borrow the strings of run.args, which must stay unchanged until execv.
    for (const std::string &a : run.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // Text still buffered here would otherwise appear after the child's own output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (run.input)
            dup2(in_pipe[0], STDIN_FILENO);
        else {
            // Without input the child reads end of file instead of taking what is typed at the
            // terminal.
            int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd >= 0)
                dup2(null_fd, STDIN_FILENO);
        }
        // Capture wins over the log for standard output; standard error still goes to the log if
        // there is one.
        if (run.capture)
            dup2(out_pipe[1], STDOUT_FILENO);
        else if (log_fd >= 0)
            dup2(log_fd, STDOUT_FILENO);
        if (log_fd >= 0)
            dup2(log_fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        fprintf(stderr, "could not execute \"%s\": %s\n", argv[0], strerror(errno));
        // _exit skips the atexit handlers and buffers copied from the parent, which belong to the
        // parent alone.
        _exit(127);
    }
    if (log_fd >= 0)
        close(log_fd);
    if (pid < 0) {
        close_pair(out_pipe);
        close_pair(in_pipe);
        return result;
    }
    if (run.input) {
        // With this copy open, a write after the child's end would not fail with EPIPE and could
        // block on a full pipe.
        close(in_pipe[0]);
        // A program that ends without reading all of it must not kill us.
        struct sigaction ignore = {}, old = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old);
        feed(in_pipe[1], *run.input);
        // The child sees end of file on its input once this end is closed.
        close(in_pipe[1]);
        sigaction(SIGPIPE, &old, nullptr);
    }
    if (run.capture) {
        // read() returns 0 when no write end is left open, so the parent's own copy has to go
        // first.
        close(out_pipe[1]);
        char buf[4096];
        for (;;) {
            ssize_t n = read(out_pipe[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // The loop ends but the child is still waited for below, so it does not remain a
                // zombie.
                result.read_errno = errno;
                break;
            }
            if (n == 0)
                break;
            result.output.append(buf, static_cast<size_t>(n));
        }
        close(out_pipe[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (result.status != 0 && !run.log_path.empty())
        result.logged = log_tail(run.log_path, log_start);
    return result;
}

void report_failed_run(const char *progname, const ProgramRun &run, const RunResult &result) {
    std::string name = run.args.empty() ? "program" : run.args[0];
    // "/usr/bin/psql" gives "psql"; without a slash rfind returns npos, and npos + 1 wraps to 0,
    // which keeps the whole name.
    name = name.substr(name.rfind('/') + 1);
    char cwd[4096];
    std::string log = run.log_path;
    if (!log.empty() && log[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr)
        log = std::string(cwd) + "/" + log;
    fprintf(stderr, "%s: %s failed (exit code %d)", progname, name.c_str(), result.status);
    if (log.empty()) {
        fprintf(stderr, "\n");
        return;
    }
    fprintf(stderr, "; its output, also in %s:\n%s", log.c_str(), result.logged.c_str());
    if (!result.logged.empty() && result.logged.back() != '\n')
        fprintf(stderr, "\n");
}

void append_split(std::vector<std::string> &args, const std::string &text) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            i++;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            i++;
        // Blanks at the end leave an empty stretch, which is not added: " a  b " gives "a" and
        // "b". Quotes have no special meaning here.
        if (i > start)
            args.push_back(text.substr(start, i - start));
    }
}

std::string command_line(const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &a : args) {
        if (!line.empty())
            line += ' ';
        line += a;
    }
    return line;
}

}  // namespace keelctl
