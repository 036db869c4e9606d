// Appending audit records to the logger worker's file with plain system
// calls: a buffered stream hides which write failed and how much of a
// record reached the file, and the worker must know both.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "log_file.hpp"

namespace crvaudit {

namespace {

// Whether the file's last byte ends a line (an empty file does).
bool ends_with_line_feed(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0 || st.st_size == 0)
        return true;
    char last;
    return pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

}  // namespace

bool log_file_open(AuditLogFile &file, const char *path, bool truncate) {
    // The audit files hold statement texts: only the server's own user may
    // read them, whatever the umask, an existing file too.  Opened for
    // reading as well: the last byte of an existing file is read back.
    int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0),
                  S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    (void)fchmod(fd, S_IRUSR | S_IWUSR);
    log_file_close(file);
    file.fd = fd;
    file.line_open = !ends_with_line_feed(fd);
    struct stat st;
    file.size = fstat(fd, &st) == 0 ? st.st_size : 0;
    return true;
}

void log_file_close(AuditLogFile &file) {
    if (file.fd >= 0)
        (void)close(file.fd);
    file.fd = -1;
    file.line_open = false;
    file.size = 0;
}

bool log_file_is_open(const AuditLogFile &file) { return file.fd >= 0; }

off_t log_file_size(const AuditLogFile &file) { return file.fd >= 0 ? file.size : 0; }

bool log_file_append(AuditLogFile &file, const char *data, size_t len) {
    static char line_feed = '\n';
    off_t start = log_file_size(file);
    struct iovec iov[3];
    int count = 0;
    if (file.line_open)
        iov[count++] = {&line_feed, 1};
    if (len > 0)
        iov[count++] = {const_cast<char *>(data), len};
    iov[count++] = {&line_feed, 1};

    size_t total = 0;  // bytes of this record in the file so far
    char last = '\n';  // the last of them
    int next = 0;
    while (next < count) {
        ssize_t n = writev(file.fd, iov + next, count - next);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;  // no progress and no reason: treat as a full disk
            int save_errno = errno;
            // Take the cut back so the file holds only whole lines; where the
            // file cannot be shortened the next record starts a new line.
            if (total > 0 && ftruncate(file.fd, start) != 0) {
                file.line_open = last != '\n';
                file.size = start + off_t(total);
            }
            errno = save_errno;
            return false;
        }
        total += size_t(n);
        while (n > 0) {
            size_t step = size_t(n) < iov[next].iov_len ? size_t(n) : iov[next].iov_len;
            last = static_cast<char *>(iov[next].iov_base)[step - 1];
            iov[next].iov_base = static_cast<char *>(iov[next].iov_base) + step;
            iov[next].iov_len -= step;
            n -= ssize_t(step);
            if (iov[next].iov_len == 0)
                next++;
        }
    }
    file.line_open = false;
    file.size = start + off_t(total);
    return true;
}

}  // namespace crvaudit
