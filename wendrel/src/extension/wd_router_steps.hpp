// Start-up steps that make the load balancer, and the hand-over of the
// pooler's parts to the router.
#pragma once

bool wd_step_create_load_balancer_ctx(void *);
void wd_step_free_load_balancer_ctx(void *);
bool wd_step_create_load_balancer(void *);
void wd_step_delete_load_balancer(void *);
// Gives the router the current cluster manager, load balancer and pools of
// `global` (none once `global` is gone).
void wd_router_publish_parts();
