// Turning the encoder's output into CopyData messages, and the other
// messages and result sets of the backup commands.
#include "bindump.hpp"

#include <unistd.h>

#include "encoder_binding.hpp"
#include "option_values.hpp"
#include "packed_frame.hpp"

// Carries the encoder's output to the client as CopyData messages and writes the protocol messages
// and small result sets around them. crvbk_prepare_transfer picks a write callback and hands it to
// the encoder: the raw one sends each piece at once, the packed one collects pieces in a
// process-wide buffer. In packed mode the commands must call crvbk_flush_packed before CopyDone,
// and the buffer lives on until it is released. Result sets are written by hand as RowDescription,
// DataRow and CommandComplete messages.
CRV_PG_BEGIN
#include "catalog/pg_type_d.h"
#include "libpq/libpq.h"
#include "libpq/pqformat.h"
#include "miscadmin.h"
CRV_PG_END

namespace {

// Kept for the process: the buffer lives until stop_backup releases it, the
// capacity until an option changes it.
size_t packed_capacity = 262144;
PackedBuffer packed;
// Static so that the path handed to the encoder stays valid after crvbk_prepare_transfer returns.
char working_directory[MAXPGPATH];

// Both modes end up here. The flush attempt does not block, so a slow client leaves the data
// queued in the server's output buffer.
void send_copy_data(const char *data, size_t length) {
    pq_putmessage('d', data, length);
    pq_flush_if_writable();
}

int crvbk_write_callback_raw(const void *data, size_t length) {
    send_copy_data(static_cast<const char *>(data), length);
    return 0;
}

// The test allows four bytes beyond the data: with the default capacity of 262144, a piece of
// 262140 bytes still fits and one of 262141 is logged as too large. packed_append calls
// send_copy_data to pass data on, and a false result is reported as out of memory.
int crvbk_cbor_write_callback_packed_simple(const void *data, size_t length) {
    size_t before = packed_capacity;
    bool grew = false;
    if (packed_capacity < length + 4)
        elog(DEBUG1, "Write buffer size %zu is too small for %zu bytes. Reallocate it", before,
             length);
    if (!packed_append(packed, packed_capacity, static_cast<const char *>(data), length,
                       send_copy_data, &grew))
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    return 0;
}

// Describes columns that belong to no table, so table oid and attribute number are zero. Values
// are sent as text whatever the column type is.
void send_row_description(const char *const *names, const Oid *types, int n) {
    StringInfoData buf;
    pq_beginmessage(&buf, 'T');
    pq_sendint16(&buf, n);
    for (int i = 0; i < n; i++) {
        pq_sendstring(&buf, names[i]);
        pq_sendint32(&buf, 0);  // table oid
        pq_sendint16(&buf, 0);  // attribute number
        pq_sendint32(&buf, types[i]);
        pq_sendint16(&buf, -1);  // type length
        pq_sendint32(&buf, 0);   // type modifier
        pq_sendint16(&buf, 0);   // text format
    }
    pq_endmessage(&buf);
}

void send_data_row(const char *const *values, int n) {
    StringInfoData buf;
    pq_beginmessage(&buf, 'D');
    pq_sendint16(&buf, n);
    for (int i = 0; i < n; i++) {
        if (values[i] == nullptr) {
            // Length -1 marks a null and no bytes follow it, whereas an empty string has length 0.
            // That is how a missing value stays distinct from an empty one.
            pq_sendint32(&buf, -1);
            continue;
        }
        int len = strlen(values[i]);
        pq_sendint32(&buf, len);
        pq_sendbytes(&buf, values[i], len);
    }
    pq_endmessage(&buf);
}

void send_one_row(const char *const *names, const Oid *types, const char *const *values, int n) {
    send_row_description(names, types, n);
    send_data_row(values, n);
    pq_puttextmessage('C', "SELECT");
}

}  // namespace

// Rejects zero and negative sizes before the cast, because a negative int would turn into a huge
// size_t.
void crvbk_set_packed_capacity(int bytes) {
    if (bytes < 1)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("transfer_buffer_size must be a positive number of bytes")));
    packed_capacity = static_cast<size_t>(bytes);
}

