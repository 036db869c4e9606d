// Keeping secrets out of audit records: the statement text of statements
// that carry passwords, user-mapping and server options or connection
// strings is written with those values replaced by "<REDACTED>".
//
// Pure text work on the query text and the option positions the parser
// recorded; unit-tested without a server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace crvaudit {

// One option whose value is secret: where it starts in the query text, and
// where the option after it starts (-1: it is the last one).
struct SecretOption {
    int start;
    int next;
};

// The option positions are used when they lie in order within the text;
// otherwise the first occurrence of `keyword` (any case) stands for them.
// From each secret option to the next option the text is replaced by
// "<label> <REDACTED>"; what follows the last option is dropped when that
// option is secret.  Without secret options the text is unchanged.
std::string redact_options(std::string_view query, const std::vector<SecretOption> &secrets,
                           const char *keyword, const char *label);

// The text up to the first `keyword` (any case), then "<keyword> <REDACTED>";
// unchanged when the keyword does not occur.
std::string redact_from_keyword(std::string_view query, const char *keyword);

}  // namespace crvaudit
