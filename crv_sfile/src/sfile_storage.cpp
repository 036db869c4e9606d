// Descriptors, options, tablespaces and object locks.
#include "sfile_storage.hpp"

// Keeps the descriptor and option rows through SPI, resolves tablespaces and takes per-object
// locks. sf_enter records the calling role, then switches to the owner of the descriptor table;
// sf_leave undoes both steps. Queries in between run with the owner's rights, so permission tests
// must name the saved caller explicitly. That caller, the saved user context and the snapshot flag
// are file-level state shared by the whole call. In read committed, a descriptor read after
// sf_lock_object reflects what earlier holders committed, so rights are best tested on one read at
// that point.
CRV_PG_BEGIN
#include "catalog/pg_class.h"
#include "catalog/pg_tablespace_d.h"
#include "catalog/pg_type_d.h"
#include "catalog/objectaddress.h"
#include "commands/tablespace.h"
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "storage/lock.h"
#include "utils/builtins.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
#include "access/xact.h"
CRV_PG_END

namespace crv::sfile {

namespace {

// Object lock tag: the high 16 bits of the id go into the upper half of the
// database field, bits 32-47 into the sub-id.
void object_locktag(LOCKTAG *tag, uint64 id) {
    // The lock borrows the descriptor table's OID as its class, which keeps it apart from locks on
    // objects of other catalogs. For id 0x0001000200000003 the database field is MyDatabaseId with
    // 0x00010000 or-ed in, the object field is 3 and the sub-id is 2.
    Oid descriptor = storage_relid("sf_descriptor");
    SET_LOCKTAG_OBJECT(*tag, MyDatabaseId | static_cast<Oid>((id >> 48) << 16), descriptor,
                       static_cast<uint32>(id & 0xFFFFFFFF),
                       static_cast<uint16>((id >> 32) & 0xFFFF));
}

// The calling role and the user context sf_enter left, for sf_leave.
Oid caller = InvalidOid;
// There is one copy of these values per process, so sf_enter and sf_leave must pair up without
// nesting: a second sf_enter would save the table owner as the caller.
Oid saved_user = InvalidOid;
int saved_context = 0;
// Whether sf_lock_object pushed a snapshot for sf_leave to pop.
bool pushed_snapshot = false;

}  // namespace

void sf_enter() {
    // 1.0 left the tables open to everyone and has no owners to check.
    if (get_attnum(storage_relid("sf_descriptor"), "owner") == InvalidAttrNumber)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("the installed version of crv_sfile is older than its library"),
                        errhint("Run ALTER EXTENSION crv_sfile UPDATE.")));
    SPI_connect();
    // After an error sf_leave never ran and the flag may still be true, although the abort has
    // already dropped the snapshot. Clearing it here keeps the next sf_leave from popping a
    // snapshot that is not its own.
    pushed_snapshot = false;
    GetUserIdAndSecContext(&saved_user, &saved_context);
    // Must be taken before the switch below; afterwards GetUserId would report the owner of the
    // tables.
    caller = saved_user;
    HeapTuple tup = SearchSysCache1(RELOID, ObjectIdGetDatum(storage_relid("sf_descriptor")));
    if (!HeapTupleIsValid(tup))
        elog(ERROR, "cache lookup failed for relation sf_descriptor");
    // Copied out before the release, because the cached tuple may go away once its reference is
    // dropped.
    Oid owner = reinterpret_cast<Form_pg_class>(GETSTRUCT(tup))->relowner;
    ReleaseSysCache(tup);
    // As a SECURITY DEFINER function would, but after the caller is known.
    // An error unwinds this with the (sub)transaction.
    SetUserIdAndSecContext(
        owner, saved_context | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
}

void sf_leave() {
    // The snapshot is popped before SPI_finish, which closes the connection level it was pushed
    // in.
    if (pushed_snapshot)
        PopActiveSnapshot();
    pushed_snapshot = false;
    SetUserIdAndSecContext(saved_user, saved_context);
    SPI_finish();
}

Oid sf_caller() { return caller; }

// Tests the recorded caller rather than the current user, who owns the tables at this point and
// would pass.
void check_table_privilege(const char *table, AclMode mode) {
    Oid relid = storage_relid(table);
    AclResult r = pg_class_aclcheck(relid, caller, mode);
    if (r != ACLCHECK_OK)
        aclcheck_error(r, OBJECT_TABLE, table);
}

