// The server side of the runtime's host sink, and the configuration reload
// that the system thread runs on SIGHUP.  Linked only into the pooler worker.
#pragma once

// Points the runtime's log lines at the server log (LOG level) and its strong
// random bytes at the server's source.  Called on the worker's first thread
// before any pooler thread starts.
void wd_host_glue_install();

// Re-reads the configuration files and the HBA rules.
void wd_host_config_reload();
