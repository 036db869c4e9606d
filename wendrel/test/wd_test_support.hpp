// Shared helpers of the runtime's unit tests: a log sink that captures lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utils/wd_host_sink.hpp"

class wd_captured_log {
public:
    wd_captured_log();
    ~wd_captured_log();
    std::vector<std::string> lines();
    bool contains(const std::string &needle);

private:
    static void sink(const char *line);
};
