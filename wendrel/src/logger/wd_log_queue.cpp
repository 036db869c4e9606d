// The log queue between the pooler's threads and the flusher coroutine.
#include "logger/wd_log.hpp"

bool wd_log_queue_line(const char *) {
    return false;
}
