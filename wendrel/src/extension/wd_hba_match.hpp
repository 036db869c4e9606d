// Which HBA rule applies to a client of the pooler, by the rules the pooler
// read (wd_hba_load), in the server's own order of checks.  The pooler's
// client connections carry TLS when the client asked for it, never GSSAPI
// encryption.
#pragma once

#include <sys/socket.h>

// The host's HBA method of the first matching rule, uaImplicitReject when
// none matches, or -1 when a rule cannot be checked here (a host name).
int wd_hba_method_for(const char *user, const char *database,
                      const struct sockaddr_storage *address, bool tls);
