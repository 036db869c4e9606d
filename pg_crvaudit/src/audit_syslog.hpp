// Sending text records to the system log from the producing backend.
#pragma once

namespace crvaudit {

// `level_error` picks LOG_WARNING over LOG_INFO.  `ident` and `facility`
// are the server's syslog_ident and syslog_facility, read per record.
// Makes no server call: safe inside noexcept rendering.
void audit_syslog_send(const char *tag, const char *text, bool level_error, const char *ident,
                       const char *facility) noexcept;

}  // namespace crvaudit
