// Moves the caller to the system thread for the catalog read.
#include "pool/wd_defaults_version.hpp"

#include <atomic>

#include "coroutines/wd_scheduler.hpp"

namespace {

// A lookup packs its arguments and a result slot into one stack record and runs the installed
// reader on it, through the system scheduler when one is set and directly on the calling thread
// otherwise.
std::atomic<wd_defaults_version_reader> g_reader{nullptr};
std::atomic<wd_scheduler *> g_system{nullptr};

struct internal__read {
    wd_defaults_version_reader reader;
    const char *user;
    const char *database;
    uint64_t version;
};

void internal__run(void *argument) {
    auto *read = static_cast<internal__read *>(argument);
    read->version = read->reader(read->user, read->database);
}

}  // namespace

void wd_defaults_version_install(wd_defaults_version_reader reader, wd_scheduler *system) {
    // The scheduler is stored before the reader, because a lookup loads them in the opposite
    // order: one that sees a newly installed reader also sees its scheduler.
    g_system.store(system);
    g_reader.store(reader);
}

uint64_t wd_defaults_version_now(const char *user, const char *database) {
    internal__read read{g_reader.load(), user, database, 0};
    if (!read.reader)
        return 0;
    if (wd_scheduler *system = g_system.load())
        wd_scheduler_invoke(system, internal__run, &read);
    else
        internal__run(&read);
    return read.version;
}
