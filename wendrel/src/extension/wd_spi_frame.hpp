// One short transaction on the system thread, for the pooler's own catalog
// reads and SQL (keel's views, its callbacks table).
#pragma once

// Runs body(argument) between StartTransactionCommand and its commit.  The
// body reports through its argument; an error it raises is logged, the
// transaction rolled back, and the result is false.
bool wd_transaction_frame_run(void (*body)(void *argument), void *argument);

// The same with SPI_connect and a pushed snapshot around the body.
// SPI_connect failing logs "<where>: couldn't connect via SPI".
bool wd_spi_frame_run(const char *where, void (*body)(void *argument), void *argument);
