// Test build only: a debug-service command that hands CacheDB requests to
// its main thread from coroutines on the worker threads, as client
// connections will, so that tests reach CacheDB before it has a client port.
#pragma once

// Installs (true) or removes (false) the command; nothing in a normal build.
void wd_cachedb_test_driver_install(bool on);
