// The undo ring's region of the segment: its header and data area.  Writers,
// reservations and readers come with the undo ring itself; the region is
// sized and placed now so that the segment has its final layout.
#include "host/pg.hpp"

#include "ramtab.hpp"

CRV_PG_BEGIN
#include "storage/spin.h"
CRV_PG_END

namespace ramtab {

namespace {

// First 128 bytes of the undo region.  Positions only grow (they never wrap);
// writePos and reservedPos change by atomic add, minReservedPos under lock.
struct UndoRingHeader {
    uint64_t writePos;
    uint64_t reservedPos;
    uint64_t minReservedPos;
    slock_t lock;
};
static_assert(sizeof(UndoRingHeader) <= kUndoHeaderSize);

UndoRingHeader *undo_header = nullptr;

}  // namespace

void undo_init(void *region, bool found) {
    undo_header = static_cast<UndoRingHeader *>(region);
    if (!found) {
        undo_header->writePos = 0;
        undo_header->reservedPos = 0;
        undo_header->minReservedPos = 0;
        SpinLockInit(&undo_header->lock);
    }
}

}  // namespace ramtab
