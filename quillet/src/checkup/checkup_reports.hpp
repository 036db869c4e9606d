// The two report forms of an object check: a text report raised as an
// error, and a JSON report returned as data.
#pragma once

#include "checkup/checkup_manager.hpp"

namespace quillet {

// The detail text of a record and of its nested records.
char *create_message_pg_err(const error_manager *src);
// The record's JSON object, followed by its nested records' as siblings.
char *create_message_json(const error_manager *src);
// Raises the text report (0A000) when the record has errors; frees it.
void process_error(error_manager *em);
// The JSON report as jsonb: an array of the record chain's objects; frees
// the record.
Datum CheckResultJson(error_manager *em);

}  // namespace quillet
