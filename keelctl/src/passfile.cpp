/*
 * Finds a password in the text of a libpq password file held in memory. passfile_lookup takes one
 * line at a time and passes host, port, database and user in that order through field_matches,
 * where each match returns the start of the next field. After the fourth, the rest of the line is
 * the password, which unescaped_password decodes. The first matching line wins, and nullopt means
 * that none did.
 */
#include "passfile.hpp"

namespace keelctl {

namespace {

// Where the rest of the line starts when its first field matches `value`,
// or npos.
size_t field_matches(std::string_view line, size_t at, const std::string &value) {
    if (line.substr(at, 2) == "*:")
        return at + 2;
    // Counts the characters of the value matched so far. For the value "db:1" the field "db\:1:"
    // matches, because the escaped colon is compared as data and only the last one ends the field.
    size_t v = 0;
    while (at < line.size()) {
        char c = line[at];
        bool escaped = false;
        if (c == '\\' && at + 1 < line.size()) {
            c = line[++at];
            escaped = true;
        }
        if (c == ':' && !escaped)
            return v == value.size() ? at + 1 : std::string_view::npos;
        if (v == value.size() || value[v] != c)
            return std::string_view::npos;
        v++;
        at++;
    }
    return std::string_view::npos;
}

// Ends at the first unescaped colon, so "a\:b:c" gives "a:b". A backslash at the very end is kept.
std::string unescaped_password(std::string_view rest) {
    std::string out;
    for (size_t i = 0; i < rest.size() && rest[i] != ':'; i++) {
        if (rest[i] == '\\' && i + 1 < rest.size())
            i++;
        out += rest[i];
    }
    return out;
}

}  // namespace

std::optional<std::string> passfile_lookup(std::string_view text, const PassfileKey &key) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        // Once a field fails, npos skips the remaining ones; used as an offset it would make
        // substr throw.
        size_t at = 0;
        for (const std::string *value : {&key.host, &key.port, &key.dbname, &key.user})
            if (at != std::string_view::npos)
                at = field_matches(line, at, *value);
        if (at != std::string_view::npos)
            return unescaped_password(line.substr(at));
    }
    return std::nullopt;
}

}  // namespace keelctl
