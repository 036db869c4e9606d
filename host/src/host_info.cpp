// What the stand-in layer knows of the server it runs in.
#include "host/pg.hpp"
#include "host/host_info.hpp"

namespace crv::host {

int server_version_num() { return PG_VERSION_NUM; }

}  // namespace crv::host
