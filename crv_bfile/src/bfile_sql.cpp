// SQL functions of files in registered directories.  Open files stay open
// across transactions as handles of this backend.
#include "bfile.hpp"

// Gives SQL access to files named by a directory and a file name, in two ways. An open call
// resolves the path, opens the file and records its File number in the table handles; the handle
// functions take that number back from SQL and look it up there before they use it. The direct
// functions finish their work in one call, through with_bfile where they need the contents, and
// leave no entry in the table. _PG_init creates the table when the library is loaded, so it exists
// before an SQL function can run. The paired entry points share one body and differ only in the
// Roles value they pass on.
CRV_PG_BEGIN
#include "access/htup_details.h"
#include "funcapi.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
// clang-format off
#define CRV_BFILE_FUNCTIONS(X) \
    X(bfile_directory_get_path_by_id) \
    X(bfile_make) \
    X(bfile_make_dir_id) \
    X(bfile_open) \
    X(bfile_open_1_1) \
    X(bfile_close) \
    X(bfile_close_all) \
    X(bfile_length) \
    X(bfile_read) \
    X(bfile_write) \
    X(bfile_length_direct) \
    X(bfile_length_direct_1_1) \
    X(bfile_read_direct) \
    X(bfile_read_direct_1_1) \
    X(bfile_fileexists) \
    X(bfile_fileexists_1_1) \
    X(bfile_compare) \
    X(bfile_compare_1_1) \
    X(bfile_write_direct) \
    X(bfile_write_direct_1_1) \
    X(bfile_delete) \
    X(bfile_delete_1_1) \
    X(bfile_md5)
// clang-format on
#define CRV_BFILE_DECLARE(name)               \
    PGDLLEXPORT Datum name(PG_FUNCTION_ARGS); \
    PG_FUNCTION_INFO_V1(name);
// Gives each listed name an exported prototype and the V1 info record that the function manager
// looks for, so a new SQL function has to be added to the list as well as defined below.
CRV_BFILE_FUNCTIONS(CRV_BFILE_DECLARE)
CRV_PG_END

using namespace crv::bfile;

namespace {

// Open handles of this backend.  A handle is valid while it is in this
// table: only bfile_close and bfile_close_all close the files.
HTAB *handles = nullptr;

// The optional offset and length of the read functions, from argument
// `first` on; without them the whole file from its start.
struct ReadRange {
    int64 offset = 0;
    int64 length = -1;
};

// Offset and length come as a pair: one test of the argument count covers both, so an SQL
// declaration with the offset must have the length too. With first = 1, a call with three
// arguments reads them from positions 1 and 2, and a call with one argument keeps the defaults.
ReadRange read_range(FunctionCallInfo fcinfo, int first) {
    ReadRange range;
    if (PG_NARGS() > first) {
        require_arg(fcinfo, first, "null offset");
        require_arg(fcinfo, first + 1, "null bytes amount");
        range.offset = PG_GETARG_INT64(first);
        range.length = PG_GETARG_INT64(first + 1);
    }
    return range;
}

// The number comes from SQL and may be anything, so only membership in handles makes it usable. A
// negative number skips the lookup, leaves found false and raises the same error as an unknown
// one.
void bfile_check_file(File file) {
    bool found = false;
    if (file >= 0)
        (void)hash_search(handles, &file, HASH_FIND, &found);
    if (!found)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid BFILE handler")));
}

File handle_arg(FunctionCallInfo fcinfo) {
    require_arg(fcinfo, 0, "null BFILE handler");
    File file = PG_GETARG_INT32(0);
    bfile_check_file(file);
    return file;
}

// The declared result type of the SQL function supplies the row descriptor. Only the number of
// columns is checked here, so the SQL type has to keep the order directory id, file name.
Datum make_bfile(FunctionCallInfo fcinfo, int32 dir_id, text *name) {
    TupleDesc desc;
    if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "return type must be a row type");
    if (desc->natts != 2)
        elog(ERROR, "incorrect number of output arguments");
    // A row of an anonymous record type can be recognised outside this function only if its
    // descriptor was blessed.
    desc = BlessTupleDesc(desc);
    Datum values[2] = {Int32GetDatum(dir_id), PointerGetDatum(name)};
    bool nulls[2] = {false, false};
    return HeapTupleGetDatum(heap_form_tuple(desc, values, nulls));
}

