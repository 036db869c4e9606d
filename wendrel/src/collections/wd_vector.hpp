// Spans over 8-byte items and a vector that grows and shrinks at both ends.
// The vector keeps free slots before and after its span, so inserting or
// erasing moves the shorter side; every slot outside the span reads zero.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utils/wd_assert.hpp"

using wd_item = uint64_t;

// Index sentinels: one past the last item, and the last item.
constexpr size_t WD_IX_END = SIZE_MAX;
constexpr size_t WD_IX_TAIL = SIZE_MAX - 1;

struct wd_span {
    wd_item *ptr;
    size_t size;
};

inline size_t wd_span_normalize_ix_range(wd_span span, size_t at) {
    wd_assert(at <= span.size || at == WD_IX_TAIL || at == WD_IX_END);
    if (at == WD_IX_END)
        return span.size;
    if (at == WD_IX_TAIL) {
        wd_assert(span.size > 0);
        return span.size - 1;
    }
    return at;
}

inline size_t wd_span_normalize_size(wd_span span, size_t at, size_t size) {
    wd_assert(size == WD_IX_END || at + size <= span.size);
    return size == WD_IX_END ? span.size - at : size;
}

void wd_span_copy(wd_span dest, wd_span src);
bool wd_span_overlaps(wd_span a, wd_span b);
void wd_span_exchange(wd_span a, wd_span b);

struct wd_vec {
    wd_span span;
    wd_item *base;
    size_t capacity;
};

bool wd_vec_init(wd_vec *vec, size_t n);
void wd_vec_deinit(wd_vec *vec);
bool wd_vec_fit(wd_vec *vec, size_t n);
// Opens a zeroed gap of count items at index `at` (WD_IX_END appends); `out`
// (may be NULL) receives the gap.
bool wd_vec_normalize_insert_pos(wd_vec *vec, size_t at, size_t count, wd_span *out);
bool wd_vec_erase(wd_vec *vec, size_t at, size_t count);
