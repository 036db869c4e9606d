// Gives the keel cluster manager its way to the server: keel's views and
// node file.  Installed before the manager is made.
#pragma once

void wd_keel_source_install();
