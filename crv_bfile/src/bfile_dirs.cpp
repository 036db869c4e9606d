// Registered directories, the rights of roles on them, and file paths.
#include "bfile.hpp"

// Turns a BFILE value, a directory id with a file name, into a full path, using two tables that
// belong to the extension. bfile_get_bfile_path drives the sequence: rights check, directory
// look-up, file name check, then joining the parts. The look-ups share one pattern: open the
// table, scan for an equal column, copy the result out, then end the scan and close the table.
// Errors raised in mid-scan leave the cleanup to transaction abort.
CRV_PG_BEGIN
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/pg_type_d.h"
#include "commands/extension.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
CRV_PG_END

namespace crv::bfile {

namespace {

// Looks in the schema the extension is installed in, not along search_path, so a table of the same
// name elsewhere is not picked up. A missing extension, schema or table gives InvalidOid rather
// than an error.
Oid bfile_get_table_oid(const char *table) {
    Oid ext = get_extension_oid("crv_bfile", true);
    Oid nsp = OidIsValid(ext) ? get_extension_schema(ext) : InvalidOid;
    if (!OidIsValid(nsp) || get_namespace_name(nsp) == nullptr)
        return InvalidOid;
    return get_relname_relid(table, nsp);
}

// The caller closes the relation with the same AccessShareLock taken here.
Relation open_table(const char *table) {
    Oid relid = bfile_get_table_oid(table);
    if (!OidIsValid(relid))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("table \"%s\" of crv_bfile not found", table)));
    return table_open(relid, AccessShareLock);
}

// Rows of `table` whose column `col` equals `value` (an equality procedure
// `proc`), read with the self snapshot: committed rows and our own.
SysScanDesc scan_equal(Relation rel, AttrNumber col, RegProcedure proc, Datum value) {
    auto *key = static_cast<ScanKeyData *>(palloc(sizeof(ScanKeyData)));
    ScanKeyInit(key, col, BTEqualStrategyNumber, proc, value);
    // With no index given and index use turned off, this reads the table sequentially, so it does
    // not depend on the tables having any index.
    return systable_beginscan(rel, InvalidOid, false, SnapshotSelf, 1, key);
}

}  // namespace

// Raises if the id is not registered or its path is null; otherwise returns a palloc'd string.
char *bfile_get_dir_path_by_id(int32 dir_id) {
    Relation rel = open_table("bfile_directories");
    SysScanDesc scan = scan_equal(rel, 1, F_INT4EQ, Int32GetDatum(dir_id));
    HeapTuple tup = systable_getnext(scan);
    if (!HeapTupleIsValid(tup))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("can not find directory identifier %ld", static_cast<long>(dir_id))));
    bool isnull;
    Datum path = heap_getattr(tup, 3, RelationGetDescr(rel), &isnull);
    if (isnull)
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("null directory path for directory %ld", static_cast<long>(dir_id))));
    // The datum may point into the scanned tuple, so the text is copied before the scan ends and
    // releases that tuple.
    char *result = TextDatumGetCString(path);
    systable_endscan(scan);
    table_close(rel, AccessShareLock);
    return result;
}

int32 bfile_get_dir_id(const char *alias) {
    Relation rel = open_table("bfile_directories");
    NameData name;
    // F_NAMEEQ compares values of type name, so the alias is first put into a NameData, which cuts
    // it to NAMEDATALEN - 1 bytes.
    namestrcpy(&name, alias);
    SysScanDesc scan = scan_equal(rel, 2, F_NAMEEQ, NameGetDatum(&name));
    HeapTuple tup = systable_getnext(scan);
    if (!HeapTupleIsValid(tup))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("can not find directory alias \"%s\"", alias)));
    bool isnull;
    Datum id = heap_getattr(tup, 1, RelationGetDescr(rel), &isnull);
    if (isnull)
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("null directory identifier for directory \"%s\"", alias)));
    // The scan can end before the id is used: an int4 is held in the Datum itself, unlike the path
    // in bfile_get_dir_path_by_id.
    systable_endscan(scan);
    table_close(rel, AccessShareLock);
    return DatumGetInt32(id);
}

