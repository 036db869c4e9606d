// Buffered readers and writers over a byte ring.  Consumers and producers
// work on the ring through the inline fast paths below and fall back to the
// end's own operations only when the ring is empty (reader) or full
// (writer).  Two kinds of ends exist: ext ends that move bytes between their
// own ring and an outside source or sink given as callbacks, and a pipe that
// joins a reader and a writer of the same thread over one ring.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "object/wd_i_object.hpp"
#include "collections/wd_buffer.hpp"
#include "collections/wd_memref.hpp"
#include "coroutines/wd_condvar.hpp"
#include "utils/wd_assert.hpp"

// Positions run from 0 to twice the size; position p addresses byte p when
// p < size and byte p - size otherwise.
struct wd_ringbuffer {
    wd_memref alloc;
    size_t filled_begin;
    size_t filled_end;
};

inline void wd_ringbuffer_invariants(const wd_ringbuffer *ring) {
    wd_assert(ring->filled_end >= ring->filled_begin);
    wd_assert(ring->filled_end <= ring->filled_begin + ring->alloc.size);
    wd_assert(ring->filled_end < ring->alloc.size || ring->filled_begin <= ring->alloc.size);
}

inline bool wd_ringbuffer_empty(const wd_ringbuffer *ring) {
    return ring->filled_begin == ring->filled_end;
}

inline bool wd_ringbuffer_full(const wd_ringbuffer *ring) {
    return ring->filled_end == ring->filled_begin + ring->alloc.size;
}

inline char *wd_ringbuffer_byte(const wd_ringbuffer *ring, size_t position) {
    size_t size = ring->alloc.size;
    return const_cast<char *>(static_cast<const char *>(ring->alloc.ptr)) +
           (position < size ? position : position - size);
}

// The filled bytes that lie contiguously from filled_begin.
inline wd_memref wd_ringbuffer_ref_filled(const wd_ringbuffer *ring) {
    wd_ringbuffer_invariants(ring);
    size_t size = ring->alloc.size;
    size_t end = ring->filled_begin < size && ring->filled_end > size ? size : ring->filled_end;
    return wd_memref{wd_ringbuffer_byte(ring, ring->filled_begin), end - ring->filled_begin};
}

// The free bytes that lie contiguously from filled_end.
inline wd_memref wd_ringbuffer_ref_unfilled(const wd_ringbuffer *ring) {
    wd_ringbuffer_invariants(ring);
    size_t size = ring->alloc.size;
    size_t room = ring->filled_end < size ? size - ring->filled_end
                                          : ring->filled_begin - (ring->filled_end - size);
    return wd_memref{wd_ringbuffer_byte(ring, ring->filled_end), room};
}

inline void wd_ringbuffer_was_filled(wd_ringbuffer *ring, size_t was_filled) {
    wd_assert(was_filled <= wd_ringbuffer_ref_unfilled(ring).size);
    ring->filled_end += was_filled;
}

inline void wd_ringbuffer_was_read(wd_ringbuffer *ring, size_t was_read) {
    wd_assert(was_read <= wd_ringbuffer_ref_filled(ring).size);
    ring->filled_begin += was_read;
    if (ring->filled_begin == ring->filled_end) {
        // Back to the start: the next piece gets the whole storage in one run.
        ring->filled_begin = 0;
        ring->filled_end = 0;
    } else if (ring->filled_begin >= ring->alloc.size) {
        ring->filled_begin -= ring->alloc.size;
        ring->filled_end -= ring->alloc.size;
    }
}

// A reader end.  The base class is an end without a source: its refills end
// with WD_OBJECT_EOF.
class wd_bufreader {
public:
    wd_ringbuffer *buffer;
    int32_t status = WD_OBJECT_OK;

    explicit wd_bufreader(wd_ringbuffer *ring) : buffer(ring) { wd_assert(ring != NULL); }
    wd_bufreader(const wd_bufreader &) = delete;
    wd_bufreader &operator=(const wd_bufreader &) = delete;

