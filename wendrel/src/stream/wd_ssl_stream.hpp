// TLS over another stream: the TLS layer's callback BIO reads and writes
// through the inner stream, which the TLS stream owns.
#pragma once

#include "stream/wd_i_stream.hpp"
#include "ssl/wd_ssl.hpp"

extern const wd_class_record wd_ssl_stream__vtable;

// What the BIO callbacks need: the inner stream and, during a read, the
// caller's wait hook.
struct wd_ssl_stream_callbacks {
    wd_i_stream *inner;
    bool (*hook_callback)(void *data);
    void *hook_data;
};

class wd_ssl_stream : public wd_i_stream {
public:
    ~wd_ssl_stream() override;
    const wd_class_record *wd_class() const override { return &wd_ssl_stream__vtable; }
    int read(void *destination, size_t size, size_t minimum, const wd_stream_wait_hook *hook,
             size_t *count) override;
    int write(const void *data, size_t size) override;
    int writev(const wd_stream_piece *pieces, size_t count) override;
    int flush() override;

    wd_i_stream *inner = nullptr;
    wd_ssl_conn *conn = nullptr;
};

wd_ssl_stream *wd_ssl_stream_new(wd_i_stream *inner, int verify_mode);
wd_ssl_stream *wd_ssl_stream_place_new(void *storage, wd_i_stream *inner, int verify_mode);
int wd_ssl_stream_authenticate_as_client(wd_ssl_stream *stream);
int wd_ssl_stream_authenticate_as_server(wd_ssl_stream *stream);
void wd_ssl_stream_delete(wd_ssl_stream *stream);
void wd_ssl_stream_place_delete(wd_ssl_stream *stream);
