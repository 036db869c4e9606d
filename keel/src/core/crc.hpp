// CRC-32C as the server computes it, shared by the control protocol, the two
// state files and keelctl.  Usable from programs as well as from the server.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keel {

// Castagnoli CRC with the standard initial value and final complement.
uint32_t crc32c(const void *data, size_t len) noexcept;

}  // namespace keel