    // Called before every refill and by the slow read after it consumed bytes.
    virtual void notify() {}
    // Called only when the ring is empty; minimum 0 means: do not wait.
    virtual int32_t read(size_t minimum);
    // Destroys the end (wd_bufreader_delete).
    virtual void destroy() {}

protected:
    ~wd_bufreader() = default;
};

// A writer end.  The base class is an end without a sink: once its ring is
// full, writes end with WD_OBJECT_CLOSED.
class wd_bufwriter {
public:
    wd_ringbuffer *buffer;
    int32_t status = WD_OBJECT_OK;

    explicit wd_bufwriter(wd_ringbuffer *ring) : buffer(ring) { wd_assert(ring != NULL); }
    wd_bufwriter(const wd_bufwriter &) = delete;
    wd_bufwriter &operator=(const wd_bufwriter &) = delete;

    // Called after every copy of bytes into the ring.
    virtual void notify() {}
    // Called when the ring is full, and by flush while it is not empty.
    virtual int32_t write();
    // Called by flush once the ring is empty.
    virtual int32_t flush() { return WD_OBJECT_OK; }
    virtual void destroy() {}

protected:
    ~wd_bufwriter() = default;
};

inline void wd_bufreader_delete(wd_bufreader *reader) {
    wd_assert(reader != NULL);
    reader->destroy();
}

inline void wd_bufwriter_delete(wd_bufwriter *writer) {
    wd_assert(writer != NULL);
    writer->destroy();
}

inline wd_memref wd_bufreader_ref(const wd_bufreader *reader) {
    return wd_ringbuffer_ref_filled(reader->buffer);
}

inline void wd_bufreader_was_read(wd_bufreader *reader, size_t was_read) {
    wd_assert(was_read > 0);
    wd_ringbuffer_was_read(reader->buffer, was_read);
}

int32_t wd_bufreader_fill(wd_bufreader *reader, wd_memref *out, bool wait);
int32_t wd_bufreader_read_slow(wd_bufreader *reader, wd_memref dest, size_t minimum,
                               size_t *copied_out);
int32_t wd_bufreader_write_to_buffer_slow(wd_bufreader *reader, wd_buffer *buffer, size_t count);

int32_t wd_bufwriter_write_slow(wd_bufwriter *writer, const void *ptr, size_t size);
int32_t wd_bufwriter_flush(wd_bufwriter *writer);

inline int32_t wd_bufwriter_write(wd_bufwriter *writer, const void *ptr, size_t size) {
    if (writer->status != WD_OBJECT_OK || size == 0)
        return writer->status;
    wd_memref room = wd_ringbuffer_ref_unfilled(writer->buffer);
    if (room.size < size)
        return wd_bufwriter_write_slow(writer, ptr, size);
    memcpy(const_cast<void *>(room.ptr), ptr, size);
    wd_ringbuffer_was_filled(writer->buffer, size);
    writer->notify();
    return WD_OBJECT_OK;
}

// Source of an ext reader: places at least `minimum` bytes at ptr (room bytes
// available) unless it fails; the last argument is always NULL.
struct wd_bufreader_ext_conf {
    int32_t (*read_func)(void *user_data, void *ptr, size_t room, size_t minimum, size_t *placed,
                         void *unused);
    void (*delete_func)(void *user_data);
};

// Sink of an ext writer: takes all `size` bytes when it returns WD_OBJECT_OK.
struct wd_bufwriter_ext_conf {
    int32_t (*write_func)(void *user_data, const void *ptr, size_t size);
    int32_t (*flush_func)(void *user_data);
    void (*delete_func)(void *user_data);
};

wd_bufreader *wd_bufreader_ext_new(size_t ring_size, const wd_bufreader_ext_conf *conf,
                                   void *user_data);
wd_bufwriter *wd_bufwriter_ext_new(size_t ring_size, const wd_bufwriter_ext_conf *conf,
                                   void *user_data);

// Both ends of a new pipe; the end deleted last frees it.
int32_t wd_bufpipe_new(wd_bufreader **reader_out, wd_bufwriter **writer_out, size_t ring_size);
