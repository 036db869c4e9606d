// TLS stream: set-up over the TLS layer, reads of exact lengths across
// records, and the BIO callbacks into the inner stream.
#include "stream/wd_ssl_stream.hpp"

#include <new>
#include <openssl/bio.h>

#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"

// Encrypts and decrypts a byte stream by placing a TLS connection between the caller and an inner
// stream. Reads and writes enter the TLS layer through conn, which calls back into the two BIO
// callbacks, and these move the raw bytes through the inner stream. A callbacks record hung on
// conn->user_data links both sides and carries the wait hook of the read in progress. A stream
// must be set up first, then authenticated as client or server, before data is exchanged. Deleting
// it also deletes the inner stream.
static const wd_typeid k_stream_parents[] = {
    &wd_i_input_stream__vtable, &wd_i_output_stream__vtable, &wd_i_object__vtable, nullptr};
const wd_class_record wd_ssl_stream__vtable = {k_stream_parents, "wd_ssl_stream_t", "ssl stream"};

namespace {

// The BIO's app data must be the wd_ssl_conn whose user_data was filled in by internal__setup;
// both casts rely on that.
wd_ssl_stream_callbacks *internal__callbacks(BIO *bio) {
    auto *conn = static_cast<wd_ssl_conn *>(BIO_get_app_data(bio));
    return static_cast<wd_ssl_stream_callbacks *>(conn->user_data);
}

int internal__read_cb(BIO *bio, char *buffer, int length) {
    wd_log_debug("%s: %d", "internal__read_cb", length);
    BIO_clear_retry_flags(bio);
    if (!buffer)
        return 0;
    wd_ssl_stream_callbacks *cb = internal__callbacks(bio);
    wd_stream_wait_hook hook = {cb->hook_callback, cb->hook_data};
    size_t count = 0;
    // Passing length as the minimum too makes this all or nothing: if the inner stream fails after
    // 3 of 5 bytes, the result is -1 and the count is dropped. With the retry flags cleared above,
    // OpenSSL takes that -1 as final instead of asking for another try.
    int status = cb->inner->read(buffer, (size_t)length, (size_t)length,
                                 cb->hook_callback ? &hook : nullptr, &count);
    return status == WD_OBJECT_OK ? length : -1;
}

int internal__write_cb(BIO *bio, const char *buffer, int length) {
    wd_log_debug("%s: %d", "internal__write_cb", length);
    BIO_clear_retry_flags(bio);
    if (!buffer)
        return 0;
    return internal__callbacks(bio)->inner->write(buffer, (size_t)length) == WD_OBJECT_OK ? length
                                                                                          : -1;
}

// Builds the stream in `stream`; false with everything released (the inner
// stream not taken over) on failure.
bool internal__setup(wd_ssl_stream *stream, wd_i_stream *inner, int verify_mode) {
    int index;
    // Any mode other than 0, 1 or 2 ends the process, before anything has been allocated.
    switch (verify_mode) {
    case 0: index = 0; break;
    case 1: index = 1; break;
    case 2: index = 2; break;
    default: wd_panic("unexpected ssl stream verify mode");
    }
    auto *conn = static_cast<wd_ssl_conn *>(wd_calloc(sizeof(wd_ssl_conn)));
    if (!conn)
        return false;
    auto *callbacks =
        static_cast<wd_ssl_stream_callbacks *>(wd_calloc(sizeof(wd_ssl_stream_callbacks)));
    if (!callbacks) {
        wd_free(conn);
        return false;
    }
    callbacks->inner = inner;
    conn->last_result = -1;
    conn->read_callback = internal__read_cb;
    conn->write_callback = internal__write_cb;
    conn->user_data = callbacks;
    conn->callback_bio = true;
    conn->bio_installed = false;
    conn->state = 0;
    if (wd_ssl_open(conn, index) != 0) {
        wd_free(callbacks);
        wd_free(conn);
        return false;
    }
    // The stream receives its pointers only after every step has succeeded. On failure both stay
    // null, so its destructor releases nothing and the caller keeps the inner stream.
    stream->inner = inner;
    stream->conn = conn;
    return true;
}

}  // namespace

wd_ssl_stream::~wd_ssl_stream() {
    wd_assert(wd_is(this, wd_ssl_stream));
    if (conn) {
        // The connection is closed first, while the callbacks record and the inner stream still
        // exist, since the BIO callbacks reach the inner stream through that record.
        keel_tls_close(conn);
        wd_free(conn->user_data);
        wd_free(conn);
        conn = nullptr;
    }
    if (inner) {
        wd_delete(inner);
        inner = nullptr;
    }
}

