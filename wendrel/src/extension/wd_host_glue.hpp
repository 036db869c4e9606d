// The server side of the runtime's host sink, and the configuration reload
// that the system thread runs on SIGHUP.  Linked only into the pooler worker.
#pragma once

// Points the runtime's log lines at the server log (LOG level) and its strong
// random bytes at the server's source.  Called on the worker's first thread
// before any pooler thread starts.
void wd_host_glue_install();

// Reads the HBA rules into the pooler's own list (on the host thread); false
// when the file cannot be read or a rule does not parse (the old rules stay).
bool wd_hba_load();

// The rules wd_hba_load read last (a List of HbaLine), or NIL.
struct List;
List *wd_hba_rules();

// Re-reads the configuration files and the HBA rules; false when the server
// raised an error (reported to its log).
bool wd_host_config_reload();
