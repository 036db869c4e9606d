// Which accesses a granted permission record counts as.
//
// A statement's permission record asks for more than the statement does: an
// UPDATE with a WHERE clause also asks for SELECT, SELECT ... FOR UPDATE asks
// for UPDATE.  This rule turns the requested bits into the accesses counted
// at permission check, and says which records are left to the plan hooks
// (partitions and plain update targets are counted there instead).  It is
// kept free of server headers so it can be checked on its own.
#pragma once

namespace crv::usage {

// Permission bits as the server numbers them (ACL_INSERT ... ACL_TRUNCATE).
inline constexpr unsigned kPermInsert = 1u << 0;
inline constexpr unsigned kPermSelect = 1u << 1;
inline constexpr unsigned kPermUpdate = 1u << 2;
inline constexpr unsigned kPermDelete = 1u << 3;
inline constexpr unsigned kPermTruncate = 1u << 4;
inline constexpr unsigned kPermCounted =
    kPermInsert | kPermSelect | kPermUpdate | kPermDelete | kPermTruncate;

// RowShareLock: the strongest lock a plain read (with row locking) takes.
inline constexpr int kRowShareLock = 2;

struct PermCount {
    bool count = false;     // count the bits below for the record's user
    unsigned bits = 0;      // accesses to count, as permission bits
    bool remember = false;  // a partition read: the plan hook must not count it again
};

constexpr PermCount perm_count(unsigned required, int lockmode, bool partitioned_table,
                               bool partition) {
    unsigned bits = required & kPermCounted;

    // The parent of an UPDATE or DELETE is read only to find the rows.
    if (partitioned_table && (bits & (kPermUpdate | kPermDelete)) && (bits & kPermSelect))
        bits &= ~kPermSelect;
    if (lockmode <= kRowShareLock) {
        // SELECT ... FOR UPDATE / FOR SHARE: a read, not an update.
        if ((bits & kPermSelect) && (bits & kPermUpdate))
            bits &= ~kPermUpdate;
    } else if (bits & (kPermUpdate | kPermDelete)) {
        // A modifying statement reads its target only to find the rows.
        bits &= ~kPermSelect;
    }

    PermCount out;
    if (bits & kPermSelect) {
        if ((bits & kPermUpdate) && !partitioned_table)
            return out;
        out.remember = partition;
    } else if (partition || ((bits & kPermUpdate) && !partitioned_table)) {
        // Counted when the plan modifies it.
        return out;
    }
    out.count = true;
    out.bits = bits;
    return out;
}

}  // namespace crv::usage
