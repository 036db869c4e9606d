// Running the server's programs: always an argument vector, never a shell.
#pragma once

#include <string>
#include <vector>

namespace keelctl {

struct ProgramRun {
    std::vector<std::string> args;  // args[0] is the program's path
    // Standard output (and error) appended to this file; empty: the terminal.
    std::string log_path;
    // Standard output read into `output` instead (standard error stays).
    bool capture = false;
    // Text written to the program's standard input; nullptr: /dev/null.
    const std::string *input = nullptr;
};

struct RunResult {
    int status = -1;  // exit code; -1 when it could not run or was killed
    std::string output;
    int read_errno = 0;  // set when the captured output could not be read
    // A failed run's own part of its log (its last 4 kB), for the message.
    std::string logged;
};

RunResult run_program(const ProgramRun &run);

// After a failed run that wrote to a log: "PROGRAM failed", what it wrote
// and the log's full path, on standard error.
void report_failed_run(const char *progname, const ProgramRun &run, const RunResult &result);

// Splits an option text at blanks into further arguments.
void append_split(std::vector<std::string> &args, const std::string &text);

// The arguments joined by blanks, for messages.
std::string command_line(const std::vector<std::string> &args);

}  // namespace keelctl
