// Installs the pool's reader of connection limits (pool/wd_limits_reader.hpp),
// read from this node's catalog.  On the host thread.
#pragma once

void wd_limits_catalog_install();
void wd_limits_catalog_uninstall();
