// SQL functions of stored files.  Each checks its arguments in order, takes
// the object lock and calls the storage operations.
#include "sfile_blocks.hpp"

CRV_PG_BEGIN
#include "catalog/pg_collation_d.h"
#include "access/xact.h"
#include "miscadmin.h"
#include "tcop/utility.h"
#include "utils/builtins.h"
#include "utils/formatting.h"
#include "utils/acl.h"

PG_MODULE_MAGIC;

// A function callable from SQL needs both an exported prototype here and a PG_FUNCTION_INFO_V1
// record below. The server looks up that record when it loads the function, and refuses to call a
// C function without it.
PGDLLEXPORT Datum sfile_in(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sfile_out(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sfile_recv(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sfile_send(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_create(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_create_empty(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_read(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_write(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_truncate(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_delete(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_describe(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_size(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_is_empty(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_is_valid(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_is_logged(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_find(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_find_by_id(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_get_json_options(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_get_type(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_set_type(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_trim(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_md5(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_set_option(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_get_option(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_delete_option(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_grant(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sf_revoke(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(sfile_in);
PG_FUNCTION_INFO_V1(sfile_out);
PG_FUNCTION_INFO_V1(sfile_recv);
PG_FUNCTION_INFO_V1(sfile_send);
PG_FUNCTION_INFO_V1(sf_create);
PG_FUNCTION_INFO_V1(sf_create_empty);
PG_FUNCTION_INFO_V1(sf_read);
PG_FUNCTION_INFO_V1(sf_write);
PG_FUNCTION_INFO_V1(sf_truncate);
PG_FUNCTION_INFO_V1(sf_delete);
PG_FUNCTION_INFO_V1(sf_describe);
PG_FUNCTION_INFO_V1(sf_size);
PG_FUNCTION_INFO_V1(sf_is_empty);
PG_FUNCTION_INFO_V1(sf_is_valid);
PG_FUNCTION_INFO_V1(sf_is_logged);
PG_FUNCTION_INFO_V1(sf_find);
PG_FUNCTION_INFO_V1(sf_find_by_id);
PG_FUNCTION_INFO_V1(sf_get_json_options);
PG_FUNCTION_INFO_V1(sf_get_type);
PG_FUNCTION_INFO_V1(sf_set_type);
PG_FUNCTION_INFO_V1(sf_trim);
PG_FUNCTION_INFO_V1(sf_md5);
PG_FUNCTION_INFO_V1(sf_set_option);
PG_FUNCTION_INFO_V1(sf_get_option);
PG_FUNCTION_INFO_V1(sf_delete_option);
PG_FUNCTION_INFO_V1(sf_grant);
PG_FUNCTION_INFO_V1(sf_revoke);
CRV_PG_END

using namespace crv::sfile;

namespace {

constexpr const char *kLocatorNull = "sfile object locator cannot be NULL";

// The object id argument: NULL and 0 refused with the usual messages.
uint64 object_arg(FunctionCallInfo fcinfo) {
    if (PG_ARGISNULL(0))
        elog(ERROR, "%s", kLocatorNull);
    // SQL has no unsigned 64-bit type, so ids travel as int8 and are cast at the border. 0 is
    // refused because the descriptor calls use it to say that no object was found.
    uint64 id = static_cast<uint64>(PG_GETARG_INT64(0));
    if (id == 0)
        elog(ERROR, "invalid sfile object id %llu", 0ULL);
    return id;
}

// Raises and so does not come back; callers go on as if the object exists.
void no_object(uint64 id) {
    elog(ERROR, "invalid sfile object id %llu", static_cast<unsigned long long>(id));
}

// Lower-cases with the collation of the call, or the database default when the call carries none,
// because str_tolower needs a valid collation. The result is a fresh copy that the caller may
// modify.
char *lower_text(FunctionCallInfo fcinfo, int arg) {
    text *t = PG_GETARG_TEXT_PP(arg);
    Oid coll = OidIsValid(PG_GET_COLLATION()) ? PG_GET_COLLATION() : DEFAULT_COLLATION_OID;
    return str_tolower(VARDATA_ANY(t), VARSIZE_ANY_EXHDR(t), coll);
}

// strlen counts bytes, so text with multibyte characters reaches the limit with fewer characters.
// A value of exactly kNameLimit bytes passes.
void check_length(const char *value, const char *what) {
    if (strlen(value) > kNameLimit)
        elog(ERROR, "%s length exceeds maximum length of %d characters", what, kNameLimit);
}

// An optional tablespace argument: NULL refused, empty means none.
char *tablespace_arg(FunctionCallInfo fcinfo, int arg) {
    // The argument count is tested first, since one C function may serve SQL declarations with and
    // without this argument, and reading past the last argument is invalid.
    if (PG_NARGS() <= arg)
        return nullptr;
    if (PG_ARGISNULL(arg))
        elog(ERROR, "tablespace cannot be NULL");
    char *t = text_to_cstring(PG_GETARG_TEXT_PP(arg));
    return t[0] == '\0' ? nullptr : t;
}

// Shared end of sf_create and sf_create_empty, which have checked the arguments. The new id is
// held in a local variable, so it can be returned after sf_leave.
Datum create_object(const char *name, int16 persistence, const char *options,
                    const char *tablespace) {
    sf_enter();
    uint64 id = sf_insert_descriptor(name, persistence, 0, options, tablespace);
    sf_leave();
    if (id == 0)
        elog(ERROR, "sfile object could not be created");
    PG_RETURN_INT64(static_cast<int64>(id));
}

// Takes the object lock and reads the descriptor.  A caller without `right`
// is refused before it may queue for the lock of the object, and again once
// the lock is held (a grant may have changed meanwhile).
Descriptor lock_and_read(uint64 id, LOCKMODE mode, Right right, DescriptorTexts *texts) {
    if (right != Right::None) {
        // This first read is made without the lock and serves only the early refusal. A missing
        // object is let through, because only the read under the lock decides whether it exists.
        Descriptor before = sf_get_descriptor(id, nullptr);
        if (before.sf_id != 0)
            sf_require(before, right);
    }
    sf_lock_object(id, mode);
    // The descriptor is read again because the object may have been changed or deleted while this
    // call waited for the lock. If it is gone, sf_id is 0 and the caller decides whether that is
    // an error.
    Descriptor d = sf_get_descriptor(id, texts);
    if (d.sf_id != 0)
        sf_require(d, right);
    // True for repeatable read and serializable, where one snapshot serves the whole transaction.
    if (IsolationUsesXactSnapshot()) {
        // The transaction's snapshot may predate a revoke or a delete: rights
        // are those last committed, and a change to an object deleted since
        // fails as an update of a concurrently deleted row does.
        Descriptor latest = sf_get_latest_descriptor(id);
        if (latest.sf_id != 0)
            sf_require(latest, right);
        // Suppose object 42 is still in the snapshot but was deleted since: d.sf_id is 42 and
        // latest.sf_id is 0. A writer or a holder of a stronger lock then fails, while a plain
        // reader goes on with what its snapshot shows.
        if (latest.sf_id != d.sf_id && (right == Right::Write || mode != AccessShareLock))
            ereport(
                ERROR,
                (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE),
                 errmsg("could not serialize access due to concurrent delete of sfile object %llu",
                        static_cast<unsigned long long>(id))));
    }
    return d;
}

// Reads the descriptor under a share lock that the caller releases again.
Descriptor read_shared(uint64 id, DescriptorTexts *texts, bool must_exist, Right right) {
    // With must_exist false a missing object comes back as sf_id 0, for callers that report it in
    // their own way.
    Descriptor d = lock_and_read(id, AccessShareLock, right, texts);
    if (must_exist && d.sf_id == 0)
        no_object(id);
    return d;
}

// Reads the descriptor under an exclusive lock kept to the end of the
// transaction, for operations that change the object's structure.
Descriptor read_exclusive(uint64 id, Right right) {
    // The exclusive mode conflicts with the share lock of readers and writers, so this waits for
    // them to finish and keeps new ones out until the transaction ends.
    Descriptor d = lock_and_read(id, AccessExclusiveLock, right, nullptr);
    if (d.sf_id == 0)
        no_object(id);
    return d;
}

// fcinfo is needed because PG_RETURN_NULL sets the null flag in it; returning a null pointer alone
// would not make the SQL result NULL.
Datum cstring_or_null(FunctionCallInfo fcinfo, const char *value) {
    if (value == nullptr)
        PG_RETURN_NULL();
    PG_RETURN_CSTRING(pstrdup(value));
}

}  // namespace

// A locator is an int8 in text as well as in binary form, so the four input and output functions
// hand over to those of int8.
Datum sfile_in(PG_FUNCTION_ARGS) { return DirectFunctionCall1(int8in, PG_GETARG_DATUM(0)); }
Datum sfile_out(PG_FUNCTION_ARGS) { return DirectFunctionCall1(int8out, PG_GETARG_DATUM(0)); }
Datum sfile_recv(PG_FUNCTION_ARGS) { return DirectFunctionCall1(int8recv, PG_GETARG_DATUM(0)); }
Datum sfile_send(PG_FUNCTION_ARGS) { return DirectFunctionCall1(int8send, PG_GETARG_DATUM(0)); }

// Checks name, persistence word, options and tablespace in this order, so the first bad argument
// decides the message. A NULL persistence means logged, and the word is compared without regard to
// case.
Datum sf_create(PG_FUNCTION_ARGS) {
    // Raises in a read-only transaction before any argument is looked at; the other changing
    // functions begin the same way.
    PreventCommandIfReadOnly("sf_create()");
    if (PG_ARGISNULL(0))
        elog(ERROR, "sfile object name cannot be NULL");
    char *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    check_length(name, "sfile object name");
    int16 persistence = kLogged;
    if (!PG_ARGISNULL(1)) {
        char *word = lower_text(fcinfo, 1);
        if (strcmp(word, "logged") == 0)
            persistence = kLogged;
        else if (strcmp(word, "unlogged") == 0)
            persistence = kUnlogged;
        else
            elog(ERROR, "second parameter must have either %s or %s value", "unlogged", "logged");
    }
    // NULL and empty options are both stored as an empty JSON object, so sf_create does not pass
    // on a null pointer or an empty text.
    char *options = PG_ARGISNULL(2) ? pstrdup("{}") : text_to_cstring(PG_GETARG_TEXT_PP(2));
    if (options[0] == '\0')
        options = pstrdup("{}");
    char *tablespace = tablespace_arg(fcinfo, 3);
    return create_object(name, persistence, options, tablespace);
}

// Creates a logged object without a name. Unlike sf_create it passes null options rather than an
// empty JSON object.
Datum sf_create_empty(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("sf_create_empty()");
    char *tablespace = tablespace_arg(fcinfo, 0);
    return create_object("", kLogged, nullptr, tablespace);
}

// Reads at most `length` bytes from `offset`, both optional. The order of calls is the one used by
// the readers here: enter, lock and check, read, copy the result out, unlock, leave.
Datum sf_read(PG_FUNCTION_ARGS) {
    if (PG_ARGISNULL(0))
        elog(ERROR, "%s", kLocatorNull);
    int64 offset = PG_NARGS() > 1 && !PG_ARGISNULL(1) ? PG_GETARG_INT64(1) : 0;
    int32 asked = PG_NARGS() > 2 && !PG_ARGISNULL(2) ? PG_GETARG_INT32(2) : 0;
    // A negative offset or length would wrap to a huge unsigned one.
    if (offset < 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("offset must not be negative")));
    if (asked < 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("length must not be negative")));
    // A missing or NULL length means kMaxRead, while an explicit 0 is passed on as 0. That is why
    // the argument is tested again instead of looking at `asked`, which is 0 in both cases.
    uint32 length = PG_NARGS() > 2 && !PG_ARGISNULL(2) ? static_cast<uint32>(asked) : kMaxRead;
    uint64 id = object_arg(fcinfo);
    sf_enter();
    Descriptor d = read_shared(id, nullptr, true, Right::Read);
    if (d.state & kStateDeleted)
        elog(ERROR, "sfile object %llu was deleted", static_cast<unsigned long long>(id));
    bytea *out = nullptr;
    // No bytes read is an empty value, as lo_get gives for an empty large
    // object: NULL would say there is no object.
    sf_read_blocks(id, static_cast<uint64>(offset), length, &out);
    // The bytes are copied to memory from SPI_palloc, because what was allocated while SPI was
    // connected is freed when it is finished.
    auto *result = static_cast<bytea *>(SPI_palloc(VARSIZE(out)));
    memcpy(result, out, VARSIZE(out));
    // Readers give the share lock back at once, so a long transaction does not hold up a truncate
    // or delete. After an error the abort releases it.
    sf_unlock_object(id, AccessShareLock);
    sf_leave();
    PG_RETURN_BYTEA_P(result);
}

// Returns the number of bytes written. NULL or empty data writes nothing and returns 0 without
// looking up the object, so neither its existence nor the caller's rights are checked then.
Datum sf_write(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("sf_write()");
    if (PG_ARGISNULL(0))
        elog(ERROR, "%s", kLocatorNull);
    if (PG_ARGISNULL(1))
        PG_RETURN_INT32(0);
    uint64 id = object_arg(fcinfo);
    bytea *data = PG_GETARG_BYTEA_PP(1);
    if (VARSIZE_ANY_EXHDR(data) == 0)
        PG_RETURN_INT32(0);
    // 0 stands for no index given, which is why a caller may not pass 0 or less; a NULL index
    // counts as not given.
    int64 index = 0;
    if (PG_NARGS() > 2 && !PG_ARGISNULL(2)) {
        index = PG_GETARG_INT64(2);
        if (index <= 0)
            elog(ERROR, "index should be greater than 0");
    }
    sf_enter();
    // A missing object is reported by the write itself, under the lock.
    (void)lock_and_read(id, AccessShareLock, Right::Write, nullptr);
    // The share lock is not released here but stays to the end of the transaction. Share locks do
    // not conflict with each other, so several writers may hold it, while truncate, trim and
    // delete have to wait until their transactions end.
    int64 written = sf_write_internal(id, data, index);
    sf_leave();
    PG_RETURN_INT32(static_cast<int32>(written));
}

// Removes the content but keeps the descriptor, so the id stays usable. sf_delete removes both.
Datum sf_truncate(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("sf_truncate()");
    uint64 id = object_arg(fcinfo);
    sf_enter();
    // The exclusive lock is not given back, since others must not read or write the object before
    // this change is committed or rolled back.
    Descriptor d = read_exclusive(id, Right::Write);
    if (d.state & kStateDeleted)
        elog(ERROR, "sfile object %llu is in invalid state for truncation",
             static_cast<unsigned long long>(id));
    (void)sf_delete_blocks(id);
    sf_leave();
    PG_RETURN_VOID();
}

// Needs ownership, whereas truncating and trimming need only the right to write. The result is the
// value reported by sf_delete_blocks.
Datum sf_delete(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("sf_delete()");
    uint64 id = object_arg(fcinfo);
    sf_enter();
    (void)read_exclusive(id, Right::Own);
    // The blocks go while the descriptor still exists, and both go in one transaction, so a
    // rollback brings back the two together.
    uint64 removed = sf_delete_blocks(id);
    sf_delete_descriptor(id);
    sf_leave();
    PG_RETURN_INT64(static_cast<int64>(removed));
}

// Builds the text in two steps: the descriptor's fields first, then the block summary appended by
// sf_describe_blocks. A deleted object is described too, with its state shown as DELETED.
Datum sf_describe(PG_FUNCTION_ARGS) {
    uint64 id = object_arg(fcinfo);
    sf_enter();
    DescriptorTexts t;
    Descriptor d = read_shared(id, &t, true, Right::Read);
    StringInfoData buf;
    initStringInfo(&buf);
    // An update date of 0 means none is recorded and prints as empty; otherwise it would appear as
    // the timestamp epoch.
    const char *updated =
        d.sys_update_date != 0
            ? DatumGetCString(DirectFunctionCall1(timestamptz_out, d.sys_update_date))
            : "";
    appendStringInfo(
        &buf,
        "sfile id <%llu>\nname <%s>\npersistence <%s>\nstate <%s>\njson options <%.*s>\ntype "
        "<%.*s>\n"
        "tablespace <%s>\nsys_creation_date <%s>\nsys_update_date <%s>\n",
        static_cast<unsigned long long>(d.sf_id), d.sf_name,
        d.persistence == kLogged ? "logged" : "unlogged",
        (d.state & kStateDeleted) ? "DELETED" : "", 0x7FFF, t.json_options ? t.json_options : "",
        8191, t.sf_type ? t.sf_type : "", t.tablespace ? t.tablespace : "",
        DatumGetCString(DirectFunctionCall1(timestamptz_out, d.sys_creation_date)), updated);
    (void)sf_describe_blocks(id, &buf);
    // The extra byte carries the terminating zero that StringInfo keeps behind its data, so the
    // copy is a complete C string.
    char *result = static_cast<char *>(SPI_palloc(buf.len + 1));
    memcpy(result, buf.data, buf.len + 1);
    sf_unlock_object(id, AccessShareLock);
    sf_leave();
    PG_RETURN_CSTRING(result);
}

// Size for sf_size and sf_is_empty, under a share lock given back at once. A missing object
// raises, so sf_is_empty does not answer true for it.
static uint64 object_size(FunctionCallInfo fcinfo) {
    uint64 id = object_arg(fcinfo);
    sf_enter();
    (void)read_shared(id, nullptr, true, Right::Read);
    // A null `out` asks for the size alone; offset and length are then just placeholders and no
    // bytea is built.
    uint64 size = sf_read_blocks(id, 0, 0, nullptr);
    sf_unlock_object(id, AccessShareLock);
    sf_leave();
    return size;
}

Datum sf_size(PG_FUNCTION_ARGS) { PG_RETURN_INT64(static_cast<int64>(object_size(fcinfo))); }
Datum sf_is_empty(PG_FUNCTION_ARGS) { PG_RETURN_BOOL(object_size(fcinfo) == 0); }

// Answers false for NULL, for 0 and for a missing or deleted object, where most functions here
// raise. It asks for no right, so a caller without access can use it too.
Datum sf_is_valid(PG_FUNCTION_ARGS) {
    if (PG_ARGISNULL(0) || PG_GETARG_INT64(0) == 0)
        PG_RETURN_BOOL(false);
    uint64 id = static_cast<uint64>(PG_GETARG_INT64(0));
    sf_enter();
    Descriptor d = read_shared(id, nullptr, false, Right::None);
    sf_unlock_object(id, AccessShareLock);
    sf_leave();
    PG_RETURN_BOOL(d.sf_id != 0 && !(d.state & kStateDeleted));
}

// Raises for a missing object, but answers false for one marked deleted, even if it was created as
// logged. Here too no right is asked for.
Datum sf_is_logged(PG_FUNCTION_ARGS) {
    uint64 id = object_arg(fcinfo);
    sf_enter();
    Descriptor d = read_shared(id, nullptr, false, Right::None);
    sf_unlock_object(id, AccessShareLock);
    sf_leave();
    if (d.sf_id == 0)
        no_object(id);
    PG_RETURN_BOOL(!(d.state & kStateDeleted) && d.persistence == kLogged);
}

// Looks the name up as given, without lower-casing, and takes no object lock. The object can
// therefore be gone by the time the caller uses the id.
Datum sf_find(PG_FUNCTION_ARGS) {
    if (PG_ARGISNULL(0))
        elog(ERROR, "sfile object name cannot be NULL");
    char *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    sf_enter();
    uint64 id = sf_retrieve_sf_id_by_name(name);
    sf_leave();
    if (id == 0)
        elog(ERROR, "sfile object %s does not exist", name);
    PG_RETURN_INT64(static_cast<int64>(id));
}

// Gives the id back unchanged if a descriptor with it exists and raises otherwise. NULL and 0 have
// messages of their own, so object_arg is not used.
Datum sf_find_by_id(PG_FUNCTION_ARGS) {
    if (PG_ARGISNULL(0))
        elog(ERROR, "sfile object id cannot be NULL");
    int64 id = PG_GETARG_INT64(0);
    if (id == 0)
        elog(ERROR, "invalid sfile object id %lld", 0LL);
    sf_enter();
    Descriptor d = read_shared(static_cast<uint64>(id), nullptr, false, Right::None);
    if (d.sf_id == 0)
        elog(ERROR, "sfile object with id %lld does not exist", static_cast<long long>(id));
    sf_unlock_object(static_cast<uint64>(id), AccessShareLock);
    sf_leave();
    PG_RETURN_INT64(id);
}

// Returns the type or the JSON options, or nullptr if the object has none. The text is used after
// sf_leave, so the descriptor read has to place it in memory that outlives the SPI connection.
static char *descriptor_text(FunctionCallInfo fcinfo, bool type) {
    uint64 id = object_arg(fcinfo);
    sf_enter();
    DescriptorTexts t;
    (void)read_shared(id, &t, true, Right::Read);
    sf_unlock_object(id, AccessShareLock);
    sf_leave();
    return type ? t.sf_type : t.json_options;
}

Datum sf_get_json_options(PG_FUNCTION_ARGS) {
    return cstring_or_null(fcinfo, descriptor_text(fcinfo, false));
}
Datum sf_get_type(PG_FUNCTION_ARGS) {
    return cstring_or_null(fcinfo, descriptor_text(fcinfo, true));
}

// The exclusive lock keeps the descriptor from changing between the read and the update that is
// based on it.
Datum sf_set_type(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("sf_set_type()");
    if (PG_ARGISNULL(0))
        elog(ERROR, "%s", kLocatorNull);
    if (PG_ARGISNULL(1))
        elog(ERROR, "sfile object type cannot be NULL");
    uint64 id = object_arg(fcinfo);
    char *type = text_to_cstring(PG_GETARG_TEXT_PP(1));
    sf_enter();
    Descriptor d = read_exclusive(id, Right::Write);
    sf_update_type(d, type);
    sf_leave();
    PG_RETURN_VOID();
}

// Cuts the object down to `size` bytes and returns the size reported by sf_trim_blocks. Both the
// NULL and the sign check come before any lock is taken.
Datum sf_trim(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("sf_trim()");
    uint64 id = object_arg(fcinfo);
    if (PG_ARGISNULL(1))
        elog(ERROR, "sfile object size cannot be NULL");
    int64 size = PG_GETARG_INT64(1);
    // A negative size would wrap to a huge one and keep everything.
    if (size < 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("sfile object size must not be negative")));
    sf_enter();
    Descriptor d = read_exclusive(id, Right::Write);
    if (d.state & kStateDeleted)
        elog(ERROR, "sfile object %llu is in invalid state for trimming",
             static_cast<unsigned long long>(id));
    uint64 kept = sf_trim_blocks(id, static_cast<uint64>(size));
    sf_leave();
    PG_RETURN_INT64(static_cast<int64>(kept));
}

// The share lock is held over the whole computation, so a trim or truncate cannot remove pages
// halfway through.
Datum sf_md5(PG_FUNCTION_ARGS) {
    uint64 id = object_arg(fcinfo);
    sf_enter();
    Descriptor d = read_shared(id, nullptr, true, Right::Read);
    if (d.state & kStateDeleted)
        elog(ERROR, "sfile object %llu was deleted", static_cast<unsigned long long>(id));
    const char *error = nullptr;
    char *digest = sf_md5_pages(id, &error);
    // A null digest comes with the hash library's message in `error`, which is passed on. The
    // raise leaves the lock and the SPI connection to the abort.
    if (digest == nullptr)
        elog(ERROR, "could not compute %s hash for sfile object id %llu: %s", "MD5",
             static_cast<unsigned long long>(id), error);
    // A text value carries its length in the header and no terminating zero: 32 digits take 4 + 32
    // = 36 bytes.
    text *result = static_cast<text *>(SPI_palloc(VARHDRSZ + strlen(digest)));
    SET_VARSIZE(result, VARHDRSZ + strlen(digest));
    memcpy(VARDATA(result), digest, strlen(digest));
    sf_unlock_object(id, AccessShareLock);
    sf_leave();
    PG_RETURN_TEXT_P(result);
}

namespace {

// The option name argument, checked and lower-cased.
char *option_name_arg(FunctionCallInfo fcinfo) {
    if (PG_ARGISNULL(0))
        elog(ERROR, "option name cannot be NULL");
    // The length is checked on the name as typed, before lower-casing, which can change the number
    // of bytes in some encodings.
    check_length(text_to_cstring(PG_GETARG_TEXT_PP(0)), "option name");
    return lower_text(fcinfo, 0);
}

}  // namespace

// Stores the value for the option "tablespace", the only name accepted. The name is compared after
// lower-casing, while the value keeps its case.
Datum sf_set_option(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("sf_set_option()");
    // Tested here as well as in option_name_arg, so that a NULL name is reported before a NULL
    // value, and both before a name that is too long.
    if (PG_ARGISNULL(0))
        elog(ERROR, "option name cannot be NULL");
    if (PG_ARGISNULL(1))
        elog(ERROR, "option value cannot be NULL");
    char *name = option_name_arg(fcinfo);
    if (name[0] == '\0')
        elog(ERROR, "option name cannot be empty");
    if (strcmp(name, "tablespace") != 0)
        elog(ERROR, "invalid option name %s", name);
    char *value = text_to_cstring(PG_GETARG_TEXT_PP(1));
    check_length(value, "option value");
    // The type is stored as a number: 0 for global, 1 for table, 2 for object. Without a third
    // argument it is global.
    int16 type = 0;
    if (PG_NARGS() > 2) {
        if (PG_ARGISNULL(2))
            elog(ERROR, "option type cannot be NULL");
        check_length(text_to_cstring(PG_GETARG_TEXT_PP(2)), "option type");
        char *word = lower_text(fcinfo, 2);
        if (word[0] == '\0')
            elog(ERROR, "option type cannot be empty");
        if (strcmp(word, "global") == 0)
            type = 0;
        else if (strcmp(word, "table") == 0)
            type = 1;
        else if (strcmp(word, "object") == 0)
            type = 2;
        else
            elog(ERROR, "invalid option type %s", word);
    }
    sf_enter();
    // The tablespace is checked before the option is written, inside the same enter and leave
    // pair.
    sf_check_tablespace_option(value);
    sf_set_option_internal(name, value, type);
    sf_leave();
    PG_RETURN_VOID();
}

// Accepts names in any case and looks up the lower-cased form, the one sf_set_option stores. A
// name that is not set raises instead of giving NULL.
Datum sf_get_option(PG_FUNCTION_ARGS) {
    char *name = option_name_arg(fcinfo);
    sf_enter();
    char *value = sf_get_option_internal(name);
    sf_leave();
    if (value == nullptr)
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                        errmsg("option with name \"%s\" does not exist", name)));
    PG_RETURN_CSTRING(value);
}

// The name gets the same length check and lower-casing as on storing, so "TableSpace" removes the
// option stored as "tablespace".
Datum sf_delete_option(PG_FUNCTION_ARGS) {
    PreventCommandIfReadOnly("sf_delete_option()");
    char *name = option_name_arg(fcinfo);
    sf_enter();
    sf_delete_option_internal(name);
    sf_leave();
    PG_RETURN_VOID();
}

namespace {

// "select", "update" or "all", or a comma-separated list of the first two,
// in any case.
AclMode privileges_arg(FunctionCallInfo fcinfo, int arg) {
    if (PG_ARGISNULL(arg))
        elog(ERROR, "privileges cannot be NULL");
    // strtok writes into the list, which is harmless because lower_text returned a copy and not
    // the argument itself.
    char *list = lower_text(fcinfo, arg);
    AclMode mode = 0;
    // "Select, UPDATE" is lower-cased and split into "select" and " update"; the blank is skipped,
    // and the result is ACL_SELECT | ACL_UPDATE. strtok passes over empty items, and a repeated
    // word sets the same bit again.
    for (char *word = strtok(list, ","); word != nullptr; word = strtok(nullptr, ",")) {
        while (*word == ' ')
            word++;
        // Trailing blanks are overwritten with zeros from the end. The test end > word stops an
        // item made of blanks alone, which is then refused as an invalid privilege.
        for (char *end = word + strlen(word); end > word && end[-1] == ' '; end--)
            end[-1] = '\0';
        if (strcmp(word, "select") == 0)
            mode |= ACL_SELECT;
        else if (strcmp(word, "update") == 0)
            mode |= ACL_UPDATE;
        else if (strcmp(word, "all") == 0)
            mode |= ACL_SELECT | ACL_UPDATE;
        else
            ereport(ERROR, (errcode(ERRCODE_INVALID_GRANT_OPERATION),
                            errmsg("invalid privilege type \"%s\" for sfile object", word)));
    }
    // Reached with no bit set when the list is empty or holds only commas, since the loop then
    // sees no word.
    if (mode == 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_GRANT_OPERATION), errmsg("no privilege given")));
    return mode;
}

// The owner (or a superuser) grants or revokes SELECT and UPDATE on the
// object to a role or to PUBLIC; the grants are kept as the object's ACL.
Datum change_grant(FunctionCallInfo fcinfo, bool grant) {
    PreventCommandIfReadOnly(grant ? "sf_grant()" : "sf_revoke()");
    if (PG_ARGISNULL(0))
        elog(ERROR, "%s", kLocatorNull);
    if (PG_ARGISNULL(1))
        elog(ERROR, "grantee cannot be NULL");
    uint64 id = object_arg(fcinfo);
    const char *grantee_name = NameStr(*PG_GETARG_NAME(1));
    AclMode mode = privileges_arg(fcinfo, 2);
    // A role name, not an identifier: "Public" is a role, only public is everyone.
    Oid grantee =
        strcmp(grantee_name, "public") == 0 ? ACL_ID_PUBLIC : get_role_oid(grantee_name, false);
    sf_enter();
    // The ACL is read, changed and written back under the exclusive lock. With a weaker lock two
    // grants at once could start from the same list, and one would be lost.
    Descriptor d = read_exclusive(id, Right::Own);
    AclItem item;
    item.ai_grantee = grantee;
    // The owner is recorded as grantor even when a superuser makes the call. aclupdate matches
    // entries by grantee and grantor, so a revoke finds the grant whoever of the two made it.
    item.ai_grantor = d.owner;
    // No grant options are given, so a grantee cannot pass the right on.
    ACLITEM_SET_PRIVS_GOPTIONS(item, mode, ACL_NO_RIGHTS);
    // An object without grants has no ACL yet. It starts from the default for large objects, which
    // gives the owner SELECT and UPDATE and the public nothing; from an empty list, the first
    // grant would leave the owner without an entry.
    const Acl *old_acl = d.acl != nullptr ? d.acl : acldefault(OBJECT_LARGEOBJECT, d.owner);
    // aclupdate leaves the old list alone and returns a new one. Adding a right already held or
    // removing one not held changes nothing.
    Acl *acl = aclupdate(old_acl, &item, grant ? ACL_MODECHG_ADD : ACL_MODECHG_DEL, d.owner,
                         DROP_RESTRICT);
    sf_update_acl(id, acl);
    sf_leave();
    PG_RETURN_VOID();
}

}  // namespace

// Both take the same arguments and differ only in whether the rights are added or removed.
Datum sf_grant(PG_FUNCTION_ARGS) { return change_grant(fcinfo, true); }
Datum sf_revoke(PG_FUNCTION_ARGS) { return change_grant(fcinfo, false); }
