// The object name an audit record shows for an object identity as the
// server's DDL-reporting functions write it ("s.t", "\"Odd\".t",
// "s.f(integer)").
#pragma once

#include <string>
#include <string_view>

namespace crvaudit {

// Empty stays empty; a leading quoted part is unquoted (doubled quotes
// become one) and the name ends at the first "(" outside quotes; otherwise
// the text before the first "(" (a function's name without its argument
// list), or the text before the first quote followed by the rest unquoted.
std::string ddl_object_name(std::string_view identity);

}  // namespace crvaudit