// The mask serves twice: it selects the open flags and tells bfile_get_bfile_path which access is
// wanted. Without a mask argument the file is opened for reading.
Datum open_handle(FunctionCallInfo fcinfo, Roles roles) {
    int mode = kRead;
    if (PG_NARGS() > 1) {
        require_arg(fcinfo, 1, "null access mask");
        mode = PG_GETARG_INT32(1);
    }
    int flags;
    switch (mode) {
    case kRead: flags = O_RDONLY; break;
    case kWrite: flags = O_WRONLY; break;
    case kRead | kWrite: flags = O_RDWR; break;
    // The mask must be exactly one of the three combinations, so 0 or an extra bit ends here,
    // before the path is looked up.
    default:
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid access mask")));
    }
    char *path = bfile_get_bfile_path(fcinfo, 0, mode, roles);
    File file = bfile_open_path(path, flags, "could not open file \"%s\" for mode %X: %m");
    (void)hash_search(handles, &file, HASH_ENTER, nullptr);
    // The File is already in handles at this point; the other handle functions refuse a number
    // that is not there.
    PG_RETURN_INT32(file);
}

// Takes the size from the path without opening the file. lstat does not follow a symbolic link, so
// a link as the last path component fails the regular-file test instead of giving the size of its
// target.
Datum length_direct(FunctionCallInfo fcinfo, Roles roles) {
    char *path = bfile_get_bfile_path(fcinfo, 0, kRead, roles);
    struct stat st;
    if (lstat(path, &st) != 0)
        ereport(ERROR, (errcode_for_file_access(), errmsg("could not stat file \"%s\": %m", path)));
    if (!S_ISREG(st.st_mode))
        ereport(ERROR,
                (errcode(ERRCODE_WRONG_OBJECT_TYPE), errmsg("\"%s\" is not a regular file", path)));
    PG_RETURN_INT64(st.st_size);
}

// Runs `body` and closes `file`, whether the body returns or raises.
template <typename Body>
auto closing(File file, Body body) -> decltype(body()) {
    // Holds the result while the file is closed, which is why the body has to return a value and
    // cannot be void.
    decltype(body()) volatile result{};
    PG_TRY();
    {
        result = body();
    }
    PG_CATCH();
    {
        // PG_RE_THROW does not come back, so the file has to be closed before it. The FileClose
        // after PG_END_TRY is reached only when the body returned.
        FileClose(file);
        PG_RE_THROW();
    }
    PG_END_TRY();
    FileClose(file);
    return result;
}

// Opens the file of BFILE argument `arg` for one call, after the rights check:
// kRead opens it for reading, kWrite creates it (an existing file is
// refused).  Runs body(file, path) and closes the file whether the body
// returns or raises.
template <typename Body>
auto with_bfile(FunctionCallInfo fcinfo, int arg, int mask, Roles roles, Body body) {
    // Resolved before there is a file to close, so an error here needs no cleanup.
    char *path = bfile_get_bfile_path(fcinfo, arg, mask, roles);
    File file = mask == kWrite
                    ? bfile_open_path(path, O_WRONLY | O_CREAT | O_EXCL,
                                      "could not open file \"%s\" for writing: %m")
                    : bfile_open_path(path, O_RDONLY, "could not open file \"%s\" for reading: %m");
    return closing(file, [&] { return body(file, path); });
}

Datum read_direct(FunctionCallInfo fcinfo, Roles roles) {
    require_arg(fcinfo, 0, "null BFILE");
    // Read before the open, so a null offset or length is reported without touching the file.
    ReadRange range = read_range(fcinfo, 1);
    PG_RETURN_BYTEA_P(with_bfile(fcinfo, 0, kRead, roles, [&](File file, const char *) {
        return bfile_read_file(file, range.offset, range.length);
    }));
}

// Tests by opening: the answer is true when the file could be opened for reading, and that File is
// closed again at once.
Datum file_exists(FunctionCallInfo fcinfo, Roles roles) {
    char *path = bfile_get_bfile_path(fcinfo, 0, kRead, roles);
    File file = bfile_try_open(path, O_RDONLY);
    if (file < 0)
        PG_RETURN_BOOL(false);
    FileClose(file);
    PG_RETURN_BOOL(true);
}

