// Rendering one audit record as a CSV line or as text lines.
#include "record_format.hpp"

#include <cinttypes>
#include <cstdio>

namespace crvaudit {

namespace {

// Renders a RecordView as one CSV line or as a block of text lines, each built by appending to a
// string. Both forms take the level, result, virtual transaction id and the decision on statement
// text from the same helpers, so they agree on these. The CSV form writes every comma even when a
// field is absent, while the text form leaves out some empty parts. Absent texts are read as ""
// where they are appended untested, because a std::string must not be built from nullptr.
const char *or_empty(const char *s) { return s ? s : ""; }

const char *level_name(RecordLevel level) {
    return level == RecordLevel::kError ? "ERROR" : "INFO";
}

// Any value other than kResultFailure reads as SUCCESS, including the view's default of 0.
const char *result_name(int32_t result) { return result == kResultFailure ? "FAILURE" : "SUCCESS"; }

// The longest text is 11 characters for the int, the slash and 20 digits, 32 in all, so the buffer
// cannot truncate it.
std::string vxid_text(const RecordView &r) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d/%llu", r.vxid_proc, (unsigned long long)r.vxid_local);
    return buf;
}

bool statement_goes_out(const RecordView &r) { return r.with_statement && r.statement; }

}  // namespace

// Commas and line feeds pass through unchanged, as the outer quotes keep them inside the field.
// The text a"b comes out as "a""b".
void append_csv_literal(std::string &out, const char *text) {
    out.push_back('"');
    for (const char *p = or_empty(text); *p; p++) {
        if (*p == '"')
            out.push_back('"');
        out.push_back(*p);
    }
    out.push_back('"');
}

void append_with_tabs(std::string &out, const char *text) {
    for (const char *p = or_empty(text); *p; p++) {
        out.push_back(*p);
        if (*p == '\n')
            out.push_back('\t');
    }
}

void append_uuid(std::string &out, const Uuid &uuid) {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < uuid.size(); i++) {
        // The dashes fall before bytes 4, 6, 8 and 10, which is after 8, 12, 16 and 20 hex digits.
        // With 32 digits that makes the 36 characters format_uuid reserves.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(kHex[uuid[i] >> 4]);
        out.push_back(kHex[uuid[i] & 0x0F]);
    }
}

std::string format_uuid(const Uuid &uuid) {
    std::string out;
    out.reserve(36);
    append_uuid(out, uuid);
    return out;
}

std::string format_csv_record(const RecordView &r) {
    std::string out;
    format_csv_record(r, out);
    return out;
}

void format_csv_record(const RecordView &r, std::string &out) {
    out.clear();
    out.reserve(256);
    out += or_empty(r.log_time);
    out += ',';
    append_csv_literal(out, r.user_name);
    out += ',';
    append_csv_literal(out, r.database);
    out += ',' + std::to_string(r.pid);
    out += ',';
    out += level_name(r.level);
    out += ',' + std::to_string(r.statement_id);
    out += ',' + std::to_string(r.substatement_id);
    out += ',';
    append_csv_literal(out, r.event_type);
    out += ',';
    append_csv_literal(out, r.object_type);
    out += ',';
    append_csv_literal(out, r.object_name);
    out += ',';
    out += result_name(r.result);
    out += ',';
    append_csv_literal(out, r.message);
    out += ',';
    // An absent statement leaves nothing between the commas, whereas an empty one gives a pair of
    // quotes. The comma after it is written either way, so later fields keep their position.
    if (statement_goes_out(r))
        append_csv_literal(out, r.statement);
    out += ',';
    if (r.parameters)
        append_csv_literal(out, r.parameters);
    out += ',';
    append_csv_literal(out, r.session_user_name);
    out += ',';
    append_uuid(out, r.uuid);
    out += ',' + std::to_string(r.xid);
    out += ',' + vxid_text(r);
}

std::string format_text_record(const RecordView &r, bool with_prefix) {
    std::string prefix;
    if (with_prefix)
        prefix =
            "[" + std::to_string(r.statement_id) + "-" + std::to_string(r.substatement_id) + "] ";

    std::string out = prefix;
    out += level_name(r.level);
    out += ":";
    out += " USER: " + std::string(or_empty(r.user_name)) + ",";
    out += " DB: " + std::string(or_empty(r.database)) + ",";
    out += " PID: " + std::to_string(r.pid) + ",";
    // An empty event type or object name is dropped together with its label, but OBJECT TYPE keeps
    // its label even when the value is empty.
    if (r.event_type && *r.event_type)
        out += " EVENT TYPE: " + std::string(r.event_type) + ",";
    out += " OBJECT TYPE: " + std::string(or_empty(r.object_type)) + ",";
    if (r.object_name && *r.object_name)
        out += " OBJECT NAME: " + std::string(r.object_name) + ",";
    out += " ";
    out += result_name(r.result);
    out += ",";
    out += " SESSION USER: " + std::string(or_empty(r.session_user_name)) + ",";
    out += " UUID: " + format_uuid(r.uuid) + ",";
    out += " XID: " + std::to_string(r.xid) + ",";
    out += " VXID: " + vxid_text(r) + "\n";

    if (r.message && *r.message)
        out += prefix + "MESSAGE: " + r.message + "\n";

    // Parameters are looked at only inside this branch, so in the text form they never appear
    // without their statement.
    if (statement_goes_out(r)) {
        out += prefix + "STATEMENT: ";
        append_with_tabs(out, r.statement);
        out += "\n";
        if (r.parameters) {
            out += prefix + "ARGUMENTS: ";
            append_with_tabs(out, r.parameters);
        }
    }
    return out;
}

}  // namespace crvaudit
