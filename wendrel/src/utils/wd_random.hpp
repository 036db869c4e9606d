// Per-thread xoshiro256** generator, seeded from a process seed, and strong
// random bytes from the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

void wd_rand_seed();
void wd_rand_thread_init();
uint64_t wd_rand_next();
uint64_t wd_rand_u64n(uint64_t n);
uint32_t wd_rand_u32n(uint32_t n);
double wd_rand_double();
bool wd_strong_random(void *buffer, size_t length);
