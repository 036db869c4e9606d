// Test points: named events that pooler code emits at interesting moments.
// With the services endpoint and its debug service enabled each becomes a
// notification of service 1 for every subscribed client; otherwise a test
// point costs one check of two flags.
//
// Payload: 1, 255, 255, 0, u32 name length, name, f64 time (monotonic
// seconds), fields, 0.  A field: byte type, u32 key length, key, value (1
// bool byte, 2 i64, 3 u64, 4 f64, 5 u32 length and text, 6 u32 length and
// bytes).  Numbers in the machine's byte order.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct wd_buffer;

// Appends fields; false when the buffer cannot grow.
using wd_testpoint_fill = bool (*)(wd_buffer *payload, void *argument);

void wd_testpoint(const char *name, wd_testpoint_fill fill, void *argument);
// The payload wd_testpoint would send, or NULL (with its warning) when it
// cannot be built.  The caller owns it.
wd_buffer *wd_testpoint_payload(const char *name, wd_testpoint_fill fill, void *argument);

bool wd_testpoint_add_bool(wd_buffer *payload, const char *key, bool value);
bool wd_testpoint_add_int(wd_buffer *payload, const char *key, int64_t value);
bool wd_testpoint_add_uint(wd_buffer *payload, const char *key, uint64_t value);
bool wd_testpoint_add_float(wd_buffer *payload, const char *key, double value);
bool wd_testpoint_add_string(wd_buffer *payload, const char *key, const char *value);
bool wd_testpoint_add_bytes(wd_buffer *payload, const char *key, const void *data, size_t size);
