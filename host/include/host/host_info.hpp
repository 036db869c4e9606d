// What the stand-in layer knows of the server it runs in.
#pragma once

namespace crv::host {

// PG_VERSION_NUM of the server the library was compiled against.
int server_version_num();

}  // namespace crv::host
