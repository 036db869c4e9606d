// Ring vector: storage, pushes that overwrite at the far end, pops and access.
#include "collections/wd_rbvec.hpp"

#include <string.h>

#include "memory/wd_allocator.hpp"

bool wd_rbvec_init(wd_rbvec *self, size_t item_size, size_t capacity) {
    wd_assert(self != NULL);
    wd_assert(item_size > 0);
    wd_assert(capacity > 0);
    // Rejecting equality as well leaves room for the spare slot, so neither capacity + 1 nor the
    // product below can overflow.
    if (capacity >= SIZE_MAX / item_size)
        return false;
    self->items = static_cast<char *>(wd_malloc((capacity + 1) * item_size));
    if (!self->items)
        return false;
    self->item_size = item_size;
    self->slots = capacity + 1;
    // Equal positions mean empty: head_pos is the oldest item's slot and tail_pos the free slot
    // after the newest.
    self->head_pos = 0;
    self->tail_pos = 0;
    return true;
}

void wd_rbvec_deinit(wd_rbvec *self) {
    wd_assert(self != NULL);
    wd_free(self->items);
    memset(self, 0, sizeof *self);
}

wd_rbvec *wd_rbvec_create(size_t item_size, size_t capacity) {
    auto *self = static_cast<wd_rbvec *>(wd_calloc(sizeof(wd_rbvec)));
    if (!self)
        return NULL;
    if (!wd_rbvec_init(self, item_size, capacity)) {
        wd_free(self);
        return NULL;
    }
    return self;
}

void wd_rbvec_destroy(wd_rbvec *self) {
    wd_rbvec_deinit(self);
    wd_free(self);
}

static char *internal__slot(wd_rbvec *self, size_t pos) {
    return self->items + pos * self->item_size;
}

void wd_rbvec_push_back(wd_rbvec *self, const void *item) {
    wd_assert(self != NULL && item != NULL);
    // Dropping first keeps a slot free; otherwise the tail would catch up with the head and a full
    // ring would look empty.
    if (wd_rbvec_size(self) == wd_rbvec_capacity(self))
        wd_rbvec_pop_front(self);
    memcpy(internal__slot(self, self->tail_pos), item, self->item_size);
    // With capacity 3 there are 4 slots. A push at head 0, tail 3 moves the head to 1, fills slot
    // 3 and wraps the tail to 0, so the size stays 0 + 4 - 1 = 3.
    self->tail_pos = (self->tail_pos + 1) % self->slots;
}

void wd_rbvec_push_front(wd_rbvec *self, const void *item) {
    wd_assert(self != NULL && item != NULL);
    if (wd_rbvec_size(self) == wd_rbvec_capacity(self))
        wd_rbvec_pop_back(self);
    // The head steps back before the write because it names an occupied slot. Zero is tested since
    // an unsigned position would wrap below it.
    self->head_pos = self->head_pos == 0 ? self->slots - 1 : self->head_pos - 1;
    memcpy(internal__slot(self, self->head_pos), item, self->item_size);
}

void wd_rbvec_pop_front(wd_rbvec *self) {
    wd_assert(self->head_pos != self->tail_pos);
    self->head_pos = (self->head_pos + 1) % self->slots;
}

void wd_rbvec_pop_back(wd_rbvec *self) {
    wd_assert(self->head_pos != self->tail_pos);
    self->tail_pos = self->tail_pos == 0 ? self->slots - 1 : self->tail_pos - 1;
}

void *wd_rbvec_front(wd_rbvec *self) {
    wd_assert(self->head_pos != self->tail_pos);
    return internal__slot(self, self->head_pos);
}

void *wd_rbvec_back(wd_rbvec *self) {
    wd_assert(self->head_pos != self->tail_pos);
    return internal__slot(self, self->tail_pos == 0 ? self->slots - 1 : self->tail_pos - 1);
}

// Index 0 is the oldest item. The returned pointer refers to the slot itself, which later pushes
// can overwrite.
void *wd_rbvec_at(wd_rbvec *self, size_t index) {
    wd_assert(index < wd_rbvec_size(self));
    size_t pos = self->head_pos + index;
    // Both terms are below slots, so one subtraction is enough: head 3 plus index 2 with 4 slots
    // gives slot 1.
    return internal__slot(self, pos >= self->slots ? pos - self->slots : pos);
}

// Keeps the storage and the old bytes; only the positions are reset.
void wd_rbvec_clear(wd_rbvec *self) {
    self->head_pos = 0;
    self->tail_pos = 0;
}
