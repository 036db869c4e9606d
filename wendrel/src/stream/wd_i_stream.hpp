// The byte-stream interface the protocol readers and writers use, whatever
// lies underneath: a plain socket or TLS over another stream.  The coroutine
// stream (a socket) and the TLS stream in this folder implement it; the
// protocol readers and writers, frontends and backends use it.
#pragma once

#include <stddef.h>

#include "object/wd_i_object.hpp"
#include "coroutines/wd_io.hpp"

// The interface pair every stream class lists among its parents.
extern const wd_class_record wd_i_input_stream__vtable;
extern const wd_class_record wd_i_output_stream__vtable;

struct wd_stream_piece {
    const void *ptr;
    size_t size;
};

// Called each time a read would park; false ends the read.
using wd_stream_wait_hook = wd_io_read_hook;

class wd_i_stream : public wd_i_object {
public:
    // At least `minimum`, at most `size` bytes; *count gets what was read.
    virtual int read(void *destination, size_t size, size_t minimum,
                     const wd_stream_wait_hook *hook, size_t *count) = 0;
    virtual int write(const void *data, size_t size) = 0;
    virtual int writev(const wd_stream_piece *pieces, size_t count) = 0;
    virtual int flush() = 0;
};