// A file name names a file directly inside its directory: no separators,
// and neither "." nor "..", so a path never leaves the directory.
void bfile_check_file_name(const char *name) {
    if (strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("relative path is not supported")));
}

// Adds up the rights from the rows whose role the current user has, until they cover `mask`.
// Asking for kRead and kWrite together (3) succeeds when one role grants 1 and another grants 2.
// Superusers and an empty mask pass without the table being opened.
void bfile_check_dir_access(int32 dir_id, int mask, Roles roles) {
    if (superuser() || mask == 0)
        return;
    Relation rel = open_table("bfile_directory_roles");
    TupleDesc desc = RelationGetDescr(rel);
    Oid role_type = TupleDescAttr(desc, 1)->atttypid;
    // The type of the role column shows which generation of the table is installed. Without this
    // test a name would be read as an oid, or the reverse, in the loop below.
    if (role_type != (roles == Roles::Oids ? OIDOID : NAMEOID))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("this function does not match the installed version of crv_bfile"),
                        errhint("Use the functions of the installed version.")));
    SysScanDesc scan = scan_equal(rel, 1, F_INT4EQ, Int32GetDatum(dir_id));
    int rights = 0;
    bool granted = false;
    HeapTuple tup;
    // Stops at the first row that completes the mask, so rows after it, even ones with nulls, are
    // not looked at.
    while (!granted && HeapTupleIsValid(tup = systable_getnext(scan))) {
        bool isnull;
        Datum role_value = heap_getattr(tup, 2, desc, &isnull);
        if (isnull)
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg(roles == Roles::Oids ? "null role identifier for directory %ld"
                                                        : "null role name for directory %ld",
                                   static_cast<long>(dir_id))));
        // A role name that no longer exists yields InvalidOid here, and the row is then skipped
        // rather than failing the whole check.
        Oid role = roles == Roles::Oids ? DatumGetObjectId(role_value)
                                        : get_role_oid(NameStr(*DatumGetName(role_value)), true);
        // has_privs_of_role also accepts roles whose privileges the user inherits, so a grant to a
        // group role reaches its members.
        if (!OidIsValid(role) || !has_privs_of_role(GetUserId(), role))
            continue;
        Datum value = heap_getattr(tup, 3, desc, &isnull);
        if (isnull)
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("null rights value for directory %ld, role %ld",
                                   static_cast<long>(dir_id), static_cast<long>(role))));
        rights |= DatumGetInt32(value);
        granted = (rights & mask) == mask;
    }
    systable_endscan(scan);
    table_close(rel, AccessShareLock);
    if (!granted)
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("access denied: insufficient privileges to access directory %ld",
                               static_cast<long>(dir_id))));
}

void require_arg(FunctionCallInfo fcinfo, int arg, const char *what) {
    // The text goes through "%s", so a percent sign in it is not taken as a format.
    if (PG_ARGISNULL(arg))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("%s", what)));
}

// Returns a palloc'd path. Both attributes of the composite, directory id and file name, must be
// non-null.
char *bfile_get_bfile_path(FunctionCallInfo fcinfo, int arg, int mask, Roles roles) {
    require_arg(fcinfo, arg, "null BFILE");
    HeapTupleHeader value = PG_GETARG_HEAPTUPLEHEADER(arg);
    bool isnull;
    Datum dir = GetAttributeByNum(value, 1, &isnull);
    if (isnull)
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("null BFILE dir_id")));
    Datum file = GetAttributeByNum(value, 2, &isnull);
    if (isnull)
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("null BFILE file name")));
    int32 dir_id = DatumGetInt32(dir);
    // Rights come before the look-up: a user without them gets "access denied" whether or not the
    // directory is registered.
    bfile_check_dir_access(dir_id, mask, roles);
    char *dir_path = bfile_get_dir_path_by_id(dir_id);
    char *name = TextDatumGetCString(file);
    // The name has to be checked while still separate; once joined, its separators could not be
    // told from those of the directory path.
    bfile_check_file_name(name);
    char *path = psprintf("%s/%s", dir_path, name);
    // Cleans the path up in place, for example dropping doubled slashes where the directory path
    // ends in one.
    canonicalize_path(path);
    return path;
}

}  // namespace crv::bfile
