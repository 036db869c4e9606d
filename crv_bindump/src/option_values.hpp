// Values of backup command options, kept free of server calls so they can
// be tested without a server.
#pragma once

#include <cstdint>

// Compression algorithm number of a name, or -1.
int crvbk_compression_number(const char *name);
// Incremental mode number of a name, or -1.
int crvbk_incr_mode_number(const char *name);
// An unsigned 32-bit decimal number, nothing else.
bool crvbk_parse_uint32(const char *text, uint32_t *out);

enum class WorkerInfoResult { Ok, NoColon, BadTotal, BadNumber };
// "total:number"; the total must be at least 1 and the number below it,
// since the files are divided by number modulo total.
WorkerInfoResult crvbk_parse_worker_info(const char *text, int *total, int *number);

// Capacity of the packed transfer buffer, kept for the process.
void crvbk_set_packed_capacity(int bytes);
