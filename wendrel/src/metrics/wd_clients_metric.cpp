// The "clients" metric: connected and dedicated client sessions and the
// switches into and out of the dedicated state.
#include "metrics/wd_clients_metric.hpp"

// Keeps four atomic counters about client sessions and reports them as unsigned items under fixed
// keys. Creation goes through wd_clients_metric_new, which hands out a metric only once its name
// is in place.
static const wd_typeid k_clients_metric_parents[] = {&wd_base_metric__vtable, &wd_i_object__vtable,
                                                     NULL};
const wd_class_record wd_clients_metric__vtable = {k_clients_metric_parents, "wd_clients_metric_t",
                                                   "client metrics"};

std::atomic<wd_clients_metric *> wd_clients_metric_instance{nullptr};

int wd_clients_metric__ctor(wd_clients_metric *self) {
    return wd_base_metric__ctor(self, "clients");
}

wd_clients_metric *wd_clients_metric_new() {
    wd_clients_metric *metric = wd_object_new<wd_clients_metric>();
    if (metric && wd_clients_metric__ctor(metric) != WD_OBJECT_OK) {
        wd_delete(metric);
        return nullptr;
    }
    return metric;
}

int wd_clients_metric::accumulate(double) { return WD_OBJECT_NOT_SUPPORTED; }

int wd_clients_metric::clear() {
    // The four stores are separate, so a reader running at the same time can see some counters
    // zeroed and others not yet.
    connected.store(0);
    dedicated.store(0);
    transitions_to_dedicated.store(0);
    transitions_from_dedicated.store(0);
    return WD_OBJECT_OK;
}

int wd_clients_metric::get_value(wd_metric_value **out) {
    const struct {
        const char *key;
        const std::atomic<uint64_t> *counter;
    } items[] = {
        {"connected", &connected},
        {"dedicated", &dedicated},
        {"transitions_to_dedicated", &transitions_to_dedicated},
        {"transitions_from_dedicated", &transitions_from_dedicated},
    };
    // The count must match the table above and the loop below.
    wd_metric_value *value = wd_metric_value_create(4);
    if (!value)
        return WD_OBJECT_NO_MEMORY;
    for (int i = 0; i < 4; ++i) {
        // The keys are string literals; key_owned stays false from the zeroed record, so
        // destroying the value leaves them alone.
        value->items[i].key = items[i].key;
        value->items[i].value.u64 = items[i].counter->load();
    }
    *out = value;
    return WD_OBJECT_OK;
}
