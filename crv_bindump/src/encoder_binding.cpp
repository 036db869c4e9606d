// Loading the encoder library and the callbacks it calls back into.
#include "encoder_binding.hpp"

#include <dlfcn.h>

// Loads the encoder library at run time and copies the function table its entry point returns into
// crvbk_encoder, once the version matches. The other functions are callbacks that raise errors,
// compute page checksums and compare page LSNs.
CRV_PG_BEGIN
#include "storage/bufpage.h"
#include "storage/checksum.h"
CRV_PG_END

qz3_encoder_table crvbk_encoder;

namespace {
bool encoder_loaded = false;
}

void crvbk_load_encoder() {
    if (encoder_loaded)
        return;
    void *handle = dlopen(QZ3_ENCODER_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr)
        ereport(ERROR, (errcode_for_file_access(), errmsg("could not load library \"%s\": %s",
                                                          QZ3_ENCODER_LIBRARY, dlerror())));
    auto init = reinterpret_cast<qz3_initialize_encoder_fn>(dlsym(handle, QZ3_ENCODER_ENTRY));
    if (init == nullptr) {
        dlclose(handle);
        ereport(ERROR, (errmsg("incompatible library \"%s\": missing initialization function",
                               QZ3_ENCODER_LIBRARY)));
    }
    const qz3_encoder_table *table = init();
    if (table == nullptr || table->version != QZ3_ENCODER_VERSION) {
        // Read before dlclose, which may unmap the table; a null table is reported as version 0.
        int found = table ? table->version : 0;
        dlclose(handle);
        ereport(ERROR, (errmsg("unexpected crvbackup3 version %d. expected %d", found,
                               QZ3_ENCODER_VERSION)));
    }
    crvbk_encoder = *table;
    encoder_loaded = true;
}

void crvbk_error_cb(const char *message) {
    ereport(ERROR, (errcode_for_file_access(), errmsg("%s", message)));
}

int crvbk_page_checksum(char *page, void *, uint32_t block, uint32_t segment) {
    PageHeader header = reinterpret_cast<PageHeader>(page);
    // Only an entirely zero page yields 0; with pd_upper zero but any other byte set, the page is
    // still checksummed.
    if (header->pd_upper == 0) {
        bool all_zero = true;
        for (size_t i = 0; i < BLCKSZ && all_zero; i++)
            all_zero = page[i] == 0;
        if (all_zero)
            return 0;
    }
    // The checksum depends on the block's number within the whole fork, not within its segment
    // file.
    return pg_checksum_page(page, segment * RELSEG_SIZE + block);
}

bool crvbk_page_lsn_check(const uint32_t *page_lsn, const uint64_t *start_lsn) {
    uint64_t lsn = (static_cast<uint64_t>(page_lsn[0]) << 32) | page_lsn[1];
    // A start LSN of 0 turns the check off; a page LSN equal to the start still returns true.
    return *start_lsn != 0 && *start_lsn >= lsn;
}
