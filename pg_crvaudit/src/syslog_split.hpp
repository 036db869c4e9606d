// Cutting a text record into system-log messages: each line of the text
// goes out in pieces of at most 900 bytes, cut at white space where
// possible and never inside a multibyte character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace crvaudit {

inline constexpr size_t kSyslogLimit = 900;

// Longest prefix of `s` (`len` bytes) of at most `limit` bytes that ends on
// a character boundary.  The server passes its encoding-aware clipper.
using ClipFn = size_t (*)(const char *s, size_t len, size_t limit);

// Byte-wise clipping, for single-byte encodings.
size_t clip_bytes(const char *s, size_t len, size_t limit);

// The messages "<tag> <piece>" to send for `text`, in order.
std::vector<std::string> split_for_syslog(std::string_view tag, std::string_view text, ClipFn clip);

}  // namespace crvaudit
