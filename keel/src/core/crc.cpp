// CRC-32C through PostgreSQL's own routine: the server exports it to modules,
// programs get it from libpgport.
extern "C" {
#include "c.h"
#include "port/pg_crc32c.h"
}

#include "core/crc.hpp"

namespace keel {

uint32_t crc32c(const void *data, size_t len) noexcept {
    pg_crc32c crc;
    INIT_CRC32C(crc);
    COMP_CRC32C(crc, data, len);
    FIN_CRC32C(crc);
    return crc;
}

}  // namespace keel