// Serves calls with two BFILEs, with an added amount, and with two offsets after the amount. What
// is not passed stays at -1 for the amount and 0 for the offsets.
Datum compare(FunctionCallInfo fcinfo, Roles roles) {
    require_arg(fcinfo, 0, "null BFILE 1");
    require_arg(fcinfo, 1, "null BFILE 2");
    int64 amount = -1, o1 = 0, o2 = 0;
    if (PG_NARGS() >= 3) {
        require_arg(fcinfo, 2, "null bytes amount");
        amount = PG_GETARG_INT64(2);
    }
    if (PG_NARGS() > 3) {
        require_arg(fcinfo, 3, "null offset 1");
        require_arg(fcinfo, 4, "null offset 2");
        o1 = PG_GETARG_INT64(3);
        o2 = PG_GETARG_INT64(4);
    }
    // The second file is opened inside the first one's body, so if that open or the comparison
    // raises, the outer closing still closes the first file.
    int32 result = with_bfile(fcinfo, 0, kRead, roles, [&](File f1, const char *p1) {
        return with_bfile(fcinfo, 1, kRead, roles, [&](File f2, const char *p2) {
            return bfile_compare_files(f1, p1, o1, f2, p2, o2, amount);
        });
    });
    PG_RETURN_INT32(result);
}

// Writes the whole buffer into a new file from offset 0. Null arguments are refused before the
// open, so such a call leaves no empty file behind.
Datum write_direct(FunctionCallInfo fcinfo, Roles roles) {
    require_arg(fcinfo, 0, "null BFILE");
    require_arg(fcinfo, 1, "null buffer");
    bytea *bytes = PG_GETARG_BYTEA_PP(1);
    (void)with_bfile(fcinfo, 0, kWrite, roles, [&](File file, const char *) {
        bfile_write_file(file, VARDATA_ANY(bytes), VARSIZE_ANY_EXHDR(bytes), 0);
        // A dummy value, because closing has to store a result.
        return true;
    });
    PG_RETURN_VOID();
}

// Works on the path alone and asks for kWrite access; a handle already open on the file keeps its
// entry in the table.
Datum delete_file(FunctionCallInfo fcinfo, Roles roles) {
    char *path = bfile_get_bfile_path(fcinfo, 0, kWrite, roles);
    if (unlink(path) != 0)
        ereport(ERROR,
                (errcode_for_file_access(), errmsg("could not unlink file \"%s\": %m", path)));
    PG_RETURN_VOID();
}

}  // namespace

