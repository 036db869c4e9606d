// Slow paths of the buffered ends, the ext ends over callbacks and the pipe.
#include "stream/wd_bufio.hpp"

#include <new>

#include "utils/wd_current.hpp"
#include "memory/wd_allocator.hpp"

// Moves bytes through ring buffers when the data or room at hand is not enough. Readers take from
// a ring and call read() to refill it; writers add to a ring and call write() to drain it. An ext
// end owns its ring and calls user functions, while the two ends of a pipe share one ring and wake
// each other through two condvars. A status other than WD_OBJECT_OK is stored in the end and stops
// further refills or drains.
int32_t wd_bufreader::read(size_t) { return WD_OBJECT_EOF; }

int32_t wd_bufwriter::write() { return WD_OBJECT_CLOSED; }

// Without wait the minimum is 0, so read() need not bring any data. After read() the output shows
// what the ring holds even if the new status is not OK, so callers may get a final piece together
// with an end status.
int32_t wd_bufreader_fill(wd_bufreader *reader, wd_memref *out, bool wait) {
    *out = wd_memref{NULL, 0};
    if (reader->status != WD_OBJECT_OK)
        return reader->status;
    reader->notify();
    reader->status = reader->read(wait ? 1 : 0);
    *out = wd_ringbuffer_ref_filled(reader->buffer);
    return reader->status;
}

// Copies at least minimum and at most dest.size bytes. With room for 10, a minimum of 4 and 3
// bytes in the ring, it copies 3 and calls read(1); if 6 bytes arrive it takes them all and
// returns 9. On failure copied_out counts bytes already removed from the ring, so the caller must
// not drop them.
int32_t wd_bufreader_read_slow(wd_bufreader *reader, wd_memref dest, size_t minimum,
                               size_t *copied_out) {
    wd_assert(reader->status == WD_OBJECT_OK);
    wd_assert(dest.size > 0);
    wd_assert(dest.size >= minimum);
    size_t copied = 0;
    for (;;) {
        wd_memref filled = wd_bufreader_ref(reader);
        size_t n = filled.size < dest.size - copied ? filled.size : dest.size - copied;
        if (n > 0) {
            wd_memref_copy(wd_memref{static_cast<const char *>(dest.ptr) + copied, n},
                           wd_memref_head(filled, n));
            wd_ringbuffer_was_read(reader->buffer, n);
            copied += n;
            // More bytes may already sit past the wrap point.
            if (copied < dest.size && !wd_ringbuffer_empty(reader->buffer))
                continue;
        }
        if (copied >= minimum)
            break;
        reader->notify();
        // The ring is empty here, as the loop above goes on while both data and room remain. The
        // pipe's read() asserts this.
        reader->status = reader->read(minimum - copied);
        if (reader->status != WD_OBJECT_OK) {
            *copied_out = copied;
            return reader->status;
        }
    }
    reader->notify();
    *copied_out = copied;
    return WD_OBJECT_OK;
}

int32_t wd_bufreader_write_to_buffer_slow(wd_bufreader *reader, wd_buffer *buffer, size_t count) {
    while (count > 0) {
        wd_memref piece = wd_bufreader_ref(reader);
        // What the ring still holds is used up before the status is looked at, so data written
        // before the end of the stream is delivered first.
        if (piece.size == 0) {
            int32_t status = wd_bufreader_fill(reader, &piece, true);
            if (status != WD_OBJECT_OK)
                return status;
            if (piece.size == 0)
                continue;
        }
        size_t n = piece.size < count ? piece.size : count;
        if (!wd_buffer_append(buffer, wd_memref_head(piece, n)))
            return WD_OBJECT_NO_MEMORY;
        // Marked as read only after the append worked, so a piece that did not fit in memory stays
        // in the ring.
        wd_bufreader_was_read(reader, n);
        count -= n;
        // Told after each piece, so a writer waiting for room can go on while a large count is
        // still being copied.
        reader->notify();
    }
    return WD_OBJECT_OK;
}

