// The rule file pg_crvaudit.conf: reading its current form (six quoted,
// comma-separated fields per line), splitting lines of the legacy form
// (object OIDs instead of names), and writing the current form.
//
// Pure text handling; opening the file, resolving legacy OIDs and filling
// the shared table are the server side's (rule_load.cpp).
#pragma once

#include <string>
#include <string_view>

#include "rule.hpp"

namespace crvaudit {

inline constexpr const char *kRuleFileName = "pg_crvaudit.conf";

// Reads one field at `cursor` into `out` (at most `max_chars` characters)
// and moves the cursor past it and its comma.  Quoted fields keep their
// case and may hold commas; unquoted ones are lower-cased.  Returns false
// when the line must be refused.  `at_end` tells whether the field was the
// last one of the line (no comma followed it).
bool conf_read_field(std::string_view &cursor, std::string &out, bool quotes_allowed,
                     size_t max_chars, bool &at_end);

enum class LineKind {
    kRule,    // `rule` holds the line's rule (weight not yet computed)
    kSkip,    // refused or blank: the line is ignored
    kLegacy,  // five fields: the file is in the legacy form
};

// One line of the current form into a rule.
LineKind parse_current_line(std::string_view line, AuditRule &rule);

// One line of the legacy form, split but not yet interpreted.
struct LegacyLine {
    enum class Kind { kComment, kFields } kind = Kind::kFields;
    enum class Error { kNone, kFieldTooLong, kInvalidOid, kOidOutOfRange, kEmptyEvent };
    Error error = Error::kNone;
    std::string database, event, object_type, role;  // as written
    unsigned long oid = 0;
    size_t oid_offset = 0;  // where the OID text starts, for messages
};
LegacyLine parse_legacy_line(std::string_view line);

// `"db",event,object type,"object","role","comment"` with a line feed.
std::string format_rule_line(const AuditRule &rule);

// The event and the object type are written without quotes, so a value
// that the reader would take apart or trim cannot be kept in the file.
// Returns what is wrong with `value` for such a field, or nullptr.
const char *unquoted_field_problem(std::string_view value);

// Doubles every double quote.
std::string conf_escape_quotes(std::string_view text);

// True when the line holds only spaces and tabs.
bool line_is_blank(std::string_view line);

}  // namespace crvaudit