int wd_ssl_stream::read(void *destination, size_t size, size_t minimum,
                        const wd_stream_wait_hook *hook, size_t *count) {
    wd_assert(wd_is(this, wd_ssl_stream));
    size_t got = 0;
    int status = WD_OBJECT_OK;
    if (size != 0) {
        wd_assert(destination != NULL && size >= minimum);
        auto *cb = static_cast<wd_ssl_stream_callbacks *>(conn->user_data);
        cb->hook_callback = hook ? hook->callback : nullptr;
        cb->hook_data = hook ? hook->data : nullptr;
        // Records carry at most 16384 bytes: keep reading until `minimum`.
        do {
            // A nonzero minimum limits the request to what is still missing. With minimum 20000
            // and size 30000, a first result of 16384 leaves 3616 to ask for, and the loop ends at
            // 20000. With minimum 0, a single pass asks for the full size.
            int64_t n = wd_ssl_conn_read(conn, static_cast<char *>(destination) + got,
                                         (minimum > got ? minimum : size) - got);
            if (n <= 0) {
                // Zero and negative results share this code, so WD_OBJECT_EOF is not returned
                // here; bytes from earlier passes are still reported through count.
                status = WD_OBJECT_NESTED_CALL_FAILED;
                break;
            }
            got += (size_t)n;
        } while (got < minimum);
        // The hook belongs to this call only. Left in place, it would be called with stale data
        // when a later write or handshake reads through the BIO.
        cb->hook_callback = nullptr;
        cb->hook_data = nullptr;
    }
    if (count)
        *count = got;
    return status;
}

int wd_ssl_stream::write(const void *data, size_t size) {
    wd_assert(wd_is(this, wd_ssl_stream));
    wd_assert(data != NULL);
    if (size == 0)
        return WD_OBJECT_OK;
    return wd_ssl_conn_write(conn, data, size) < 0 ? WD_OBJECT_NESTED_CALL_FAILED : WD_OBJECT_OK;
}

int wd_ssl_stream::writev(const wd_stream_piece *pieces, size_t count) {
    wd_assert(wd_is(this, wd_ssl_stream));
    for (size_t i = 0; i < count; ++i) {
        // Pieces go out one after another, so a failure in the third leaves the first two already
        // written. Each piece needs a non-null pointer, even an empty one.
        int status = write(pieces[i].ptr, pieces[i].size);
        if (status != WD_OBJECT_OK)
            return status;
    }
    return WD_OBJECT_OK;
}

int wd_ssl_stream::flush() { return WD_OBJECT_OK; }

wd_ssl_stream *wd_ssl_stream_place_new(void *storage, wd_i_stream *inner, int verify_mode) {
    wd_assert(storage != NULL && inner != NULL);
    auto *stream = new (storage) wd_ssl_stream();
    if (!internal__setup(stream, inner, verify_mode)) {
        // Ends the lifetime of the object but leaves the storage, which the caller of this
        // function must release.
        stream->~wd_ssl_stream();
        return nullptr;
    }
    return stream;
}

wd_ssl_stream *wd_ssl_stream_new(wd_i_stream *inner, int verify_mode) {
    wd_assert(inner != NULL);
    void *storage = wd_malloc(sizeof(wd_ssl_stream));
    if (!storage)
        return nullptr;
    wd_ssl_stream *stream = wd_ssl_stream_place_new(storage, inner, verify_mode);
    // The destructor has already run in wd_ssl_stream_place_new, so only the raw memory is left to
    // free.
    if (!stream)
        wd_free(storage);
    return stream;
}

int wd_ssl_stream_authenticate_as_client(wd_ssl_stream *stream) {
    wd_assert(stream != NULL);
    // A failed handshake leaves the stream allocated and still owning the inner stream, so the
    // caller has to delete it in either case.
    return wd_ssl_authenticate_as_client(stream->conn) == 0 ? WD_OBJECT_OK
                                                            : WD_OBJECT_NESTED_CALL_FAILED;
}

int wd_ssl_stream_authenticate_as_server(wd_ssl_stream *stream) {
    wd_assert(stream != NULL);
    return wd_ssl_authenticate_as_server(stream->conn) == 0 ? WD_OBJECT_OK
                                                            : WD_OBJECT_NESTED_CALL_FAILED;
}

void wd_ssl_stream_delete(wd_ssl_stream *stream) { wd_delete(stream); }

// For streams built in caller storage: the connection and the inner stream are released, the
// storage is not.
void wd_ssl_stream_place_delete(wd_ssl_stream *stream) { stream->~wd_ssl_stream(); }
