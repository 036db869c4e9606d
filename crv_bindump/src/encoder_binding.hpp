// Binding of the encoder library libqz3_encoder.so.1: loaded once per
// process, its ten entries copied into process-wide pointers.
#pragma once

#include "host/pg.hpp"

#include "../encoder/qz3_encoder.h"

// The entries; valid once crvbk_load_encoder has run.
extern qz3_encoder_table crvbk_encoder;

// Loads the library unless it is loaded already.
void crvbk_load_encoder();

// Callbacks given to encoder_init.
void crvbk_error_cb(const char *message);
int crvbk_page_checksum(char *page, void *unused, uint32_t block, uint32_t segment);
bool crvbk_page_lsn_check(const uint32_t *page_lsn, const uint64_t *start_lsn);
