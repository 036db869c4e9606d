// Object names from object identities.
#include "ddl_identity.hpp"

namespace crvaudit {

namespace {

// Unquotes from `text` on: quotes are dropped, doubled quotes stand for one,
// and a "(" outside quotes ends the name.
void append_unquoted(std::string &out, std::string_view text) {
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') {
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                out.push_back('"');
                i++;
            } else {
                quoted = !quoted;
            }
        } else if (c == '(' && !quoted) {
            return;
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace

std::string ddl_object_name(std::string_view identity) {
    std::string out;
    if (identity.empty() || identity.front() == '(')
        return out;
    if (identity.front() == '"') {
        append_unquoted(out, identity);
        return out;
    }
    size_t stop = identity.find_first_of("\"(", 1);
    if (stop == std::string_view::npos)
        return std::string(identity);
    out.assign(identity.substr(0, stop));
    if (identity[stop] == '"')
        append_unquoted(out, identity.substr(stop));
    return out;
}

}  // namespace crvaudit
