// The stored-file tables: descriptors, options, tablespaces, partitions and
// the object and partition locks.  Callers run inside an SPI connection.
#pragma once

#include "sfile_spi.hpp"

CRV_PG_BEGIN
#include "storage/lockdefs.h"
#include "utils/acl.h"
#include "utils/timestamp.h"
CRV_PG_END

namespace crv::sfile {

inline constexpr int kPageSize = 8096;
inline constexpr int kNameLimit = 64;
inline constexpr int16 kLogged = 112;
inline constexpr int16 kUnlogged = 117;
inline constexpr int16 kStateDeleted = 1;
inline constexpr uint32 kMaxRead = 0x3FFFFFFB;
inline constexpr int64 kMaxPartitionPages = 0xEFFFFFFFLL;

// The relpersistence of the page tables that hold objects of `persistence`.
inline char relpersistence_of(int16 persistence) { return persistence == kUnlogged ? 'u' : 'p'; }

struct Descriptor {
    uint64 sf_id;  // 0: not found
    char sf_name[NAMEDATALEN];
    int16 persistence;
    int16 state;
    TimestampTz sys_creation_date;
    TimestampTz sys_update_date;  // 0 when NULL
    Oid owner;                    // the creating role
    Acl *acl;                     // grants; nullptr: the owner's default rights
};

// What a caller needs on an object: nothing, read (SELECT), write (UPDATE),
// or ownership (delete, grant).
enum class Right { None, Read, Write, Own };

struct DescriptorTexts {
    char *json_options;
    char *sf_type;
    char *tablespace;
};

struct Partition {
    Oid relid;
    int32 part_id;
    char *identity;
};

// Every SQL function works on the storage tables between these two: they
// connect to SPI and run as the owner of the tables, which no other role may
// read or change directly; rights are checked against sf_caller().
void sf_enter();
void sf_leave();
// The role that called the SQL function (the current user before sf_enter).
Oid sf_caller();

// Checks `mode` of the calling role on a storage table (standard error).
void check_table_privilege(const char *table, AclMode mode);
// Refuses a caller without `right` on object `d` (superusers have all).
void sf_require(const Descriptor &d, Right right);
// Stores the grants of object `id`.
void sf_update_acl(uint64 id, Acl *acl);

// Takes the object lock; in read committed the function reads on from a
// snapshot taken once the lock is held.
void sf_lock_object(uint64 id, LOCKMODE mode);
void sf_unlock_object(uint64 id, LOCKMODE mode);

Descriptor sf_get_descriptor(uint64 id, DescriptorTexts *texts);
// The descriptor as last committed, whatever the transaction's snapshot.
Descriptor sf_get_latest_descriptor(uint64 id);
uint64 sf_retrieve_sf_id_by_name(const char *name);
uint64 sf_insert_descriptor(const char *name, int16 persistence, int16 state, const char *options,
                            const char *tablespace);
void sf_delete_descriptor(uint64 id);
void sf_update_type(const Descriptor &d, const char *type);

Oid sf_get_tablespace_oid(const char *text);
void sf_check_tablespace_option(const char *value);
char *sf_get_option_internal(const char *name);
void sf_set_option_internal(const char *name, const char *value, int16 type);
void sf_delete_option_internal(const char *name);

Partition create_and_lock_partition_table(uint64 length, const Descriptor &d,
                                          const char *tablespace);
char *get_part_identity_by_part_id(int32 part_id);
// relpersistence of the page table of partition `part_id`.
char part_relpersistence(int32 part_id);
void sf_update_partition_size(int32 part_id, int64 delta_pages);

}  // namespace crv::sfile
