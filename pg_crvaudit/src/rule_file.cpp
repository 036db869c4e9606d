// The rule file's line formats, current and legacy.
#include "rule_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace crvaudit {

namespace {

// Converts between lines of the rule file and rule fields. parse_current_line takes a line apart
// with repeated conf_read_field calls that move one cursor along, and the state after the fifth
// field tells the current form from the legacy one. parse_legacy_line only splits its line and
// reports errors as values, leaving the OID unresolved. format_rule_line writes the current form,
// doubling quotes in the quoted fields so that conf_read_field can undo it.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

void skip_blanks(std::string_view &s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
}

}  // namespace

// An empty line counts as blank too.
bool line_is_blank(std::string_view line) {
    for (char c : line)
        if (!is_blank(c))
            return false;
    return true;
}

bool conf_read_field(std::string_view &cursor, std::string &out, bool quotes_allowed,
                     size_t max_chars, bool &at_end) {
    out.clear();
    skip_blanks(cursor);
    at_end = false;
    // Reading past the end succeeds with an empty value, so missing trailing fields are not an
    // error here.
    if (cursor.empty()) {
        at_end = true;
        return true;
    }
    // An empty field: its comma is consumed and at_end stays false, even if nothing follows the
    // comma.
    if (cursor.front() == ',') {
        cursor.remove_prefix(1);
        return true;
    }

    bool quoted = quotes_allowed && cursor.front() == '"';
    if (quoted) {
        cursor.remove_prefix(1);
        bool closed = false;
        while (!cursor.empty()) {
            char c = cursor.front();
            cursor.remove_prefix(1);
            if (c == '"') {
                // A doubled quote stands for one quote character and does not close the field:
                // "a""b" yields a"b.
                if (!cursor.empty() && cursor.front() == '"') {
                    out.push_back('"');
                    cursor.remove_prefix(1);
                    continue;
                }
                closed = true;
                break;
            }
            out.push_back(c);
        }
        if (closed) {
            skip_blanks(cursor);
            if (cursor.empty())
                at_end = true;
            else if (cursor.front() == ',')
                cursor.remove_prefix(1);
            else
                return false;  // text or a stray quote after the closing quote
        } else {
            at_end = true;  // an unterminated quote runs to the end of the line
        }
    } else {
        // Without a comma, find returns npos and substr takes the whole remainder as the last
        // field.
        size_t comma = cursor.find(',');
        std::string_view value = cursor.substr(0, comma);
        if (comma == std::string_view::npos) {
            cursor = {};
            at_end = true;
        } else {
            cursor.remove_prefix(comma + 1);
        }
        // Leading blanks were skipped on entry, so only the trailing ones are left to trim.
        while (!value.empty() && is_blank(value.back()))
            value.remove_suffix(1);
        for (char c : value) {
            // Where quoting is allowed, a quote inside an unquoted value refuses the line; in the
            // other fields it is an ordinary character.
            if (quotes_allowed && c == '"')
                return false;
            out.push_back(ascii_lower(c));
        }
    }

    // The limit applies to the decoded value in bytes, so a doubled quote counts once. Callers
    // rely on it when they copy into fixed-size fields.
    if (out.size() > max_chars)
        return false;
    // An unquoted value beginning with '#' refuses the line: that makes '#'
    // lines comments.  A quoted one is a value like any other, so a name or
    // comment that begins with '#' survives the file.
    if (!quoted && !out.empty() && out.front() == '#')
        return false;
    return true;
}

// Each test mirrors something conf_read_field does to an unquoted value: it ends at a comma, loses
// its outer blanks, or refuses the line for a leading "#". Keep the two in step. An empty value
// passes.
const char *unquoted_field_problem(std::string_view value) {
    if (value.find(',') != std::string_view::npos)
        return "a comma";
    if (!value.empty() && (is_blank(value.front()) || is_blank(value.back())))
        return "blanks at its start or end";
    if (!value.empty() && value.front() == '#')
        return "a \"#\" at its start";
    return nullptr;
}

