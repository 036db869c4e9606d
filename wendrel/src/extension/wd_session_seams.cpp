// Stand-ins for the session layer until it is built.
#include "extension/wd_session_seams.hpp"

#include "logger/wd_log.hpp"

bool wd_local_frontend_start(wd_io *, const wd_local_frontend_params *params) {
    wd_log_info("[system] client session (mode %d): not built yet, connection closed",
                params->mode);
    return false;
}

int wd_load_balancer_algorithm_index() {
    return 0;
}
