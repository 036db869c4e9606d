// Log capture for the unit tests.
#include "wd_test_support.hpp"

static std::mutex g_mutex;
static std::vector<std::string> g_lines;

wd_captured_log::wd_captured_log() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    wd_host_sink_set(wd_host_sink{sink, nullptr});
}

wd_captured_log::~wd_captured_log() {
    wd_host_sink_set(wd_host_sink{nullptr, nullptr});
}

void wd_captured_log::sink(const char *line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(line);
}

std::vector<std::string> wd_captured_log::lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

bool wd_captured_log::contains(const std::string &needle) {
    for (const auto &line : lines())
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}
