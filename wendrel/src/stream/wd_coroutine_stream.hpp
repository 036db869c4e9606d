// A stream over a plain socket (a wd_io that it does not own), read and
// written from a coroutine that parks while the socket is not ready.
#pragma once

#include "stream/wd_i_stream.hpp"

extern const wd_class_record wd_coroutine_stream__vtable;

class wd_coroutine_stream : public wd_i_stream {
public:
    explicit wd_coroutine_stream(wd_io *handle) : handle_(handle) {}
    ~wd_coroutine_stream() override;
    const wd_class_record *wd_class() const override { return &wd_coroutine_stream__vtable; }
    int read(void *destination, size_t size, size_t minimum, const wd_stream_wait_hook *hook,
             size_t *count) override;
    int write(const void *data, size_t size) override;
    int writev(const wd_stream_piece *pieces, size_t count) override;
    int flush() override;
    wd_io *handle() const { return handle_; }

private:
    wd_io *handle_;
};

wd_coroutine_stream *wd_coroutine_stream_new(wd_io *handle);
wd_coroutine_stream *wd_coroutine_stream_place_new(void *storage, wd_io *handle);
void wd_coroutine_stream_delete(wd_coroutine_stream *stream);
void wd_coroutine_stream_place_delete(wd_coroutine_stream *stream);
