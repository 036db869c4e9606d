// The metrics start-up step: the registry order is "memory", "clients",
// "clients.dedicated_duration".
#include "services/wd_metrics_registry.hpp"

#include <iterator>

#include "logger/wd_log.hpp"
#include "metrics/wd_clients_metric.hpp"
#include "metrics/wd_memory_metric.hpp"
#include "metrics/wd_period_metric.hpp"
#include "services/wd_base_service.hpp"
#include "services/wd_services.hpp"
#include "services/wd_services_link.hpp"

// Set only once both metrics are registered and emptied before they are freed, so users must be
// ready for NULL.
std::atomic<wd_period_metric *> wd_dedicated_duration_metric{nullptr};

namespace {

constexpr int32_t k_min_exponent = -6, k_max_exponent = 6;
constexpr size_t k_samples = 10000;
constexpr double k_period_seconds = 60;
constexpr uint32_t k_percentiles[] = {0, 5, 25, 50, 75, 95, 100};

wd_metrics_service *internal__service() {
    return static_cast<wd_metrics_service *>(
        wd_i_object_dynamic_cast(wd_services_get(WD_SERVICE_METRICS), &wd_metrics_service__vtable));
}

// The metrics service (through the link), checked to be one; NULL (with a warning) otherwise.
wd_i_object *internal__memory_metric_service() {
    // The literal 2 is the value of WD_SERVICE_METRICS and has to stay equal to it.
    wd_i_object *service =
        wd_i_object_dynamic_cast(wd_services_link_get(2), &wd_metrics_service__vtable);
    if (!service)
        wd_log_warning("failed to register memory metrics: invalid dynamic cast");
    return service;
}

// Takes the three metrics out of the registry (where they are) and frees
// the two of them this step made.
void internal__drop(wd_metrics_service *service, wd_clients_metric *clients,
                    wd_period_metric *duration) {
    // Removal comes before deletion because the registry links nodes inside the metrics: freeing a
    // linked one would leave the list pointing at freed memory. Removing one that was never added
    // just returns WD_OBJECT_NOT_LINKED, so a half-done start-up can use this too.
    wd_memory_metric_unregister();
    if (clients)
        wd_metrics_service_remove(service, clients);
    if (duration)
        wd_metrics_service_remove(service, duration);
    wd_delete(duration);
    wd_delete(clients);
}

}  // namespace

// Each step runs only if the one before it worked, so `duration` being non-null proves that the
// service and the clients metric exist.
bool wd_metrics_init() {
    wd_metrics_service *service = internal__service();
    wd_clients_metric *clients = service ? wd_clients_metric_new() : nullptr;
    wd_period_metric *duration =
        clients ? wd_period_metric_new("clients.dedicated_duration", WD_PERIOD_METRIC_PERCENTILES,
                                       k_min_exponent, k_max_exponent, k_samples, k_period_seconds,
                                       k_percentiles, (int32_t)std::size(k_percentiles))
                : nullptr;
    // New metrics go to the back of the registry, so the order of these calls is also the order in
    // which a dump sends them.
    bool ok = duration && wd_memory_metric_register();
    if (ok)
        ok = wd_metrics_service_add(service, clients) == WD_OBJECT_OK &&
             wd_metrics_service_add(service, duration) == WD_OBJECT_OK;
    if (!ok) {
        // Without a service neither metric was created, so there is nothing to undo.
        if (service)
            internal__drop(service, clients, duration);
        wd_log_error("failed to initialize metrics");
        return false;
    }
    wd_clients_metric_instance.store(clients);
    wd_dedicated_duration_metric.store(duration);
    return true;
}

// Needs the metrics service alive, so it has to run before wd_services_deinit deletes it.
void wd_metrics_deinit() {
    wd_metrics_service *service = internal__service();
    if (!service) {
        wd_log_warning("failed to deinitialize metrics");
        return;
    }
    // Exchanged for null before the drop, so a session that looks the metric up from now on finds
    // none.
    wd_clients_metric *clients = wd_clients_metric_instance.exchange(nullptr);
    wd_period_metric *duration = wd_dedicated_duration_metric.exchange(nullptr);
    internal__drop(service, clients, duration);
}

// Also false when the memory metric is already in a registry, because the add then reports
// WD_OBJECT_ALREADY_LINKED.
bool wd_memory_metric_register() {
    wd_i_object *service = internal__memory_metric_service();
    if (!service || !wd_memory_metric_get())
        return false;
    return wd_services_link_metrics_add(service, wd_memory_metric_get()) == WD_OBJECT_OK;
}

// Only unlinks: unlike the other two, the memory metric is not deleted by this step.
void wd_memory_metric_unregister() {
    wd_i_object *service = internal__memory_metric_service();
    if (service && wd_memory_metric_get())
        wd_services_link_metrics_remove(service, wd_memory_metric_get());
}
