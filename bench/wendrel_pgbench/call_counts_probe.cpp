// Makes a known number of each counted call (test_call_counts.py holds the
// numbers), checks every result, and prints its own pid and that of a
// forked child that makes calls of its own.  Exits non-zero on any wrong
// result, so that forwarding is checked with counting on and off.

#undef _FORTIFY_SOURCE

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fortified_calls.hpp"

namespace {

// The threads make 4 * 25000 = 100000 writes in all. With the four in pipe_calls, the parent's
// "write" counter grows by 100004, so a change to any of these constants changes the expected
// counts too.
constexpr int kThreads = 4;
constexpr int kWritesPerThread = 25000;
constexpr int kChildReads = 5;

// The condition is evaluated by the caller, so errno is still the one the tested call left when it
// is printed. The first failure ends the process with status 1.
void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "probe: %s failed (errno %d)\n", what, errno);
        std::exit(1);
    }
}

// Each byte is read back before the next is written, so no read blocks and every result is exactly
// 1. That gives four writes, three plain reads and one fortified read.
void pipe_calls() {
    int p[2];
    check(pipe(p) == 0, "pipe");
    char c;
    for (int i = 0; i < 3; ++i) {
        check(write(p[1], "x", 1) == 1, "write");
        check(read(p[0], &c, 1) == 1 && c == 'x', "read");
    }
    check(write(p[1], "y", 1) == 1, "write");
    // The fortified entry is called by name, with the buffer's size as an extra argument. That
    // size must be at least the requested length, or glibc aborts the process; here both are 1.
    check(__read_chk(p[0], &c, 1, sizeof c) == 1 && c == 'y', "__read_chk");
    close(p[0]);
    close(p[1]);
}

// Every send is followed by its receive, and each byte has its own letter, so a call forwarded
// with the wrong buffer or descriptor shows up as a wrong character.
void socket_calls() {
    int sv[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair");
    char c;
    for (int i = 0; i < 2; ++i) {
        check(send(sv[0], "a", 1, 0) == 1, "send");
        check(recv(sv[1], &c, 1, 0) == 1 && c == 'a', "recv");
    }
    check(send(sv[0], "b", 1, 0) == 1, "send");
    check(__recv_chk(sv[1], &c, 1, sizeof c, 0) == 1 && c == 'b', "__recv_chk");
    check(send(sv[0], "c", 1, 0) == 1, "send");
    check(__recvfrom_chk(sv[1], &c, 1, sizeof c, 0, nullptr, nullptr) == 1 && c == 'c',
          "__recvfrom_chk");
    // A null destination is accepted because the two sockets are already connected to each other.
    check(sendto(sv[0], "d", 1, 0, nullptr, 0) == 1, "sendto");
    check(recvfrom(sv[1], &c, 1, 0, nullptr, nullptr) == 1 && c == 'd', "recvfrom");

    char out = 'e';
    iovec iov{&out, 1};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    check(sendmsg(sv[0], &message, 0) == 1, "sendmsg");
    char in = 0;
    iovec in_iov{&in, 1};
    // The header is reused for receiving: only its buffer list changes, from the sent byte to
    // `in`.
    message.msg_iov = &in_iov;
    check(recvmsg(sv[1], &message, 0) == 1 && in == 'e', "recvmsg");
    // `iov` still points at `out` and `in_iov` at `in`, so changing `out` is enough to give writev
    // and readv a new byte.
    out = 'f';
    check(writev(sv[0], &iov, 1) == 1, "writev");
    check(readv(sv[1], &in_iov, 1) == 1 && in == 'f', "readv");
    close(sv[0]);
    close(sv[1]);
}

void event_calls() {
    int e = eventfd(0, 0);
    check(e >= 0, "eventfd");
    // Without EFD_SEMAPHORE the eventfd adds its writes up: 1 + 1 is read back as 2 by a single
    // read, which also resets it to zero.
    check(eventfd_write(e, 1) == 0 && eventfd_write(e, 1) == 0, "eventfd_write");
    eventfd_t value = 0;
    check(eventfd_read(e, &value) == 0 && value == 2, "eventfd_read");

    int ep = epoll_create1(0);
    check(ep >= 0, "epoll_create1");
    epoll_event event{};
    event.events = EPOLLIN;
    check(epoll_ctl(ep, EPOLL_CTL_ADD, e, &event) == 0, "epoll_ctl");
    epoll_event ready[1];
    // The read above emptied the eventfd, so nothing is ready, and the zero timeout makes both
    // waits return 0 at once.
    check(epoll_wait(ep, ready, 1, 0) == 0, "epoll_wait");
    check(epoll_pwait(ep, ready, 1, 0, nullptr) == 0, "epoll_pwait");
    close(ep);
    close(e);
}

void poll_calls() {
    int p[2];
    check(pipe(p) == 0, "pipe");
    // The write end of an empty pipe is writable straight away, so every call below reports
    // exactly one ready descriptor without waiting.
    pollfd fds[1] = {{p[1], POLLOUT, 0}};
    timespec zero{};
    check(poll(fds, 1, 0) == 1, "poll");
    check(__poll_chk(fds, 1, 0, sizeof fds) == 1, "__poll_chk");
    check(ppoll(fds, 1, &zero, nullptr) == 1, "ppoll");
    check(__ppoll_chk(fds, 1, &zero, nullptr, sizeof fds) == 1, "__ppoll_chk");
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(p[1], &writable);
    timeval no_wait{};
    // select takes the highest descriptor plus one, not a number of descriptors.
    check(select(p[1] + 1, nullptr, &writable, nullptr, &no_wait) == 1, "select");
    close(p[0]);
    close(p[1]);
}

void connection_calls() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: nothing left on disk.
    int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                               "crv-call-counts-probe-%d", static_cast<int>(getpid()));
    // For an abstract name the length decides where the name ends, so it covers the leading NUL
    // and the text but no final NUL. With pid 4242 the text has 26 characters and the size is 2 +
    // 1 + 26 = 29.
    socklen_t size = offsetof(sockaddr_un, sun_path) + 1 + length;
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    check(listener >= 0, "socket");
    check(bind(listener, reinterpret_cast<sockaddr *>(&address), size) == 0, "bind");
    // Both connects run before either accept on this one thread, so the backlog must have room for
    // two pending connections.
    check(listen(listener, 2) == 0, "listen");
    int first = socket(AF_UNIX, SOCK_STREAM, 0);
    int second = socket(AF_UNIX, SOCK_STREAM, 0);
    check(connect(first, reinterpret_cast<sockaddr *>(&address), size) == 0, "connect");
    check(connect(second, reinterpret_cast<sockaddr *>(&address), size) == 0, "connect");
    int a = accept(listener, nullptr, nullptr);
    int b = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    check(a >= 0, "accept");
    check(b >= 0, "accept4");
    for (int fd : {listener, first, second, a, b})
        close(fd);
}