void sf_require(const Descriptor &d, Right right) {
    if (right == Right::None || superuser_arg(caller))
        return;
    bool granted;
    if (right == Right::Own) {
        // Membership counts: a role that inherits the privileges of the owner role is treated as
        // the owner. Ownership has no ACL bit, hence the separate branch.
        granted = has_privs_of_role(caller, d.owner);
    } else {
        // Like a large object: the owner reads and writes until it revokes.
        const Acl *acl = d.acl != nullptr ? d.acl : acldefault(OBJECT_LARGEOBJECT, d.owner);
        AclMode mode = right == Right::Read ? ACL_SELECT : ACL_UPDATE;
        // aclmask returns the requested bits that the caller holds, directly, through a role or
        // through PUBLIC. Only one bit is asked for, so a nonzero result means granted.
        granted = aclmask(acl, caller, d.owner, mode, ACLMASK_ANY) != 0;
    }
    if (!granted)
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("permission denied for sfile object %llu",
                               static_cast<unsigned long long>(d.sf_id))));
}

// Replaces the whole array instead of merging into it, and tests no rights itself; the caller of
// this function does that first with sf_require.
void sf_update_acl(uint64 id, Acl *acl) {
    Oid types[] = {INT8OID, ACLITEMARRAYOID};
    Datum values[] = {Int64GetDatum(static_cast<int64>(id)), PointerGetDatum(acl)};
    spi_run("update crv_sfile_data.sf_descriptor set acl = $2 where sf_id = $1", 2, types, values,
            false);
}

// Waits for as long as a conflicting holder keeps the lock. It belongs to the transaction, so it
// is freed at commit or abort unless sf_unlock_object gives it up earlier.
void sf_lock_object(uint64 id, LOCKMODE mode) {
    LOCKTAG tag;
    object_locktag(&tag, id);
    (void)LockAcquire(&tag, mode, false, false);
    // LockAcquire on an object tag does not process pending invalidations, so catalog changes
    // committed during the wait are taken in here.
    AcceptInvalidationMessages();
    // The statement's snapshot was taken before the wait: whatever the
    // holder committed meanwhile (a delete, a trim, a revoke) must count.
    // Read committed reads on from a new snapshot.
    if (!IsolationUsesXactSnapshot()) {
        PushActiveSnapshot(GetTransactionSnapshot());
        pushed_snapshot = true;
    }
}

// The mode must equal the one passed to sf_lock_object, since each mode is held separately. The
// snapshot pushed there stays active until sf_leave.
void sf_unlock_object(uint64 id, LOCKMODE mode) {
    LOCKTAG tag;
    object_locktag(&tag, id);
    LockRelease(&tag, mode, false);
}

Descriptor sf_get_descriptor(uint64 id, DescriptorTexts *texts) {
    Descriptor d{};
    Oid types[] = {INT8OID};
    Datum values[] = {Int64GetDatum(static_cast<int64>(id))};
    uint64 n = spi_run(
        "select sf_id, sf_name::text, persistence, state, sys_creation_date, sys_update_date,"
        " json_options, sf_type, tablespace, owner, acl from crv_sfile_data.sf_descriptor where "
        "sf_id = $1",
        1, types, values, true, 1);
    // Cleared before the not-found return, so a caller never sees stale pointers for a missing
    // object.
    if (texts != nullptr)
        *texts = DescriptorTexts{};
    if (n == 0)
        return d;
    bool isnull;
    // Rows count from 0 and columns from 1, in the order of the select list; changing that list
    // means renumbering the reads below.
    d.sf_id = static_cast<uint64>(spi_int64(0, 1));
    char *name = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2);
    strlcpy(d.sf_name, name ? name : "", sizeof(d.sf_name));
    d.persistence = static_cast<int16>(spi_int64(0, 3));
    d.state = static_cast<int16>(spi_int64(0, 4));
    d.sys_creation_date = DatumGetTimestampTz(spi_value(0, 5, &isnull));
    Datum upd = spi_value(0, 6, &isnull);
    // The column stays NULL from the insert until sf_update_type first sets it.
    d.sys_update_date = isnull ? 0 : DatumGetTimestampTz(upd);
    d.owner = static_cast<Oid>(DatumGetObjectId(spi_value(0, 10, &isnull)));
    Datum acl = spi_value(0, 11, &isnull);
    // A detoasted copy, so the descriptor does not point into the query's result row.
    d.acl = isnull ? nullptr : DatumGetAclPCopy(acl);
    if (texts != nullptr) {
        texts->json_options = spi_text_copy(0, 7);
        texts->sf_type = spi_text_copy(0, 8);
        texts->tablespace = spi_text_copy(0, 9);
    }
    return d;
}

