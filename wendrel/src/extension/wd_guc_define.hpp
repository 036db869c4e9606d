// Defines the pooler's settings with the server (every process that loads
// the library) and fills the settings mirror.
#pragma once

void wd_guc_define_with_host();
