// A configuration file as a list of lines (each with its line end) and the
// few edits keelctl makes to one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace keelctl {

using Lines = std::vector<std::string>;

// Value of the last live "name = value" line: comment after '#' cut,
// surrounding single quotes removed.  Whitespace is ignored throughout.
std::optional<std::string> keelctl_find_setting(const Lines &lines, const std::string &name);
// Makes "name = value" the file's setting: an equal line is kept, the last
// "name = " line replaced, else the line appended.
void keelctl_set_setting(Lines &lines, const std::string &name, const std::string &value);
// Turns every live line of the setting into two comment lines: the message
// and the line as it was.  True when one was found.
bool keelctl_comment_out(Lines &lines, const std::string &name, const std::string &message);
// Adds the line (without its line end) unless the file has it already.
void keelctl_add_line(Lines &lines, const std::string &line);

Lines split_lines(const std::string &text);

// Reading and writing; both report the failure and return false.
bool keelctl_read_lines(const std::string &path, Lines &lines);
bool keelctl_write_lines(const std::string &path, unsigned mode, const Lines &lines);

}  // namespace keelctl
