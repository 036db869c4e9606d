// Host-name resolution to IPv4 addresses and the local host name.
#pragma once

#include "host/pg.hpp"

namespace quillet {

// Key buffer of the resolved-names cache: names longer than this are cut.
inline constexpr size_t kHostnameKeySize = 1025;

// IPv4 address of a host name or dotted address, in network byte order.
// Answers are cached for the life of the process; failures are not.  A
// failure names `setting` (when given) as the one to set.
int32 resolve_hostname(const char *hostname, const char *setting = nullptr);
// The same without raising: 0 and the address, or getaddrinfo's error code.
int TryResolveHostname(const char *hostname, int32 *address);

// The local host name, read once per process.
const char *GetMyServerName();

}  // namespace quillet
