// Parsing the text of one backup command as a replication connection sends
// it: a command name and an optional parenthesised list of options, e.g.
//     start_backup (label 'nightly', compress_lvl 5, perm-slot)
// Kept apart from the server so it can be tested without one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace crv::host {

struct ReplOption {
    enum class Kind { None, String, Integer, Number };
    std::string name;
    Kind kind = Kind::None;
    std::string value;  // the text of the value; digits for Integer and Number
};

struct ReplCommand {
    std::string name;
    std::vector<ReplOption> options;
};

// Parses `text`.  On failure returns false and sets `error` to a short
// description of what was expected.  An empty text gives an empty name.
// Never throws (allocation failures are reported as errors).
bool parse_repl_command(std::string_view text, ReplCommand &out, std::string &error) noexcept;

}  // namespace crv::host
