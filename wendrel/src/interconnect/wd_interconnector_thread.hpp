// Start, stop and reload of the "interconnector" thread, which runs every
// coroutine of the interconnect (server, workers, clients).
#pragma once

class wd_i_cluster_manager;

// Starts the thread (true when it runs already).  The manager is the source
// of the interconnector's configuration copies; NULL keeps the one given
// before.
bool wd_wendrel_interconnector_start(wd_i_cluster_manager *manager);
// Stops the thread and waits for it; every link and channel goes with it.
void wd_wendrel_interconnector_stop();
// Follows a new cluster configuration: a changed own node restarts the
// interconnector, anything else is adjusted on its thread.
void wd_wendrel_interconnector_reload_config();
