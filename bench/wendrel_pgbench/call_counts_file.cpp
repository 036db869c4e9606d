// The per-process counts file: made on a process's first counted call and
// again in a forked child, which must not count into its parent's file.

#include "call_counts.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace crv_call_counts {
namespace {

// Stands for "this process does not count" in `mapped`.
char off_marker;
char *const kOff = &off_marker;

// Null until the process's first counted call.
std::atomic<char *> mapped{nullptr};

void write_header(char *base) {
    std::size_t used = std::snprintf(
        base, kHeaderBytes, "crv-call-counts 1 offset=%zu stride=%zu\n", kHeaderBytes, kStride);
    for (unsigned i = 0; i < kCallKinds && used < kHeaderBytes; ++i)
        used += std::snprintf(base + used, kHeaderBytes - used, "%s%c", kCallNames[i],
                              i + 1 < kCallKinds ? ' ' : '\n');
}

// Maps CRV_CALL_COUNTS_DIR/<pid>.  Two threads may both get here first:
// both map the same file and the one that loses the exchange unmaps its
// view.  Only calls that are not counted are made here, and errno is kept,
// as the caller's call comes after.
char *make() noexcept {
    int saved_errno = errno;
    char *made = kOff;
    const char *dir = std::getenv("CRV_CALL_COUNTS_DIR");
    char path[4096];
    if (dir && *dir &&
        std::snprintf(path, sizeof path, "%s/%d", dir, static_cast<int>(getpid())) <
            static_cast<int>(sizeof path)) {
        // Not truncated: a file left by an earlier process of the same pid
        // only adds a constant, and the benchmark reads differences.
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            void *view = MAP_FAILED;
            if (ftruncate(fd, kFileBytes) == 0)
                view = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            if (view != MAP_FAILED) {
                made = static_cast<char *>(view);
                write_header(made);
            }
        }
    }
    char *expected = nullptr;
    if (!mapped.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        if (made != kOff)
            munmap(made, kFileBytes);
        made = expected;
    }
    errno = saved_errno;
    return made;
}

// The child of fork() starts again with a file of its own on its first
// counted call (glibc runs this in the child before fork() returns).
void after_fork_in_child() {
    char *base = mapped.load(std::memory_order_relaxed);
    if (base && base != kOff)
        munmap(base, kFileBytes);
    mapped.store(nullptr, std::memory_order_relaxed);
}

__attribute__((constructor)) void watch_forks() {
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
}

}  // namespace

char *counts_base() noexcept {
    char *base = mapped.load(std::memory_order_acquire);
    if (!base)
        base = make();
    return base == kOff ? nullptr : base;
}

}  // namespace crv_call_counts
