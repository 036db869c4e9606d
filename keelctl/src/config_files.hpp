// The configuration step shared by init and add: the files that turn a data
// directory into a keel node.
#pragma once

#include "keelctl.hpp"
#include "psql.hpp"

namespace keelctl {

// leader: where add --convert-standby reads the cluster's settings; nullptr
// otherwise.  Exits on the first file it cannot write.
void write_config_files(Context &ctx, const PsqlTarget *leader);

}  // namespace keelctl
