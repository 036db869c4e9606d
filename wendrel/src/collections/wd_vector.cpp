// Span helpers and the double-ended vector's growth, shrink and moves.
#include "collections/wd_vector.hpp"

#include <errno.h>
#include <string.h>

#include "collections/wd_buffer.hpp"
#include "utils/wd_current.hpp"
#include "memory/wd_allocator.hpp"

// Handles spans of items and keeps a vector's items as one span inside a larger zeroed block.
// Inserting and erasing pick one side of the position by comparing it with half the size, shift
// that side and clear the slots left over. wd_vec_fit decides whether the block still has the
// right size: an insert into an existing block calls it before shifting items, an erase after. A
// reallocation puts the span back at base, so earlier item pointers and spans go stale.
void wd_span_copy(wd_span dest, wd_span src) {
    wd_assert(dest.size >= src.size);
    if (src.size)
        memmove(dest.ptr, src.ptr, src.size * sizeof(wd_item));
}

bool wd_span_overlaps(wd_span a, wd_span b) {
    if (a.size == 0 || b.size == 0)
        return false;
    return a.ptr < b.ptr + b.size && b.ptr < a.ptr + a.size;
}

void wd_span_exchange(wd_span a, wd_span b) {
    wd_assert(!wd_span_overlaps(a, b) && a.size == b.size);
    for (size_t i = 0; i < a.size; ++i) {
        wd_item t = a.ptr[i];
        a.ptr[i] = b.ptr[i];
        b.ptr[i] = t;
    }
}

// 0 when n cannot be rounded up.
static size_t internal__vec_capacity(size_t n) {
    size_t c = n == 0 ? 1 : wd_next_pow2(n);
    return c == 0 ? 0 : c < 4 ? 4 : c;
}

static wd_item *internal__alloc_items(size_t n) {
    if (n == 0 || n > SIZE_MAX / sizeof(wd_item))
        return NULL;
    // The memory has to arrive zeroed: wd_vec_fit copies only the span into a new block and leaves
    // the other slots as they came.
    return static_cast<wd_item *>(wd_calloc(n * sizeof(wd_item)));
}

bool wd_vec_init(wd_vec *vec, size_t n) {
    wd_assert(vec != NULL);
    size_t c = internal__vec_capacity(n);
    wd_item *base = internal__alloc_items(c);
    if (!base) {
        wd_coroutine_set_errno(ENOMEM);
        *vec = wd_vec{{NULL, 0}, NULL, 0};
        return false;
    }
    *vec = wd_vec{{base, 0}, base, c};
    return true;
}

void wd_vec_deinit(wd_vec *vec) {
    wd_assert(vec != NULL);
    wd_free(vec->base);
    *vec = wd_vec{{NULL, 0}, NULL, 0};
}

// n must be at least the span's size, because the whole span is copied into the new block. On
// failure the old block and its items stay as they were.
bool wd_vec_fit(wd_vec *vec, size_t n) {
    wd_assert(vec != NULL);
    size_t need = n;
    if (vec->span.ptr != vec->base)
        need = n > SIZE_MAX - n / 8 - 1 ? SIZE_MAX : n + n / 8 + 1;
    if (need <= vec->capacity && need >= vec->capacity / 4)
        return true;
    size_t c = internal__vec_capacity(need);
    // One call does not shrink below half when the fitted size is under a quarter: capacity 64
    // with need 3 fits in 4, which is below 16, so 32 is taken. A c of 0 stays 0 so that the
    // allocation fails.
    if (c != 0 && c < vec->capacity / 4)
        c = vec->capacity / 2;
    wd_item *base = internal__alloc_items(c);
    if (!base) {
        wd_coroutine_set_errno(ENOMEM);
        return false;
    }
    if (vec->span.size)
        memcpy(base, vec->span.ptr, vec->span.size * sizeof(wd_item));
    wd_free(vec->base);
    vec->base = base;
    vec->capacity = c;
    vec->span.ptr = base;
    return true;
}

// Moves the span to start at `offset` slots from base, zero-filling the slots
// it left.
static void internal__move_span(wd_vec *vec, size_t offset) {
    wd_item *from = vec->span.ptr, *to = vec->base + offset;
    size_t n = vec->span.size;
    if (from == to)
        return;
    memmove(to, from, n * sizeof(wd_item));
    if (to > from) {
        size_t gap = (size_t)(to - from);
        memset(from, 0, (gap < n ? gap : n) * sizeof(wd_item));
    } else {
        size_t gap = (size_t)(from - to);
        // Old slots 3 to 7 moved down by 2 become 1 to 5, so just 6 and 7 are cleared.
        size_t k = gap < n ? gap : n;
        memset(from + n - k, 0, k * sizeof(wd_item));
    }
    vec->span.ptr = to;
}

bool wd_vec_normalize_insert_pos(wd_vec *vec, size_t at, size_t count, wd_span *out) {
    wd_assert(vec != NULL);
    wd_assert(at == WD_IX_END || at <= vec->span.size);
    size_t size = vec->span.size;
    if (at == WD_IX_END)
        at = size;
    size_t n = size + count;
    if (!vec->base) {
        if (!wd_vec_init(vec, n))
            return false;
    } else if (!wd_vec_fit(vec, n)) {
        return false;
    }
    size_t offset = (size_t)(vec->span.ptr - vec->base);
    if (at < size / 2) {
        // Front side moves toward base.
        if (offset < count) {
            // Leaves room for the gap plus a quarter of the spare slots: capacity 16, n = 8 and
            // count = 2 put the span at 2 + 2 = 4, and it starts at 2 once the front has shifted.
            internal__move_span(vec, count + (vec->capacity - n) / 4);
            offset = (size_t)(vec->span.ptr - vec->base);
        }
        wd_item *start = vec->span.ptr;
        memmove(start - count, start, at * sizeof(wd_item));
        vec->span.ptr = start - count;
    } else {
        if (offset + n > vec->capacity)
            internal__move_span(vec, (vec->capacity - n) / 8);
        wd_item *p = vec->span.ptr + at;
        memmove(p + count, p, (size - at) * sizeof(wd_item));
    }
    vec->span.size = n;
    memset(vec->span.ptr + at, 0, count * sizeof(wd_item));
    if (out)
        *out = wd_span{vec->span.ptr + at, count};
    return true;
}

bool wd_vec_erase(wd_vec *vec, size_t at, size_t count) {
    wd_assert(vec != NULL);
    if (count == 0)
        return true;
    at = wd_span_normalize_ix_range(vec->span, at);
    count = wd_span_normalize_size(vec->span, at, count);
    if (count == 0)
        return true;
    size_t size = vec->span.size;
    wd_item *p = vec->span.ptr;
    // Erasing 3 of 10 items at index 2 takes the other branch: items 0 and 1 move up to slots 3
    // and 4, slots 0 to 2 are cleared, and the span then starts at slot 3.
    if (at > size / 2) {
        memmove(p + at, p + at + count, (size - at - count) * sizeof(wd_item));
        memset(p + size - count, 0, count * sizeof(wd_item));
    } else {
        memmove(p + count, p, at * sizeof(wd_item));
        memset(p, 0, count * sizeof(wd_item));
        vec->span.ptr = p + count;
    }
    vec->span.size = size - count;
    // The items are already gone here, so false reports a failed reallocation and not a failed
    // erase.
    return wd_vec_fit(vec, vec->span.size);
}