// Returns once everything is in the ring, which does not mean it was sent. With an empty ring of 8
// bytes whose write() drains it fully, 20 bytes go in as 8, 8 and 4, and the last 4 wait for a
// later write or flush.
int32_t wd_bufwriter_write_slow(wd_bufwriter *writer, const void *ptr, size_t size) {
    wd_assert(writer->status == WD_OBJECT_OK);
    wd_memref src = wd_memref_make(ptr, size);
    wd_assert(src.size > 0);
    while (src.size > 0) {
        if (wd_ringbuffer_full(writer->buffer)) {
            writer->status = writer->write();
            if (writer->status != WD_OBJECT_OK)
                return writer->status;
            // A sink that reports success without taking a byte would spin here.
            wd_assert(!wd_ringbuffer_full(writer->buffer));
        }
        wd_memref room = wd_ringbuffer_ref_unfilled(writer->buffer);
        size_t copied = room.size < src.size ? room.size : src.size;
        wd_assert(copied > 0);
        memcpy(const_cast<void *>(room.ptr), src.ptr, copied);
        wd_ringbuffer_was_filled(writer->buffer, copied);
        src = wd_memref_tail(src, copied);
        writer->notify();
    }
    return WD_OBJECT_OK;
}

// Drains the ring before calling flush(), in several rounds if needed, since filled bytes that
// wrap around take two writes. On a pipe this waits until the reader has taken everything.
int32_t wd_bufwriter_flush(wd_bufwriter *writer) {
    while (writer->status == WD_OBJECT_OK) {
        if (wd_ringbuffer_empty(writer->buffer)) {
            writer->status = writer->flush();
            return writer->status;
        }
        writer->status = writer->write();
    }
    return writer->status;
}

// ---- ext ends --------------------------------------------------------------

namespace {

// Storage for a ring of `size` zeroed bytes; false when it cannot be had.
bool ring_alloc(wd_ringbuffer *ring, size_t size) {
    wd_assert(size > 0);
    void *storage = wd_calloc(size);
    if (storage == NULL)
        return false;
    *ring = wd_ringbuffer{wd_memref{storage, size}, 0, 0};
    return true;
}

void ring_free(wd_ringbuffer *ring) {
    wd_free(const_cast<void *>(ring->alloc.ptr));
    *ring = wd_ringbuffer{};
}

class wd_bufreader_ext final : public wd_bufreader {
public:
    wd_ringbuffer ring{};
    const wd_bufreader_ext_conf *conf;
    void *user_data;

    wd_bufreader_ext(const wd_bufreader_ext_conf *c, void *data)
        : wd_bufreader(&ring), conf(c), user_data(data) {}

    int32_t read(size_t minimum) override {
        wd_memref room = wd_ringbuffer_ref_unfilled(&ring);
        wd_assert(room.size > 0);
        size_t placed = 0;
        // The minimum is capped to the free piece: 100 wanted with 64 free asks for 64, and the
        // caller loops for the rest.
        int32_t status = conf->read_func(user_data, const_cast<void *>(room.ptr), room.size,
                                         minimum < room.size ? minimum : room.size, &placed, NULL);
        // Counted whatever the status is, so bytes that came along with an end or an error are
        // kept.
        wd_ringbuffer_was_filled(&ring, placed);
        return status;
    }

    // The user's cleanup runs first, while the ring still exists. The object was built in
    // wd_calloc memory, so it is destroyed by hand and given back with wd_free rather than delete.
    void destroy() override {
        if (conf->delete_func)
            conf->delete_func(user_data);
        ring_free(&ring);
        this->~wd_bufreader_ext();
        wd_free(this);
    }
};

class wd_bufwriter_ext final : public wd_bufwriter {
public:
    wd_ringbuffer ring{};
    const wd_bufwriter_ext_conf *conf;
    void *user_data;