void _PG_init(void) {
    HASHCTL ctl{};
    // The entry is nothing but its key, so the table acts as a set of File numbers. HASH_BLOBS
    // makes the key compare as raw bytes.
    ctl.keysize = sizeof(File);
    ctl.entrysize = sizeof(File);
    // The table has to outlive the transaction that opened a file, so it cannot live in a
    // shorter-lived context.
    ctl.hcxt = TopMemoryContext;
    handles = hash_create("BFILE open handlers", 16, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
}

Datum bfile_directory_get_path_by_id(PG_FUNCTION_ARGS) {
    require_arg(fcinfo, 0, "null directory identifier");
    PG_RETURN_TEXT_P(cstring_to_text(bfile_get_dir_path_by_id(PG_GETARG_INT32(0))));
}

Datum bfile_make(PG_FUNCTION_ARGS) {
    require_arg(fcinfo, 0, "null directory alias");
    require_arg(fcinfo, 1, "null file name");
    // The alias is turned into an id here, so the row carries the id and not the alias.
    int32 dir_id = bfile_get_dir_id(text_to_cstring(PG_GETARG_TEXT_PP(0)));
    bfile_check_file_name(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    return make_bfile(fcinfo, dir_id, PG_GETARG_TEXT_PP(1));
}

// The identifier goes into the row as given; only the file name is checked.
Datum bfile_make_dir_id(PG_FUNCTION_ARGS) {
    require_arg(fcinfo, 0, "null directory identifier");
    require_arg(fcinfo, 1, "null file name");
    bfile_check_file_name(text_to_cstring(PG_GETARG_TEXT_PP(1)));
    return make_bfile(fcinfo, PG_GETARG_INT32(0), PG_GETARG_TEXT_PP(1));
}

Datum bfile_open(PG_FUNCTION_ARGS) { return open_handle(fcinfo, Roles::Oids); }
Datum bfile_open_1_1(PG_FUNCTION_ARGS) { return open_handle(fcinfo, Roles::Names); }

// HASH_REMOVE finds and removes in one step, so closing the same number twice raises an error
// instead of reaching FileClose again.
Datum bfile_close(PG_FUNCTION_ARGS) {
    require_arg(fcinfo, 0, "null BFILE handler");
    File file = PG_GETARG_INT32(0);
    bool found = false;
    (void)hash_search(handles, &file, HASH_REMOVE, &found);
    if (!found)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid BFILE handler")));
    FileClose(file);
    PG_RETURN_VOID();
}

Datum bfile_close_all(PG_FUNCTION_ARGS) {
    HASH_SEQ_STATUS status;
    hash_seq_init(&status, handles);
    int32 count = 0;
    File *entry;
    while ((entry = static_cast<File *>(hash_seq_search(&status))) != nullptr) {
        // Copied because HASH_REMOVE gives up the element that entry points at. Removing the
        // element a scan has just returned is allowed while the scan goes on.
        File file = *entry;
        FileClose(file);
        count++;
        bool found = false;
        (void)hash_search(handles, &file, HASH_REMOVE, &found);
        if (!found)
            elog(ERROR, "BFILE hash table corrupted");
    }
    PG_RETURN_INT32(count);
}

Datum bfile_length(PG_FUNCTION_ARGS) { PG_RETURN_INT64(FileSize(handle_arg(fcinfo))); }

Datum bfile_read(PG_FUNCTION_ARGS) {
    // Nulls are reported in argument order, and the handle is looked up only after them.
    require_arg(fcinfo, 0, "null BFILE handler");
    ReadRange range = read_range(fcinfo, 1);
    PG_RETURN_BYTEA_P(bfile_read_file(handle_arg(fcinfo), range.offset, range.length));
}

Datum bfile_write(PG_FUNCTION_ARGS) {
    require_arg(fcinfo, 0, "null BFILE handler");
    require_arg(fcinfo, 1, "null buffer");
    // Passed on when the call has no offset argument; write_direct passes 0 instead.
    int64 offset = -1;
    if (PG_NARGS() > 2) {
        require_arg(fcinfo, 2, "null offset");
        offset = PG_GETARG_INT64(2);
    }
    File file = handle_arg(fcinfo);
    bytea *bytes = PG_GETARG_BYTEA_PP(1);
    bfile_write_file(file, VARDATA_ANY(bytes), VARSIZE_ANY_EXHDR(bytes), offset);
    PG_RETURN_VOID();
}

Datum bfile_length_direct(PG_FUNCTION_ARGS) { return length_direct(fcinfo, Roles::Oids); }
Datum bfile_length_direct_1_1(PG_FUNCTION_ARGS) { return length_direct(fcinfo, Roles::Names); }
Datum bfile_read_direct(PG_FUNCTION_ARGS) { return read_direct(fcinfo, Roles::Oids); }
Datum bfile_read_direct_1_1(PG_FUNCTION_ARGS) { return read_direct(fcinfo, Roles::Names); }
Datum bfile_fileexists(PG_FUNCTION_ARGS) { return file_exists(fcinfo, Roles::Oids); }
Datum bfile_fileexists_1_1(PG_FUNCTION_ARGS) { return file_exists(fcinfo, Roles::Names); }
Datum bfile_compare(PG_FUNCTION_ARGS) { return compare(fcinfo, Roles::Oids); }
Datum bfile_compare_1_1(PG_FUNCTION_ARGS) { return compare(fcinfo, Roles::Names); }
Datum bfile_write_direct(PG_FUNCTION_ARGS) { return write_direct(fcinfo, Roles::Oids); }
Datum bfile_write_direct_1_1(PG_FUNCTION_ARGS) { return write_direct(fcinfo, Roles::Names); }
Datum bfile_delete(PG_FUNCTION_ARGS) { return delete_file(fcinfo, Roles::Oids); }
Datum bfile_delete_1_1(PG_FUNCTION_ARGS) { return delete_file(fcinfo, Roles::Names); }

// The digest is turned into a text value after with_bfile has closed the file.
Datum bfile_md5(PG_FUNCTION_ARGS) {
    char *digest = with_bfile(fcinfo, 0, kRead, Roles::Names, [&](File file, const char *path) {
        return bfile_md5_file(file, path);
    });
    PG_RETURN_TEXT_P(cstring_to_text(digest));
}
