// The root of the shared descriptor tree, which maps tables to the pages of
// their B-trees.  A new segment gives it its two pages (root and meta) and its
// lock; the tree on those pages is built when the B-trees arrive.
#include "host/pg.hpp"

#include "ramtab.hpp"

CRV_PG_BEGIN
#include "storage/lwlock.h"
CRV_PG_END

namespace ramtab {

namespace {

struct DescriptorRoot {
    uint32 rootPage;   // set once when the segment is made
    uint32 metaPage;
    int32 trancheId;
    LWLock lock;       // "RamtabFDWRoot": guards the descriptor tree
};
static_assert(sizeof(DescriptorRoot) == kDescriptorRootSize);

DescriptorRoot *descr_root = nullptr;

}  // namespace

void descr_root_init(void *region, bool found) {
    descr_root = static_cast<DescriptorRoot *>(region);
    if (!found) {
        descr_root->rootPage = fsm_get_page();
        descr_root->metaPage = fsm_get_page();
        if (descr_root->rootPage == kNoPage || descr_root->metaPage == kNoPage)
            report_oom();
        descr_root->trancheId = LWLockNewTrancheId();
        LWLockInitialize(&descr_root->lock, descr_root->trancheId);
    }
    LWLockRegisterTranche(descr_root->trancheId, "RamtabFDWRoot");
}

}  // namespace ramtab
