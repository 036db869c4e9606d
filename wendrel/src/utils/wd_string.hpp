// Strings and formatting on the pooler allocator.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

char *wd_strdup(const char *text);
void *wd_memdup(const void *buffer, size_t size);
char *wd_vsprintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
char *wd_sprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *wd_strerror(int error_number, char *buffer, size_t size);
size_t wd_sockaddr_to_text(char *buffer, size_t size, const struct sockaddr *address,
                           bool with_port);
size_t wd_format_version(char *buffer, size_t size, int major, int minor, int build);

// Base 62 without leading zeros ("0" for zero).  Writes at most size - 1 digits
// and a NUL; returns the number of digits the value has.
size_t wd_base62_format(char *buffer, size_t size, uint64_t value);
