// Start-up steps that make, start and end the two backend pools.
#pragma once

bool wd_step_create_local_backend_pool(void *);
void wd_step_delete_local_backend_pool(void *);
bool wd_step_create_remote_backend_pool(void *);
void wd_step_delete_remote_backend_pool(void *);
bool wd_step_start_local_backend_pool(void *);
bool wd_step_start_remote_backend_pool(void *);
