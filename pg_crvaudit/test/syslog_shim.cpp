// Test stand-in for the system logger, preloaded (LD_PRELOAD) into a test
// server: the C library sends syslog messages to /dev/log only, which a
// test cannot listen on.  openlog, syslog and closelog here keep the C
// library's contract and send each message as one datagram
// "<priority>ident[pid]: text" (what a system logger receives) to the Unix
// socket named by CRV_TEST_SYSLOG_SOCKET, where the test reads it back.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char *log_ident = nullptr;
int log_options = 0;
int log_facility = LOG_USER;

void send_message(const char *text, size_t len) {
    const char *path = getenv("CRV_TEST_SYSLOG_SOCKET");
    if (!path)
        return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    (void)sendto(fd, text, len, 0, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    close(fd);
}

}  // namespace

// The build hides symbols by default; these must interpose the C library's.
#define SHIM_EXPORT __attribute__((visibility("default")))

extern "C" {

SHIM_EXPORT void openlog(const char *ident, int option, int facility) {
    log_ident = ident;
    log_options = option;
    if (facility != 0)
        log_facility = facility;
}

SHIM_EXPORT void closelog(void) { log_ident = nullptr; }

SHIM_EXPORT void syslog(int priority, const char *format, ...) {
    if ((priority & LOG_FACMASK) == 0)
        priority |= log_facility;
    char text[16384];
    int head = (log_options & LOG_PID)
                   ? snprintf(text, sizeof text, "<%d>%s[%d]: ", priority,
                              log_ident ? log_ident : "", int(getpid()))
                   : snprintf(text, sizeof text, "<%d>%s: ", priority, log_ident ? log_ident : "");
    va_list args;
    va_start(args, format);
    int body = vsnprintf(text + head, sizeof text - size_t(head), format, args);
    va_end(args);
    size_t len = size_t(head) + size_t(body);
    send_message(text, len < sizeof text ? len : sizeof text - 1);
}

}  // extern "C"
