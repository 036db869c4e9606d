/*
 * The binary interface between the backup module and its encoder library
 * libqz3_encoder.so.1: the entry symbol, the table of ten functions it
 * returns and the callbacks the module gives it.  Shared by both sides, so
 * the layout is written down once.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QZ3_ENCODER_VERSION 20240717
#define QZ3_ENCODER_LIBRARY "libqz3_encoder.so.1"
#define QZ3_ENCODER_ENTRY "QZ3_initialize_encoder_20240717"

typedef void (*qz3_error_cb)(const char *message);
typedef int (*qz3_page_checksum_cb)(char *page, void *unused, uint32_t block, uint32_t segment);
typedef int (*qz3_write_cb)(const void *data, size_t length);
/* page_lsn: the page's LSN as two 32-bit words, high then low. */
typedef bool (*qz3_page_lsn_check_cb)(const uint32_t *page_lsn, const uint64_t *start_lsn);
typedef bool (*qz3_next_block_cb)(void *iterator, uint64_t *block);

typedef struct qz3_object {
    uint32_t oid;
    const char *name; /* at byte 8 of the element */
} qz3_object;

/* count, then count qz3_object elements from byte 8. */
typedef struct qz3_object_list {
    int32_t count;
    int32_t unused;
} qz3_object_list;

#define QZ3_OBJECT_LIST_SIZE(n) (8 + (size_t)(n) * sizeof(qz3_object))
#define QZ3_OBJECT_LIST_ITEMS(list) ((qz3_object *)((char *)(list) + 8))

typedef struct qz3_buffer {
    const char *data;
    size_t length;
} qz3_buffer;

typedef struct qz3_encoder_table {
    int32_t version;
    int (*encoder_init)(const char *cwd, int worker, int total_workers, bool verify_checksums,
                        qz3_error_cb error_cb, qz3_page_checksum_cb checksum_cb,
                        qz3_write_cb write_cb, qz3_page_lsn_check_cb lsn_check_cb,
                        const uint64_t *start_lsn);
    int (*encoder_begin_backup)(const char *label, uint64_t system_id, int arg3, int arg4, int arg5,
                                uint32_t oldest_xid, uint32_t oldest_multi,
                                uint32_t blocks_per_segment, uint64_t start_lsn, uint32_t start_tli,
                                int arg11, int server_version);
    int (*encoder_finish_backup)(uint64_t stop_lsn, uint32_t stop_tli);
    int (*encoder_get_totals)(uint64_t *bytes, uint64_t *compressed);
    int (*encoder_send_tablespaces)(const qz3_object_list *tablespaces);
    int (*encoder_send_databases)(const qz3_object_list *databases);
    int (*encoder_send_directory)(const char *path, unsigned mode);
    int (*encoder_send_data_file)(const char *path, int compress_alg, int compress_lvl,
                                  void *iterator, qz3_next_block_cb next_block);
    int (*encoder_send_file)(const char *path, int compress_alg, int compress_lvl);
    int (*encoder_send_buffer)(const char *name, const qz3_buffer *buffer, unsigned mode,
                               size_t length, int arg5, int compress_alg, int compress_lvl);
} qz3_encoder_table;

typedef const qz3_encoder_table *(*qz3_initialize_encoder_fn)(void);

#ifdef __cplusplus
}
#endif
