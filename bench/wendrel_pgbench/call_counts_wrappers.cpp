// The counted libc wrappers: each counts its call in the calling process
// and forwards to the next definition (libc's).  Preloaded into a pooler
// (LD_PRELOAD), these see the calls the pooler and its libraries (libev,
// libevent) make through libc's entry points; calls libc makes inside itself
// (pthread's futex waits, eventfd_write's own write) are not seen, so
// eventfd_write and eventfd_read are counted as calls of their own.

// The fortified variants are defined here, not taken from the headers.
#undef _FORTIFY_SOURCE

#include "call_counts.hpp"

#include <cstdarg>
#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "fortified_calls.hpp"

// Keeps the wrappers in the library's dynamic symbol table even when it is built with hidden
// visibility; without that the dynamic linker could not bind a program's calls to them.
#define CRV_EXPORT __attribute__((visibility("default")))

using crv_call_counts::count;
namespace cc = crv_call_counts;

namespace {

// libc's definition of `name`, looked up once per wrapper.
template <typename Function>
Function *next(const char *name) noexcept {
    // RTLD_NEXT starts the search after this library. An ordinary look-up could find the wrapper
    // itself, which would then call itself without end.
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// The pattern all the wrappers follow: the static pointer is resolved on the first call,
// thread-safely, so it works even if another library's constructor calls in early. Counting comes
// before forwarding, so a call that blocks is counted when it starts, a failed one is counted too,
// and errno on return is the one libc left.
CRV_EXPORT ssize_t read(int fd, void *buf, size_t n) {
    static auto *real = next<decltype(::read)>("read");
    // The first count in a process creates the counts file through open, ftruncate, mmap and
    // close. None of these may get a counting wrapper here: it would enter the file's creation
    // again before the mapping is stored, and recurse.
    count(cc::kRead);
    return real(fd, buf, n);
}

// Forwards to libc's own fortified entry with `buflen` intact, so the overflow check stays with
// libc. The call has a counter apart from plain read; a total of reads must add both.
CRV_EXPORT ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
    static auto *real = next<decltype(::__read_chk)>("__read_chk");
    count(cc::kReadChk);
    return real(fd, buf, n, buflen);
}

CRV_EXPORT ssize_t recv(int fd, void *buf, size_t n, int flags) {
    static auto *real = next<decltype(::recv)>("recv");
    count(cc::kRecv);
    return real(fd, buf, n, flags);
}

CRV_EXPORT ssize_t __recv_chk(int fd, void *buf, size_t n, size_t buflen, int flags) {
    static auto *real = next<decltype(::__recv_chk)>("__recv_chk");
    count(cc::kRecvChk);
    return real(fd, buf, n, buflen, flags);
}

// `addr` and `addr_len` may both be null, as the probe passes them; they are handed on untouched.
CRV_EXPORT ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *addr,
                            socklen_t *addr_len) {
    static auto *real = next<decltype(::recvfrom)>("recvfrom");
    count(cc::kRecvfrom);
    return real(fd, buf, n, flags, addr, addr_len);
}

CRV_EXPORT ssize_t __recvfrom_chk(int fd, void *buf, size_t n, size_t buflen, int flags,
                                  struct sockaddr *addr, socklen_t *addr_len) {
    static auto *real = next<decltype(::__recvfrom_chk)>("__recvfrom_chk");
    count(cc::kRecvfromChk);
    return real(fd, buf, n, buflen, flags, addr, addr_len);
}

// One call is one count, however many buffers the message lists or bytes arrive.
CRV_EXPORT ssize_t recvmsg(int fd, struct msghdr *message, int flags) {
    static auto *real = next<decltype(::recvmsg)>("recvmsg");
    count(cc::kRecvmsg);
    return real(fd, message, flags);
}

CRV_EXPORT ssize_t readv(int fd, const struct iovec *iov, int iovcnt) {
    static auto *real = next<decltype(::readv)>("readv");
    count(cc::kReadv);
    return real(fd, iov, iovcnt);
}

CRV_EXPORT int eventfd_read(int fd, eventfd_t *value) {
    static auto *real = next<decltype(::eventfd_read)>("eventfd_read");
    count(cc::kEventfdRead);
    return real(fd, value);
}

// Counts calls, not bytes: a short write that the caller finishes with a second call counts twice.
// The counter is number 9 in the enum, so it lives at 1024 + 64 * 9 = 1600 in the file.
CRV_EXPORT ssize_t write(int fd, const void *buf, size_t n) {
    static auto *real = next<decltype(::write)>("write");
    count(cc::kWrite);
    return real(fd, buf, n);
}

CRV_EXPORT ssize_t send(int fd, const void *buf, size_t n, int flags) {
    static auto *real = next<decltype(::send)>("send");
    count(cc::kSend);
    return real(fd, buf, n, flags);
}

CRV_EXPORT ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *addr,
                          socklen_t addr_len) {
    static auto *real = next<decltype(::sendto)>("sendto");
    count(cc::kSendto);
    return real(fd, buf, n, flags, addr, addr_len);
}

