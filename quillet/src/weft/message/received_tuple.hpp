// The check of a row that came from another node before anything reads its
// columns: the reader trusts each length word and pointer it finds, so a
// lying or corrupted row must be refused as a whole first.
#pragma once

struct MinimalTupleData;
struct TupleDescData;

namespace quillet {

// Null when every column the descriptor reads lies inside the tuple as a
// plain value; else what is wrong, as an error detail.
const char *ReceivedTupleFault(const MinimalTupleData *tuple, const TupleDescData *desc);

}  // namespace quillet
