// GET, SET and DEL of table rows.  A key names one row:
//     CRUD:<database>.<schema>.<table>:<JSON object of the primary key>
// with each name quoted or unquoted as in SQL.  A command runs on its
// client's worker thread as far as it can without changing anything (parse
// the key, find the table and, for GET, the cached row in the thread's store
// version); the rest goes to the CacheDB main thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cachedb/wd_redis_main.hpp"
#include "cachedb/wd_redis_req_parser.hpp"
#include "collections/wd_buffer.hpp"
#include "stream/wd_bufio.hpp"
#include "collections/wd_memref.hpp"

// Writes exactly one reply; 0 when a reply (an error reply included) was
// queued, otherwise the writer's status.
int32_t wd_redis_perform_crud(uint32_t type, const wd_redis_req_parser *parser,
                              wd_bufwriter *writer);

// Fills cr_path_key_buffer (database text, relation text, JSON text),
// cr_table_key (with its hash) and points cr_key.key at the JSON text;
// false on any syntax error.  Names are cut to 63 bytes as the server cuts
// identifiers, so that every spelling the server reads as one table is one
// table here.
bool wd_redis_parse_crud_key(const char *key, size_t length, wd_redis_crud_req *request);

// Consumes one identifier from *view and appends its name to out: 0 done,
// WD_OBJECT_EOF the view ended right after an opening quote,
// WD_OBJECT_NO_MEMORY, WD_OBJECT_INCORRECT_DATA (empty view, bad first
// byte, missing closing quote).
int wd_redis_parse_ident(wd_memref *view, wd_buffer *out);

// The server's identifier bound (NAMEDATALEN - 1 bytes).
constexpr size_t WD_REDIS_IDENTIFIER_MAX = 63;
// The length a name of length bytes keeps once cut to that bound, never in
// the middle of a UTF-8 character.
size_t wd_redis_clip_identifier(const char *name, size_t length);

// Results of building a row's canonical key.
enum wd_redis_key_result : int {
    WD_REDIS_KEY_OK = 0,
    WD_REDIS_KEY_NOT_JSON_OBJECT = 1,  // not one well-formed JSON object
    WD_REDIS_KEY_MISSING_COLUMN = 2,   // a primary-key column absent or null
    WD_REDIS_KEY_NO_MEMORY = 3,
    WD_REDIS_KEY_SPELLING = 4,  // a value not of its column's kind
};

// The canonical key of the row a JSON object names: only the primary-key
// columns, in key order, written compactly with strings escaped one way, so
// that spellings of one key that differ in blanks, member order, escapes,
// other members or repeated members (the last counts, as for the server)
// share one cache entry.  `spelling` (one byte per key column, or null)
// gives each column's kind: an integer ('i') is written as a plain JSON
// number, from a number or a string of decimal digits the server would read
// the same; a text ('s') as a JSON string, from a string or a number or
// true/false literal; any other value keeps its text, as the server reads it
// by a type not handled here.  The text (a JSON object itself) is appended
// to out.
wd_redis_key_result wd_redis_canonical_key(const wd_rt_names *key_columns, const char *json,
                                           size_t length, wd_buffer *out,
                                           const char *spelling = nullptr);