LineKind parse_current_line(std::string_view line, AuditRule &rule) {
    // On kSkip or kLegacy the rule may be partly filled, so it is meaningful only with kRule.
    std::memset(&rule, 0, sizeof rule);
    // A blank line is no rule at all, in either form.
    if (line_is_blank(line))
        return LineKind::kSkip;

    std::string value;
    bool at_end = false;
    struct Field {
        char *dst;
        bool quotes;
    };
    char event_text[64];
    // The order here is the order of fields in the line. The event goes to a local buffer because
    // both the code and event_name are derived from it.
    const Field fields[] = {
        {rule.database, true},    {event_text, false}, {rule.object_type, false},
        {rule.object_name, true}, {rule.role, true},
    };
    for (const Field &f : fields) {
        if (!conf_read_field(line, value, f.quotes, kNameMax, at_end))
            return LineKind::kSkip;
        // The value is at most kNameMax bytes, so the terminator lands at index 63 at the latest.
        std::memcpy(f.dst, value.data(), value.size());
        f.dst[value.size()] = '\0';
    }
    // The comma after the fifth field decides: with it, even an empty comment makes a current
    // rule; without it, the line is legacy. A line that runs out earlier also ends here, as the
    // remaining reads give empty values and set at_end.
    if (at_end)
        return LineKind::kLegacy;

    if (!conf_read_field(line, value, true, kCommentMax, at_end))
        return LineKind::kSkip;
    std::memcpy(rule.comment, value.data(), value.size());
    rule.comment[value.size()] = '\0';

    // The event text is kept as read (lower case), also for group names.
    rule.code = event_group_code(event_text);
    std::strcpy(rule.event_name, event_text);
    return LineKind::kRule;
}

// For example, "db,ALL,table,16384,alice" gives the OID 16384 and the role "alice". Case is kept
// and quotes have no special meaning.
LegacyLine parse_legacy_line(std::string_view line) {
    LegacyLine out;
    auto fail = [&](LegacyLine::Error e) {
        out.error = e;
        return out;
    };
    // Fields 1 to 3 stand as written up to the next comma.
    std::string_view rest = line;
    std::string *first_three[] = {&out.database, &out.event, &out.object_type};
    for (int i = 0; i < 3; i++) {
        size_t comma = rest.find(',');
        std::string_view field = rest.substr(0, comma);
        // A "#" anywhere in the first field makes the line a comment, and this is tested before
        // the length.
        if (i == 0 && field.find('#') != std::string_view::npos) {
            out.kind = LegacyLine::Kind::kComment;
            return out;
        }
        // The legacy limit is 62 bytes, one less than the current form accepts.
        if (field.size() > size_t(kNameMax - 1))
            return fail(LegacyLine::Error::kFieldTooLong);
        *first_three[i] = std::string(field);
        // When no comma is left, `rest` becomes an empty view at the end of the line rather than a
        // default one, so the pointer subtraction for oid_offset still works.
        rest = comma == std::string_view::npos ? rest.substr(rest.size()) : rest.substr(comma + 1);
    }

    // The OID: an unsigned decimal directly followed by a comma or the end.
    while (!rest.empty() &&
           (is_blank(rest.front()) || rest.front() == '\v' || rest.front() == '\f'))
        rest.remove_prefix(1);
    out.oid_offset = size_t(rest.data() - line.data());
    // strtoul needs terminated text, which a string_view does not promise.
    std::string oid_text(rest);
    char *end = nullptr;
    // strtoul never resets errno, so an old value would look like a failed conversion.
    errno = 0;
    unsigned long oid = std::strtoul(oid_text.c_str(), &end, 10);
    if (errno != 0 || (*end != ',' && *end != '\0'))
        return fail(LegacyLine::Error::kInvalidOid);
    // Where unsigned long has 64 bits, strtoul accepts 4294967296 without an error, so the 32-bit
    // limit needs its own test.
    if (oid > 4294967295UL)
        return fail(LegacyLine::Error::kOidOutOfRange);
    out.oid = oid;
    // oid_text is a copy of `rest`, so the count of characters consumed holds for both: 5 for
    // "16384,alice".
    rest.remove_prefix(size_t(end - oid_text.c_str()));
    if (!rest.empty())
        rest.remove_prefix(1);  // the comma

    // The role is the rest of the line.
    if (rest.size() > size_t(kNameMax - 1))
        return fail(LegacyLine::Error::kFieldTooLong);
    out.role = std::string(rest);

    // Tested last, so a length or OID error is reported ahead of an empty event.
    if (out.event.empty())
        return fail(LegacyLine::Error::kEmptyEvent);
    return out;
}

std::string conf_escape_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    return out;
}

std::string format_rule_line(const AuditRule &rule) {
    // A group rule is written by its group name, so one read with an empty event comes back as
    // ALL.
    const char *event = rule.code != kSpecific ? event_group_name(rule.code) : rule.event_name;
    std::string line;
    line += '"' + conf_escape_quotes(rule.database) + "\",";
    line += event;
    line += ',';
    line += rule.object_type;
    line += ",\"" + conf_escape_quotes(rule.object_name) + "\",\"";
    line += conf_escape_quotes(rule.role) + "\",\"";
    // The comment is written even when empty; without this sixth field the line would be read as
    // legacy.
    line += conf_escape_quotes(rule.comment) + "\"\n";
    return line;
}

}  // namespace crvaudit