    wd_bufwriter_ext(const wd_bufwriter_ext_conf *c, void *data)
        : wd_bufwriter(&ring), conf(c), user_data(data) {}

    int32_t write() override {
        wd_memref filled = wd_ringbuffer_ref_filled(&ring);
        wd_assert(filled.size > 0);
        int32_t status = conf->write_func(user_data, filled.ptr, filled.size);
        // OK from write_func means the whole piece was taken, as it has no way to report a part.
        // On failure the bytes stay in the ring.
        if (status == WD_OBJECT_OK)
            wd_ringbuffer_was_read(&ring, filled.size);
        return status;
    }

    int32_t flush() override {
        return conf->flush_func ? conf->flush_func(user_data) : WD_OBJECT_OK;
    }

    // Deleting a writer does not flush it.
    void destroy() override {
        if (conf->delete_func)
            conf->delete_func(user_data);
        ring_free(&ring);
        this->~wd_bufwriter_ext();
        wd_free(this);
    }
};

// Allocates the record and its ring; NULL with nothing left allocated.
template <typename End, typename Conf>
End *ext_new(size_t ring_size, const Conf *conf, void *user_data) {
    void *memory = wd_calloc(sizeof(End));
    if (memory == NULL)
        return NULL;
    End *end = new (memory) End(conf, user_data);
    // On this path delete_func is not called, so user_data still belongs to the caller.
    if (!ring_alloc(&end->ring, ring_size)) {
        end->~End();
        wd_free(memory);
        return NULL;
    }
    end->buffer = &end->ring;
    return end;
}

}  // namespace

// The end keeps the pointer to conf, so conf must outlive it. The ring size must be above zero.
wd_bufreader *wd_bufreader_ext_new(size_t ring_size, const wd_bufreader_ext_conf *conf,
                                   void *user_data) {
    wd_assert(conf != NULL);
    wd_assert(conf->read_func != NULL);
    return ext_new<wd_bufreader_ext>(ring_size, conf, user_data);
}

wd_bufwriter *wd_bufwriter_ext_new(size_t ring_size, const wd_bufwriter_ext_conf *conf,
                                   void *user_data) {
    wd_assert(conf != NULL);
    wd_assert(conf->write_func != NULL);
    return ext_new<wd_bufwriter_ext>(ring_size, conf, user_data);
}

// ---- pipe --------------------------------------------------------------------

namespace {

struct wd_bufpipe;

class wd_bufpipe_reader final : public wd_bufreader {
public:
    wd_bufpipe *pipe;
    wd_bufpipe_reader(wd_ringbuffer *ring, wd_bufpipe *p) : wd_bufreader(ring), pipe(p) {}
    void notify() override;
    int32_t read(size_t minimum) override;
    void destroy() override;
};

class wd_bufpipe_writer final : public wd_bufwriter {
public:
    wd_bufpipe *pipe;
    wd_bufpipe_writer(wd_ringbuffer *ring, wd_bufpipe *p) : wd_bufwriter(ring), pipe(p) {}
    void notify() override;
    int32_t write() override;
    void destroy() override;
};

// Both ends, the ring's record and the condvars live in one allocation, so it can be freed only
// when both ends are deleted.
struct wd_bufpipe {
    wd_bufpipe_reader reader;
    wd_bufpipe_writer writer;
    wd_ringbuffer buffer{};
    bool reader_deleted = false;
    bool writer_deleted = false;
    // The reader waits on data_ready and the writer notifies it; room_ready works the other way
    // round.
    wd_simple_condvar data_ready{nullptr};
    wd_simple_condvar room_ready{nullptr};

