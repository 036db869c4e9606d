/*
 * Runs a caller's function inside one server transaction and turns a raised server error into a
 * false result. Both entry points pack their arguments into a struct on their own stack and go
 * through wd_host_call; the SPI variant is itself a body run by the plain transaction frame.
 */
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
    void (*body)(void *);
    void *argument;
    bool ok;
};

// On the thread's own stack (wd_host_call); nothing here has a destructor.
void internal__run(void *argument) {
    auto *frame = static_cast<internal__frame *>(argument);
    // Starting and ending a transaction both change the current memory context, so the caller's is
    // kept to be restored on either path.
    MemoryContext caller = CurrentMemoryContext;
    frame->ok = false;
    PG_TRY();
    {
        StartTransactionCommand();
        frame->body(frame->argument);
        CommitTransactionCommand();
        // Reached only after the commit, so an error raised while committing also gives false.
        frame->ok = true;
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

struct internal__spi {
    const char *where;
    void (*body)(void *);
    void *argument;
    bool connected;
};

void internal__spi_body(void *argument) {
    auto *spi = static_cast<internal__spi *>(argument);
    // A failed connect returns normally and the empty transaction commits, which is why the caller
    // checks connected as well as the frame's result.
    spi->connected = SPI_connect() == SPI_OK_CONNECT;
    if (!spi->connected) {
        wd_log_error("%s: couldn't connect via SPI", spi->where);
        return;
    }
    // If the body raises an error, the pop and SPI_finish below are skipped and the transaction
    // abort cleans up both.
    PushActiveSnapshot(GetTransactionSnapshot());
    spi->body(spi->argument);
    PopActiveSnapshot();
    SPI_finish();
}

}  // namespace

bool wd_transaction_frame_run(void (*body)(void *), void *argument) {
    internal__frame frame = {body, argument, false};
    return wd_host_call(internal__run, &frame) && frame.ok;
}

bool wd_spi_frame_run(const char *where, void (*body)(void *), void *argument) {
    internal__spi spi = {where, body, argument, false};
    return wd_transaction_frame_run(internal__spi_body, &spi) && spi.connected;
}
