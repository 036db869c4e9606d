// The free-page map inside the server: the region of the segment, the calls
// the engine makes, and the two SQL functions that show and exercise it.
#include "host/pg.hpp"

#include "ramtab.hpp"

CRV_PG_BEGIN
#include "common/pg_prng.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"

PGDLLEXPORT Datum ramtab_page_stats(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum ramtab_fsm_test(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(ramtab_page_stats);
PG_FUNCTION_INFO_V1(ramtab_fsm_test);
CRV_PG_END

namespace ramtab {

namespace {

FreePageMap fsm;

// Rounds of the exercise; each allocates or frees one page.
constexpr int kFsmTestRounds = 1000000;

}  // namespace

void ramtab_fsm_init(void *region, bool found) {
    fsm = FreePageMap(static_cast<uint32_t *>(region), engine.fsm);
    if (!found)
        fsm.initialise();
}

uint32_t fsm_get_page() { return fsm.get_page(); }

void fsm_free_page(uint32_t page) {
    if (!fsm.free_page(page))
        elog(WARNING, "ramtab page %u was not in use", page);
}

uint64_t fsm_count_free_pages() { return fsm.count_free_pages(); }

void report_oom() {
    ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                    errmsg("failed to get a new page: shared pool size is exceeded")));
}

}  // namespace ramtab

using namespace ramtab;

Datum ramtab_page_stats(PG_FUNCTION_ARGS) {
    ramtab_check_shmem();
    TupleDesc desc;
    if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "return type must be a row type");
    desc = BlessTupleDesc(desc);

    int64 total = int64(engine.fsm.pages);
    int64 free_pages = int64(fsm_count_free_pages());
    Datum values[3] = {Int64GetDatum(total - free_pages), Int64GetDatum(free_pages),
                       Int64GetDatum(total)};
    bool nulls[3] = {false, false, false};
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(desc, values, nulls)));
}

Datum ramtab_fsm_test(PG_FUNCTION_ARGS) {
    ramtab_check_shmem();
    int32 n = PG_GETARG_INT32(0);
    if (n == 0)
        elog(ERROR, "argument should not be 0");
    // A negative count would index the slots below their start.
    if (n < 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("argument should not be negative")));

    uint32 *slots = static_cast<uint32 *>(palloc(sizeof(uint32) * size_t(n)));
    for (int32 i = 0; i < n; i++)
        slots[i] = kNoPage;

    // Pages held when an error (or a cancel) interrupts the loop would be lost
    // to the pool for the server's lifetime: give them back first.
    PG_TRY();
    {
        for (int round = 0; round < kFsmTestRounds; round++) {
            if (round % 4096 == 0)
                CHECK_FOR_INTERRUPTS();
            uint32 slot = uint32(pg_prng_int32p(&pg_global_prng_state)) % uint32(n);
            if (slots[slot] == kNoPage) {
                slots[slot] = fsm_get_page();
            } else {
                fsm_free_page(slots[slot]);
                slots[slot] = kNoPage;
            }
        }
    }
    PG_FINALLY();
    {
        for (int32 i = 0; i < n; i++)
            if (slots[i] != kNoPage)
                fsm_free_page(slots[i]);
    }
    PG_END_TRY();
    pfree(slots);
    PG_RETURN_VOID();
}
