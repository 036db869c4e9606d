// Per-process counts of the libc calls a pooler makes for its clients, kept
// in a small file per process so that the benchmark can read a running
// pooler's counts from outside (the library is preloaded; see
// call_counts_wrappers.cpp).
//
// File layout (CRV_CALL_COUNTS_DIR/<pid>): a text header of kHeaderBytes,
// NUL-padded, of two lines: "crv-call-counts 1 offset=<o> stride=<s>" and the
// counters' names separated by blanks; then one unsigned 64-bit counter per
// name, in that order, at offset o + i * s (each on a cache line of its own,
// so that threads counting different calls do not share one).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace crv_call_counts {

enum Call : unsigned {
    kRead,
    kReadChk,
    kRecv,
    kRecvChk,
    kRecvfrom,
    kRecvfromChk,
    kRecvmsg,
    kReadv,
    kEventfdRead,
    kWrite,
    kSend,
    kSendto,
    kSendmsg,
    kWritev,
    kEventfdWrite,
    kEpollWait,
    kEpollPwait,
    kEpollCtl,
    kPoll,
    kPollChk,
    kPpoll,
    kPpollChk,
    kSelect,
    kAccept,
    kAccept4,
    kConnect,
    kSchedYield,
    kSyscallFutex,
    kSyscallOther,
    kCallKinds
};

// The names the file gives the counters; the fortified variants (_chk) are
// what callers built with _FORTIFY_SOURCE call instead of the plain ones.
inline constexpr const char *kCallNames[kCallKinds] = {
    "read",    "__read_chk", "recv",          "__recv_chk",     "recvfrom",      "__recvfrom_chk",
    "recvmsg", "readv",      "eventfd_read",  "write",          "send",          "sendto",
    "sendmsg", "writev",     "eventfd_write", "epoll_wait",     "epoll_pwait",   "epoll_ctl",
    "poll",    "__poll_chk", "ppoll",         "__ppoll_chk",    "select",        "accept",
    "accept4", "connect",    "sched_yield",   "syscall(futex)", "syscall(other)"};

inline constexpr std::size_t kHeaderBytes = 1024;
inline constexpr std::size_t kStride = 64;
inline constexpr std::size_t kFileBytes = 4096;
static_assert(kHeaderBytes + kStride * kCallKinds <= kFileBytes);

// The calling process's mapped file, or null when this process does not
// count (no CRV_CALL_COUNTS_DIR, or its file could not be made).  Made on
// the first call in a process, and again in a forked child.
char *counts_base() noexcept;

inline void count(Call call) noexcept {
    if (char *base = counts_base()) {
        auto *slot = reinterpret_cast<std::uint64_t *>(base + kHeaderBytes + kStride * call);
        std::atomic_ref<std::uint64_t>(*slot).fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace crv_call_counts
