// Host names keel accepts for a node and connection strings it builds.
#pragma once

#include <cstddef>

namespace keel {

// A host name keel can store and dial: 1 to 254 bytes, no control
// characters, no blanks and no ':' (which separates the fields of keel.conf).
bool keel_host_acceptable(const char *host);

// Appends "key=value" to the zero-terminated text in buf (size bytes), with
// a blank before it when buf is not empty; the value is quoted the libpq way
// (single quotes, backslash before ' and \) whenever it is empty or holds
// anything but letters, digits and ._-  False, with buf unchanged, when the
// result would not fit.
bool keel_conninfo_append(char *buf, size_t size, const char *key, const char *value);

}  // namespace keel
