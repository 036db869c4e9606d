// Monotonic time in seconds and deadlines (0 means no deadline).
#pragma once

double wd_time_now();
double wd_time_deadline(double seconds);
double wd_time_diff(double a, double b);
