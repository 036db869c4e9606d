#include "metrics/wd_clients_metric.hpp"

std::atomic<wd_clients_metric *> wd_clients_metric_instance{nullptr};
