// The node-error record: the error that took the node out of service, with
// the timelines it was found between.  keel.state keeps it and the shared
// state shows it, so it sits below both.
#pragma once

#include <cstdint>

namespace keel {

struct KsNodeError {
    int32_t kind;
    uint32_t next_tli;
    uint64_t next_begin;
    uint64_t next_end;
    uint32_t cur_tli;
    uint64_t cur_begin;
    uint64_t cur_end;
};

}  // namespace keel
