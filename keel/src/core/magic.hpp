// The magic string: a node's connection details in one base64 token, produced
// by the server and by keelctl and read back by keelctl.
#pragma once

#include <cstddef>

namespace keel {

struct KeelMagicRecord {
    int version;       // only 1 exists
    char *host;        // caller's buffer on decode
    size_t host_size;  // size of that buffer, terminator included
    int port;          // the server's port
    int keel_port;     // the control-channel port
};

// 0 and a zero-terminated token in buffer, or -1.
int keel_magic_encode(const KeelMagicRecord &record, char *buffer, size_t size) noexcept;
// 0 with every field filled, or -1.
int keel_magic_decode(const char *text, KeelMagicRecord &record) noexcept;

}  // namespace keel