Descriptor sf_get_latest_descriptor(uint64 id) {
    // Under repeatable read the transaction's snapshot can predate the lock; the newer one pushed
    // here lets the same query see rows committed since.
    PushActiveSnapshot(GetLatestSnapshot());
    Descriptor d = sf_get_descriptor(id, nullptr);
    PopActiveSnapshot();
    return d;
}

uint64 sf_retrieve_sf_id_by_name(const char *name) {
    if (strlen(name) > kNameLimit)
        elog(ERROR, "%s is too long (maximum %d characters).", name, kNameLimit);
    // 0 means "no such object" for an empty name as well as for an unknown one.
    if (name[0] == '\0')
        return 0;
    Oid types[] = {TEXTOID};
    Datum values[] = {CStringGetTextDatum(name)};
    uint64 n = spi_run("select sf_id from crv_sfile_data.sf_descriptor where sf_name = $1::name", 1,
                       types, values, true, 1);
    return n == 0 ? 0 : static_cast<uint64>(spi_int64(0, 1));
}

uint64 sf_insert_descriptor(const char *name, int16 persistence, int16 state, const char *options,
                            const char *tablespace) {
    uint64 n =
        spi_run("select nextval('crv_sfile_data.pg_sf_id_seq')", 0, nullptr, nullptr, false, 1);
    if (n != 1)
        elog(ERROR, "could not draw an sfile object id");
    // The id is drawn before the name is settled because a generated name contains it: an empty
    // name with id 57 becomes sf_gen_57. Sequence values are not rolled back, so failed creations
    // leave gaps.
    uint64 id = static_cast<uint64>(spi_int64(0, 1));
    char *final_name = name[0] == '\0'
                           ? psprintf("%s_%llu", "sf_gen", static_cast<unsigned long long>(id))
                           : pstrdup(name);
    if (sf_retrieve_sf_id_by_name(final_name) != 0)
        elog(ERROR, "sfile object \"%s\" already exists", final_name);
    Oid spc = sf_get_tablespace_oid(tablespace);
    ObjectAddress addr{TableSpaceRelationId, spc, 0};
    // With missing_ok set, a tablespace that has vanished gives a null result, reported below with
    // its OID.
    char *identity = getObjectIdentity(&addr, true);
    if (identity == nullptr)
        elog(ERROR, "cannot get identity for tablespace \"%s\" (objid=%u, classid=%u)",
             tablespace ? tablespace : "", spc, TableSpaceRelationId);
    Oid types[] = {INT8OID, TEXTOID, INT2OID, INT2OID, TEXTOID, TEXTOID, OIDOID};
    Datum values[] = {Int64GetDatum(static_cast<int64>(id)),
                      CStringGetTextDatum(final_name),
                      Int16GetDatum(persistence),
                      Int16GetDatum(state),
                      options ? CStringGetTextDatum(options) : (Datum)0,
                      CStringGetTextDatum(identity),
                      ObjectIdGetDatum(caller)};
    // SPI marks a null parameter with 'n' and then ignores its Datum, so the zero passed for
    // absent options is not dereferenced.
    char nulls[] = {' ', ' ', ' ', ' ', options ? ' ' : 'n', ' ', ' '};
    // The unique index on the name settles a race between two creators of
    // one name that both passed the look-up above.
    int rc = SPI_execute_with_args(
        "insert into crv_sfile_data.sf_descriptor values"
        " ($1, $2::name, $3, $4, clock_timestamp(), null, $5, null, $6, $7, null)",
        7, types, values, nulls, false, 0);
    if (rc < 0)
        elog(ERROR, "could not insert sfile descriptor: %s", SPI_result_code_string(rc));
    // Makes the new row visible to later commands of this transaction.
    CommandCounterIncrement();
    return id;
}

void sf_delete_descriptor(uint64 id) {
    Oid types[] = {INT8OID};
    Datum values[] = {Int64GetDatum(static_cast<int64>(id))};
    spi_run("delete from crv_sfile_data.sf_descriptor where sf_id = $1", 1, types, values, false);
}

