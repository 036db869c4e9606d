// Where the runtime meets the pooler's services (the metrics service).
// Those live in the cluster-and-services layer; until it links itself in with
// wd_services_link_set, the services read as absent: wd_services_link_get
// returns NULL, so the memory metric is not registered and the pooler runs on
// without it.
#pragma once

#include "object/wd_i_object.hpp"

// Type id of the metrics service class (implemented by the services layer).
extern const wd_class_record wd_metrics_service__vtable;

struct wd_services_link {
    // The service stored under an index (2 is the metrics service) or NULL.
    wd_i_object *(*services_get)(unsigned index);
    // Link or unlink a metric; WD_OBJECT_OK, WD_OBJECT_ALREADY_LINKED or
    // WD_OBJECT_NOT_LINKED.
    int (*metrics_add)(wd_i_object *service, wd_i_object *metric);
    int (*metrics_remove)(wd_i_object *service, wd_i_object *metric);
};

void wd_services_link_set(const wd_services_link &link);

wd_i_object *wd_services_link_get(unsigned index);
int wd_services_link_metrics_add(wd_i_object *service, wd_i_object *metric);
int wd_services_link_metrics_remove(wd_i_object *service, wd_i_object *metric);
