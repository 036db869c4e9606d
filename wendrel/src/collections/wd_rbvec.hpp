// A bounded ring of fixed-size items that drops an item at the far end when
// full: a push at the back drops the oldest, a push at the front the newest.
// One slot always stays free, so a ring of capacity n has n + 1 slots.
#pragma once

#include <stddef.h>

#include "utils/wd_assert.hpp"

struct wd_rbvec {
    char *items;  // owned, (capacity + 1) * item_size bytes
    size_t item_size;
    size_t slots;
    size_t head_pos;
    size_t tail_pos;
};

inline size_t wd_rbvec_size(const wd_rbvec *self) {
    return self->tail_pos >= self->head_pos ? self->tail_pos - self->head_pos
                                            : self->tail_pos + self->slots - self->head_pos;
}
inline size_t wd_rbvec_capacity(const wd_rbvec *self) { return self->slots - 1; }

bool wd_rbvec_init(wd_rbvec *self, size_t item_size, size_t capacity);
void wd_rbvec_deinit(wd_rbvec *self);
wd_rbvec *wd_rbvec_create(size_t item_size, size_t capacity);
void wd_rbvec_destroy(wd_rbvec *self);
void wd_rbvec_push_back(wd_rbvec *self, const void *item);
void wd_rbvec_push_front(wd_rbvec *self, const void *item);
void wd_rbvec_pop_front(wd_rbvec *self);
void wd_rbvec_pop_back(wd_rbvec *self);
void *wd_rbvec_front(wd_rbvec *self);
void *wd_rbvec_back(wd_rbvec *self);
void *wd_rbvec_at(wd_rbvec *self, size_t index);
void wd_rbvec_clear(wd_rbvec *self);
