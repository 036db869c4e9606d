// Items of a comma-separated library list such as shared_preload_libraries.
#pragma once

#include <cstddef>

namespace keel {

// item occurs in list as a whole item: at the start or after a blank or a
// comma, and at the end or before a comma.
bool keel_list_has_item(const char *list, const char *item);

// Writes list without every item equal to item (blanks around items do not
// count) to out (size bytes), items joined by ", ".  False when it does not
// fit.
bool keel_list_without_item(const char *list, const char *item, char *out, size_t size);

}  // namespace keel
