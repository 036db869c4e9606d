// Holds the server's reader of connection limits for the pool's purge.
#include "pool/wd_limits_reader.hpp"

#include <atomic>

namespace {

std::atomic<wd_limits_reader> g_reader{nullptr};

}  // namespace

void wd_limits_reader_install(wd_limits_reader reader) { g_reader.store(reader); }

bool wd_limits_reader_read(wd_limits_login *logins, size_t count) {
    wd_limits_reader reader = g_reader.load();
    if (!reader)
        return false;
    reader(logins, count);
    return true;
}
