// The data directory: where it is, whether it may be used, and the modes of
// what keelctl creates in it.
#pragma once

#include <string>

#include "keelctl.hpp"

namespace keelctl {

std::string canonical_path(const std::string &path);
// Exits when the directory cannot be read, or is empty/missing while the
// convert flag is used, or not empty while it is not.
void check_datadir_state(const Context &ctx, bool convert_used, const char *flag);
// A configuration-only directory names the data directory in its settings.
void locate_data_directory(Context &ctx);
// Group access on the data directory carries over to what keelctl creates.
void take_over_permissions(DataDir &data);

// Creates a file (truncated) with the data directory's file mode; false
// with errno set on failure.
bool create_file(const DataDir &data, const std::string &path, const std::string &text);

}  // namespace keelctl
