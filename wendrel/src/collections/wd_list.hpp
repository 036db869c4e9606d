// Intrusive circular doubly linked lists.  An unlinked node and an empty head
// point to themselves.
#pragma once

#include <stddef.h>

#include "utils/wd_assert.hpp"

struct wd_list {
    wd_list *next;
    wd_list *prev;
};

#define wd_container_of(node, type, member) \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(node) - offsetof(type, member)))

inline void wd_list_init(wd_list *l) {
    l->next = l;
    l->prev = l;
}

inline bool wd_list_empty(const wd_list *l) { return l->next == l && l->prev == l; }

inline void wd_list_push_back(wd_list *head, wd_list *node) {
    wd_assert(wd_list_empty(node));
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

inline void wd_list_push_front(wd_list *head, wd_list *node) {
    wd_assert(wd_list_empty(node));
    node->next = head->next;
    node->prev = head;
    head->next->prev = node;
    head->next = node;
}

inline void wd_list_pop(wd_list *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    wd_list_init(node);
}

inline wd_list *wd_list_pop_front(wd_list *head) {
    wd_assert(!wd_list_empty(head));
    wd_list *node = head->next;
    wd_list_pop(node);
    return node;
}

// The element wd_list_pop_front would remove.
inline wd_list *wd_list_back(wd_list *head) {
    wd_assert(!wd_list_empty(head));
    return head->next;
}

// Appends every element of `from` to the tail of `to`; `from` ends empty.
inline void wd_list_move(wd_list *to, wd_list *from) {
    if (wd_list_empty(from))
        return;
    wd_list *first = from->next, *last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    wd_list_init(from);
}