    wd_bufpipe() : reader(&buffer, this), writer(&buffer, this) {}
};

// Waits once on a rendezvous.  A cancelled wait takes its coroutine off the
// rendezvous (the other end's next notify must not wake a coroutine that may
// be gone by then) and becomes the end's final status.
bool pipe_wait(wd_simple_condvar *rendezvous) {
    if (wd_simple_condvar_wait(rendezvous) == 0)
        return true;
    if (rendezvous->wdr_coro == wd_coroutine_current())
        rendezvous->wdr_coro = nullptr;
    return false;
}

void wd_bufpipe_delete(wd_bufpipe *pipe) {
    wd_assert(pipe->reader_deleted && pipe->writer_deleted);
    wd_assert(pipe->reader.buffer == &pipe->buffer && pipe->writer.buffer == &pipe->buffer);
    ring_free(&pipe->buffer);
    pipe->~wd_bufpipe();
    wd_free(pipe);
}

void wd_bufpipe_reader::notify() {
    wd_assert(!pipe->reader_deleted);
    wd_simple_condvar_notify(&pipe->room_ready);
}

int32_t wd_bufpipe_reader::read(size_t minimum) {
    wd_assert(wd_ringbuffer_empty(&pipe->buffer));
    wd_assert(status == WD_OBJECT_OK);
    // A poll does not wait. Otherwise one wait is enough for any amount, even less than minimum,
    // because callers loop until they have what they need.
    if (minimum == 0)
        return WD_OBJECT_OK;
    if (!pipe_wait(&pipe->data_ready))
        return WD_OBJECT_CANCELED;
    wd_assert(!wd_ringbuffer_empty(&pipe->buffer) || status != WD_OBJECT_OK);
    // The writer's destroy() also wakes the reader, after setting its status to EOF, so the status
    // is returned rather than a plain OK.
    return status;
}

void wd_bufpipe_reader::destroy() {
    wd_assert(!pipe->reader_deleted);
    // The status is set before the wake-up, so a writer blocked in write() finds WD_OBJECT_CLOSED.
    // Deleting the pipe comes last because this object lies inside it.
    pipe->writer.status = WD_OBJECT_CLOSED;
    wd_simple_condvar_notify(&pipe->room_ready);
    status = WD_OBJECT_EOF;
    pipe->reader_deleted = true;
    if (pipe->writer_deleted)
        wd_bufpipe_delete(pipe);
}

void wd_bufpipe_writer::notify() {
    wd_assert(!pipe->writer_deleted);
    wd_simple_condvar_notify(&pipe->data_ready);
}

// Copies nothing, since the reader takes bytes straight from the shared ring; it only waits for
// the reader to free some room.
int32_t wd_bufpipe_writer::write() {
    wd_assert(status == WD_OBJECT_OK);
    if (!pipe_wait(&pipe->room_ready))
        return WD_OBJECT_CANCELED;
    wd_assert(!wd_ringbuffer_full(&pipe->buffer) || status != WD_OBJECT_OK);
    return status;
}

void wd_bufpipe_writer::destroy() {
    wd_assert(!pipe->writer_deleted);
    // Bytes already in the ring are left there for the reader.
    pipe->reader.status = WD_OBJECT_EOF;
    wd_simple_condvar_notify(&pipe->data_ready);
    status = WD_OBJECT_CLOSED;
    pipe->writer_deleted = true;
    if (pipe->reader_deleted)
        wd_bufpipe_delete(pipe);
}

}  // namespace

// The outputs are set only on success. Each end must then be destroyed on its own, in either
// order.
int32_t wd_bufpipe_new(wd_bufreader **reader_out, wd_bufwriter **writer_out, size_t ring_size) {
    void *memory = wd_calloc(sizeof(wd_bufpipe));
    if (memory == NULL)
        return WD_OBJECT_NO_MEMORY;
    wd_bufpipe *pipe = new (memory) wd_bufpipe();
    if (!ring_alloc(&pipe->buffer, ring_size)) {
        pipe->~wd_bufpipe();
        wd_free(memory);
        return WD_OBJECT_NO_MEMORY;
    }
    *reader_out = &pipe->reader;
    *writer_out = &pipe->writer;
    return WD_OBJECT_OK;
}
