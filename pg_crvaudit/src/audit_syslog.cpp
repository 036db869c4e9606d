// The backend's own connection to the system log: reopened whenever the
// server's ident or facility setting changes.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "mb/pg_wchar.h"
CRV_PG_END

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "audit_syslog.hpp"
#include "syslog_split.hpp"

namespace crvaudit {

namespace {

// openlog keeps the ident pointer, so the copy lives as long as the log.
char *syslog_ident_copy = nullptr;
int syslog_facility_value = LOG_LOCAL0;
bool syslog_open = false;

int facility_from_name(const char *name) {
    static const int kLocal[] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                                 LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
    if (name && strncasecmp(name, "local", 5) == 0 && name[5] >= '0' && name[5] <= '7' &&
        name[6] == '\0')
        return kLocal[name[5] - '0'];
    return LOG_LOCAL0;
}

// The server's multibyte clipping (no error paths).
size_t clip_server(const char *s, size_t len, size_t limit) {
    return size_t(pg_mbcliplen(s, int(len), int(limit)));
}

void ensure_open(const char *ident, const char *facility_name) {
    const char *want = ident ? ident : "";
    if (!syslog_ident_copy || std::strcmp(syslog_ident_copy, want) != 0) {
        char *old = syslog_ident_copy;
        syslog_ident_copy = strdup(want);
        if (syslog_open) {
            closelog();
            syslog_open = false;
        }
        std::free(old);
    }
    int facility = facility_from_name(facility_name);
    if (facility != syslog_facility_value) {
        syslog_facility_value = facility;
        if (syslog_open) {
            closelog();
            syslog_open = false;
        }
    }
    if (!syslog_open) {
        openlog(syslog_ident_copy ? syslog_ident_copy : "pg_crvaudit",
                LOG_PID | LOG_NDELAY | LOG_NOWAIT, syslog_facility_value);
        syslog_open = true;
    }
}

}  // namespace

void audit_syslog_send(const char *tag, const char *text, bool level_error, const char *ident,
                       const char *facility) noexcept {
    try {
        ensure_open(ident, facility);
        int priority = level_error ? LOG_WARNING : LOG_INFO;
        for (const std::string &m : split_for_syslog(tag, text, clip_server))
            syslog(priority, "%s", m.c_str());
    } catch (...) {
        // Out of memory while cutting: the record does not reach syslog.
    }
}

}  // namespace crvaudit
