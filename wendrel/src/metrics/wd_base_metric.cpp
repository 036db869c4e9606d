// The metric base: name and registry link, value records, the binary form.
#include "metrics/wd_base_metric.hpp"

#include <string.h>

#include "collections/wd_buffer.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_string.hpp"

// Builds and frees the records in which metrics report their items, sets up a metric's name and
// list link, and writes a reading in binary form. Serializing asks the metric for a fresh value,
// appends it to the buffer and destroys it again. The entry points that take a plain object narrow
// it to a metric first and assert that this worked.
wd_metric_value *wd_metric_value_create(uint64_t count) {
    if (count == 0)
        return nullptr;
    auto *value = static_cast<wd_metric_value *>(wd_calloc(sizeof(wd_metric_value)));
    if (!value)
        return nullptr;
    value->items = static_cast<wd_metric_item *>(wd_calloc(count * sizeof(wd_metric_item)));
    if (!value->items) {
        wd_free(value);
        return nullptr;
    }
    value->count = count;
    return value;
}

void wd_metric_value_destory(wd_metric_value *value) {
    if (!value)
        return;
    // Items start zeroed, so a value filled only part of the way can be destroyed too: untouched
    // items have key_owned false and are skipped.
    for (uint64_t i = 0; i < value->count; ++i)
        if (value->items[i].key_owned)
            wd_free(const_cast<char *>(value->items[i].key));
    wd_free(value->items);
    wd_free(value);
}

wd_base_metric::~wd_base_metric() { wd_base_metric__dtor(this); }

int wd_base_metric__ctor(wd_base_metric *self, const char *name) {
    wd_assert(self != NULL && name != NULL);
    wd_list_init(&self->link);
    self->link.metric = self;
    self->name = wd_strdup(name);
    return self->name ? WD_OBJECT_OK : WD_OBJECT_NO_MEMORY;
}

void wd_base_metric__dtor(wd_base_metric *self) {
    wd_free(self->name);
    // The C++ destructor calls this function again after an explicit call; the cleared pointer
    // keeps the name from being freed twice.
    self->name = nullptr;
}

static bool internal__append_u32(wd_buffer *buffer, uint32_t v) {
    return wd_buffer_append(buffer, wd_memref{&v, sizeof v});
}

bool wd_metric_value_append_binary(const char *name, const wd_metric_value *value,
                                   wd_buffer *buffer) {
    size_t length = strlen(name);
    // With the name "clients" and 4 items this header takes 4 + 7 + 4 = 15 bytes. Strings carry a
    // length and no terminating zero.
    if (!internal__append_u32(buffer, (uint32_t)length) ||
        !wd_buffer_append(buffer, wd_memref{name, length}) ||
        !internal__append_u32(buffer, (uint32_t)value->count))
        return false;
    for (uint64_t i = 0; i < value->count; ++i) {
        const wd_metric_item &item = value->items[i];
        size_t key_length = strlen(item.key);
        // The 8 value bytes are copied raw, counter or double alike, and nothing in the output
        // says which; the reader must know it from the metric. On failure the parts already
        // appended are not taken back here.
        if (!internal__append_u32(buffer, (uint32_t)key_length) ||
            !wd_buffer_append(buffer, wd_memref{item.key, key_length}) ||
            !wd_buffer_append(buffer, wd_memref{&item.value, 8}))
            return false;
    }
    return true;
}

int wd_base_metric_serialize_as_binary(wd_base_metric *metric, wd_buffer *buffer) {
    wd_metric_value *value = nullptr;
    int status = metric->get_value(&value);
    if (status != WD_OBJECT_OK)
        return status;
    bool ok = wd_metric_value_append_binary(metric->name, value, buffer);
    // The value belongs to this function once get_value succeeds, so it is freed whether or not
    // the append worked.
    wd_metric_value_destory(value);
    return ok ? WD_OBJECT_OK : WD_OBJECT_NO_MEMORY;
}

wd_base_metric *wd_base_metric_cast(wd_i_object *object) {
    if (!wd_i_object_dynamic_cast(object, &wd_base_metric__vtable))
        return nullptr;
    // Classes outside this hierarchy may list the metric id for lookups only.
    return dynamic_cast<wd_base_metric *>(object);
}

static wd_base_metric *internal__checked(wd_i_object *object) {
    wd_base_metric *metric = wd_base_metric_cast(object);
    wd_assert(metric != NULL);
    return metric;
}

int wd_base_metric_accumulate(wd_i_object *object, double value) {
    return internal__checked(object)->accumulate(value);
}

int wd_base_metric_get_value(wd_i_object *object, wd_metric_value **out) {
    return internal__checked(object)->get_value(out);
}

const char *wd_base_metric_get_name(wd_i_object *object) { return internal__checked(object)->name; }

wd_metric_link *wd_base_metric_get_link(wd_i_object *object) {
    return &internal__checked(object)->link;
}
