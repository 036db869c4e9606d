#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "executor/spi.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
CRV_PG_END

#include "extension/wd_host_call.hpp"
#include "extension/wd_spi_frame.hpp"
#include "logger/wd_log.hpp"

namespace {

struct internal__frame {
    const char *where;
    void (*body)(void *);
    void *argument;
    bool ok;
};

// On the thread's own stack (wd_host_call); nothing here has a destructor.
void internal__run(void *argument) {
    auto *frame = static_cast<internal__frame *>(argument);
    MemoryContext caller = CurrentMemoryContext;
    frame->ok = false;
    PG_TRY();
    {
        StartTransactionCommand();
        if (SPI_connect() != SPI_OK_CONNECT) {
            CommitTransactionCommand();
            wd_log_error("%s: couldn't connect via SPI", frame->where);
        } else {
            PushActiveSnapshot(GetTransactionSnapshot());
            frame->body(frame->argument);
            PopActiveSnapshot();
            SPI_finish();
            CommitTransactionCommand();
            frame->ok = true;
        }
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(caller);
        EmitErrorReport();
        FlushErrorState();
        AbortCurrentTransaction();
        frame->ok = false;
    }
    PG_END_TRY();
    MemoryContextSwitchTo(caller);
}

}  // namespace

bool wd_spi_frame_run(const char *where, void (*body)(void *), void *argument) {
    internal__frame frame = {where, body, argument, false};
    return wd_host_call(internal__run, &frame) && frame.ok;
}
