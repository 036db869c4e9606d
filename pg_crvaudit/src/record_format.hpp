// Rendering one audit record: the CSV line that the logger worker appends
// to its file, and the text form used for syslog and for the fallback
// written through the pipe when no destination is set.
//
// The caller has completed the event (names, ids, UUID, log time) and
// decided whether statement text goes with it; rendering is pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace crvaudit {

using Uuid = std::array<uint8_t, 16>;

enum class RecordLevel { kInfo, kError };
inline constexpr int32_t kResultFailure = 2;

// Borrowed view of one record.  nullptr texts are absent.
struct RecordView {
    const char *log_time = nullptr;  // "%Y-%m-%d %H:%M:%S.mmm %Z"
    const char *user_name = nullptr;
    const char *database = nullptr;
    int pid = 0;
    RecordLevel level = RecordLevel::kInfo;
    uint64_t statement_id = 0;
    uint64_t substatement_id = 0;
    const char *event_type = nullptr;
    const char *object_type = nullptr;
    const char *object_name = nullptr;
    int32_t result = 0;
    const char *message = nullptr;  // empty when "" or absent
    // Statement and parameters go out only with the first record of an
    // event, and only when command text is logged at all.
    bool with_statement = false;
    const char *statement = nullptr;
    const char *parameters = nullptr;
    const char *session_user_name = nullptr;
    Uuid uuid{};
    uint32_t xid = 0;
    int32_t vxid_proc = 0;
    uint64_t vxid_local = 0;
};

// "\"text\"" with every double quote doubled; absent gives "\"\"".
void append_csv_literal(std::string &out, const char *text);
// The text with a tab after every line feed, so continuation lines stand out.
void append_with_tabs(std::string &out, const char *text);
// Upper-case hex in groups 8-4-4-4-12.
std::string format_uuid(const Uuid &uuid);
void append_uuid(std::string &out, const Uuid &uuid);

// Eighteen comma-separated fields, no line end.
std::string format_csv_record(const RecordView &r);
// The same into `out` (emptied first), reusing its room: a backend renders
// every record into one buffer instead of a new one each.
void format_csv_record(const RecordView &r, std::string &out);
// Header line, MESSAGE line, STATEMENT and ARGUMENTS lines; `with_prefix`
// starts each line with "[statement-substatement] ".
std::string format_text_record(const RecordView &r, bool with_prefix);

}  // namespace crvaudit
