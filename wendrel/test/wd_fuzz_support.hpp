// What every fuzz run needs: logging at debug level with every line
// formatted and then dropped (so formatting is exercised without flooding
// the output), and a seed, from WD_FUZZ_SEED or random, printed so that a
// failing run can be repeated.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "logger/wd_log.hpp"
#include "utils/wd_host_sink.hpp"

class wd_fuzz_run {
public:
    explicit wd_fuzz_run(const char *what)
        : saved_level_(wd_log_level()), saved_sink_(wd_host_sink_get()) {
        wd_host_sink quiet = saved_sink_;
        quiet.log_line = [](const char *) {};
        wd_host_sink_set(quiet);
        wd_log_set_level(WD_LOG_DEBUG);
        const char *given = getenv("WD_FUZZ_SEED");
        seed = given ? uint32_t(strtoul(given, nullptr, 10)) : std::random_device{}();
        printf("%s fuzz seed: %u (repeat with WD_FUZZ_SEED=%u)\n", what, seed, seed);
    }
    ~wd_fuzz_run() {
        wd_log_set_level(saved_level_);
        wd_host_sink_set(saved_sink_);
    }
    wd_fuzz_run(const wd_fuzz_run &) = delete;
    wd_fuzz_run &operator=(const wd_fuzz_run &) = delete;

    uint32_t seed;

private:
    int saved_level_;
    wd_host_sink saved_sink_;
};

// One to four random edits of a valid input: a byte changed, inserted or
// erased, the input cut short, or `lie` writing a lying length or count
// where the reader under test looks for one.
template <class Lie>
std::string wd_fuzz_mutate(std::mt19937 &rng, std::string s, Lie lie) {
    int edits = 1 + int(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        size_t at = s.empty() ? 0 : rng() % s.size();
        switch (rng() % 5) {
        case 0:
            if (!s.empty())
                s[at] = char(rng());
            break;
        case 1: s.insert(s.begin() + (long)at, char(rng())); break;
        case 2:
            if (!s.empty())
                s.erase(at, 1 + rng() % 4);
            break;
        case 3: s = s.substr(0, at); break;
        default: lie(rng, s); break;
        }
    }
    return s;
}
