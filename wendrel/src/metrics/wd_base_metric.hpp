// The metric interface: a named object that collects counters or samples and
// reports them as a list of key/value items, and the binary form in which the
// metrics service sends them to its clients.
#pragma once

#include <stdint.h>

#include "object/wd_i_object.hpp"
#include "collections/wd_list.hpp"

struct wd_buffer;

struct wd_metric_item {
    const char *key;  // owned only when key_owned
    bool key_owned;
    // An unsigned 64-bit counter or an IEEE double, by metric.
    union {
        uint64_t u64;
        double f64;
    } value;
};

// Made by get_value, owned and freed by its caller.
struct wd_metric_value {
    uint64_t count;  // at least 1
    wd_metric_item *items;
};

// Zeroed items; NULL for count 0 or when out of memory.
wd_metric_value *wd_metric_value_create(uint64_t count);
void wd_metric_value_destory(wd_metric_value *value);

class wd_base_metric;

// A registry node that knows its metric (metrics are not standard-layout,
// so the node cannot be mapped back by its offset).
struct wd_metric_link : wd_list {
    wd_base_metric *metric;
};

class wd_base_metric : public wd_i_object {
public:
    wd_base_metric() {
        wd_list_init(&link);
        link.metric = this;
    }
    ~wd_base_metric() override;

    virtual int accumulate(double value) = 0;
    virtual int clear() = 0;
    virtual int get_value(wd_metric_value **out) = 0;

    char *name = nullptr;  // owned copy
    // Node in the metrics service's list; self-linked while unregistered.
    wd_metric_link link;
};

// Copies the name (WD_OBJECT_NO_MEMORY when it cannot) and self-links `link`.
int wd_base_metric__ctor(wd_base_metric *self, const char *name);
// Frees the name (the C++ destructor does the same).
void wd_base_metric__dtor(wd_base_metric *self);

// Appends the binary form (u32 name length, name, u32 item count, then per
// item u32 key length, key, 8 value bytes; machine byte order) of a fresh
// get_value.  get_value's failure is returned as is; WD_OBJECT_NO_MEMORY
// when the buffer cannot grow.
int wd_base_metric_serialize_as_binary(wd_base_metric *metric, wd_buffer *buffer);
// The same for a value already taken.
bool wd_metric_value_append_binary(const char *name, const wd_metric_value *value,
                                   wd_buffer *buffer);

// Checked entry points: the object must be a metric.
int wd_base_metric_accumulate(wd_i_object *object, double value);
int wd_base_metric_get_value(wd_i_object *object, wd_metric_value **out);
const char *wd_base_metric_get_name(wd_i_object *object);
wd_metric_link *wd_base_metric_get_link(wd_i_object *object);
// The object as a metric, or NULL when it is none.
wd_base_metric *wd_base_metric_cast(wd_i_object *object);