// Writes name, persistence and state back from d, so an outdated d would overwrite newer values. A
// null type keeps the stored one through coalesce.
void sf_update_type(const Descriptor &d, const char *type) {
    Oid types[] = {INT8OID, TEXTOID, INT2OID, INT2OID, TEXTOID};
    Datum values[] = {Int64GetDatum(static_cast<int64>(d.sf_id)), CStringGetTextDatum(d.sf_name),
                      Int16GetDatum(d.persistence), Int16GetDatum(d.state),
                      type ? CStringGetTextDatum(type) : (Datum)0};
    char nulls[] = {' ', ' ', ' ', ' ', type ? ' ' : 'n'};
    int rc = SPI_execute_with_args(
        "update crv_sfile_data.sf_descriptor set sf_name = $2::name, persistence = $3,"
        " state = $4, sys_update_date = clock_timestamp(),"
        " sf_type = coalesce($5, sf_type) where sf_id = $1",
        5, types, values, nulls, false, 0);
    if (rc < 0)
        elog(ERROR, "could not update sfile descriptor: %s", SPI_result_code_string(rc));
}

Oid sf_get_tablespace_oid(const char *text) {
    Oid spc;
    if (text == nullptr || text[0] == '\0') {
        char *opt = sf_get_option_internal("tablespace");
        // An unset, empty or "default" option falls back to the database's own tablespace and
        // skips the checks below.
        if (opt == nullptr || opt[0] == '\0' || strcmp(opt, "default") == 0)
            return MyDatabaseTableSpace;
        spc = get_tablespace_oid(opt, true);
        if (!OidIsValid(spc))
            ereport(ERROR,
                    (errcode(ERRCODE_SYNTAX_ERROR),
                     errmsg("tablespace \"%s\" does not exist (see \"sf_option\" table)", opt)));
    } else {
        spc = get_tablespace_oid(text, true);
        if (!OidIsValid(spc))
            ereport(ERROR,
                    (errcode(ERRCODE_SYNTAX_ERROR), errmsg("tablespace %s does not exist", text)));
    }
    // The database's own tablespace needs no CREATE right, as with ordinary tables.
    if (spc != MyDatabaseTableSpace) {
        AclResult r = object_aclcheck(TableSpaceRelationId, spc, caller, ACL_CREATE);
        if (r != ACLCHECK_OK)
            aclcheck_error(r, OBJECT_TABLESPACE, get_tablespace_name(spc));
    }
    if (spc == GLOBALTABLESPACE_OID)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("only shared relations can be placed in pg_global tablespace")));
    return spc;
}

void sf_check_tablespace_option(const char *value) {
    // "default" is a word of the option, not a tablespace name, so it must not reach the look-up.
    // Other values are resolved just for the errors this raises.
    if (strcmp(value, "default") != 0)
        (void)sf_get_tablespace_oid(value);
}

// Anyone may read the options: object creation resolves them.
char *sf_get_option_internal(const char *name) {
    Oid types[] = {TEXTOID};
    Datum values[] = {CStringGetTextDatum(name)};
    uint64 n =
        spi_run("select opt_value::text from crv_sfile_data.sf_option where opt_name = $1::name", 1,
                types, values, true, 1);
    return n == 0 ? nullptr : spi_text_copy(0, 1);
}

void sf_set_option_internal(const char *name, const char *value, int16 type) {
    // UPDATE is required even when the statement ends up inserting a new option.
    check_table_privilege("sf_option", ACL_UPDATE);
    Oid types[] = {TEXTOID, TEXTOID, INT2OID};
    Datum values[] = {CStringGetTextDatum(name), CStringGetTextDatum(value), Int16GetDatum(type)};
    spi_run(
        "insert into crv_sfile_data.sf_option values ($3, $1::name, $2::name)"
        " on conflict (opt_name) do update set opt_type = excluded.opt_type, opt_value = "
        "excluded.opt_value",
        3, types, values, false);
}

void sf_delete_option_internal(const char *name) {
    check_table_privilege("sf_option", ACL_DELETE);
    Oid types[] = {TEXTOID};
    Datum values[] = {CStringGetTextDatum(name)};
    // The row count tells a missing option from a deleted one.
    if (spi_run("delete from crv_sfile_data.sf_option where opt_name = $1::name", 1, types, values,
                false) == 0)
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                        errmsg("option with name \"%s\" does not exist", name)));
}

}  // namespace crv::sfile