void crvbk_flush_packed() { packed_flush(packed, send_copy_data); }

void crvbk_release_packed() { packed_release(packed); }

// Must be called before any encoder call of a command, as it loads the encoder and gives it the
// callbacks. The start LSN is passed by address, so the caller's options have to stay in scope
// while the encoder is in use.
void crvbk_prepare_transfer(crvbk_options *opts, XLogRecPtr *start_lsn) {
    if (getcwd(working_directory, sizeof working_directory) == nullptr)
        ereport(ERROR,
                (errcode_for_file_access(), errmsg("could not get current working directory: %m")));
    qz3_write_cb write_cb = crvbk_write_callback_raw;
    if (opts->transfer_mode == CRVBK_TRANSFER_PACKED) {
        write_cb = crvbk_cbor_write_callback_packed_simple;
    } else if (opts->transfer_mode != CRVBK_TRANSFER_RAW) {
        ereport(WARNING,
                (errmsg("Unsupported data transfer mode requested: %d, falling back to raw mode",
                        opts->transfer_mode)));
        // The field is corrected as well as the callback, so later readers of opts see the mode
        // that is really in use.
        opts->transfer_mode = CRVBK_TRANSFER_RAW;
    }
    elog(DEBUG1, "Using transfer mode: %s",
         opts->transfer_mode == CRVBK_TRANSFER_PACKED ? "packed" : "raw");
    crvbk_load_encoder();
    crvbk_encoder.encoder_init(working_directory, opts->worker_num, opts->total_workers,
                               opts->verify_checksums, crvbk_error_cb, crvbk_page_checksum,
                               write_cb, crvbk_page_lsn_check,
                               reinterpret_cast<const uint64_t *>(start_lsn));
}

// Announces the copy stream and flushes at once, so the client has switched to copy mode before
// data arrives. Errors a client should see as a plain refusal have to be raised before this call.
void crvbk_send_copy_out_response() {
    StringInfoData buf;
    pq_beginmessage(&buf, 'H');
    pq_sendbyte(&buf, 0);   // overall format
    pq_sendint16(&buf, 0);  // no columns
    pq_endmessage(&buf);
    pq_flush();
}

void crvbk_send_copy_done() {
    pq_putemptymessage('c');
    pq_flush();
}

// One row with the position as text and the timeline. The halves are printed without zero padding,
// so 0x16000000A0 appears as 16/A0. The buffers cover the longest cases: 17 characters for the
// position and 10 digits for the timeline.
void crvbk_send_lsn_result(XLogRecPtr lsn, TimeLineID tli) {
    static const char *const names[] = {"recptr", "tli"};
    static const Oid types[] = {TEXTOID, INT8OID};
    char recptr[32], tlitext[16];
    snprintf(recptr, sizeof recptr, "%X/%X", CRV_LSN_ARGS(lsn));
    snprintf(tlitext, sizeof tlitext, "%u", tli);
    const char *values[] = {recptr, tlitext};
    send_one_row(names, types, values, 2);
}

// One row of two counters; a 64-bit number has at most 20 digits, so 32 bytes are enough.
void crvbk_send_totals_result(uint64 bytes, uint64 compressed) {
    static const char *const names[] = {"bytes", "compressed"};
    static const Oid types[] = {INT8OID, INT8OID};
    char b[32], c[32];
    snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(bytes));
    snprintf(c, sizeof c, "%lu", static_cast<unsigned long>(compressed));
    const char *values[] = {b, c};
    send_one_row(names, types, values, 2);
}

void crvbk_send_text_result(const char *const *columns, int ncolumns, List *rows) {
    Oid *types = static_cast<Oid *>(palloc(sizeof(Oid) * ncolumns));
    for (int i = 0; i < ncolumns; i++)
        types[i] = TEXTOID;
    send_row_description(columns, types, ncolumns);
    using TextValue = const char *;
    // Each list element is an array of ncolumns strings, in which a null pointer becomes a null
    // column.
    foreach_ptr(TextValue, row, rows) send_data_row(row, ncolumns);
    pq_puttextmessage('C', "SELECT");
}
