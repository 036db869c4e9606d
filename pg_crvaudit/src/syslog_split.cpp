// Cutting text records into system-log messages.
#include "syslog_split.hpp"

#include <algorithm>

namespace crvaudit {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string message(std::string_view tag, std::string_view piece) {
    std::string m(tag);
    m += ' ';
    m += piece;
    return m;
}

}  // namespace

size_t clip_bytes(const char *, size_t len, size_t limit) { return std::min(len, limit); }

std::vector<std::string> split_for_syslog(std::string_view tag, std::string_view text,
                                          ClipFn clip) {
    std::vector<std::string> out;
    if (text.size() <= kSyslogLimit && text.find('\n') == std::string_view::npos) {
        out.push_back(message(tag, text));
        return out;
    }

    std::string_view rest = text;
    while (!rest.empty()) {
        // A line feed ends a line and is not sent.
        if (rest.front() == '\n') {
            rest.remove_prefix(1);
            continue;
        }
        size_t line_len = std::min(rest.find('\n'), rest.size());
        size_t take = clip(rest.data(), line_len, std::min(line_len, kSyslogLimit));
        if (take == 0)
            break;
        // Inside a word: cut at the piece's last white space after its first
        // byte, which then starts the next piece.
        if (take < rest.size() && !is_space(rest[take])) {
            size_t i = take - 1;
            while (i > 0 && !is_space(rest[i]))
                i--;
            if (i > 0)
                take = i;
        }
        out.push_back(message(tag, rest.substr(0, take)));
        rest.remove_prefix(take);
    }
    return out;
}

}  // namespace crvaudit