void other_calls() {
    for (int i = 0; i < 3; ++i)
        check(sched_yield() == 0, "sched_yield");
    int word = 0;
    // Nobody waits on `word`, so the wake finds no thread and returns 0. This goes to the futex
    // counter, the getpid call below to the one for other system calls.
    check(syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) == 0,
          "syscall(futex)");
    check(syscall(SYS_getpid) == getpid(), "syscall(getpid)");
}

// Threads counting the same call at once: no count may be lost.
void threaded_writes() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    check(null >= 0, "open /dev/null");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([null] {
            for (int i = 0; i < kWritesPerThread; ++i)
                check(write(null, "z", 1) == 1, "write /dev/null");
        });
    // All threads must be done before the descriptor they share is closed.
    for (auto &thread : threads)
        thread.join();
    close(null);
}

// Runs after the writer threads have been joined. The child's five reads belong in its own counts
// file, so they must not appear in the parent's.
pid_t forked_child() {
    pid_t child = fork();
    check(child >= 0, "fork");
    if (child == 0) {
        int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
        char c;
        for (int i = 0; i < kChildReads; ++i)
            if (read(zero, &c, 1) != 1)
                _exit(1);
        // _exit skips the exit handlers and the flushing of stdio buffers the child inherited from
        // the parent.
        _exit(0);
    }
    int status = 0;
    // Waiting here also means the child's counts are final by the time its pid is printed.
    check(waitpid(child, &status, 0) == child, "waitpid");
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child's reads");
    return child;
}

}  // namespace

int main() {
    // The first counted call of the process makes its file: a failing call
    // must still leave its own errno.
    char c;
    // Cleared first so that an EBADF seen afterwards can only come from this read. The failed call
    // is counted as well, which brings the parent's plain reads to 1 + 3 = 4.
    errno = 0;
    check(read(-1, &c, 1) == -1 && errno == EBADF, "read(-1) leaving EBADF");
    pipe_calls();
    socket_calls();
    event_calls();
    poll_calls();
    connection_calls();
    other_calls();
    threaded_writes();
    pid_t child = forked_child();
    std::printf("parent=%d child=%d\n", static_cast<int>(getpid()), static_cast<int>(child));
    return 0;
}
