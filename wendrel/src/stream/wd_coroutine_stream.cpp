// Coroutine stream: the stream methods over the coroutine socket operations.
#include "stream/wd_coroutine_stream.hpp"

#include <new>
#include <sys/uio.h>

#include "utils/wd_current.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

// Forwards byte-stream reads and writes to the coroutine calls on one socket handle and turns
// their bool results into WD_OBJECT status codes. After a failed read or single write,
// wd_coroutine_errno separates a real error from an ended or closed connection. The stream keeps
// no bytes between calls, so flush has nothing to do. Objects live either on the heap or in
// storage the caller supplies, and each way has its own matching delete function.
static const wd_typeid k_stream_parents[] = {
    &wd_i_input_stream__vtable, &wd_i_output_stream__vtable, &wd_i_object__vtable, nullptr};
static const wd_typeid k_no_parents[] = {nullptr};
const wd_class_record wd_i_input_stream__vtable = {k_no_parents, nullptr, nullptr};
const wd_class_record wd_i_output_stream__vtable = {k_no_parents, nullptr, nullptr};
const wd_class_record wd_coroutine_stream__vtable = {k_stream_parents, "wd_coroutine_stream_t",
                                                     "coroutine stream"};

wd_coroutine_stream::~wd_coroutine_stream() { wd_assert(wd_is(this, wd_coroutine_stream)); }

int wd_coroutine_stream::read(void *destination, size_t size, size_t minimum,
                              const wd_stream_wait_hook *hook, size_t *count) {
    wd_assert(wd_is(this, wd_coroutine_stream));
    size_t got = 0;
    if (size == 0) {
        // A zero-size read succeeds without touching the socket, and before the destination is
        // checked, so a null destination is allowed here.
        if (count)
            *count = 0;
        return WD_OBJECT_OK;
    }
    wd_assert(destination != NULL && size >= minimum);
    bool ok = wd_coroutine_read(handle_, destination, size, minimum, &got, hook);
    // Stored before the result is examined, so the caller also learns the count when the read
    // fails.
    if (count)
        *count = got;
    if (ok)
        return WD_OBJECT_OK;
    return wd_coroutine_errno() ? WD_OBJECT_NESTED_CALL_FAILED : WD_OBJECT_EOF;
}

int wd_coroutine_stream::write(const void *data, size_t size) {
    wd_assert(wd_is(this, wd_coroutine_stream));
    // Checked ahead of the size, so even an empty write needs a non-null pointer, unlike read.
    wd_assert(data != NULL);
    if (size == 0)
        return WD_OBJECT_OK;
    if (wd_coroutine_write(handle_, data, size))
        return WD_OBJECT_OK;
    return wd_coroutine_errno() ? WD_OBJECT_NESTED_CALL_FAILED : WD_OBJECT_CLOSED;
}

int wd_coroutine_stream::writev(const wd_stream_piece *pieces, size_t count) {
    wd_assert(wd_is(this, wd_coroutine_stream));
    if (count == 0)
        return WD_OBJECT_OK;
    wd_assert(pieces != NULL);
    // The pieces are const, so they are copied into iovec entries; the array must stay allocated
    // until wd_coroutine_writev returns, because the cursor points into it.
    auto *iov = static_cast<struct iovec *>(wd_malloc(count * sizeof(struct iovec)));
    if (!iov)
        return WD_OBJECT_NO_MEMORY;
    for (size_t i = 0; i < count; ++i) {
        wd_assert(pieces[i].ptr != NULL);
        iov[i].iov_base = const_cast<void *>(pieces[i].ptr);
        iov[i].iov_len = pieces[i].size;
    }
    wd_io_vector_cursor cursor = {iov, (int)count};
    bool ok = wd_coroutine_writev(handle_, &cursor);
    wd_free(iov);
    // Every failure gives the same code here; only write reports WD_OBJECT_CLOSED.
    return ok ? WD_OBJECT_OK : WD_OBJECT_NESTED_CALL_FAILED;
}

int wd_coroutine_stream::flush() {
    return WD_OBJECT_OK;  // nothing is buffered
}

wd_coroutine_stream *wd_coroutine_stream_new(wd_io *handle) {
    wd_assert(handle != NULL);
    return wd_object_new<wd_coroutine_stream>(handle);
}

wd_coroutine_stream *wd_coroutine_stream_place_new(void *storage, wd_io *handle) {
    wd_assert(handle != NULL);
    return new (storage) wd_coroutine_stream(handle);
}

void wd_coroutine_stream_delete(wd_coroutine_stream *stream) { wd_delete(stream); }

void wd_coroutine_stream_place_delete(wd_coroutine_stream *stream) {
    // Runs the destructor only; the storage stays with the caller.
    stream->~wd_coroutine_stream();
}
