// Stand-in for the host's extended partition routing.  Stock PostgreSQL 17
// routes rows with ExecFindPartition, which always treats a row without a
// partition as an error; that is exactly the behaviour of the extended call
// with its flag off, the only way crv_autopart calls it.
#include "host/crv_autopart_routing.hpp"

namespace crv::host {

ResultRelInfo *ExecFindPartitionExtended(ModifyTableState *mtstate,
                                         ResultRelInfo *rootResultRelInfo,
                                         PartitionTupleRouting *proute, TupleTableSlot *slot,
                                         EState *estate, bool missing_ok) {
    // Stock routing cannot report "no partition" without raising; refuse the
    // flag loudly rather than pretend to honour it.
    if (missing_ok)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("partition routing that tolerates a missing partition is not "
                               "available on this server")));
    return ExecFindPartition(mtstate, rootResultRelInfo, proute, slot, estate);
}

}  // namespace crv::host
