// The SQL that CacheDB sends for a table: the column query that tells it a
// table's columns and primary key, and the GET, SET and DEL statements built
// once per table from those columns.  Every name reaches the text only as a
// quoted identifier; row values travel only as the statements' parameter $1
// (a JSON text of the row or of its key).
#pragma once

#include <stddef.h>

#include "cachedb/wd_rt_tabregistry.hpp"
#include "collections/wd_buffer.hpp"

// $1: the relation text; rows: (column name, is part of the primary key, is
// generated, key spelling, the table is partitioned, the table's shape, the
// database is UTF8, the table's OID, the schema and name of a key column's
// equality operator, the table has AFTER triggers of writes, the table has
// rules).
const char *wd_redis_meta_query();

// "OPERATOR("schema".name)" as a new text, or null when the name is not an
// operator's name or memory ran out.
char *wd_redis_format_operator(const char *schema, size_t schema_length, const char *name,
                               size_t name_length);

// Appends "text" with every double quote doubled; 5 when the buffer cannot
// grow, 6 for a name holding a NUL (no server name does).
int wd_redis_quote_ident(wd_buffer *buffer, const char *text, size_t length);
// Appends "first"."second".
int wd_redis_quote_qualified(wd_buffer *buffer, const char *first, size_t first_length,
                             const char *second, size_t second_length);

// Each column name of first, then of second (may be null), as format with
// every "%s" replaced by the quoted name, joined by separator.  A new text, or
// null on failure.
char *do_format_columns(const wd_rt_names *first, const wd_rt_names *second, const char *format,
                        const char *separator);

// Fills the three statements of queries (all empty on entry) for the quoted
// relation text; false (logged) on failure, with queries left empty.  The
// statements of a table that is not partitioned read and write only its own
// rows (ONLY), never those of inheritance children.  With a shape (the
// column query's hex digest) SET and DEL fail with 21000 once the table's
// shape differs.  Key columns compare with key_ops (one qualified operator
// text per key column, from wd_redis_format_operator), or with the
// catalog's = when none is given.
bool wd_redis_fill_table_queries(const char *relation, size_t length, const wd_rt_names *key,
                                 const wd_rt_names *other, wd_rt_sql *queries,
                                 bool partitioned = false, const char *shape = nullptr,
                                 const wd_rt_names *key_ops = nullptr);
