// One short transaction with SPI on the system thread, for the pooler's own
// SQL (keel's views, its callbacks table).
#pragma once

// Runs body(argument) between StartTransactionCommand, SPI_connect and a
// pushed snapshot, and their ends.  The body reports through its argument;
// an error it raises is logged, the transaction rolled back, and the result
// is false.  SPI_connect failing logs "<where>: couldn't connect via SPI".
bool wd_spi_frame_run(const char *where, void (*body)(void *argument), void *argument);
