// Redacting secrets in statement texts.
#include "redact.hpp"

namespace crvaudit {

namespace {

// Rewrites statement texts so that secret values give way to a label and a marker. redact_options
// cuts at the parser's positions and searches for the keyword only when these are unusable, while
// redact_from_keyword always searches. The search lowers ASCII letters in a copy of equal length,
// so an offset found there fits the original text; the word is not lowered, so callers must pass
// it in lower case.
size_t find_nocase(std::string_view text, std::string_view word) {
    std::string lower(text);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower.find(word);
}

}  // namespace

std::string redact_options(std::string_view query, const std::vector<SecretOption> &secrets,
                           const char *keyword, const char *label) {
    if (secrets.empty())
        return std::string(query);
    const int n = int(query.size());
    std::vector<int> positions;
    // Even entries are secret starts and odd ones the options after them, so only the last secret
    // may have a negative next.
    for (const SecretOption &s : secrets) {
        positions.push_back(s.start);
        if (s.next >= 0)
            positions.push_back(s.next);
    }
    bool usable = positions[0] >= 0 && positions[0] <= n;
    // Equal neighbours are accepted, since two adjacent secrets share a position.
    for (size_t i = 1; usable && i < positions.size(); i++)
        usable = positions[i] >= positions[i - 1] && positions[i] <= n;
    if (!usable) {
        size_t at = find_nocase(query, keyword);
        if (at == std::string_view::npos)
            return std::string(query);
        // One position is an odd count, so everything from the keyword on is dropped.
        positions.assign(1, int(at));
    }

    std::string out;
    int prev = 0;
    for (size_t i = 0; i < positions.size(); i++) {
        int pos = positions[i];
        // With "SET a 1, b 2", label "a" and positions 4 and 9, this yields "SET a <REDACTED>",
        // and the tail from 9 makes it "SET a <REDACTED> b 2".
        if (i % 2 == 0) {  // a secret option starts here
            if (!out.empty())
                out.push_back(' ');
            out.append(query.substr(size_t(prev), size_t(pos - prev)));
            out.append(label);
            out.append(" <REDACTED>");
        }
        prev = pos;
    }
    if (positions.size() % 2 == 0) {
        if (!out.empty())
            out.push_back(' ');
        out.append(query.substr(size_t(prev)));
    }
    return out;
}

std::string redact_from_keyword(std::string_view query, const char *keyword) {
    size_t at = find_nocase(query, keyword);
    if (at == std::string_view::npos)
        return std::string(query);
    return std::string(query.substr(0, at)) + keyword + " <REDACTED>";
}

}  // namespace crvaudit