CRV_EXPORT ssize_t sendmsg(int fd, const struct msghdr *message, int flags) {
    static auto *real = next<decltype(::sendmsg)>("sendmsg");
    count(cc::kSendmsg);
    return real(fd, message, flags);
}

CRV_EXPORT ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
    static auto *real = next<decltype(::writev)>("writev");
    count(cc::kWritev);
    return real(fd, iov, iovcnt);
}

// One call adds one here and nothing to the write counter, so the probe's two calls show up as 2.
CRV_EXPORT int eventfd_write(int fd, eventfd_t value) {
    static auto *real = next<decltype(::eventfd_write)>("eventfd_write");
    count(cc::kEventfdWrite);
    return real(fd, value);
}

// Counts waits, not events: a wake-up that delivers many events adds one, and so does a timeout
// that delivers none.
CRV_EXPORT int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout) {
    static auto *real = next<decltype(::epoll_wait)>("epoll_wait");
    count(cc::kEpollWait);
    return real(epfd, events, maxevents, timeout);
}

CRV_EXPORT int epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout,
                           const sigset_t *sigmask) {
    static auto *real = next<decltype(::epoll_pwait)>("epoll_pwait");
    count(cc::kEpollPwait);
    return real(epfd, events, maxevents, timeout, sigmask);
}

// noexcept repeats glibc's own declaration of this function; a definition without it would
// conflict with the header. The blocking calls above are declared without it, since they are
// cancellation points.
CRV_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) noexcept {
    static auto *real = next<decltype(::epoll_ctl)>("epoll_ctl");
    count(cc::kEpollCtl);
    return real(epfd, op, fd, event);
}

CRV_EXPORT int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
    static auto *real = next<decltype(::poll)>("poll");
    count(cc::kPoll);
    return real(fds, nfds, timeout);
}

// `fdslen` is the size of the array in bytes, not in entries: the probe passes sizeof fds for its
// single pollfd.
CRV_EXPORT int __poll_chk(struct pollfd *fds, nfds_t nfds, int timeout, size_t fdslen) {
    static auto *real = next<decltype(::__poll_chk)>("__poll_chk");
    count(cc::kPollChk);
    return real(fds, nfds, timeout, fdslen);
}

CRV_EXPORT int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                     const sigset_t *sigmask) {
    static auto *real = next<decltype(::ppoll)>("ppoll");
    count(cc::kPpoll);
    return real(fds, nfds, timeout, sigmask);
}

CRV_EXPORT int __ppoll_chk(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                           const sigset_t *sigmask, size_t fdslen) {
    static auto *real = next<decltype(::__ppoll_chk)>("__ppoll_chk");
    count(cc::kPpollChk);
    return real(fds, nfds, timeout, sigmask, fdslen);
}

// The real call overwrites the sets, and on Linux the timeout too, in the caller's own objects, so
// the pointers must go through as they are rather than as copies.
CRV_EXPORT int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                      struct timeval *timeout) {
    static auto *real = next<decltype(::select)>("select");
    count(cc::kSelect);
    return real(nfds, readfds, writefds, exceptfds, timeout);
}

// An accept that finds no pending connection on a non-blocking socket is counted like one that
// succeeds.
CRV_EXPORT int accept(int fd, struct sockaddr *addr, socklen_t *addr_len) {
    static auto *real = next<decltype(::accept)>("accept");
    count(cc::kAccept);
    return real(fd, addr, addr_len);
}

CRV_EXPORT int accept4(int fd, struct sockaddr *addr, socklen_t *addr_len, int flags) {
    static auto *real = next<decltype(::accept4)>("accept4");
    count(cc::kAccept4);
    return real(fd, addr, addr_len, flags);
}

// On a non-blocking socket the usual -1 with EINPROGRESS reaches the caller unchanged and counts
// as one connect.
CRV_EXPORT int connect(int fd, const struct sockaddr *addr, socklen_t addr_len) {
    static auto *real = next<decltype(::connect)>("connect");
    count(cc::kConnect);
    return real(fd, addr, addr_len);
}

CRV_EXPORT int sched_yield() noexcept {
    static auto *real = next<decltype(::sched_yield)>("sched_yield");
    count(cc::kSchedYield);
    return real();
}

// syscall() is variadic: six arguments are taken whatever the call passed
// (the kernel's most) and all six forwarded; the ones the call did not pass
// are ignored by the kernel for that call.  Counted for the pooler's own
// futex waits and wakes, which pthread's and glibc's are not.
CRV_EXPORT long syscall(long number, ...) noexcept {
    using Forward = long(long, long, long, long, long, long, long);
    // The type is spelled out, the call number plus six longs, because the wrapper passes a fixed
    // list where the header declares a variadic function.
    static auto *real = next<Forward>("syscall");
    va_list ap;
    va_start(ap, number);
    long a[6];
    // The order matters: each va_arg takes the next argument, so a[0] is the first one after
    // `number`.
    for (long &arg : a)
        arg = va_arg(ap, long);
    va_end(ap);
    // Every futex operation, wait or wake, goes to one counter; any other number, such as the
    // probe's SYS_getpid, goes to the last slot, at 1024 + 64 * 28 = 2816.
    count(number == SYS_futex ? cc::kSyscallFutex : cc::kSyscallOther);
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
